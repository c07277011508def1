// The tensor-core case of 576/512 with one query position of thirty-two heads per block (V read
// from the K rows): its kernels, its body and its launcher.
#include "fattn/cuda-fattn-mma-case.cuh"

NABLA_CUDA_FATTN_LAUNCH_INSTANCE(512, 1, 32);
NABLA_CUDA_FATTN_MMA_RUN_INSTANCE(576, 512, 1, 32);
NABLA_CUDA_FATTN_MMA_CASE_KERNELS(576, 512, 1, 32);
