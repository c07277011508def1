// Gate-fused quantized tile instances of q6_K weights (whole 128-row tiles): widths 8 to 48
// (split in two so the fused kernels compile in parallel).
#include "mmq/cuda-mmq-launch.cuh"

NABLA_CUDA_MMQ_GATED_INSTANCE(NABLA_TYPE_Q6_K, 8)
NABLA_CUDA_MMQ_GATED_INSTANCE(NABLA_TYPE_Q6_K, 16)
NABLA_CUDA_MMQ_GATED_INSTANCE(NABLA_TYPE_Q6_K, 24)
NABLA_CUDA_MMQ_GATED_INSTANCE(NABLA_TYPE_Q6_K, 32)
NABLA_CUDA_MMQ_GATED_INSTANCE(NABLA_TYPE_Q6_K, 40)
NABLA_CUDA_MMQ_GATED_INSTANCE(NABLA_TYPE_Q6_K, 48)
