// Row scatters of f32 sources into the 32-value block types.
#include "cuda-setrows-kernels.cuh"

NABLA_CUDA_SET_ROWS_QUANT(NABLA_TYPE_F32, NABLA_TYPE_I32)
NABLA_CUDA_SET_ROWS_QUANT(NABLA_TYPE_F32, NABLA_TYPE_I64)
