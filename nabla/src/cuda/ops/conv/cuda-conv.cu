// The convolutions' padding pre-pass, split-K reduction and direct kernels. Built with
// flush-to-zero arithmetic.
#include "cuda-conv.h"

#include <cstring>

static __global__ void conv2d_pad_f16(const float * src, half * dst, int IW, int IH, int Wp, int Hp, int PD_X, int PD_Y,
                                      int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) {
        return;
    }
    const int64_t s = nabla_cuda_conv2d_pad_src(i, IW, IH, Wp, Hp, PD_X, PD_Y);
    dst[i] = __float2half_rn(s >= 0 ? src[s] : 0.0f);
}

static __global__ void conv3d_pad_f16(const float * src, half * dst, int IW, int IH, int ID, int Wp, int Hp, int Dp,
                                      int PD_X, int PD_Y, int PD_Z, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) {
        return;
    }
    const int64_t s = nabla_cuda_conv3d_pad_src(i, IW, IH, ID, Wp, Hp, Dp, PD_X, PD_Y, PD_Z);
    dst[i] = __float2half_rn(s >= 0 ? src[s] : 0.0f);
}

static __global__ void conv2d_reduce_split_k(const float * partial, float * dst, int total, int inner, int S) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < total) {
        dst[i] = nabla_cuda_conv_reduce_value(partial, i, inner, S);
    }
}

static __global__ void conv3d_reduce_split_k(const float * partial, float * dst, int total, int inner, int S) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < total) {
        dst[i] = nabla_cuda_conv_reduce_value(partial, i, inner, S);
    }
}

// The only layout of the two-dimensional operation: width, height, channels, batch.
struct whcn_layout {};

template <typename T, typename layout>
static __global__ void conv2d_kernel(const float * input, const T * kernel, float * dst, const conv_params p) {
    const int64_t g = (int64_t) blockIdx.x * blockDim.x + threadIdx.x;
    if (g >= p.TOTAL) {
        return;
    }
    dst[g] = nabla_cuda_conv2d_direct_value(input, kernel, p, g);
}

template <typename T>
static __global__ void conv3d_kernel(const float * input, const T * kernel, float * dst, const conv3d_params p) {
    for (int64_t g = (int64_t) blockIdx.x * blockDim.x + threadIdx.x; g < p.TOTAL;
         g += (int64_t) gridDim.x * blockDim.x) {
        dst[g] = nabla_cuda_conv3d_direct_value(input, kernel, p, g);
    }
}

void conv2d_pad_f16_cuda(const float * src, half * dst, const conv_params & c, dim3 grid, cudaStream_t stream) {
    const int Wp = (int) (c.IW + 2 * c.PD_X), Hp = (int) (c.IH + 2 * c.PD_Y);
    const int n = (int) ((int64_t) Wp * Hp * c.IC * c.B);
    conv2d_pad_f16<<<grid, 256, 0, stream>>>(src, dst, (int) c.IW, (int) c.IH, Wp, Hp, (int) c.PD_X, (int) c.PD_Y, n);
}

void conv3d_pad_f16_cuda(const float * src, half * dst, const conv3d_params & c, dim3 grid, cudaStream_t stream) {
    const int Wp = (int) (c.IW + 2 * c.PD_X), Hp = (int) (c.IH + 2 * c.PD_Y), Dp = (int) (c.ID + 2 * c.PD_Z);
    const int n = (int) ((int64_t) Wp * Hp * Dp * c.IC * c.B);
    conv3d_pad_f16<<<grid, 256, 0, stream>>>(src, dst, (int) c.IW, (int) c.IH, (int) c.ID, Wp, Hp, Dp, (int) c.PD_X,
                                             (int) c.PD_Y, (int) c.PD_Z, n);
}

void conv_reduce_split_k_cuda(bool three_d, const float * partial, float * dst, int total, int inner, int S, dim3 grid,
                              cudaStream_t stream) {
    if (three_d) {
        conv3d_reduce_split_k<<<grid, 256, 0, stream>>>(partial, dst, total, inner, S);
    } else {
        conv2d_reduce_split_k<<<grid, 256, 0, stream>>>(partial, dst, total, inner, S);
    }
}

template <typename T>
void conv2d_direct_cuda(const float * input, const T * kernel, float * dst, const conv_params & p, dim3 grid,
                        cudaStream_t stream) {
    conv2d_kernel<T, whcn_layout><<<grid, 256, 0, stream>>>(input, kernel, dst, p);
}

template <typename T>
void conv3d_direct_cuda(const float * input, const T * kernel, float * dst, const conv3d_params & p, dim3 grid,
                        cudaStream_t stream) {
    conv3d_kernel<T><<<grid, 256, 0, stream>>>(input, kernel, dst, p);
}

template void conv2d_direct_cuda<float>(const float *, const float *, float *, const conv_params &, dim3, cudaStream_t);
template void conv2d_direct_cuda<half>(const float *, const half *, float *, const conv_params &, dim3, cudaStream_t);
template void conv3d_direct_cuda<float>(const float *, const float *, float *, const conv3d_params &, dim3,
                                        cudaStream_t);
template void conv3d_direct_cuda<half>(const float *, const half *, float *, const conv3d_params &, dim3, cudaStream_t);

const void * nabla_cuda_conv_kernel(const char * name) {
    struct row {
        const char * name;
        const void * kernel;
    };
    static const row rows[] = {
        {"pad2d", (const void *) conv2d_pad_f16},
        {"pad3d", (const void *) conv3d_pad_f16},
        {"reduce2d", (const void *) conv2d_reduce_split_k},
        {"reduce3d", (const void *) conv3d_reduce_split_k},
        {"direct2d_f32", (const void *) conv2d_kernel<float, whcn_layout>},
        {"direct2d_f16", (const void *) conv2d_kernel<half, whcn_layout>},
        {"direct3d_f32", (const void *) conv3d_kernel<float>},
        {"direct3d_f16", (const void *) conv3d_kernel<half>},
    };
    for (const row & r : rows) {
        if (strcmp(r.name, name) == 0) {
            return r.kernel;
        }
    }
    return nullptr;
}
