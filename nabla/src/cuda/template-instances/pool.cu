// The pooling kernels: two-dimensional per thread and per warp, one-dimensional per element and per
// row (maximum and average instances).
#include "core/cuda-block-reduce.cuh"
#include "ops/conv/cuda-pool-pad.h"

template <typename Ti, typename To>
static __global__ void pool2d_nchw_kernel(const int ih, const int iw, const int oh, const int ow, const int kh,
                                          const int kw, const int sh, const int sw, const int ph, const int pw,
                                          const int E, const Ti * src, To * dst, const nabla_op_pool kind) {
    const int g = blockIdx.x * blockDim.x + threadIdx.x;
    if (g >= E) {
        return;
    }
    const nabla_cuda_pool2d_params p = {ih, iw, oh, ow, kh, kw, sh, sw, ph, pw, E, (int) kind};
    nabla_cuda_pool2d_thread(src, dst, p, g);
}

template <typename Ti, typename To>
static __global__ void pool2d_nchw_kernel_warp(const int ih, const int iw, const int oh, const int ow, const int kh,
                                               const int kw, const int sh, const int sw, const int ph, const int pw,
                                               const int E, const Ti * src, To * dst, const nabla_op_pool kind) {
    const int w = (blockIdx.x * blockDim.x + threadIdx.x) / 32;
    const int lane = threadIdx.x % 32;
    if (w >= E) {
        return;   // a whole warp leaves together: E is counted in warps
    }
    const nabla_cuda_pool2d_params p = {ih, iw, oh, ow, kh, kw, sh, sw, ph, pw, E, (int) kind};
    float res = nabla_cuda_pool2d_lane(src, p, w, lane);
    res = kind == NABLA_OP_POOL_MAX ? nabla_cuda_warp_max(res) : nabla_cuda_warp_sum(res);
    if (lane == 0) {
        const nabla_cuda_pool2d_window win = nabla_cuda_pool2d_window_of(p, w);
        dst[(int64_t) win.plane * oh * ow + win.oy * ow + win.ox] = res;
    }
}

void pool2d_cuda(const float * src, float * dst, const nabla_cuda_pool2d_plan & plan, cudaStream_t stream) {
    const nabla_cuda_pool2d_params & p = plan.p;
    if (plan.warp) {
        pool2d_nchw_kernel_warp<float, float><<<plan.grid, plan.block, 0, stream>>>(
            p.IH, p.IW, p.OH, p.OW, p.kh, p.kw, p.sh, p.sw, p.ph, p.pw, p.E, src, dst, (nabla_op_pool) p.kind);
    } else {
        pool2d_nchw_kernel<float, float><<<plan.grid, plan.block, 0, stream>>>(
            p.IH, p.IW, p.OH, p.OW, p.kh, p.kw, p.sh, p.sw, p.ph, p.pw, p.E, src, dst, (nabla_op_pool) p.kind);
    }
}

const void * nabla_cuda_pool2d_kernel(bool warp) {
    return warp ? (const void *) pool2d_nchw_kernel_warp<float, float>
                : (const void *) pool2d_nchw_kernel<float, float>;
}

static __global__ void pool1d_nchw_kernel(const int iw, const int ow, const int k0, const int s0, const int p0,
                                          const int total, const float * src, float * dst, const nabla_op_pool kind) {
    const int g = blockIdx.x * blockDim.x + threadIdx.x;
    if (g >= total) {
        return;
    }
    const nabla_cuda_pool1d_params p = {iw, ow, k0, s0, p0, total, (int) kind};
    nabla_cuda_pool1d_thread(src, dst, p, g);
}

template <nabla_op_pool kind> static __global__ void pool1d_row_kernel(const int n, const float * src, float * dst) {
    __shared__ float buf[32];
    const float * x = src + (int64_t) blockIdx.x * n;
    float v = nabla_cuda_pool1d_row_fold<(int) kind>(x, n, threadIdx.x, blockDim.x);
    v = kind == NABLA_OP_POOL_MAX ? nabla_cuda_block_max<0>(v, buf) : nabla_cuda_block_sum<0>(v, buf);
    if (threadIdx.x == 0) {
        dst[blockIdx.x] = kind == NABLA_OP_POOL_MAX ? v : nabla_cuda_div_fast(v, (float) n);
    }
}

void pool1d_cuda(const float * src, float * dst, const nabla_cuda_pool1d_plan & plan, cudaStream_t stream) {
    const nabla_cuda_pool1d_params & p = plan.p;
    if (!plan.row) {
        pool1d_nchw_kernel<<<plan.grid, plan.block, 0, stream>>>(p.IW, p.OW, p.k0, p.s0, p.p0, p.total, src, dst,
                                                                 (nabla_op_pool) p.kind);
    } else if (p.kind == NABLA_OP_POOL_MAX) {
        pool1d_row_kernel<NABLA_OP_POOL_MAX><<<plan.grid, plan.block, 0, stream>>>(p.IW, src, dst);
    } else {
        pool1d_row_kernel<NABLA_OP_POOL_AVG><<<plan.grid, plan.block, 0, stream>>>(p.IW, src, dst);
    }
}

const void * nabla_cuda_pool1d_kernel(bool row, int kind) {
    if (!row) {
        return (const void *) pool1d_nchw_kernel;
    }
    return kind == NABLA_OP_POOL_MAX ? (const void *) pool1d_row_kernel<NABLA_OP_POOL_MAX>
                                     : (const void *) pool1d_row_kernel<NABLA_OP_POOL_AVG>;
}
