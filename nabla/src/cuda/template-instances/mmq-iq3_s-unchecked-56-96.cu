// Quantized tile instances of iq3_s weights, whole 128-row tiles: widths 56 to 96 (the
// unchecked widths are split in three so the wide kernels compile in parallel).
#include "mmq/cuda-mmq-launch.cuh"

NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ3_S, 56, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ3_S, 64, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ3_S, 72, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ3_S, 80, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ3_S, 88, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ3_S, 96, false)
