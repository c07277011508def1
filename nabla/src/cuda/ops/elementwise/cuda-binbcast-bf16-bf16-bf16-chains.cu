// Broadcast launcher instances of (nv_bfloat16, nv_bfloat16, nv_bfloat16): ADD and MUL chains of 2 to 8 nodes.
#include "cuda-binbcast-kernels.cuh"

NABLA_CUDA_BCAST_CHAINS(nv_bfloat16, nv_bfloat16, nv_bfloat16)
