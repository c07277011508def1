#pragma once
// The SSM_CONV kernels (short: all tokens of a sequence per thread; long-token: tiles of 32 tokens
// staged in shared memory) and their launcher, instantiated by SiLU flag in ssm-conv-silu.cu and
// ssm-conv-plain.cu.
#include "core/cuda-device-code.cuh"
#include "core/cuda-launch.cuh"
#include "cuda-ssm-kernels.h"
#include "cuda-ssm-threads.h"

template <bool silu, int threads, int nc>
static __global__ void ssm_conv_f32(const float * __restrict__ src0, const float * __restrict__ src1,
                                    const float * __restrict__ bias, const int64_t src0_nb0, const int64_t src0_nb1,
                                    const int64_t src0_nb2, const int64_t src1_nb1, float * __restrict__ dst,
                                    const int64_t dst_nb0, const int64_t dst_nb1, const int64_t dst_nb2,
                                    const int64_t n_t) {
    (void) src0_nb0;
    const int64_t s = blockIdx.x;
    const int64_t r = (int64_t) blockIdx.y * threads + threadIdx.x;
    const float * x = (const float *) ((const char *) src0 + s * src0_nb2 + r * src0_nb1);
    const float * w = (const float *) ((const char *) src1 + r * src1_nb1);
    char * out = (char *) dst + s * dst_nb2 + (r - r % threads) * dst_nb0 + (r % threads) * (int64_t) sizeof(float);

    float taps[nc];
    float ring[nc];
#pragma unroll
    for (int k = 0; k < nc; ++k) {
        taps[k] = __ldg(w + k);
    }
    const float b = bias != nullptr ? __ldg(bias + r) : 0.0f;
    for (int64_t t = 0; t < n_t; ++t) {
        if (t == 0) {
#pragma unroll
            for (int k = 0; k < nc; ++k) {
                ring[k] = __ldg(x + k);
            }
        } else {
            ring[(t - 1) % nc] = __ldg(x + t + nc - 1);   // window position p sits in slot p mod nc
        }
        float window[nc];
#pragma unroll
        for (int k = 0; k < nc; ++k) {
            window[k] = ring[(t + k) % nc];
        }
        const float v = nabla_cuda_ssm_conv_finish<silu>(nabla_cuda_ssm_conv_dot<nc>(window, taps), b);
        *(float *) (out + t * dst_nb1) = v;
    }
}

template <bool silu, int threads, int nc, int tokens>
static __global__ void ssm_conv_long_token_f32(const float * __restrict__ src0, const float * __restrict__ src1,
                                               const float * __restrict__ bias, const int64_t src0_nb0,
                                               const int64_t src0_nb1, const int64_t src0_nb2, const int64_t src1_nb1,
                                               float * __restrict__ dst, const int64_t dst_nb0, const int64_t dst_nb1,
                                               const int64_t dst_nb2, const int64_t n_t) {
    NABLA_CUDA_DYNAMIC_SHARED(float, tile);   // threads rows of tokens + nc - 1 inputs
    constexpr int width = tokens + nc - 1;
    const int64_t s = blockIdx.x;
    const int64_t r0 = (int64_t) blockIdx.y * threads;
    const int64_t t0 = (int64_t) blockIdx.z * tokens;
    const int64_t n = min((int64_t) tokens, n_t - t0);
    const int64_t row_len = n_t + nc - 1;

    for (int i = threadIdx.x; i < threads * width; i += threads) {
        const int row = i / width;
        const int col = i % width;
        if (t0 + col < row_len) {
            const char * x = (const char *) src0 + s * src0_nb2 + (r0 + row) * src0_nb1 + t0 * src0_nb0;
            tile[i] = __ldg((const float *) x + col);
        }
    }
    __syncthreads();

    const int64_t r = r0 + threadIdx.x;
    const float * w = (const float *) ((const char *) src1 + r * src1_nb1);
    float taps[nc];
#pragma unroll
    for (int k = 0; k < nc; ++k) {
        taps[k] = __ldg(w + k);
    }
    const float b = bias != nullptr ? __ldg(bias + r) : 0.0f;
    char * out = (char *) dst + s * dst_nb2 + (r - r % threads) * dst_nb0 + (r % threads) * (int64_t) sizeof(float);
    for (int64_t t = 0; t < n; ++t) {
        const float v =
            nabla_cuda_ssm_conv_finish<silu>(nabla_cuda_ssm_conv_dot<nc>(tile + threadIdx.x * width + t, taps), b);
        *(float *) (out + (t0 + t) * dst_nb1) = v;
    }
}

