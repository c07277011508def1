#pragma once
// The conversion kernels and their launchers, included by the instance files (convert-*.cu,
// dequant-*.cu), each of which instantiates one share so that they compile in parallel. What a
// thread computes is in cuda-convert-threads.h and cuda-block-decode.h; the launch decisions in
// cuda-convert-plan.h.
#include "cuda-convert-plan.h"
#include "cuda-convert-threads.h"
#include "cuda-convert.h"

#include <cuda_bf16.h>
#include <cuda_fp16.h>

// The one rounding of a value into the destination type (round to nearest even).
template <typename dst_t> __device__ inline dst_t nabla_cuda_from_f32(float v);
template <> __device__ inline float nabla_cuda_from_f32<float>(float v) { return v; }
template <> __device__ inline half nabla_cuda_from_f32<half>(float v) { return __float2half_rn(v); }
template <> __device__ inline nv_bfloat16 nabla_cuda_from_f32<nv_bfloat16>(float v) { return __float2bfloat16_rn(v); }

template <typename T> struct alignas(4 * sizeof(T)) nabla_cuda_vec4 { T v[4]; };

// Family V: four values per thread with one vector load and one vector store.
template <int type, typename dst_t>
static __global__ void convert_unary_cont_vec4(const void * __restrict__ x, dst_t * __restrict__ y, const int64_t k4) {
    using src_t = typename nabla_cuda_plain<type>::storage;
    const int64_t i = (int64_t) blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= k4) {
        return;
    }
    const nabla_cuda_vec4<src_t> in = ((const nabla_cuda_vec4<src_t> *) x)[i];
    nabla_cuda_vec4<dst_t> res;
    for (int j = 0; j < 4; ++j) {
        res.v[j] = nabla_cuda_from_f32<dst_t>(nabla_cuda_plain<type>::load(in.v, j));
    }
    ((nabla_cuda_vec4<dst_t> *) y)[i] = res;
}

// Family S.
template <int type, typename dst_t>
static __global__ void convert_unary(const void * __restrict__ x, dst_t * __restrict__ y, const int64_t ne00,
                                     const int64_t ne01, const int64_t ne0203, const uint3 ne02_fd, const int64_t s01,
                                     const int64_t s02, const int64_t s03) {
    nabla_cuda_convert_strided_thread<type>(nabla_cuda_pos_here(), x, ne00, ne01, ne0203, ne02_fd, s01, s02, s03,
                                            [=](int64_t i, float v) { y[i] = nabla_cuda_from_f32<dst_t>(v); });
}

// Family G (and C on one row).
template <int type, typename dst_t>
static __global__ void dequantize_block(const void * __restrict__ x, dst_t * __restrict__ y, const int64_t ne00,
                                        const int64_t ne01, const int64_t ne0203, const uint3 ne02_fd,
                                        const int64_t s01, const int64_t s02, const int64_t s03) {
    nabla_cuda_dequantize_strided_thread<type>(nabla_cuda_pos_here(), x, ne00, ne01, ne0203, ne02_fd, s01, s02, s03,
                                               [=](int64_t i, float v) { y[i] = nabla_cuda_from_f32<dst_t>(v); });
}

// Family D.
template <int type, typename dst_t>
static __global__ void dequantize_block_typed(const void * __restrict__ x, dst_t * __restrict__ y, const int64_t k) {
    nabla_cuda_dequant_rule<type>::run(x, k, blockIdx.x, threadIdx.x,
                                       [=](int64_t i, float v) { y[i] = nabla_cuda_from_f32<dst_t>(v); });
}

// Family H.
template <bool checked>
static __global__ void dequantize_block_q8_0_f16(const void * __restrict__ x, half * __restrict__ y, const int64_t k) {
    __shared__ uint32_t vals[NABLA_CUDA_Q8_0_F16_BYTES / 4];
    const nabla_cuda_pos pos = nabla_cuda_pos_here();
    nabla_cuda_q8_0_f16_stage<checked>(pos, (const uint8_t *) x, k, (uint8_t *) vals);
    __syncthreads();
    nabla_cuda_q8_0_f16_compute<checked>(pos, (const uint8_t *) vals, k, [=](int64_t i, float w0, float w1) {
        *(half2 *) (y + i) = __floats2half2_rn(w0, w1);
    });
}

