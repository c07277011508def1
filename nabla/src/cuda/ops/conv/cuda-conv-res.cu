// conv_res_f32: SSM_CONV -> ADD -> SCALE as one kernel, for 3 and 4 taps.
#include "core/cuda-launch.cuh"
#include "ops/recurrent/cuda-ssm-kernels.h"
#include "ops/recurrent/cuda-ssm-threads.h"

template <int K>
static __global__ void conv_res_f32(const float * __restrict__ x, const float * __restrict__ w, const float * res,
                                    float * dst, const int64_t x_channel, const int64_t x_seq, const int64_t w_row,
                                    const int64_t res_row, const int64_t dst_row, const int d_inner, const int n_t,
                                    const float addend, const float scale, const float bias) {
    const int64_t s = blockIdx.x;
    const int64_t c = (int64_t) blockIdx.y * 128 + threadIdx.x;
    if (c >= d_inner) {
        return;
    }
    float taps[K];
#pragma unroll
    for (int k = 0; k < K; ++k) {
        taps[k] = __ldg(w + c * w_row + k);
    }
    const float * xc = x + s * x_seq + c * x_channel;
    for (int t = 0; t < n_t; ++t) {
        float window[K];
#pragma unroll
        for (int k = 0; k < K; ++k) {
            window[k] = __ldg(xc + t + k);
        }
        const int64_t q = s * n_t + t;
        // res with an ordinary load: dst may be the residual's memory
        dst[q * dst_row + c] = nabla_cuda_conv_res_elem<K>(window, taps, res[q * res_row + c], addend, scale, bias);
    }
}

const void * nabla_cuda_conv_res_kernel_of(int K) {
    switch (K) {
        case 3: return (const void *) conv_res_f32<3>;
        case 4: return (const void *) conv_res_f32<4>;
        default: return nullptr;
    }
}

void conv_res_f32_cuda(const nabla_cuda_conv_res_plan & p, const float * x, const float * w, const float * res,
                       float * dst, float scale, float bias, cudaStream_t stream) {
    const nabla_cuda_launch_params params = {p.grid, p.block, 0, stream};
    const float addend = 0.0f;
    switch (p.K) {
        case 3:
            nabla_cuda_kernel_launch(conv_res_f32<3>, params, x, w, res, dst, p.x_channel, p.x_seq, p.w_row, p.res_row,
                                     p.dst_row, (int) p.d_inner, (int) p.n_t, addend, scale, bias);
            return;
        case 4:
            nabla_cuda_kernel_launch(conv_res_f32<4>, params, x, w, res, dst, p.x_channel, p.x_seq, p.w_row, p.res_row,
                                     p.dst_row, (int) p.d_inner, (int) p.n_t, addend, scale, bias);
            return;
        default: NABLA_ABORT("fatal error");
    }
}
