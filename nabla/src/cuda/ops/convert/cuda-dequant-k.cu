// Dedicated dequantizers of the k-quants (family D).
#include "cuda-convert-kernels.cuh"

NABLA_CUDA_INSTANCE_3(nabla_cuda_dequantize_typed, NABLA_TYPE_Q2_K)
NABLA_CUDA_INSTANCE_3(nabla_cuda_dequantize_typed, NABLA_TYPE_Q3_K)
NABLA_CUDA_INSTANCE_3(nabla_cuda_dequantize_typed, NABLA_TYPE_Q4_K)
NABLA_CUDA_INSTANCE_3(nabla_cuda_dequantize_typed, NABLA_TYPE_Q5_K)
NABLA_CUDA_INSTANCE_3(nabla_cuda_dequantize_typed, NABLA_TYPE_Q6_K)
