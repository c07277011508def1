// Float matrix-vector launchers with f16 weights and half accumulator, two to four columns.
#include "mmv/cuda-mmvf-kernels.cuh"

NABLA_CUDA_MMVF_MEMBER(half, half, 2, false)
NABLA_CUDA_MMVF_MEMBER(half, half, 3, false)
NABLA_CUDA_MMVF_MEMBER(half, half, 4, false)
