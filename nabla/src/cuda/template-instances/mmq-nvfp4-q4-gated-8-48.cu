// Gate-fused quantized tile instances of nvfp4 weights with 4-bit activations, whole 128-row tiles:
// widths 8 to 48 (split in two so the fused kernels compile in parallel).
// Their tile kernels have bodies in the 12.x machine code only; elsewhere they trap.
#include "mmq/cuda-mmq-launch.cuh"

NABLA_CUDA_MMQ_GATED_INSTANCE_PREC(NABLA_TYPE_NVFP4, 8, NABLA_PREC_Q4)
NABLA_CUDA_MMQ_GATED_INSTANCE_PREC(NABLA_TYPE_NVFP4, 16, NABLA_PREC_Q4)
NABLA_CUDA_MMQ_GATED_INSTANCE_PREC(NABLA_TYPE_NVFP4, 24, NABLA_PREC_Q4)
NABLA_CUDA_MMQ_GATED_INSTANCE_PREC(NABLA_TYPE_NVFP4, 32, NABLA_PREC_Q4)
NABLA_CUDA_MMQ_GATED_INSTANCE_PREC(NABLA_TYPE_NVFP4, 40, NABLA_PREC_Q4)
NABLA_CUDA_MMQ_GATED_INSTANCE_PREC(NABLA_TYPE_NVFP4, 48, NABLA_PREC_Q4)
