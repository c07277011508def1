// Float matrix-vector launchers with f16 weights and float accumulator, one column (plain and multi-token).
#include "mmv/cuda-mmvf-kernels.cuh"

NABLA_CUDA_MMVF_MEMBER(half, float, 1, false)
NABLA_CUDA_MMVF_MEMBER(half, float, 1, true)