#define NABLA_CUDA_SSM_CONV_SIZES(X) X(2) X(3) X(4) X(5) X(7) X(9) X(15)

template <bool silu> static const void * ssm_conv_kernel_table(int64_t nc, bool long_token) {
    constexpr int threads = NABLA_CUDA_SSM_CONV_THREADS;
    constexpr int tokens = NABLA_CUDA_SSM_CONV_TOKENS;
    switch (nc) {
#define NABLA_CUDA_SSM_CONV_CASE(n)                                                          \
    case n:                                                                                  \
        return long_token ? (const void *) ssm_conv_long_token_f32<silu, threads, n, tokens> \
                          : (const void *) ssm_conv_f32<silu, threads, n>;
        NABLA_CUDA_SSM_CONV_SIZES(NABLA_CUDA_SSM_CONV_CASE)
#undef NABLA_CUDA_SSM_CONV_CASE
        default: return nullptr;
    }
}

template <bool silu, int nc>
static void ssm_conv_launch(const nabla_cuda_ssm_conv_geometry & g, const float * src0, const float * src1,
                            const float * bias, int64_t src0_nb0, int64_t src0_nb1, int64_t src0_nb2, int64_t src1_nb1,
                            float * dst, int64_t dst_nb0, int64_t dst_nb1, int64_t dst_nb2, int64_t n_t,
                            cudaStream_t stream) {
    constexpr int threads = NABLA_CUDA_SSM_CONV_THREADS;
    if (!g.long_token) {
        const nabla_cuda_launch_params params = {g.grid, g.block, 0, stream};
        nabla_cuda_kernel_launch(ssm_conv_f32<silu, threads, nc>, params, src0, src1, bias, src0_nb0, src0_nb1,
                                 src0_nb2, src1_nb1, dst, dst_nb0, dst_nb1, dst_nb2, n_t);
        return;
    }
    // ordinary launch: a failure surfaces in the operation switch's check after the operation
    ssm_conv_long_token_f32<silu, threads, nc, NABLA_CUDA_SSM_CONV_TOKENS><<<g.grid, g.block, g.shared_bytes, stream>>>(
        src0, src1, bias, src0_nb0, src0_nb1, src0_nb2, src1_nb1, dst, dst_nb0, dst_nb1, dst_nb2, n_t);
}

template <bool silu>
void ssm_conv_f32_cuda(const float * src0, const float * src1, const float * bias, int64_t src0_nb0, int64_t src0_nb1,
                       int64_t src0_nb2, int64_t src1_nb1, float * dst, int64_t dst_nb0, int64_t dst_nb1,
                       int64_t dst_nb2, int64_t nc, int64_t nr, int64_t n_t, int64_t n_s, cudaStream_t stream) {
    const nabla_cuda_ssm_conv_geometry g = nabla_cuda_ssm_conv_plan_launch(nc, nr, n_t, n_s);
    switch (nc) {
#define NABLA_CUDA_SSM_CONV_CASE(n)                                                                                  \
    case n:                                                                                                          \
        ssm_conv_launch<silu, n>(g, src0, src1, bias, src0_nb0, src0_nb1, src0_nb2, src1_nb1, dst, dst_nb0, dst_nb1, \
                                 dst_nb2, n_t, stream);                                                              \
        return;
        NABLA_CUDA_SSM_CONV_SIZES(NABLA_CUDA_SSM_CONV_CASE)
#undef NABLA_CUDA_SSM_CONV_CASE
        default: NABLA_ABORT("fatal error");   // the plan has stopped on other sizes
    }
}

#define NABLA_CUDA_SSM_CONV_INSTANCE(silu)                                                                        \
    template void ssm_conv_f32_cuda<silu>(const float *, const float *, const float *, int64_t, int64_t, int64_t, \
                                          int64_t, float *, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, \
                                          int64_t, cudaStream_t)
