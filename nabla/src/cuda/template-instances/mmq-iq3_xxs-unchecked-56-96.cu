// Quantized tile instances of iq3_xxs weights, whole 128-row tiles: widths 56 to 96 (the
// unchecked widths are split in three so the wide kernels compile in parallel).
#include "mmq/cuda-mmq-launch.cuh"

NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ3_XXS, 56, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ3_XXS, 64, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ3_XXS, 72, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ3_XXS, 80, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ3_XXS, 88, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ3_XXS, 96, false)
