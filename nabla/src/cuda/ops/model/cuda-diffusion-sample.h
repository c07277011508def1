#pragma once
// One sampling step of diffusion decoding on the GPU, for a block of token positions at once: per
// position, the most likely token, the entropy of the softmax and a token drawn with the caller's
// uniform number. Not a graph operation: the registry hands it out by name
// ("nabla_backend_cuda_diffusion_sample").
//
// The work runs on the default stream (stream 0), which is not ordered with the backend's own
// non-blocking streams: the caller must have waited for the computation of the logits (synchronised
// the backend) before calling. The function waits for stream 0 before it returns.
//
// What the threads of the kernel's block do between barriers is written once for the device and the
// host; the CUDA calls of the host side go through a table that tests stand in for.
#include "base/nabla-host-device.h"
#include "ptx/cuda-ptx-fast-math.h"
#include "nabla.h"

#include <cuda_runtime_api.h>

#include <cfloat>
#include <cstdint>
#include <map>
#include <mutex>

#define NABLA_CUDA_DG_THREADS 256

// ---------------------------------------------------------------------------------------------
// the block of one position (256 threads; y_i = logit_i * logit_scale)
// ---------------------------------------------------------------------------------------------

// Thread tid's first strictly greatest value over columns tid, tid + 256, ... (-FLT_MAX, 0 to start).
NABLA_HOST_DEVICE inline void dg_argmax_thread(const float * row, int n_vocab, float scale, int tid, float & val,
                                               int & idx) {
    val = -FLT_MAX;
    idx = 0;
    for (int i = tid; i < n_vocab; i += NABLA_CUDA_DG_THREADS) {
        const float y = nabla_cuda_mul_rn(row[i], scale);
        if (y > val) {
            val = y;
            idx = i;
        }
    }
}

// Slot r of the halving tree at distance s takes slot r + s's pair only when it is strictly greater.
NABLA_HOST_DEVICE inline void dg_argmax_tree_step(float * s_val, int * s_idx, int r, int s) {
    if (s_val[r + s] > s_val[r]) {
        s_val[r] = s_val[r + s];
        s_idx[r] = s_idx[r + s];
    }
}

NABLA_HOST_DEVICE inline float dg_exp(float y, float m) {
    return nabla_cuda_exp2_fast(nabla_cuda_mul_rn(nabla_cuda_add_rn(y, -m), 1.4426950f));
}

// Thread tid's sums over its strided columns: Z of e_i = exp(y_i - m), A of e_i * (y_i - m).
NABLA_HOST_DEVICE inline void dg_sums_thread(const float * row, int n_vocab, float scale, float m, int tid, float & Z,
                                             float & A) {
    Z = 0.0f;
    A = 0.0f;
    for (int i = tid; i < n_vocab; i += NABLA_CUDA_DG_THREADS) {
        const float y = nabla_cuda_mul_rn(row[i], scale);
        const float e = dg_exp(y, m);
        Z = nabla_cuda_add_rn(Z, e);
        A = nabla_cuda_fma(e, nabla_cuda_add_rn(y, -m), A);
    }
}

NABLA_HOST_DEVICE inline void dg_sum_tree_step(float * s_sum, float * s_val, int r, int s) {
    s_sum[r] = nabla_cuda_add_rn(s_sum[r + s], s_sum[r]);
    s_val[r] = nabla_cuda_add_rn(s_val[r + s], s_val[r]);
}

// ln Z - A / Z with the approximate log2 and division.
NABLA_HOST_DEVICE inline float dg_entropy(float Z, float A) {
    return nabla_cuda_add_rn(nabla_cuda_mul_rn(nabla_cuda_log2_fast(Z), 0.69314718f), -nabla_cuda_div_fast(A, Z));
}

// The contiguous chunk [lo, hi) of the sampling walk that thread r covers.
struct dg_chunk_range {
    int lo, hi;
};
NABLA_HOST_DEVICE inline dg_chunk_range dg_chunk_of(int n_vocab, int r) {
    const int chunk = (n_vocab + NABLA_CUDA_DG_THREADS - 1) / NABLA_CUDA_DG_THREADS;
    const int lo = r * chunk;
    const int hi = lo + chunk < n_vocab ? lo + chunk : n_vocab;
    return {lo, hi};
}

