// Vector flash-attention cases and kernels of the f8_e4m3 K/V unit.
#include "fattn/cuda-fattn-vec-case.cuh"

NABLA_CUDA_FATTN_VEC_UNIT(NABLA_TYPE_F8_E4M3);
