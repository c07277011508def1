// Float matrix-vector launchers with f16 weights and float accumulator, two to four columns.
#include "mmv/cuda-mmvf-kernels.cuh"

NABLA_CUDA_MMVF_MEMBER(half, float, 2, false)
NABLA_CUDA_MMVF_MEMBER(half, float, 3, false)
NABLA_CUDA_MMVF_MEMBER(half, float, 4, false)
