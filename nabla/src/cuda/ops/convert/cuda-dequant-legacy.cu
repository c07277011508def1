// Dedicated dequantizers of the 32- and 64-value types and iq4_xs (family D).
#include "cuda-convert-kernels.cuh"

NABLA_CUDA_INSTANCE_3(nabla_cuda_dequantize_typed, NABLA_TYPE_Q4_0)
NABLA_CUDA_INSTANCE_3(nabla_cuda_dequantize_typed, NABLA_TYPE_Q4_1)
NABLA_CUDA_INSTANCE_3(nabla_cuda_dequantize_typed, NABLA_TYPE_IQ4_NL)
NABLA_CUDA_INSTANCE_3(nabla_cuda_dequantize_typed, NABLA_TYPE_IQ4_XS)
NABLA_CUDA_INSTANCE_3(nabla_cuda_dequantize_typed, NABLA_TYPE_MXFP4)
NABLA_CUDA_INSTANCE_3(nabla_cuda_dequantize_typed, NABLA_TYPE_NVFP4)
