// Row scatters into the element types.
#include "cuda-setrows-kernels.cuh"

NABLA_CUDA_SET_ROWS_ELEMENT(NABLA_TYPE_F32, NABLA_TYPE_I32)
NABLA_CUDA_SET_ROWS_ELEMENT(NABLA_TYPE_F32, NABLA_TYPE_I64)
NABLA_CUDA_SET_ROWS_ELEMENT(NABLA_TYPE_BF16, NABLA_TYPE_I32)
NABLA_CUDA_SET_ROWS_ELEMENT(NABLA_TYPE_BF16, NABLA_TYPE_I64)
template void nabla_cuda_set_rows_launch<NABLA_TYPE_F16, NABLA_TYPE_I32, NABLA_TYPE_F16>(
    const nabla_cuda_set_rows_plan &, cudaStream_t);
template void nabla_cuda_set_rows_launch<NABLA_TYPE_F16, NABLA_TYPE_I64, NABLA_TYPE_F16>(
    const nabla_cuda_set_rows_plan &, cudaStream_t);
