// Float matrix-vector launchers with bf16 weights and float accumulator, two to four columns.
#include "mmv/cuda-mmvf-kernels.cuh"

NABLA_CUDA_MMVF_MEMBER(nv_bfloat16, float, 2, false)
NABLA_CUDA_MMVF_MEMBER(nv_bfloat16, float, 3, false)
NABLA_CUDA_MMVF_MEMBER(nv_bfloat16, float, 4, false)