template <int type, typename dst_t>
void nabla_cuda_convert_strided(const void * x, dst_t * y, int64_t ne00, int64_t ne01, int64_t ne02, int64_t ne03,
                                int64_t s01, int64_t s02, int64_t s03, cudaStream_t stream) {
    const nabla_cuda_grid g = nabla_cuda_strided_grid(ne00, ne01, ne02, ne03, 1);
    const uint3 ne02_fd = nabla_cuda_fastdiv_init((uint64_t) ne02);
    convert_unary<type, dst_t>
        <<<dim3(g.x, g.y, g.z), 256, 0, stream>>>(x, y, ne00, ne01, ne02 * ne03, ne02_fd, s01, s02, s03);
}

template <int type, typename dst_t>
void nabla_cuda_convert_cont(const void * x, dst_t * y, int64_t k, cudaStream_t stream) {
    using src_t = typename nabla_cuda_plain<type>::storage;
    if (nabla_cuda_convert_vec4_applies(k, x, sizeof(src_t), y, sizeof(dst_t))) {
        const int64_t k4 = k / 4;
        convert_unary_cont_vec4<type, dst_t><<<(unsigned) ((k4 + 255) / 256), 256, 0, stream>>>(x, y, k4);
        return;
    }
    nabla_cuda_convert_strided<type, dst_t>(x, y, k, 1, 1, 1, k, k, k, stream);
}

template <int type, typename dst_t>
void nabla_cuda_dequantize_strided(const void * x, dst_t * y, int64_t ne00, int64_t ne01, int64_t ne02, int64_t ne03,
                                   int64_t s01, int64_t s02, int64_t s03, cudaStream_t stream) {
    const nabla_cuda_grid g = nabla_cuda_strided_grid(ne00, ne01, ne02, ne03, 2);
    const uint3 ne02_fd = nabla_cuda_fastdiv_init((uint64_t) ne02);
    dequantize_block<type, dst_t>
        <<<dim3(g.x, g.y, g.z), 256, 0, stream>>>(x, y, ne00, ne01, ne02 * ne03, ne02_fd, s01, s02, s03);
}

template <int type, typename dst_t>
void nabla_cuda_dequantize_cont(const void * x, dst_t * y, int64_t k, cudaStream_t stream) {
    const int64_t nb = k / nabla_cuda_pair_decoder<type>::qk;
    nabla_cuda_dequantize_strided<type, dst_t>(x, y, k, 1, 1, 1, nb, nb, nb, stream);
}

template <int type, typename dst_t>
void nabla_cuda_dequantize_typed(const void * x, dst_t * y, int64_t k, cudaStream_t stream) {
    if constexpr (type == NABLA_TYPE_NVFP4) {
        NABLA_ASSERT(k % QK_NVFP4 == 0);
    }
    const nabla_cuda_dequant_shape shape = nabla_cuda_dequant_rule<type>::shape(k);
    if (shape.blocks == 0) {
        return;
    }
    dequantize_block_typed<type, dst_t><<<(unsigned) shape.blocks, shape.threads, 0, stream>>>(x, y, k);
}

#define NABLA_CUDA_INSTANCE_3(fn, T)                                                      \
    template void fn<T, half>(const void *, half *, int64_t, cudaStream_t);               \
    template void fn<T, nv_bfloat16>(const void *, nv_bfloat16 *, int64_t, cudaStream_t); \
    template void fn<T, float>(const void *, float *, int64_t, cudaStream_t);

#define NABLA_CUDA_INSTANCE_NC(fn, T, dst_t)                                                                         \
    template void fn<T, dst_t>(const void *, dst_t *, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, \
                               cudaStream_t);

#define NABLA_CUDA_INSTANCE_NC_3(fn, T)        \
    NABLA_CUDA_INSTANCE_NC(fn, T, half)        \
    NABLA_CUDA_INSTANCE_NC(fn, T, nv_bfloat16) \
    NABLA_CUDA_INSTANCE_NC(fn, T, float)
