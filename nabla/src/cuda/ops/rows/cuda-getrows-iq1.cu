// Row gathers of the iq1, iq4 and mxfp4 tables, one 256-value super-block per CUDA block (eight
// 32-value blocks for iq4_nl and mxfp4).
#include "cuda-getrows-kernels.cuh"

NABLA_CUDA_GET_ROWS_DSTS(nabla_cuda_get_rows_kq_launch, NABLA_TYPE_IQ1_S)
NABLA_CUDA_GET_ROWS_DSTS(nabla_cuda_get_rows_kq_launch, NABLA_TYPE_IQ1_M)
NABLA_CUDA_GET_ROWS_DSTS(nabla_cuda_get_rows_kq_launch, NABLA_TYPE_IQ4_XS)
NABLA_CUDA_GET_ROWS_DSTS(nabla_cuda_get_rows_kq_launch, NABLA_TYPE_IQ4_NL)
NABLA_CUDA_GET_ROWS_DSTS(nabla_cuda_get_rows_kq_launch, NABLA_TYPE_MXFP4)
