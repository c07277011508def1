// The flash-attention launcher for V head size 64 with one and two query rows per block.
#include "fattn/cuda-fattn-launch.cuh"

NABLA_CUDA_FATTN_LAUNCH_INSTANCE(64, 1, 1);
NABLA_CUDA_FATTN_LAUNCH_INSTANCE(64, 2, 1);
