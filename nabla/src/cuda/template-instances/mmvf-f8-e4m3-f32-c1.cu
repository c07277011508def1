// Float matrix-vector launchers with f8 e4m3 weights and float accumulator, one column (plain and multi-token).
#include "mmv/cuda-mmvf-kernels.cuh"

NABLA_CUDA_MMVF_MEMBER(nabla_fp8_e4m3_t, float, 1, false)
NABLA_CUDA_MMVF_MEMBER(nabla_fp8_e4m3_t, float, 1, true)
