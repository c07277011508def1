// Plain conversions between f32, f16, bf16 and f8_e4m3: contiguous (family V) and strided (S).
#include "cuda-convert-kernels.cuh"

#define NABLA_CUDA_PLAIN_PAIR(T, dst_t)                                                            \
    template void nabla_cuda_convert_cont<T, dst_t>(const void *, dst_t *, int64_t, cudaStream_t); \
    NABLA_CUDA_INSTANCE_NC(nabla_cuda_convert_strided, T, dst_t)

NABLA_CUDA_PLAIN_PAIR(NABLA_TYPE_F32, half)
NABLA_CUDA_PLAIN_PAIR(NABLA_TYPE_F32, nv_bfloat16)
NABLA_CUDA_PLAIN_PAIR(NABLA_TYPE_F16, nv_bfloat16)
NABLA_CUDA_PLAIN_PAIR(NABLA_TYPE_F16, float)
NABLA_CUDA_PLAIN_PAIR(NABLA_TYPE_BF16, half)
NABLA_CUDA_PLAIN_PAIR(NABLA_TYPE_BF16, float)
NABLA_CUDA_PLAIN_PAIR(NABLA_TYPE_F8_E4M3, half)
NABLA_CUDA_PLAIN_PAIR(NABLA_TYPE_F8_E4M3, nv_bfloat16)
NABLA_CUDA_PLAIN_PAIR(NABLA_TYPE_F8_E4M3, float)
