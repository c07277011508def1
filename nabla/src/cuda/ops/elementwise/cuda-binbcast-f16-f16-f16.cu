// Broadcast launcher instances of (half, half, half): ADD, SUB, MUL, DIV and REPEAT.
#include "cuda-binbcast-kernels.cuh"

NABLA_CUDA_BCAST_SINGLES(half, half, half)
