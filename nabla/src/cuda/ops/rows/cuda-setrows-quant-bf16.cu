// Row scatters of bf16 sources into the 32-value block types.
#include "cuda-setrows-kernels.cuh"

NABLA_CUDA_SET_ROWS_QUANT(NABLA_TYPE_BF16, NABLA_TYPE_I32)
NABLA_CUDA_SET_ROWS_QUANT(NABLA_TYPE_BF16, NABLA_TYPE_I64)
