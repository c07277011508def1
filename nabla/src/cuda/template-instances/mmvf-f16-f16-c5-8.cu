// Float matrix-vector launchers with f16 weights and half accumulator, five to eight columns.
#include "mmv/cuda-mmvf-kernels.cuh"

NABLA_CUDA_MMVF_MEMBER(half, half, 5, false)
NABLA_CUDA_MMVF_MEMBER(half, half, 6, false)
NABLA_CUDA_MMVF_MEMBER(half, half, 7, false)
NABLA_CUDA_MMVF_MEMBER(half, half, 8, false)
