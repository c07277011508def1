// Row gathers of the iq2 and iq3 grid tables, one 256-value super-block per CUDA block.
#include "cuda-getrows-kernels.cuh"

NABLA_CUDA_GET_ROWS_DSTS(nabla_cuda_get_rows_kq_launch, NABLA_TYPE_IQ2_XXS)
NABLA_CUDA_GET_ROWS_DSTS(nabla_cuda_get_rows_kq_launch, NABLA_TYPE_IQ2_XS)
NABLA_CUDA_GET_ROWS_DSTS(nabla_cuda_get_rows_kq_launch, NABLA_TYPE_IQ2_S)
NABLA_CUDA_GET_ROWS_DSTS(nabla_cuda_get_rows_kq_launch, NABLA_TYPE_IQ3_XXS)
NABLA_CUDA_GET_ROWS_DSTS(nabla_cuda_get_rows_kq_launch, NABLA_TYPE_IQ3_S)
