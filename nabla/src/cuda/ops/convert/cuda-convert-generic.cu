// The generic dequantizer of the small block types, strided (family G) and contiguous (C), and
// the shared-memory q8_0 to f16 kernel (H).
#include "cuda-convert-kernels.cuh"

NABLA_CUDA_INSTANCE_NC_3(nabla_cuda_dequantize_strided, NABLA_TYPE_Q4_0)
NABLA_CUDA_INSTANCE_NC_3(nabla_cuda_dequantize_strided, NABLA_TYPE_Q4_1)
NABLA_CUDA_INSTANCE_NC_3(nabla_cuda_dequantize_strided, NABLA_TYPE_Q5_0)
NABLA_CUDA_INSTANCE_NC_3(nabla_cuda_dequantize_strided, NABLA_TYPE_Q5_1)
NABLA_CUDA_INSTANCE_NC_3(nabla_cuda_dequantize_strided, NABLA_TYPE_Q8_0)
NABLA_CUDA_INSTANCE_NC_3(nabla_cuda_dequantize_strided, NABLA_TYPE_Q1_0)
NABLA_CUDA_INSTANCE_NC_3(nabla_cuda_dequantize_strided, NABLA_TYPE_Q2_0)

NABLA_CUDA_INSTANCE_3(nabla_cuda_dequantize_cont, NABLA_TYPE_Q5_0)
NABLA_CUDA_INSTANCE_3(nabla_cuda_dequantize_cont, NABLA_TYPE_Q5_1)
NABLA_CUDA_INSTANCE_3(nabla_cuda_dequantize_cont, NABLA_TYPE_Q8_0)
NABLA_CUDA_INSTANCE_3(nabla_cuda_dequantize_cont, NABLA_TYPE_Q1_0)
NABLA_CUDA_INSTANCE_3(nabla_cuda_dequantize_cont, NABLA_TYPE_Q2_0)

void nabla_cuda_dequantize_q8_0_half(const void * x, half * y, int64_t k, cudaStream_t stream) {
    const nabla_cuda_q8_0_f16_plan plan = nabla_cuda_plan_q8_0_f16(k, x, y);
    if (plan.generic) {
        nabla_cuda_dequantize_cont<NABLA_TYPE_Q8_0, half>(x, y, k, stream);
    } else if (plan.checked) {
        dequantize_block_q8_0_f16<true><<<(unsigned) plan.blocks, 32, 0, stream>>>(x, y, k);
    } else {
        dequantize_block_q8_0_f16<false><<<(unsigned) plan.blocks, 32, 0, stream>>>(x, y, k);
    }
}
