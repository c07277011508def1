// Quantized tile instances of nvfp4 weights with 4-bit activations, whole 128-row tiles: widths
// 8 to 48 (the unchecked widths are split in three so the wide kernels compile in parallel).
// Their tile kernels have bodies in the 12.x machine code only; elsewhere they trap.
#include "mmq/cuda-mmq-launch.cuh"

NABLA_CUDA_MMQ_INSTANCE_PREC(NABLA_TYPE_NVFP4, 8, false, NABLA_PREC_Q4)
NABLA_CUDA_MMQ_INSTANCE_PREC(NABLA_TYPE_NVFP4, 16, false, NABLA_PREC_Q4)
NABLA_CUDA_MMQ_INSTANCE_PREC(NABLA_TYPE_NVFP4, 24, false, NABLA_PREC_Q4)
NABLA_CUDA_MMQ_INSTANCE_PREC(NABLA_TYPE_NVFP4, 32, false, NABLA_PREC_Q4)
NABLA_CUDA_MMQ_INSTANCE_PREC(NABLA_TYPE_NVFP4, 40, false, NABLA_PREC_Q4)
NABLA_CUDA_MMQ_INSTANCE_PREC(NABLA_TYPE_NVFP4, 48, false, NABLA_PREC_Q4)
