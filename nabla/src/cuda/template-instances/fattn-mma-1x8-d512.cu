// The tensor-core flash-attention kernels of head size 512 with one query position of eight heads per block, their
// launcher and their case (and the sparse kernel of one query row).
#include "fattn/cuda-fattn-mma-case.cuh"

NABLA_CUDA_FATTN_MMA_CASE_INSTANCE(512, 1, 8);
NABLA_CUDA_FATTN_MMA_SPARSE_INSTANCE(512, 1, 8);
