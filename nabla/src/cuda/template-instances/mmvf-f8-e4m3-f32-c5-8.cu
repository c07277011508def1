// Float matrix-vector launchers with f8 e4m3 weights and float accumulator, five to eight columns.
#include "mmv/cuda-mmvf-kernels.cuh"

NABLA_CUDA_MMVF_MEMBER(nabla_fp8_e4m3_t, float, 5, false)
NABLA_CUDA_MMVF_MEMBER(nabla_fp8_e4m3_t, float, 6, false)
NABLA_CUDA_MMVF_MEMBER(nabla_fp8_e4m3_t, float, 7, false)
NABLA_CUDA_MMVF_MEMBER(nabla_fp8_e4m3_t, float, 8, false)
