// Vector flash-attention cases and kernels of the q8_0 K/V unit.
#include "fattn/cuda-fattn-vec-case.cuh"

NABLA_CUDA_FATTN_VEC_UNIT(NABLA_TYPE_Q8_0);
