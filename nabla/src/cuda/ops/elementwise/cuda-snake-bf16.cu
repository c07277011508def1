// The snake kernel for bf16 elements.
#include "cuda-snake-kernels.cuh"

NABLA_CUDA_SNAKE_INSTANCE(NABLA_TYPE_BF16)
