// Quantized tile instances of nvfp4 weights with 4-bit activations, whole 128-row tiles: widths
// 56 to 96 (the unchecked widths are split in three so the wide kernels compile in parallel).
// Their tile kernels have bodies in the 12.x machine code only; elsewhere they trap.
#include "mmq/cuda-mmq-launch.cuh"

NABLA_CUDA_MMQ_INSTANCE_PREC(NABLA_TYPE_NVFP4, 56, false, NABLA_PREC_Q4)
NABLA_CUDA_MMQ_INSTANCE_PREC(NABLA_TYPE_NVFP4, 64, false, NABLA_PREC_Q4)
NABLA_CUDA_MMQ_INSTANCE_PREC(NABLA_TYPE_NVFP4, 72, false, NABLA_PREC_Q4)
NABLA_CUDA_MMQ_INSTANCE_PREC(NABLA_TYPE_NVFP4, 80, false, NABLA_PREC_Q4)
NABLA_CUDA_MMQ_INSTANCE_PREC(NABLA_TYPE_NVFP4, 88, false, NABLA_PREC_Q4)
NABLA_CUDA_MMQ_INSTANCE_PREC(NABLA_TYPE_NVFP4, 96, false, NABLA_PREC_Q4)
