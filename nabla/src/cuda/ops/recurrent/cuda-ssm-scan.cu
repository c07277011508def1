// ssm_scan_f32: the per-channel scan with one A value per state entry (d_state 16, head_dim 1),
// unrolled for 1 to 8 tokens and with the token count at run time.
#include "core/cuda-launch.cuh"
#include "cuda-ssm-kernels.h"
#include "cuda-ssm-threads.h"

template <int threads, int d_state, int L>
static __global__ void __launch_bounds__(threads, 1)
    ssm_scan_f32(const float * __restrict__ src0, const float * __restrict__ src1, const float * __restrict__ src2,
                 const float * __restrict__ src3, const float * __restrict__ src4, const float * __restrict__ src5,
                 const int32_t * __restrict__ src6, float * __restrict__ dst, const int src0_nb2, const int src0_nb3,
                 const int src1_nb2, const int src1_nb3, const int src2_nb1, const int src2_nb2, const int src3_nb1,
                 const int src4_nb2, const int src4_nb3, const int src5_nb2, const int src5_nb3, const int64_t s_off,
                 const int64_t n_head, const int64_t n_t) {
    static_assert(d_state == 16, "the per-channel scan keeps 16 state entries per thread");
    __shared__ float staging[threads * d_state];   // the transposition of the coalesced loads and stores
    __shared__ float smemB[d_state];
    __shared__ float smemC[d_state];

    const int tid = threadIdx.x;
    const int64_t seq = blockIdx.x;
    const int64_t c0 = (int64_t) blockIdx.y * threads;
    const int64_t c = c0 + tid;
    const bool active = c < n_head;

    const float * A_block = (const float *) ((const char *) src3 + c0 * src3_nb1);
    const float * s_block = (const float *) ((const char *) src0 + (int64_t) src6[seq] * src0_nb3 + c0 * src0_nb2);
    const int64_t block_elems = min((int64_t) threads, n_head - c0) * d_state;

    float A[d_state];
    float state[d_state];
    for (int k = 0; k < d_state; ++k) {
        const int64_t i = tid + (int64_t) k * threads;
        staging[i] = i < block_elems ? __ldg(A_block + i) : 0.0f;
    }
    __syncthreads();
#pragma unroll
    for (int j = 0; j < d_state; ++j) {
        A[j] = staging[tid * d_state + j];
    }
    __syncthreads();
    for (int k = 0; k < d_state; ++k) {
        const int64_t i = tid + (int64_t) k * threads;
        staging[i] = i < block_elems ? s_block[i] : 0.0f;
    }
    __syncthreads();
#pragma unroll
    for (int j = 0; j < d_state; ++j) {
        state[j] = staging[tid * d_state + j];
    }

    const int64_t steps = L > 0 ? L : n_t;
#pragma unroll
    for (int64_t t = 0; t < steps; ++t) {
        if (tid < d_state) {
            smemB[tid] = __ldg((const float *) ((const char *) src4 + t * src4_nb2 + seq * src4_nb3) + tid);
            smemC[tid] = __ldg((const float *) ((const char *) src5 + t * src5_nb2 + seq * src5_nb3) + tid);
        }
        __syncthreads();
        if (active) {
            const float dt = __ldg((const float *) ((const char *) src2 + t * src2_nb1 + seq * src2_nb2) + c);
            const float x = __ldg((const float *) ((const char *) src1 + t * src1_nb2 + seq * src1_nb3) + c);
            const float d = nabla_cuda_ssm_softplus(dt);
            const float y = nabla_cuda_ssm_channel_step(state, A, d, x * d, smemB, smemC);
            dst[(seq * n_t + t) * n_head + c] = y;
        }
        __syncthreads();
    }

#pragma unroll
    for (int j = 0; j < d_state; ++j) {
        staging[tid * d_state + j] = state[j];
    }
    __syncthreads();
    float * out = (float *) ((char *) dst + s_off + seq * src0_nb3 + c0 * src0_nb2);
    for (int k = 0; k < d_state; ++k) {
        const int64_t i = tid + (int64_t) k * threads;
        if (i < block_elems) {
            out[i] = staging[i];
        }
    }
}

#define NABLA_CUDA_SSM_SCAN_LENGTHS(X) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(0)

const void * nabla_cuda_ssm_scan_kernel_of(int L) {
    switch (L) {
#define NABLA_CUDA_SSM_SCAN_CASE(n) \
    case n: return (const void *) ssm_scan_f32<128, 16, n>;
        NABLA_CUDA_SSM_SCAN_LENGTHS(NABLA_CUDA_SSM_SCAN_CASE)
#undef NABLA_CUDA_SSM_SCAN_CASE
        default: return nullptr;
    }
}

template <int L>
static void ssm_scan_channel_launch(const nabla_cuda_ssm_scan_plan & p, const float * s, const float * x,
                                    const float * dt, const float * A, const float * B, const float * C,
                                    const int32_t * ids, float * dst, cudaStream_t stream) {
    const int32_t * st = p.strides;
    const nabla_cuda_launch_params params = {p.grid, p.block, 0, stream};
    nabla_cuda_kernel_launch(ssm_scan_f32<128, 16, L>, params, s, x, dt, A, B, C, ids, dst, st[0], st[1], st[2], st[3],
                             st[4], st[5], st[6], st[7], st[8], st[9], st[10], p.state_offset, p.nh, p.n_t);
}

void ssm_scan_f32_channel_cuda(const nabla_cuda_ssm_scan_plan & p, const float * s, const float * x, const float * dt,
                               const float * A, const float * B, const float * C, const int32_t * ids, float * dst,
                               cudaStream_t stream) {
    switch (p.L) {
#define NABLA_CUDA_SSM_SCAN_CASE(n) \
    case n: ssm_scan_channel_launch<n>(p, s, x, dt, A, B, C, ids, dst, stream); return;
        NABLA_CUDA_SSM_SCAN_LENGTHS(NABLA_CUDA_SSM_SCAN_CASE)
#undef NABLA_CUDA_SSM_SCAN_CASE
        default: NABLA_ABORT("fatal error");
    }
}
