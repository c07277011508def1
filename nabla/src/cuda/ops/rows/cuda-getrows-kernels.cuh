#pragma once
// The row-gather kernels and their launchers, included by the instance files getrows-*.cu.
#include "core/cuda-launch.cuh"
#include "cuda-getrows-kernels.h"

template <int type, int D> static __global__ void k_get_rows(const nabla_cuda_get_rows_args a) {
    nabla_cuda_get_rows_quant_thread<type, D>(nabla_cuda_pos_here(), a);
}

template <int type, int D> static __global__ void k_get_rows_kq(const nabla_cuda_get_rows_args a) {
    nabla_cuda_get_rows_kq_thread<type, D>(nabla_cuda_pos_here(), a);
}

inline nabla_cuda_launch_params nabla_cuda_get_rows_params(const nabla_cuda_get_rows_plan & p, cudaStream_t stream) {
    return {dim3(p.grid.x, p.grid.y, p.grid.z), dim3(p.block), 0, stream};
}

template <int type, int D>
void nabla_cuda_get_rows_quant_launch(const nabla_cuda_get_rows_plan & p, cudaStream_t stream) {
    k_get_rows<type, D><<<dim3(p.grid.x, p.grid.y, p.grid.z), p.block, 0, stream>>>(p.args);
}

template <int type, int D> void nabla_cuda_get_rows_kq_launch(const nabla_cuda_get_rows_plan & p, cudaStream_t stream) {
    k_get_rows_kq<type, D><<<dim3(p.grid.x, p.grid.y, p.grid.z), p.block, 0, stream>>>(p.args);
}

#define NABLA_CUDA_GET_ROWS_DSTS(fn, s)                                                  \
    template void fn<s, NABLA_TYPE_I32>(const nabla_cuda_get_rows_plan &, cudaStream_t); \
    template void fn<s, NABLA_TYPE_F32>(const nabla_cuda_get_rows_plan &, cudaStream_t); \
    template void fn<s, NABLA_TYPE_F16>(const nabla_cuda_get_rows_plan &, cudaStream_t); \
    template void fn<s, NABLA_TYPE_BF16>(const nabla_cuda_get_rows_plan &, cudaStream_t);
