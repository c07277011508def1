// The image-to-columns kernels, one- and two-dimensional and three-dimensional, for f32 and f16
// destinations.
#include "ops/conv/cuda-im2col.h"

template <typename T>
static __global__ void im2col_kernel(const float * input, T * dst, const int64_t IC, const int64_t IW, const int64_t IH,
                                     const int64_t OH, const int64_t OW, const int64_t KW, const int64_t KH,
                                     const int64_t N, const int64_t channel_stride, const int64_t batch_stride,
                                     const int64_t N_OH, const int64_t KH_KW, const int64_t K, const int s0,
                                     const int s1, const int p0, const int p1, const int d0, const int d1) {
    const nabla_cuda_im2col_params p = {IC,    IW, IH, OH, OW, KW, KH, N, channel_stride, batch_stride, N_OH,
                                        KH_KW, K,  s0, s1, p0, p1, d0, d1};
    nabla_cuda_im2col_thread<T>(input, dst, p, blockIdx.x, blockIdx.y, threadIdx.x, blockDim.x);
}

template <typename T>
static void im2col_launch(const float * input, void * dst, const nabla_cuda_im2col_plan & plan, cudaStream_t stream) {
    const nabla_cuda_im2col_params & p = plan.p;
    im2col_kernel<T><<<plan.grid, plan.block, 0, stream>>>(input, (T *) dst, p.IC, p.IW, p.IH, p.OH, p.OW, p.KW, p.KH,
                                                           p.N, p.channel_stride, p.batch_stride, p.N_OH, p.KH_KW, p.K,
                                                           p.s0, p.s1, p.p0, p.p1, p.d0, p.d1);
}

void im2col_cuda(const float * input, void * dst, const nabla_cuda_im2col_plan & plan, cudaStream_t stream) {
    plan.half_dst ? im2col_launch<half>(input, dst, plan, stream) : im2col_launch<float>(input, dst, plan, stream);
}

const void * nabla_cuda_im2col_kernel(bool half_dst) {
    return half_dst ? (const void *) im2col_kernel<half> : (const void *) im2col_kernel<float>;
}

template <typename T>
static __global__ void im2col_3d_kernel(
    const float * input, T * dst, const int64_t N, const int64_t IC, const int64_t ID, const int64_t IH,
    const int64_t IW, const int64_t OC, const int64_t KD, const int64_t KH, const int64_t KW, const int64_t OD,
    const int64_t OH, const int64_t OW, const int64_t OH_OW, const int64_t KD_KH_KW, const int64_t ID_IH_IW,
    const int64_t KH_KW, const int64_t IH_IW, const int64_t IC_ID_IH_IW, const int64_t K, const int64_t OW_KD_KH_KW,
    const int64_t OD_OH_OW_K, const int64_t OH_OW_K, const int64_t OW_K, const int64_t N_OD_OH, const int64_t OD_OH,
    const int64_t stride_q, const int64_t stride_z, const int64_t stride_y, const int64_t stride_x, const int s0,
    const int s1, const int s2, const int p0, const int p1, const int p2, const int d0, const int d1, const int d2) {
    const nabla_cuda_im2col_3d_params p = {
        N,          IC,      ID,    IH,       IW,       OC,       KD,       KH,          KW,       OD,
        OH,         OW,      OH_OW, KD_KH_KW, ID_IH_IW, KH_KW,    IH_IW,    IC_ID_IH_IW, K,        OW_KD_KH_KW,
        OD_OH_OW_K, OH_OW_K, OW_K,  N_OD_OH,  OD_OH,    stride_q, stride_z, stride_y,    stride_x, s0,
        s1,         s2,      p0,    p1,       p2,       d0,       d1,       d2};
    const int64_t i = (int64_t) blockIdx.x * blockDim.x + threadIdx.x;
    nabla_cuda_im2col_3d_thread<T>(input, dst, p, i, blockIdx.y, blockIdx.z);
}

template <typename T>
static void im2col_3d_launch(const float * input, void * dst, const nabla_cuda_im2col_3d_plan & plan,
                             cudaStream_t stream) {
    const nabla_cuda_im2col_3d_params & p = plan.p;
    im2col_3d_kernel<T><<<plan.grid, plan.block, 0, stream>>>(
        input, (T *) dst, p.N, p.IC, p.ID, p.IH, p.IW, p.OC, p.KD, p.KH, p.KW, p.OD, p.OH, p.OW, p.OH_OW, p.KD_KH_KW,
        p.ID_IH_IW, p.KH_KW, p.IH_IW, p.IC_ID_IH_IW, p.K, p.OW_KD_KH_KW, p.OD_OH_OW_K, p.OH_OW_K, p.OW_K, p.N_OD_OH,
        p.OD_OH, p.stride_q, p.stride_z, p.stride_y, p.stride_x, p.s0, p.s1, p.s2, p.p0, p.p1, p.p2, p.d0, p.d1, p.d2);
}

void im2col_3d_cuda(const float * input, void * dst, const nabla_cuda_im2col_3d_plan & plan, cudaStream_t stream) {
    plan.half_dst ? im2col_3d_launch<half>(input, dst, plan, stream)
                  : im2col_3d_launch<float>(input, dst, plan, stream);
}

const void * nabla_cuda_im2col_3d_kernel(bool half_dst) {
    return half_dst ? (const void *) im2col_3d_kernel<half> : (const void *) im2col_3d_kernel<float>;
}
