// The diffusion sampling kernel: one block of 256 threads per token position.
#include "ops/model/cuda-diffusion-sample.h"

static __global__ void diffusion_dense_sample_kernel(const float * logits, const float * u, int * argmax,
                                                     float * entropy, int * sampled, const int n_vocab,
                                                     const float logit_scale) {
    __shared__ float s_val[NABLA_CUDA_DG_THREADS];
    __shared__ float s_sum[NABLA_CUDA_DG_THREADS];
    __shared__ int s_idx[NABLA_CUDA_DG_THREADS];
    __shared__ int s_tok;
    const int t = blockIdx.x;
    const int tid = threadIdx.x;
    const float * row = logits + (int64_t) t * n_vocab;

    float val;
    int idx;
    dg_argmax_thread(row, n_vocab, logit_scale, tid, val, idx);
    s_val[tid] = val;
    s_idx[tid] = idx;
    __syncthreads();
    for (int s = NABLA_CUDA_DG_THREADS / 2; s > 0; s >>= 1) {
        if (tid < s) {
            dg_argmax_tree_step(s_val, s_idx, tid, s);
        }
        __syncthreads();
    }
    const float m = s_val[0];
    const int best = s_idx[0];
    __syncthreads();

    float Z, A;
    dg_sums_thread(row, n_vocab, logit_scale, m, tid, Z, A);
    s_sum[tid] = Z;
    s_val[tid] = A;
    __syncthreads();
    for (int s = NABLA_CUDA_DG_THREADS / 2; s > 0; s >>= 1) {
        if (tid < s) {
            dg_sum_tree_step(s_sum, s_val, tid, s);
        }
        __syncthreads();
    }
    Z = s_sum[0];
    A = s_val[0];
    if (tid == 0) {
        argmax[t] = best;
        entropy[t] = dg_entropy(Z, A);
    }
    __syncthreads();

    const float target = nabla_cuda_mul_rn(Z, u[t]);
    s_sum[tid] = dg_chunk_sum(row, n_vocab, logit_scale, m, tid);
    __syncthreads();
    if (tid == 0) {
        s_tok = n_vocab - 1;
        float before;
        s_idx[0] = dg_find_chunk(s_sum, target, before);
        s_val[0] = before;
    }
    __syncthreads();
    if (tid == s_idx[0]) {
        const int tok = dg_find_token(row, n_vocab, logit_scale, m, tid, s_val[0], target);
        if (tok >= 0) {
            s_tok = tok;
        }
    }
    __syncthreads();
    if (tid == 0) {
        sampled[t] = s_tok;
    }
}

void diffusion_sample_launch(const float * logits, const float * u, int * argmax, float * entropy, int * sampled,
                             int n_tokens, int n_vocab, float logit_scale) {
    diffusion_dense_sample_kernel<<<n_tokens, NABLA_CUDA_DG_THREADS, 0, 0>>>(logits, u, argmax, entropy, sampled,
                                                                             n_vocab, logit_scale);
}

const void * nabla_cuda_diffusion_sample_kernel() { return (const void *) diffusion_dense_sample_kernel; }
