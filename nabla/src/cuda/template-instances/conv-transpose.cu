// The transposed convolutions: two-dimensional with float and half kernels, one-dimensional f32.
#include "ops/conv/cuda-conv-dw-transpose.h"

template <typename T>
static __global__ void conv2d_transpose_kernel(const float * input, const T * kernel, float * dst, const int IW,
                                               const int IH, const int OW, const int OH, const int KW, const int KH,
                                               const int stride, const int Cin, const int Cout, const int B) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= Cout * B * OH * OW) {
        return;
    }
    const nabla_cuda_conv_transpose_2d_params p = {IW, IH, OW, OH, KW, KH, stride, Cin, Cout, B};
    nabla_cuda_conv_transpose_2d_thread<T>(input, kernel, dst, p, i);
}

template <typename T>
static void conv_transpose_2d_launch(const float * input, const void * kernel, float * dst,
                                     const nabla_cuda_conv_transpose_2d_plan & plan, cudaStream_t stream) {
    const nabla_cuda_conv_transpose_2d_params & p = plan.p;
    conv2d_transpose_kernel<T><<<plan.grid, 256, 0, stream>>>(input, (const T *) kernel, dst, p.IW, p.IH, p.OW, p.OH,
                                                              p.KW, p.KH, p.stride, p.Cin, p.Cout, p.B);
}

void conv_transpose_2d_cuda(const float * input, const void * kernel, float * dst,
                            const nabla_cuda_conv_transpose_2d_plan & plan, cudaStream_t stream) {
    plan.half_kernel ? conv_transpose_2d_launch<half>(input, kernel, dst, plan, stream)
                     : conv_transpose_2d_launch<float>(input, kernel, dst, plan, stream);
}

const void * nabla_cuda_conv_transpose_2d_kernel(bool half_kernel) {
    return half_kernel ? (const void *) conv2d_transpose_kernel<half> : (const void *) conv2d_transpose_kernel<float>;
}

static __global__ void conv_transpose_1d_kernel(const int s0, const int p0, const int d0, const int output_size,
                                                const int src0_ne0, const int src0_ne1, const int src0_ne2,
                                                const int src0_ne3, const int src1_ne0, const int src1_ne1,
                                                const int src1_ne2, const int src1_ne3, const int dst_ne0,
                                                const int dst_ne1, const int dst_ne2, const int dst_ne3,
                                                const float * src0, const float * src1, float * dst) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= output_size) {
        return;
    }
    const nabla_cuda_conv_transpose_1d_params p = {s0,       p0,       d0,       output_size, src0_ne0, src0_ne1,
                                                   src0_ne2, src0_ne3, src1_ne0, src1_ne1,    src1_ne2, src1_ne3,
                                                   dst_ne0,  dst_ne1,  dst_ne2,  dst_ne3};
    nabla_cuda_conv_transpose_1d_thread(src0, src1, dst, p, i);
}

void conv_transpose_1d_cuda(const float * src0, const float * src1, float * dst,
                            const nabla_cuda_conv_transpose_1d_plan & plan, cudaStream_t stream) {
    const nabla_cuda_conv_transpose_1d_params & p = plan.p;
    conv_transpose_1d_kernel<<<plan.grid, 256, 0, stream>>>(
        p.s0, p.p0, p.d0, p.output_size, p.src0_ne0, p.src0_ne1, p.src0_ne2, p.src0_ne3, p.src1_ne0, p.src1_ne1,
        p.src1_ne2, p.src1_ne3, p.dst_ne0, p.dst_ne1, p.dst_ne2, p.dst_ne3, src0, src1, dst);
}

const void * nabla_cuda_conv_transpose_1d_kernel() { return (const void *) conv_transpose_1d_kernel; }
