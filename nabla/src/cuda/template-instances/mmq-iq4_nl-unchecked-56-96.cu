// Quantized tile instances of iq4_nl weights, whole 128-row tiles: widths 56 to 96 (the
// unchecked widths are split in three so the wide kernels compile in parallel).
#include "mmq/cuda-mmq-launch.cuh"

NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ4_NL, 56, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ4_NL, 64, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ4_NL, 72, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ4_NL, 80, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ4_NL, 88, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ4_NL, 96, false)
