// Quantized tile instances of iq4_xs weights, whole 128-row tiles: widths 104 to 128 (the
// unchecked widths are split in three so the wide kernels compile in parallel).
#include "mmq/cuda-mmq-launch.cuh"

NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ4_XS, 104, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ4_XS, 112, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ4_XS, 120, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ4_XS, 128, false)
