// Banded tensor-core kernels of head size 64 over q8_0 tiles, one, two and four warps.
#include "fattn/cuda-fattn-banded-mma.cuh"

NABLA_CUDA_BANDED_MMA_UNIT(64, NABLA_TYPE_Q8_0);
