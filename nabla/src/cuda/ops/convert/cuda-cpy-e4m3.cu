// Element copies into and out of f8_e4m3, and its byte copy.
#include "cuda-cpy-kernels.cuh"

NABLA_CUDA_CPY_ELEMENT(NABLA_TYPE_F8_E4M3, NABLA_TYPE_F32)
NABLA_CUDA_CPY_ELEMENT(NABLA_TYPE_F32, NABLA_TYPE_F8_E4M3)
NABLA_CUDA_CPY_ELEMENT(NABLA_TYPE_F16, NABLA_TYPE_F8_E4M3)
NABLA_CUDA_CPY_ELEMENT(NABLA_TYPE_BF16, NABLA_TYPE_F8_E4M3)
template void cpy_scalar_cuda<NABLA_TYPE_F8_E4M3, NABLA_TYPE_F8_E4M3>(const char *, char *, const nabla_cuda_cpy_args &,
                                                                      cudaStream_t);
