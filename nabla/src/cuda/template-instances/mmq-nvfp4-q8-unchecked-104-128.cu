// Quantized tile instances of nvfp4 weights with 8-bit activations, whole 128-row tiles: widths
// 104 to 128 (the unchecked widths are split in three so the wide kernels compile in parallel).
#include "mmq/cuda-mmq-launch.cuh"

NABLA_CUDA_MMQ_INSTANCE_PREC(NABLA_TYPE_NVFP4, 104, false, NABLA_PREC_Q8)
NABLA_CUDA_MMQ_INSTANCE_PREC(NABLA_TYPE_NVFP4, 112, false, NABLA_PREC_Q8)
NABLA_CUDA_MMQ_INSTANCE_PREC(NABLA_TYPE_NVFP4, 120, false, NABLA_PREC_Q8)
NABLA_CUDA_MMQ_INSTANCE_PREC(NABLA_TYPE_NVFP4, 128, false, NABLA_PREC_Q8)
