// Float matrix-vector launchers with f16 weights and float accumulator, five to eight columns.
#include "mmv/cuda-mmvf-kernels.cuh"

NABLA_CUDA_MMVF_MEMBER(half, float, 5, false)
NABLA_CUDA_MMVF_MEMBER(half, float, 6, false)
NABLA_CUDA_MMVF_MEMBER(half, float, 7, false)
NABLA_CUDA_MMVF_MEMBER(half, float, 8, false)
