// The tensor-core flash-attention kernels of 576/512 with 16 query positions of four heads per
// block (V read from the K rows) and their case; the launcher is the one of the 512/512 unit.
#include "fattn/cuda-fattn-mma-case.cuh"

NABLA_CUDA_FATTN_LAUNCH_EXTERN(512, 16, 4);
NABLA_CUDA_FATTN_MMA_CASE_KERNELS(576, 512, 16, 4);
NABLA_CUDA_FATTN_MMA_RUN_INSTANCE(576, 512, 16, 4);
