// Quantized tile instances of q8_0 weights, whole 128-row tiles: widths 56 to 96 (the
// unchecked widths are split in three so the wide kernels compile in parallel).
#include "mmq/cuda-mmq-launch.cuh"

NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_Q8_0, 56, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_Q8_0, 64, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_Q8_0, 72, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_Q8_0, 80, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_Q8_0, 88, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_Q8_0, 96, false)
