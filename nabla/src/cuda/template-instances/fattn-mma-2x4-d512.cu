// The tensor-core flash-attention kernels of head size 512 with 2 query positions of four heads per block,
// their case and its body; the launcher is the one of the 576/512 unit.
#include "fattn/cuda-fattn-mma-case.cuh"

NABLA_CUDA_FATTN_MMA_CASE_SHARED_LAUNCHER(512, 2, 4);
