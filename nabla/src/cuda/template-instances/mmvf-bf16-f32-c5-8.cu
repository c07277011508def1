// Float matrix-vector launchers with bf16 weights and float accumulator, five to eight columns.
#include "mmv/cuda-mmvf-kernels.cuh"

NABLA_CUDA_MMVF_MEMBER(nv_bfloat16, float, 5, false)
NABLA_CUDA_MMVF_MEMBER(nv_bfloat16, float, 6, false)
NABLA_CUDA_MMVF_MEMBER(nv_bfloat16, float, 7, false)
NABLA_CUDA_MMVF_MEMBER(nv_bfloat16, float, 8, false)
