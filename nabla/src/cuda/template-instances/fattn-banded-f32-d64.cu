// Banded f32 kernels (single pass, KV split, merge) of head size 64.
#include "fattn/cuda-fattn-banded-f32.cuh"

NABLA_CUDA_BANDED_F32_UNIT(64);
