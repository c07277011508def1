// Gate-fused quantized tile instances of q8_0 weights (whole 128-row tiles): widths 8 to 48
// (split in two so the fused kernels compile in parallel).
#include "mmq/cuda-mmq-launch.cuh"

NABLA_CUDA_MMQ_GATED_INSTANCE(NABLA_TYPE_Q8_0, 8)
NABLA_CUDA_MMQ_GATED_INSTANCE(NABLA_TYPE_Q8_0, 16)
NABLA_CUDA_MMQ_GATED_INSTANCE(NABLA_TYPE_Q8_0, 24)
NABLA_CUDA_MMQ_GATED_INSTANCE(NABLA_TYPE_Q8_0, 32)
NABLA_CUDA_MMQ_GATED_INSTANCE(NABLA_TYPE_Q8_0, 40)
NABLA_CUDA_MMQ_GATED_INSTANCE(NABLA_TYPE_Q8_0, 48)
