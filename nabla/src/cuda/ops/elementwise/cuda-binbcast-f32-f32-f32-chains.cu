// Broadcast launcher instances of (float, float, float): ADD and MUL chains of 2 to 8 nodes.
#include "cuda-binbcast-kernels.cuh"

NABLA_CUDA_BCAST_CHAINS(float, float, float)
