// Quantized tile instances of q5_1 weights, whole 128-row tiles: widths 8 to 48 (the
// unchecked widths are split in three so the wide kernels compile in parallel).
#include "mmq/cuda-mmq-launch.cuh"

NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_Q5_1, 8, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_Q5_1, 16, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_Q5_1, 24, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_Q5_1, 32, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_Q5_1, 40, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_Q5_1, 48, false)
