#pragma once
// The row-scatter kernels and their launchers, included by the instance files setrows-*.cu.
#include "core/cuda-launch.cuh"
#include "cuda-setrows-plan.h"

template <int S, int I, int D> static __global__ void k_set_rows(const nabla_cuda_set_rows_args a) {
    nabla_cuda_set_rows_thread<S, I, D>((int64_t) blockIdx.x * blockDim.x + threadIdx.x, a);
}

template <int S, int I, int D> static __global__ void k_set_rows_quant(const nabla_cuda_set_rows_args a) {
    nabla_cuda_set_rows_quant_thread<S, I, D>((int64_t) blockIdx.x * blockDim.x + threadIdx.x, a);
}

template <int S, int I, int D>
void nabla_cuda_set_rows_launch(const nabla_cuda_set_rows_plan & p, cudaStream_t stream) {
    const nabla_cuda_launch_params params = {dim3(p.blocks), dim3(256), 0, stream};
    nabla_cuda_kernel_launch(k_set_rows<S, I, D>, params, p.args);
}

// A plain launch: the operation switch checks it after the node.
template <int S, int I, int D>
void nabla_cuda_set_rows_quant_launch(const nabla_cuda_set_rows_plan & p, cudaStream_t stream) {
    k_set_rows_quant<S, I, D><<<p.blocks, 256, 0, stream>>>(p.args);
}

#define NABLA_CUDA_SET_ROWS_ELEMENT(S, I)                                                                            \
    template void nabla_cuda_set_rows_launch<S, I, NABLA_TYPE_F32>(const nabla_cuda_set_rows_plan &, cudaStream_t);  \
    template void nabla_cuda_set_rows_launch<S, I, NABLA_TYPE_F16>(const nabla_cuda_set_rows_plan &, cudaStream_t);  \
    template void nabla_cuda_set_rows_launch<S, I, NABLA_TYPE_BF16>(const nabla_cuda_set_rows_plan &, cudaStream_t); \
    template void nabla_cuda_set_rows_launch<S, I, NABLA_TYPE_F8_E4M3>(const nabla_cuda_set_rows_plan &, cudaStream_t);

#define NABLA_CUDA_SET_ROWS_QUANT(S, I)                                                                       \
    template void nabla_cuda_set_rows_quant_launch<S, I, NABLA_TYPE_Q4_0>(const nabla_cuda_set_rows_plan &,   \
                                                                          cudaStream_t);                      \
    template void nabla_cuda_set_rows_quant_launch<S, I, NABLA_TYPE_Q4_1>(const nabla_cuda_set_rows_plan &,   \
                                                                          cudaStream_t);                      \
    template void nabla_cuda_set_rows_quant_launch<S, I, NABLA_TYPE_Q5_0>(const nabla_cuda_set_rows_plan &,   \
                                                                          cudaStream_t);                      \
    template void nabla_cuda_set_rows_quant_launch<S, I, NABLA_TYPE_Q5_1>(const nabla_cuda_set_rows_plan &,   \
                                                                          cudaStream_t);                      \
    template void nabla_cuda_set_rows_quant_launch<S, I, NABLA_TYPE_Q8_0>(const nabla_cuda_set_rows_plan &,   \
                                                                          cudaStream_t);                      \
    template void nabla_cuda_set_rows_quant_launch<S, I, NABLA_TYPE_IQ4_NL>(const nabla_cuda_set_rows_plan &, \
                                                                            cudaStream_t);
