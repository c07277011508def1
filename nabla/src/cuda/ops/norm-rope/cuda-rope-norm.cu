// Rotary embedding, adjacent pairing: five type pairs, forward and back, with and without frequency factors.
#include "cuda-rope-kernels.cuh"

NABLA_CUDA_ROPE_PAIRS(NABLA_CUDA_ROPE_NORM)
