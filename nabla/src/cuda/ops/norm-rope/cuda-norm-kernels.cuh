#pragma once
// The normalization kernels: block-wide sums over the per-thread partials of cuda-norm-threads.h.
// Included by the instance files norm-*.cu.
#include "core/cuda-device-code.cuh"
#include "core/cuda-launch.cuh"
#include "cuda-norm-plan.h"

__device__ inline float nabla_cuda_warp_sum(float v) {
#pragma unroll
    for (int d = 16; d > 0; d >>= 1) {
        v += __shfl_xor_sync(0xFFFFFFFFu, v, d, 32);
    }
    return v;
}

// Every thread ends with the block total; the slots are free again after the caller's barrier.
template <int B> __device__ inline float nabla_cuda_block_sum(float v, float * slots) {
    v = nabla_cuda_warp_sum(v);
    if constexpr (B > 32) {
        const int warp = threadIdx.x / 32, lane = threadIdx.x % 32;
        if (lane == 0) {
            slots[warp] = v;
        }
        __syncthreads();
        v = lane < B / 32 ? slots[lane] : 0.0f;
        v = nabla_cuda_warp_sum(v);
    }
    return v;
}

template <int B> __device__ inline nabla_cuda_sum2 nabla_cuda_block_sum2(nabla_cuda_sum2 v, float2 * slots) {
    v.sum = nabla_cuda_warp_sum(v.sum);
    v.sumsq = nabla_cuda_warp_sum(v.sumsq);
    if constexpr (B > 32) {
        const int warp = threadIdx.x / 32, lane = threadIdx.x % 32;
        if (lane == 0) {
            slots[warp] = make_float2(v.sum, v.sumsq);
        }
        __syncthreads();
        const float2 s = lane < B / 32 ? slots[lane] : make_float2(0.0f, 0.0f);
        v.sum = nabla_cuda_warp_sum(s.x);
        v.sumsq = nabla_cuda_warp_sum(s.y);
    }
    return v;
}

// The kernels walk channels over grid y and samples over grid z (both clamped to 65535).
#define NABLA_CUDA_ROWS_LOOP(a)                                               \
    for (int sample = blockIdx.z; sample < (a).nsamples; sample += gridDim.z) \
        for (int channel = blockIdx.y; channel < (a).nchannels; channel += gridDim.y)

template <int variant> struct nabla_cuda_rms_variant_of;
#define NABLA_CUDA_RMS_VARIANT(v, T, form, BT) \
    template <> struct nabla_cuda_rms_variant_of<v> { using rule = nabla_cuda_rms<T, form, BT>; };
NABLA_CUDA_RMS_VARIANT(NABLA_CUDA_RMS_F32, NABLA_TYPE_F32, NABLA_CUDA_RMS_PLAIN, NABLA_TYPE_F32)
NABLA_CUDA_RMS_VARIANT(NABLA_CUDA_RMS_BF16, NABLA_TYPE_BF16, NABLA_CUDA_RMS_PLAIN, NABLA_TYPE_F32)
NABLA_CUDA_RMS_VARIANT(NABLA_CUDA_RMS_F32_SCALE, NABLA_TYPE_F32, NABLA_CUDA_RMS_SCALE, NABLA_TYPE_F32)
NABLA_CUDA_RMS_VARIANT(NABLA_CUDA_RMS_F32_MUL, NABLA_TYPE_F32, NABLA_CUDA_RMS_MUL, NABLA_TYPE_F32)
NABLA_CUDA_RMS_VARIANT(NABLA_CUDA_RMS_BF16_MUL, NABLA_TYPE_BF16, NABLA_CUDA_RMS_MUL, NABLA_TYPE_F32)
NABLA_CUDA_RMS_VARIANT(NABLA_CUDA_RMS_F32_MUL_ADD_F32, NABLA_TYPE_F32, NABLA_CUDA_RMS_MUL_ADD, NABLA_TYPE_F32)
NABLA_CUDA_RMS_VARIANT(NABLA_CUDA_RMS_BF16_MUL_ADD_F32, NABLA_TYPE_BF16, NABLA_CUDA_RMS_MUL_ADD, NABLA_TYPE_F32)
NABLA_CUDA_RMS_VARIANT(NABLA_CUDA_RMS_BF16_MUL_ADD_BF16, NABLA_TYPE_BF16, NABLA_CUDA_RMS_MUL_ADD, NABLA_TYPE_BF16)
#undef NABLA_CUDA_RMS_VARIANT

template <int variant, int B, int VPT, bool vec>
static __global__ void __launch_bounds__(B) rms_norm_f32(const nabla_cuda_rows_args a) {
    using rule = typename nabla_cuda_rms_variant_of<variant>::rule;
    NABLA_CUDA_DYNAMIC_SHARED(float, slots);
    const int row = blockIdx.x, tid = threadIdx.x;
    NABLA_CUDA_ROWS_LOOP(a) {
        const int64_t src = nabla_cuda_rows_src(a, row, channel, sample);
        const int dst = nabla_cuda_rows_dst(a, row, channel, sample);
        if constexpr (vec) {
            float cache[VPT][4];
            const float total = nabla_cuda_block_sum<B>(rule::template partial_vec<VPT>(a, src, tid, B, cache), slots);
            const float r = rsqrtf(total / a.ncols + a.eps);
            rule::template store_vec<VPT>(a, dst, r, tid, B, cache, row, channel, sample);
        } else {
            const float total = nabla_cuda_block_sum<B>(rule::partial(a, src, tid, B), slots);
            const float r = rsqrtf(total / a.ncols + a.eps);
            rule::store(a, src, dst, r, tid, B, row, channel, sample);
        }
        __syncthreads();
    }
}

template <int variant, int B, int VPT, bool vec>
static void nabla_cuda_rms_norm_go(const nabla_cuda_rows_plan & p, cudaStream_t stream) {
    const nabla_cuda_launch_params params = {dim3(p.grid.x, p.grid.y, p.grid.z), dim3(B), p.shape.shmem, stream};
    nabla_cuda_kernel_launch(rms_norm_f32<variant, B, VPT, vec>, params, p.args);
}

template <int variant> void nabla_cuda_rms_norm_launch(const nabla_cuda_rows_plan & p, cudaStream_t stream) {
    if (!p.shape.vec) {
        if (p.shape.block == 256) {
            nabla_cuda_rms_norm_go<variant, 256, 1, false>(p, stream);
        } else {
            nabla_cuda_rms_norm_go<variant, 1024, 1, false>(p, stream);
        }
        return;
    }
    switch (p.shape.block) {
        case 32: nabla_cuda_rms_norm_go<variant, 32, 1, true>(p, stream); return;
        case 128: nabla_cuda_rms_norm_go<variant, 128, 1, true>(p, stream); return;
        case 256: nabla_cuda_rms_norm_go<variant, 256, 1, true>(p, stream); return;
        case 512: nabla_cuda_rms_norm_go<variant, 512, 1, true>(p, stream); return;
        default:
            if (p.shape.vpt == 4) {
                nabla_cuda_rms_norm_go<variant, 1024, 4, true>(p, stream);
            } else {
                nabla_cuda_rms_norm_go<variant, 1024, 1, true>(p, stream);
            }
            return;
    }
}

#define NABLA_CUDA_RMS_INSTANCE(v) \
    template void nabla_cuda_rms_norm_launch<v>(const nabla_cuda_rows_plan &, cudaStream_t);
