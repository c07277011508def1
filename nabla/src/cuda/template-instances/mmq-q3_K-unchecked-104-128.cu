// Quantized tile instances of q3_K weights, whole 128-row tiles: widths 104 to 128 (the
// unchecked widths are split in three so the wide kernels compile in parallel).
#include "mmq/cuda-mmq-launch.cuh"

NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_Q3_K, 104, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_Q3_K, 112, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_Q3_K, 120, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_Q3_K, 128, false)
