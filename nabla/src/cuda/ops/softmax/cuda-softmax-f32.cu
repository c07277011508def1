// Softmax row kernels with an f32 mask or none.
#include "cuda-softmax-kernels.cuh"

NABLA_CUDA_SOFT_MAX_ROWS(f32, float)
