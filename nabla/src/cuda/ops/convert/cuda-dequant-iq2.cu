// Dedicated dequantizers of the iq2 and iq3 grid types (family D).
#include "cuda-convert-kernels.cuh"

NABLA_CUDA_INSTANCE_3(nabla_cuda_dequantize_typed, NABLA_TYPE_IQ2_XXS)
NABLA_CUDA_INSTANCE_3(nabla_cuda_dequantize_typed, NABLA_TYPE_IQ2_XS)
NABLA_CUDA_INSTANCE_3(nabla_cuda_dequantize_typed, NABLA_TYPE_IQ2_S)
NABLA_CUDA_INSTANCE_3(nabla_cuda_dequantize_typed, NABLA_TYPE_IQ3_XXS)
NABLA_CUDA_INSTANCE_3(nabla_cuda_dequantize_typed, NABLA_TYPE_IQ3_S)
