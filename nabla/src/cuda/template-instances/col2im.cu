// The overlap-add of column frames (COL2IM_1D) for f32, f16 and bf16.
#include "ops/conv/cuda-conv-dw-transpose.h"

template <int type>
static __global__ void col2im_1d_kernel(const typename nabla_cuda_elem<type>::storage * src,
                                        typename nabla_cuda_elem<type>::storage * dst, const int T_in,
                                        const uint3 t_out, const int OC, const int K, const int K_OC, const int s0,
                                        const int p0, const int total) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= total) {
        return;
    }
    const nabla_cuda_col2im_1d_params p = {T_in, t_out, OC, K, K_OC, s0, p0, total};
    nabla_cuda_col2im_1d_thread<type>(src, dst, p, i);
}

template <int type>
static void col2im_1d_launch(const void * src, void * dst, const nabla_cuda_col2im_1d_plan & plan,
                             cudaStream_t stream) {
    using T = typename nabla_cuda_elem<type>::storage;
    const nabla_cuda_col2im_1d_params & p = plan.p;
    col2im_1d_kernel<type><<<plan.grid, 256, 0, stream>>>((const T *) src, (T *) dst, p.T_in, p.t_out, p.OC, p.K,
                                                          p.K_OC, p.s0, p.p0, p.total);
}

void col2im_1d_cuda(const void * src, void * dst, const nabla_cuda_col2im_1d_plan & plan, cudaStream_t stream) {
    switch (plan.type) {
        case NABLA_TYPE_F16: col2im_1d_launch<NABLA_TYPE_F16>(src, dst, plan, stream); break;
        case NABLA_TYPE_BF16: col2im_1d_launch<NABLA_TYPE_BF16>(src, dst, plan, stream); break;
        default: col2im_1d_launch<NABLA_TYPE_F32>(src, dst, plan, stream); break;
    }
}

const void * nabla_cuda_col2im_1d_kernel(nabla_type type) {
    switch (type) {
        case NABLA_TYPE_F32: return (const void *) col2im_1d_kernel<NABLA_TYPE_F32>;
        case NABLA_TYPE_F16: return (const void *) col2im_1d_kernel<NABLA_TYPE_F16>;
        case NABLA_TYPE_BF16: return (const void *) col2im_1d_kernel<NABLA_TYPE_BF16>;
        default: return nullptr;
    }
}
