// Quantized tile instances of iq3_s weights, whole 128-row tiles: widths 104 to 128 (the
// unchecked widths are split in three so the wide kernels compile in parallel).
#include "mmq/cuda-mmq-launch.cuh"

NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ3_S, 104, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ3_S, 112, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ3_S, 120, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_IQ3_S, 128, false)
