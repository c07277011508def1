// Banded tensor-core kernels of head size 128 over f16 tiles, one, two and four warps.
#include "fattn/cuda-fattn-banded-mma.cuh"

NABLA_CUDA_BANDED_MMA_UNIT(128, NABLA_TYPE_F16);
