// The clamp kernel for f32 and f16.
#include "cuda-unary-kernels.cuh"

template void clamp_cuda<NABLA_TYPE_F32>(const void *, void *, float, float, const nabla_cuda_clamp_args &,
                                         cudaStream_t);
template void clamp_cuda<NABLA_TYPE_F16>(const void *, void *, float, float, const nabla_cuda_clamp_args &,
                                         cudaStream_t);
