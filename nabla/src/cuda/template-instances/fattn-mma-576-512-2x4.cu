// The tensor-core case of 576/512 with 2 x 4 columns (V read from the K rows): its kernels, its
// body and its launcher, which 512/512 with 2 x 4 columns shares.
#include "fattn/cuda-fattn-mma-case.cuh"

NABLA_CUDA_FATTN_LAUNCH_INSTANCE(512, 2, 4);
NABLA_CUDA_FATTN_MMA_RUN_INSTANCE(576, 512, 2, 4);
NABLA_CUDA_FATTN_MMA_CASE_KERNELS(576, 512, 2, 4);
