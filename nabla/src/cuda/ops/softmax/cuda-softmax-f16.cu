// Softmax row kernels with an f16 mask.
#include "cuda-softmax-kernels.cuh"

NABLA_CUDA_SOFT_MAX_ROWS(f16, half)
