// Broadcast launcher instances of (nv_bfloat16, float, nv_bfloat16): ADD, SUB, MUL, DIV and REPEAT.
#include "cuda-binbcast-kernels.cuh"

NABLA_CUDA_BCAST_SINGLES(nv_bfloat16, float, nv_bfloat16)
