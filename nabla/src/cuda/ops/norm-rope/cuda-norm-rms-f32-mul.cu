// RMS normalization kernels, f32 with a weight, and with a weight and bias: eight shapes each.
#include "cuda-norm-kernels.cuh"

NABLA_CUDA_RMS_INSTANCE(NABLA_CUDA_RMS_F32_MUL)
NABLA_CUDA_RMS_INSTANCE(NABLA_CUDA_RMS_F32_MUL_ADD_F32)
