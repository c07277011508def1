// Float matrix-vector launchers with f32 weights and float accumulator, five to eight columns.
#include "mmv/cuda-mmvf-kernels.cuh"

NABLA_CUDA_MMVF_MEMBER(float, float, 5, false)
NABLA_CUDA_MMVF_MEMBER(float, float, 6, false)
NABLA_CUDA_MMVF_MEMBER(float, float, 7, false)
NABLA_CUDA_MMVF_MEMBER(float, float, 8, false)