// The sum of e_i over thread r's chunk, in index order.
NABLA_HOST_DEVICE inline float dg_chunk_sum(const float * row, int n_vocab, float scale, float m, int r) {
    const dg_chunk_range c = dg_chunk_of(n_vocab, r);
    float s = 0.0f;
    for (int i = c.lo; i < c.hi; ++i) {
        s = nabla_cuda_add_rn(s, dg_exp(nabla_cuda_mul_rn(row[i], scale), m));
    }
    return s;
}

// Thread 0's walk over the chunk totals: the first chunk that brings the running total to the target
// (its number, and the total before it), or -1. An unordered comparison falls short.
NABLA_HOST_DEVICE inline int dg_find_chunk(const float * s_sum, float target, float & before) {
    float run = 0.0f;
    before = 0.0f;
    for (int r = 0; r < NABLA_CUDA_DG_THREADS; ++r) {
        const float next = nabla_cuda_add_rn(run, s_sum[r]);
        if (next >= target) {
            before = run;
            return r;
        }
        run = next;
    }
    return -1;
}

// The walk inside chunk r from the total before it: the first token that reaches the target, or -1.
NABLA_HOST_DEVICE inline int dg_find_token(const float * row, int n_vocab, float scale, float m, int r, float before,
                                           float target) {
    const dg_chunk_range c = dg_chunk_of(n_vocab, r);
    float run = before;
    for (int i = c.lo; i < c.hi; ++i) {
        run = nabla_cuda_add_rn(run, dg_exp(nabla_cuda_mul_rn(row[i], scale), m));
        if (run >= target) {
            return i;
        }
    }
    return -1;
}

// ---------------------------------------------------------------------------------------------
// host side
// ---------------------------------------------------------------------------------------------

// One device's buffers, grown to the largest n_tokens seen and kept for the process.
struct dg_devsample_state {
    float * u = nullptr;
    int * argmax = nullptr;
    float * entropy = nullptr;
    int * sampled = nullptr;
    int capacity = 0;
};

// The CUDA calls of the host side, on the default stream.
struct nabla_cuda_diffusion_runtime {
    cudaError_t (*get_device)(int * device);
    cudaError_t (*malloc)(void ** ptr, size_t bytes);
    cudaError_t (*free)(void * ptr);
    cudaError_t (*memcpy_async)(void * dst, const void * src, size_t bytes, cudaMemcpyKind kind, cudaStream_t stream);
    // diffusion_dense_sample_kernel with grid (n_tokens), block (256), on stream 0
    void (*launch)(const float * logits, const float * u, int * argmax, float * entropy, int * sampled, int n_tokens,
                   int n_vocab, float logit_scale);
    cudaError_t (*last_error)();
    cudaError_t (*stream_synchronize)(cudaStream_t stream);
};
const nabla_cuda_diffusion_runtime & nabla_cuda_diffusion_runtime_cuda();

// The states by device, under one mutex that serialises every call.
struct nabla_cuda_diffusion_states {
    std::mutex mutex;
    std::map<int, dg_devsample_state> by_device;
};

// Makes s hold at least n positions: when it holds fewer, frees the buffers it has and allocates
// the four anew (old contents are not kept).
void dg_devsample_reserve(const nabla_cuda_diffusion_runtime & rt, dg_devsample_state & s, int n);

// False, doing nothing, for a null pointer, n_tokens <= 0, logits that are not F32, not contiguous,
// without data, with ne[0] <= 0, with fewer than n_tokens rows, or not in a device buffer. Otherwise
// fills the three output arrays and returns true; CUDA failures are fatal.
bool nabla_cuda_diffusion_sample(const nabla_cuda_diffusion_runtime & rt, nabla_cuda_diffusion_states & states,
                                 const nabla_tensor * logits, const float * u_host, int32_t * argmax_host,
                                 float * entropy_host, int32_t * sampled_host, int32_t n_tokens, float logit_scale);
// The procedure the registry hands out: the CUDA runtime and the process-wide states.
bool nabla_cuda_diffusion_sample(const nabla_tensor * logits, const float * u_host, int32_t * argmax_host,
                                 float * entropy_host, int32_t * sampled_host, int32_t n_tokens, float logit_scale);
using nabla_cuda_diffusion_sample_fn = bool (*)(const nabla_tensor *, const float *, int32_t *, float *, int32_t *,
                                                int32_t, float);

// template-instances/diffusion-sample.cu
void diffusion_sample_launch(const float * logits, const float * u, int * argmax, float * entropy, int * sampled,
                             int n_tokens, int n_vocab, float logit_scale);
const void * nabla_cuda_diffusion_sample_kernel();
