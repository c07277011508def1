// The float tensor-core products of 14 columns: f32, f16 and bf16 weights.
#include "mmf/cuda-mmf-kernels.cuh"

NABLA_CUDA_MMF_UNIT(14);
