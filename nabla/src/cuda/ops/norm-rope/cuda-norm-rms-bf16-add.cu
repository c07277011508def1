// RMS normalization kernels, bf16 with a weight and an f32 or bf16 bias: eight shapes each.
#include "cuda-norm-kernels.cuh"

NABLA_CUDA_RMS_INSTANCE(NABLA_CUDA_RMS_BF16_MUL_ADD_F32)
NABLA_CUDA_RMS_INSTANCE(NABLA_CUDA_RMS_BF16_MUL_ADD_BF16)
