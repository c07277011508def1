// RMS normalization kernels, bf16 plain and with a weight: eight shapes each.
#include "cuda-norm-kernels.cuh"

NABLA_CUDA_RMS_INSTANCE(NABLA_CUDA_RMS_BF16)
NABLA_CUDA_RMS_INSTANCE(NABLA_CUDA_RMS_BF16_MUL)
