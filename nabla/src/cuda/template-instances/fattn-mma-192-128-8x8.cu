// The tensor-core flash-attention kernels of 192/128 with 8 query positions of eight heads per
// block and their slots and case; the case body and the launcher (shared with 128/128) are the
// 8-head unit's.
#include "fattn/cuda-fattn-mma-case.cuh"

NABLA_CUDA_FATTN_MMA_CASE_KERNELS(192, 128, 8, 8);
