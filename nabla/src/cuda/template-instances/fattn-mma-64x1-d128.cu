// The tensor-core flash-attention kernels of head size 128 with 64 query positions of one head per block, their
// launcher and their case.
#include "fattn/cuda-fattn-mma-case.cuh"

NABLA_CUDA_FATTN_MMA_CASE_INSTANCE(128, 64, 1);
