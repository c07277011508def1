// The contiguous and strided unary kernels of the 26 functors for f16.
#include "cuda-unary-kernels.cuh"

#define NABLA_CUDA_UNARY_F16(op) NABLA_CUDA_UNARY_INSTANCE(op, NABLA_TYPE_F16)
NABLA_CUDA_UNARY_FUNCTORS(NABLA_CUDA_UNARY_F16)
