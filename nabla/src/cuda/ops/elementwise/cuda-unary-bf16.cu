// The contiguous and strided unary kernels of the 26 functors for bf16.
#include "cuda-unary-kernels.cuh"

#define NABLA_CUDA_UNARY_BF16(op) NABLA_CUDA_UNARY_INSTANCE(op, NABLA_TYPE_BF16)
NABLA_CUDA_UNARY_FUNCTORS(NABLA_CUDA_UNARY_BF16)
