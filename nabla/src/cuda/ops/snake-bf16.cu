// The snake kernel for bf16 elements.
#include "snake-kernel.cuh"

NABLA_CUDA_SNAKE_INSTANCE(NABLA_TYPE_BF16)
