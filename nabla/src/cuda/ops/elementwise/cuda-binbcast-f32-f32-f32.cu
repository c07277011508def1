// Broadcast launcher instances of (float, float, float): ADD, SUB, MUL, DIV and REPEAT.
#include "cuda-binbcast-kernels.cuh"

NABLA_CUDA_BCAST_SINGLES(float, float, float)
