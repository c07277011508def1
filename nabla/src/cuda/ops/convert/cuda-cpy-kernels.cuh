#pragma once
// The copy kernels and their launchers, included by the instance files cpy-*.cu.
#include "core/cuda-launch.cuh"
#include "cuda-cpy-kernels.h"

template <int src_type, int dst_type>
static __global__ void cpy_scalar_contiguous(const char * __restrict__ src, char * __restrict__ dst, const int64_t ne) {
    nabla_cuda_cpy_contiguous_thread<src_type, dst_type>((int64_t) blockIdx.x * blockDim.x + threadIdx.x, src, dst, ne);
}

template <int src_type, int dst_type>
static __global__ void cpy_scalar(const char * __restrict__ src, char * __restrict__ dst,
                                  const nabla_cuda_cpy_args args) {
    nabla_cuda_cpy_scalar_thread<src_type, dst_type>((int64_t) blockIdx.x * blockDim.x + threadIdx.x, src, dst, args);
}

// Consecutive matrices alternate between two tiles, so one barrier per matrix suffices.
template <int type>
static __global__ void cpy_scalar_transpose(const char * __restrict__ src, char * __restrict__ dst,
                                            const nabla_cuda_cpy_args args) {
    using T = typename nabla_cuda_elem<type>::storage;
    __shared__ nabla_cuda_tile<T> tiles[2];
    const nabla_cuda_pos pos = nabla_cuda_pos_here();
    for (int m = 0; m < NABLA_CUDA_TILE_MATRICES; ++m) {
        const int64_t k = (int64_t) NABLA_CUDA_TILE_MATRICES * blockIdx.z + m;
        if (k >= args.ne02) {
            break;
        }
        nabla_cuda_tile_read(pos, k, (const T *) src, args, tiles[m % 2]);
        __syncthreads();
        nabla_cuda_tile_write(pos, k, (T *) dst, args, tiles[m % 2]);
    }
}

template <int type>
static __global__ void cpy_f32_q(const char * __restrict__ src, char * __restrict__ dst,
                                 const nabla_cuda_cpy_args args) {
    nabla_cuda_cpy_f32_q_thread<type>((int64_t) blockIdx.x * blockDim.x + threadIdx.x, src, dst, args);
}

template <int type>
static __global__ void cpy_q_f32(const char * __restrict__ src, char * __restrict__ dst,
                                 const nabla_cuda_cpy_args args) {
    nabla_cuda_cpy_q_f32_thread<type>((int64_t) blockIdx.x * blockDim.x + threadIdx.x, src, dst, args);
}

inline unsigned nabla_cuda_cpy_blocks(int64_t n) { return (unsigned) ((n + 63) / 64); }

template <int src_type, int dst_type>
void nabla_cuda_cpy_scalar_contiguous(const char * src, char * dst, const nabla_cuda_cpy_args & args,
                                      cudaStream_t stream) {
    const nabla_cuda_launch_params params = {dim3(nabla_cuda_cpy_blocks(args.ne)), dim3(64), 0, stream};
    nabla_cuda_kernel_launch(cpy_scalar_contiguous<src_type, dst_type>, params, src, dst, args.ne);
}

template <int src_type, int dst_type>
void cpy_scalar_cuda(const char * src, char * dst, const nabla_cuda_cpy_args & args, cudaStream_t stream) {
    const nabla_cuda_launch_params params = {dim3(nabla_cuda_cpy_blocks(args.ne)), dim3(64), 0, stream};
    nabla_cuda_kernel_launch(cpy_scalar<src_type, dst_type>, params, src, dst, args);
}

template <int type>
void nabla_cuda_cpy_transpose(const char * src, char * dst, const nabla_cuda_cpy_args & args, cudaStream_t stream) {
    const nabla_cuda_grid g = nabla_cuda_cpy_tile_grid(args.ne00, args.ne01, args.ne02);
    const nabla_cuda_launch_params params = {dim3(g.x, g.y, g.z), dim3(NABLA_CUDA_TILE, NABLA_CUDA_TILE_ROWS), 0,
                                             stream};
    nabla_cuda_kernel_launch(cpy_scalar_transpose<type>, params, src, dst, args);
}

template <int type>
void nabla_cuda_cpy_f32_q(const char * src, char * dst, const nabla_cuda_cpy_args & args, cudaStream_t stream) {
    cpy_f32_q<type><<<nabla_cuda_cpy_blocks(args.ne / 32), 64, 0, stream>>>(src, dst, args);
}

template <int type>
void nabla_cuda_cpy_q_f32(const char * src, char * dst, const nabla_cuda_cpy_args & args, cudaStream_t stream) {
    cpy_q_f32<type><<<nabla_cuda_cpy_blocks(args.ne / 32), 64, 0, stream>>>(src, dst, args);
}

#define NABLA_CUDA_CPY_ELEMENT(s, d)                                                                        \
    template void nabla_cuda_cpy_scalar_contiguous<s, d>(const char *, char *, const nabla_cuda_cpy_args &, \
                                                         cudaStream_t);                                     \
    template void cpy_scalar_cuda<s, d>(const char *, char *, const nabla_cuda_cpy_args &, cudaStream_t);

#define NABLA_CUDA_CPY_SAME(t)                                                                            \
    template void cpy_scalar_cuda<t, t>(const char *, char *, const nabla_cuda_cpy_args &, cudaStream_t); \
    template void nabla_cuda_cpy_transpose<t>(const char *, char *, const nabla_cuda_cpy_args &, cudaStream_t);
