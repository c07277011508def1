// The tensor-core case body of 576/512 with 2 x 4 columns and its launcher.
#include "fattn/cuda-fattn-mma-case.cuh"

NABLA_CUDA_FATTN_LAUNCH_INSTANCE(512, 2, 4);
NABLA_CUDA_FATTN_MMA_RUN_INSTANCE(576, 512, 2, 4);
