// The depthwise convolution's four instances: float and half kernels, width- and channel-fastest.
#include "ops/conv/cuda-conv-dw-transpose.h"

template <typename T, typename Layout>
static __global__ void conv2d_dw_kernel(const float * input, const T * kernel, float * dst, const int IW, const int IH,
                                        const int OW, const int OH, const int KW, const int KH, const int ST_X,
                                        const int ST_Y, const int PD_X, const int PD_Y, const int DL_X, const int DL_Y,
                                        const int C, const int B) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    const nabla_cuda_conv2d_dw_params p = {IW, IH, OW, OH, KW, KH, ST_X, ST_Y, PD_X, PD_Y, DL_X, DL_Y, C, B};
    if (i >= B * C * OH * OW) {
        return;
    }
    nabla_cuda_conv2d_dw_thread<T, Layout>(input, kernel, dst, p, i);
}

template <typename T, typename Layout>
static void conv2d_dw_launch(const float * input, const void * kernel, float * dst,
                             const nabla_cuda_conv2d_dw_plan & plan, cudaStream_t stream) {
    const nabla_cuda_conv2d_dw_params & p = plan.p;
    conv2d_dw_kernel<T, Layout><<<plan.grid, 256, 0, stream>>>(input, (const T *) kernel, dst, p.IW, p.IH, p.OW, p.OH,
                                                               p.KW, p.KH, p.ST_X, p.ST_Y, p.PD_X, p.PD_Y, p.DL_X,
                                                               p.DL_Y, p.C, p.B);
}

void conv2d_dw_cuda(const float * input, const void * kernel, float * dst, const nabla_cuda_conv2d_dw_plan & plan,
                    cudaStream_t stream) {
    if (plan.layout == NABLA_CUDA_CONV_WHCN) {
        plan.half_kernel ? conv2d_dw_launch<half, nabla_cuda_whcn_layout>(input, kernel, dst, plan, stream)
                         : conv2d_dw_launch<float, nabla_cuda_whcn_layout>(input, kernel, dst, plan, stream);
    } else {
        plan.half_kernel ? conv2d_dw_launch<half, nabla_cuda_cwhn_layout>(input, kernel, dst, plan, stream)
                         : conv2d_dw_launch<float, nabla_cuda_cwhn_layout>(input, kernel, dst, plan, stream);
    }
}

const void * nabla_cuda_conv2d_dw_kernel(nabla_cuda_conv_layout layout, bool half_kernel) {
    if (layout == NABLA_CUDA_CONV_WHCN) {
        return half_kernel ? (const void *) conv2d_dw_kernel<half, nabla_cuda_whcn_layout>
                           : (const void *) conv2d_dw_kernel<float, nabla_cuda_whcn_layout>;
    }
    return half_kernel ? (const void *) conv2d_dw_kernel<half, nabla_cuda_cwhn_layout>
                       : (const void *) conv2d_dw_kernel<float, nabla_cuda_cwhn_layout>;
}
