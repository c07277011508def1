// Float matrix-vector launchers with bf16 weights and float accumulator, one column (plain and multi-token).
#include "mmv/cuda-mmvf-kernels.cuh"

NABLA_CUDA_MMVF_MEMBER(nv_bfloat16, float, 1, false)
NABLA_CUDA_MMVF_MEMBER(nv_bfloat16, float, 1, true)
