// Row gathers of the k-quant tables, one 256-value super-block per CUDA block.
#include "cuda-getrows-kernels.cuh"

NABLA_CUDA_GET_ROWS_DSTS(nabla_cuda_get_rows_kq_launch, NABLA_TYPE_Q2_K)
NABLA_CUDA_GET_ROWS_DSTS(nabla_cuda_get_rows_kq_launch, NABLA_TYPE_Q3_K)
NABLA_CUDA_GET_ROWS_DSTS(nabla_cuda_get_rows_kq_launch, NABLA_TYPE_Q4_K)
NABLA_CUDA_GET_ROWS_DSTS(nabla_cuda_get_rows_kq_launch, NABLA_TYPE_Q5_K)
NABLA_CUDA_GET_ROWS_DSTS(nabla_cuda_get_rows_kq_launch, NABLA_TYPE_Q6_K)
