// Float matrix-vector launchers with f8 e4m3 weights and float accumulator, two to four columns.
#include "mmv/cuda-mmvf-kernels.cuh"

NABLA_CUDA_MMVF_MEMBER(nabla_fp8_e4m3_t, float, 2, false)
NABLA_CUDA_MMVF_MEMBER(nabla_fp8_e4m3_t, float, 3, false)
NABLA_CUDA_MMVF_MEMBER(nabla_fp8_e4m3_t, float, 4, false)
