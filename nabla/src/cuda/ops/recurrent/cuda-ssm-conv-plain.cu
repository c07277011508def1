// The SSM_CONV kernels without SiLU: 7 kernel sizes, short and long-token.
#include "cuda-ssm-conv-kernels.cuh"

NABLA_CUDA_SSM_CONV_INSTANCE(false);

const void * nabla_cuda_ssm_conv_kernel_of_plain(int64_t nc, bool long_token) {
    return ssm_conv_kernel_table<false>(nc, long_token);
}
