// Quantized tile instances of q2_K weights, whole 128-row tiles: widths 56 to 96 (the
// unchecked widths are split in three so the wide kernels compile in parallel).
#include "mmq/cuda-mmq-launch.cuh"

NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_Q2_K, 56, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_Q2_K, 64, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_Q2_K, 72, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_Q2_K, 80, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_Q2_K, 88, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_Q2_K, 96, false)
