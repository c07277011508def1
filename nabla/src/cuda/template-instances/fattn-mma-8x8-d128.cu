// The tensor-core flash-attention kernels of head size 128 with 8 query positions of eight heads per block,
// their case and its body; the launcher is the one of the 192/128 unit.
#include "fattn/cuda-fattn-mma-case.cuh"

NABLA_CUDA_FATTN_MMA_CASE_SHARED_LAUNCHER(128, 8, 8);
