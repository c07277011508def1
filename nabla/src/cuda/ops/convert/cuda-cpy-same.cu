// Same-type copies that the memory copies do not finish: strided, or through the tile kernel.
#include "cuda-cpy-kernels.cuh"

NABLA_CUDA_CPY_SAME(NABLA_TYPE_F32)
NABLA_CUDA_CPY_SAME(NABLA_TYPE_F16)
NABLA_CUDA_CPY_SAME(NABLA_TYPE_BF16)
NABLA_CUDA_CPY_SAME(NABLA_TYPE_I32)
NABLA_CUDA_CPY_SAME(NABLA_TYPE_I16)
