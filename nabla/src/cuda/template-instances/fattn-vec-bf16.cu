// Vector flash-attention cases and kernels of the bf16 K/V unit.
#include "fattn/cuda-fattn-vec-case.cuh"

NABLA_CUDA_FATTN_VEC_UNIT(NABLA_TYPE_BF16);
