// Broadcast launcher instances of (half, float, half): ADD, SUB, MUL, DIV and REPEAT.
#include "cuda-binbcast-kernels.cuh"

NABLA_CUDA_BCAST_SINGLES(half, float, half)
