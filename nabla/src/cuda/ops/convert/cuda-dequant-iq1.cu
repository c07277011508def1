// Dedicated dequantizers of the iq1 grid types (family D).
#include "cuda-convert-kernels.cuh"

NABLA_CUDA_INSTANCE_3(nabla_cuda_dequantize_typed, NABLA_TYPE_IQ1_S)
NABLA_CUDA_INSTANCE_3(nabla_cuda_dequantize_typed, NABLA_TYPE_IQ1_M)
NABLA_CUDA_INSTANCE_3(nabla_cuda_dequantize_typed, NABLA_TYPE_IQ1_XS)
NABLA_CUDA_INSTANCE_3(nabla_cuda_dequantize_typed, NABLA_TYPE_IQ1_XXS)
NABLA_CUDA_INSTANCE_3(nabla_cuda_dequantize_typed, NABLA_TYPE_IQ1_XXXS)
