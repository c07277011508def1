// Quantized tile instances of iq3_xxs weights, whole 128-row tiles: widths 8 to 48 (the
// unchecked widths are split in three so the wide kernels compile in parallel).
#include "mmq/cuda-mmq-launch.cuh"

NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ3_XXS, 8, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ3_XXS, 16, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ3_XXS, 24, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ3_XXS, 32, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ3_XXS, 40, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ3_XXS, 48, false)
