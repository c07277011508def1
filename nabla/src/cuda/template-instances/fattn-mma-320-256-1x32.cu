// The tensor-core case of 320/256 with one query position of thirty-two heads per block: its
// kernels, its body and its launcher.
#include "fattn/cuda-fattn-mma-case.cuh"

NABLA_CUDA_FATTN_LAUNCH_INSTANCE(256, 1, 32);
NABLA_CUDA_FATTN_MMA_RUN_INSTANCE(320, 256, 1, 32);
NABLA_CUDA_FATTN_MMA_CASE_KERNELS(320, 256, 1, 32);
