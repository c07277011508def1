// Quantized tile instances of iq4_xs weights, whole 128-row tiles: widths 56 to 96 (the
// unchecked widths are split in three so the wide kernels compile in parallel).
#include "mmq/cuda-mmq-launch.cuh"

NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ4_XS, 56, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ4_XS, 64, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ4_XS, 72, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ4_XS, 80, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ4_XS, 88, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ4_XS, 96, false)
