// The SSM_CONV kernels with SiLU fused: 7 kernel sizes, short and long-token.
#include "cuda-ssm-conv-kernels.cuh"

NABLA_CUDA_SSM_CONV_INSTANCE(true);

const void * nabla_cuda_ssm_conv_kernel_of_silu(int64_t nc, bool long_token) {
    return ssm_conv_kernel_table<true>(nc, long_token);
}
