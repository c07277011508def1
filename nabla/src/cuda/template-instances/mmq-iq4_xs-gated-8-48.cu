// Gate-fused quantized tile instances of iq4_xs weights (whole 128-row tiles): widths 8 to 48
// (split in two so the fused kernels compile in parallel).
#include "mmq/cuda-mmq-launch.cuh"

NABLA_CUDA_MMQ_GATED_INSTANCE(NABLA_TYPE_IQ4_XS, 8)
NABLA_CUDA_MMQ_GATED_INSTANCE(NABLA_TYPE_IQ4_XS, 16)
NABLA_CUDA_MMQ_GATED_INSTANCE(NABLA_TYPE_IQ4_XS, 24)
NABLA_CUDA_MMQ_GATED_INSTANCE(NABLA_TYPE_IQ4_XS, 32)
NABLA_CUDA_MMQ_GATED_INSTANCE(NABLA_TYPE_IQ4_XS, 40)
NABLA_CUDA_MMQ_GATED_INSTANCE(NABLA_TYPE_IQ4_XS, 48)
