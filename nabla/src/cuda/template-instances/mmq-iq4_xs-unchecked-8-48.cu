// Quantized tile instances of iq4_xs weights, whole 128-row tiles: widths 8 to 48 (the
// unchecked widths are split in three so the wide kernels compile in parallel).
#include "mmq/cuda-mmq-launch.cuh"

NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ4_XS, 8, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ4_XS, 16, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ4_XS, 24, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ4_XS, 32, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ4_XS, 40, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ4_XS, 48, false)
