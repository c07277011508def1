// The contiguous and strided unary kernels of the 26 functors for f32.
#include "cuda-unary-kernels.cuh"

#define NABLA_CUDA_UNARY_F32(op) NABLA_CUDA_UNARY_INSTANCE(op, NABLA_TYPE_F32)
NABLA_CUDA_UNARY_FUNCTORS(NABLA_CUDA_UNARY_F32)
