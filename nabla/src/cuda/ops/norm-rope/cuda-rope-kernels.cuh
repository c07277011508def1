#pragma once
// The rotary-embedding kernels and their launchers, included by the instance files rope-*.cu.
#include "core/cuda-launch.cuh"
#include "cuda-rope-plan.h"

// Without frequency factors the instance never reads the factor table.
template <int K, int T, int D, bool forward, bool has_ff>
static __global__ void rope_f32(const nabla_cuda_rope_args a) {
    nabla_cuda_rope_args b = a;
    if constexpr (!has_ff) {
        b.angle.freq_factors = nullptr;
    }
    nabla_cuda_rope_thread<K, T, D, forward>(b, blockIdx.x, blockDim.y * blockIdx.y + threadIdx.y);
}

template <int K, int T, int D, bool forward>
static void nabla_cuda_rope_go(const nabla_cuda_rope_plan & p, cudaStream_t stream) {
    const dim3 grid(p.grid.x, p.grid.y, p.grid.z), block(1, 256, 1);
    auto kernel =
        p.args.angle.freq_factors != nullptr ? rope_f32<K, T, D, forward, true> : rope_f32<K, T, D, forward, false>;
    if constexpr (K == NABLA_CUDA_ROPE_NEOX || K == NABLA_CUDA_ROPE_MULTI) {
        nabla_cuda_kernel_launch(kernel, nabla_cuda_launch_params{grid, block, 0, stream}, p.args);
    } else {
        kernel<<<grid, block, 0, stream>>>(p.args);
    }
}

template <int K, int T, int D> void nabla_cuda_rope_launch(const nabla_cuda_rope_plan & p, cudaStream_t stream) {
    if (p.forward) {
        nabla_cuda_rope_go<K, T, D, true>(p, stream);
    } else {
        nabla_cuda_rope_go<K, T, D, false>(p, stream);
    }
}

#define NABLA_CUDA_ROPE_PAIRS(K)                                                                            \
    template void nabla_cuda_rope_launch<K, NABLA_TYPE_F32, NABLA_TYPE_F32>(const nabla_cuda_rope_plan &,   \
                                                                            cudaStream_t);                  \
    template void nabla_cuda_rope_launch<K, NABLA_TYPE_F32, NABLA_TYPE_F16>(const nabla_cuda_rope_plan &,   \
                                                                            cudaStream_t);                  \
    template void nabla_cuda_rope_launch<K, NABLA_TYPE_F16, NABLA_TYPE_F16>(const nabla_cuda_rope_plan &,   \
                                                                            cudaStream_t);                  \
    template void nabla_cuda_rope_launch<K, NABLA_TYPE_BF16, NABLA_TYPE_BF16>(const nabla_cuda_rope_plan &, \
                                                                              cudaStream_t);                \
    template void nabla_cuda_rope_launch<K, NABLA_TYPE_BF16, NABLA_TYPE_F16>(const nabla_cuda_rope_plan &,  \
                                                                             cudaStream_t);
