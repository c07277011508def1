// Quantized tile instances of q2_K weights, whole 128-row tiles: widths 8 to 48 (the
// unchecked widths are split in three so the wide kernels compile in parallel).
#include "mmq/cuda-mmq-launch.cuh"

NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_Q2_K, 8, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_Q2_K, 16, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_Q2_K, 24, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_Q2_K, 32, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_Q2_K, 40, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_Q2_K, 48, false)
