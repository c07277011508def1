// Float matrix-vector launchers with f32 weights and float accumulator, two to four columns.
#include "mmv/cuda-mmvf-kernels.cuh"

NABLA_CUDA_MMVF_MEMBER(float, float, 2, false)
NABLA_CUDA_MMVF_MEMBER(float, float, 3, false)
NABLA_CUDA_MMVF_MEMBER(float, float, 4, false)
