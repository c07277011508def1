// The unary kernels with parameters or two inputs: XIELU, LEAKY_RELU, SILU_BACK, relu-square.
#include "cuda-unary-kernels.cuh"

template void nabla_cuda_xielu_launch<NABLA_TYPE_F32>(const void *, void *, int32_t, const nabla_cuda_xielu_params &,
                                                      cudaStream_t);
template void nabla_cuda_xielu_launch<NABLA_TYPE_F16>(const void *, void *, int32_t, const nabla_cuda_xielu_params &,
                                                      cudaStream_t);
template void nabla_cuda_xielu_launch<NABLA_TYPE_BF16>(const void *, void *, int32_t, const nabla_cuda_xielu_params &,
                                                       cudaStream_t);
template void nabla_cuda_leaky_relu_launch<NABLA_TYPE_F32>(const void *, void *, int32_t, float, cudaStream_t);
template void nabla_cuda_leaky_relu_launch<NABLA_TYPE_F16>(const void *, void *, int32_t, float, cudaStream_t);
template void nabla_cuda_silu_back_launch<NABLA_TYPE_F32>(const void *, const void *, void *, int32_t, cudaStream_t);
template void nabla_cuda_silu_back_launch<NABLA_TYPE_F16>(const void *, const void *, void *, int32_t, cudaStream_t);
template void nabla_cuda_unary_launch<op_relu_sqr, NABLA_TYPE_F32>(const void *, void *, int32_t, cudaStream_t);
template void nabla_cuda_unary_launch<op_relu_sqr, NABLA_TYPE_F16>(const void *, void *, int32_t, cudaStream_t);
