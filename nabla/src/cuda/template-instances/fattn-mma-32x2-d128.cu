// The tensor-core flash-attention kernels of head size 128 with 32 query positions of two heads per block, their
// launcher and their case.
#include "fattn/cuda-fattn-mma-case.cuh"

NABLA_CUDA_FATTN_MMA_CASE_INSTANCE(128, 32, 2);
