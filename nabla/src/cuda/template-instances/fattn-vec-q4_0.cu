// Vector flash-attention cases and kernels of the q4_0 K/V unit.
#include "fattn/cuda-fattn-vec-case.cuh"

NABLA_CUDA_FATTN_VEC_UNIT(NABLA_TYPE_Q4_0);
