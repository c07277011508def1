// The tensor-core flash-attention kernels of head size 72 with 16 query positions of four heads per block, their
// launcher and their case.
#include "fattn/cuda-fattn-mma-case.cuh"

NABLA_CUDA_FATTN_MMA_CASE_INSTANCE(72, 16, 4);
