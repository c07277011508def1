// Broadcast launcher instances of (half, float, half): ADD and MUL chains of 2 to 8 nodes.
#include "cuda-binbcast-kernels.cuh"

NABLA_CUDA_BCAST_CHAINS(half, float, half)
