#pragma once
// The snake kernel template and its launcher; each snake-*.cu file instantiates one element type.
#include "core/cuda-launch.cuh"
#include "cuda-snake.h"

template <int type>
static __global__ void snake_kernel(const typename nabla_cuda_elem<type>::storage * x, const float * freq,
                                    const float * gain, typename nabla_cuda_elem<type>::storage * dst, const int total,
                                    const uint3 T_fd) {
    nabla_cuda_snake_thread<type>(x, freq, gain, dst, total, T_fd, (int64_t) blockIdx.x * blockDim.x + threadIdx.x);
}

template <int type>
void snake_cuda(const void * x, const float * freq, const float * gain, void * dst, const nabla_cuda_snake_plan & p,
                cudaStream_t stream) {
    using T = typename nabla_cuda_elem<type>::storage;
    const nabla_cuda_launch_params params = {p.grid, dim3(256, 1, 1), 0, stream};
    nabla_cuda_kernel_launch(snake_kernel<type>, params, (const T *) x, freq, gain, (T *) dst, p.total, p.T_fd);
}

template <int type> const void * nabla_cuda_snake_kernel() { return (const void *) snake_kernel<type>; }

#define NABLA_CUDA_SNAKE_INSTANCE(type)                                                                               \
    template void snake_cuda<type>(const void *, const float *, const float *, void *, const nabla_cuda_snake_plan &, \
                                   cudaStream_t);                                                                     \
    template const void * nabla_cuda_snake_kernel<type>();
