// Quantized tile instances of q8_0 weights, whole 128-row tiles: widths 104 to 128 (the
// unchecked widths are split in three so the wide kernels compile in parallel).
#include "mmq/cuda-mmq-launch.cuh"

NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_Q8_0, 104, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_Q8_0, 112, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_Q8_0, 120, false)
NABLA_CUDA_MMQ_INSTANCE(NABLA_TYPE_Q8_0, 128, false)
