// RMS normalization kernels, f32 plain and scaled: eight shapes each.
#include "cuda-norm-kernels.cuh"

NABLA_CUDA_RMS_INSTANCE(NABLA_CUDA_RMS_F32)
NABLA_CUDA_RMS_INSTANCE(NABLA_CUDA_RMS_F32_SCALE)
