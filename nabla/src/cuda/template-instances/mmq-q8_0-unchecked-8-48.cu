// Quantized tile instances of q8_0 weights, whole 128-row tiles: widths 8 to 48 (the
// unchecked widths are split in three so the wide kernels compile in parallel).
#include "mmq/cuda-mmq-launch.cuh"

NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_Q8_0, 8, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_Q8_0, 16, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_Q8_0, 24, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_Q8_0, 32, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_Q8_0, 40, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_Q8_0, 48, false)
