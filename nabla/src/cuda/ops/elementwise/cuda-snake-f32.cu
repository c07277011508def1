// The snake kernel for f32 elements.
#include "cuda-snake-kernels.cuh"

NABLA_CUDA_SNAKE_INSTANCE(NABLA_TYPE_F32)
