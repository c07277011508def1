// The tensor-core flash-attention kernels of head size 256 with 8 query positions of eight heads per block, their
// launcher and their case (and the sparse kernel of the long-context path).
#include "fattn/cuda-fattn-mma-case.cuh"

NABLA_CUDA_FATTN_MMA_CASE_INSTANCE(256, 8, 8);
NABLA_CUDA_FATTN_MMA_SPARSE_INSTANCE(256, 8, 8);
