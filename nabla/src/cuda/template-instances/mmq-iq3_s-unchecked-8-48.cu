// Quantized tile instances of iq3_s weights, whole 128-row tiles: widths 8 to 48 (the
// unchecked widths are split in three so the wide kernels compile in parallel).
#include "mmq/cuda-mmq-launch.cuh"

NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ3_S, 8, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ3_S, 16, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ3_S, 24, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ3_S, 32, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ3_S, 40, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ3_S, 48, false)
