// The SCALE kernel for f32 and bf16.
#include "core/cuda-launch.cuh"
#include "cuda-scale-threads.h"

template <int type>
static __global__ void scale_f32(const typename nabla_cuda_elem<type>::storage * x,
                                 typename nabla_cuda_elem<type>::storage * dst, const float scale, const float bias,
                                 const uint32_t k, const uint3 ne0_fd, const uint3 ne1_fd, const uint3 ne2_fd,
                                 const uint32_t s01, const uint32_t s02, const uint32_t s03, const uint32_t s1,
                                 const uint32_t s2, const uint32_t s3) {
    const uint32_t i = blockIdx.x * blockDim.x + threadIdx.x;
    nabla_cuda_scale_thread<type>(i, x, dst, scale, bias, k, ne0_fd, ne1_fd, ne2_fd, s01, s02, s03, s1, s2, s3);
}

template <int type>
void scale_f32_cuda(const void * x, void * dst, const nabla_cuda_scale_args & a, cudaStream_t stream) {
    using T = typename nabla_cuda_elem<type>::storage;
    const nabla_cuda_launch_params params = {a.grid, dim3(256, 1, 1), 0, stream};
    nabla_cuda_kernel_launch(scale_f32<type>, params, (const T *) x, (T *) dst, a.scale, a.bias, a.k, a.ne0_fd,
                             a.ne1_fd, a.ne2_fd, a.s01, a.s02, a.s03, a.s1, a.s2, a.s3);
}

template void scale_f32_cuda<NABLA_TYPE_F32>(const void *, void *, const nabla_cuda_scale_args &, cudaStream_t);
template void scale_f32_cuda<NABLA_TYPE_BF16>(const void *, void *, const nabla_cuda_scale_args &, cudaStream_t);
