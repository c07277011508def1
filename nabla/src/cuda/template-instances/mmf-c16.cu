// The float tensor-core products of 16 columns and every expert product: f32, f16 and bf16 weights.
#include "mmf/cuda-mmf-kernels.cuh"

NABLA_CUDA_MMF_UNIT(16);
