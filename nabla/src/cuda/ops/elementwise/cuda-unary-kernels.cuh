#pragma once
// The unary, gated and clamp kernels and their launchers, included by the instance files.
#include "core/cuda-launch.cuh"
#include "cuda-unary-kernels.h"
#include "cuda-unary-plan.h"

__device__ inline int32_t nabla_cuda_unary_index() { return (int32_t) (blockIdx.x * blockDim.x + threadIdx.x); }

__device__ inline int64_t nabla_cuda_unary_index_64() { return (int64_t) blockIdx.x * blockDim.x + threadIdx.x; }

inline dim3 nabla_cuda_unary_grid(int64_t k) {
    return dim3((unsigned) ((k + NABLA_CUDA_UNARY_BLOCK - 1) / NABLA_CUDA_UNARY_BLOCK));
}

template <typename Op, int type>
static __global__ void unary_op_kernel(const nabla_cuda_storage<type> * __restrict__ src,
                                       nabla_cuda_storage<type> * __restrict__ dst, const int32_t k) {
    nabla_cuda_unary_thread<Op, type>(nabla_cuda_unary_index(), src, dst, k);
}

template <typename Op, int type>
static __global__ void unary_op_kernel_strided(const nabla_cuda_storage<type> * __restrict__ src,
                                               nabla_cuda_storage<type> * __restrict__ dst, const int32_t k,
                                               const nabla_cuda_unary_strides s) {
    nabla_cuda_unary_strided_thread<Op, type>(nabla_cuda_unary_index(), src, dst, k, s);
}

template <int type>
static __global__ void xielu_kernel(const nabla_cuda_storage<type> * __restrict__ src,
                                    nabla_cuda_storage<type> * __restrict__ dst, const int32_t k,
                                    const nabla_cuda_xielu_params p) {
    nabla_cuda_xielu_thread<type>(nabla_cuda_unary_index(), src, dst, k, p);
}

template <int type>
static __global__ void leaky_relu_kernel(const nabla_cuda_storage<type> * __restrict__ src,
                                         nabla_cuda_storage<type> * __restrict__ dst, const int32_t k,
                                         const float slope) {
    nabla_cuda_leaky_relu_thread<type>(nabla_cuda_unary_index(), src, dst, k, slope);
}

template <typename Op, int type>
static __global__ void unary_gated_op_kernel(const nabla_cuda_storage<type> * __restrict__ x,
                                             const nabla_cuda_storage<type> * __restrict__ g,
                                             nabla_cuda_storage<type> * __restrict__ dst,
                                             const nabla_cuda_gated_args a) {
    nabla_cuda_gated_thread<Op, type>(nabla_cuda_unary_index_64(), x, g, dst, a);
}

static __global__ void swiglu_oai_kernel(const float * __restrict__ x, const float * __restrict__ g,
                                         float * __restrict__ dst, const nabla_cuda_gated_args a, const float alpha,
                                         const float limit) {
    nabla_cuda_swiglu_oai_thread(nabla_cuda_unary_index_64(), x, g, dst, a, alpha, limit);
}

template <int type>
static __global__ void swiglu_clamp_kernel(const nabla_cuda_storage<type> * __restrict__ x,
                                           const nabla_cuda_storage<type> * __restrict__ g,
                                           nabla_cuda_storage<type> * __restrict__ dst, const nabla_cuda_gated_args a,
                                           const float limit) {
    nabla_cuda_swiglu_clamp_thread<type>(nabla_cuda_unary_index_64(), x, g, dst, a, limit);
}

template <int type>
static __global__ void silu_back_kernel(const nabla_cuda_storage<type> * __restrict__ grad,
                                        const nabla_cuda_storage<type> * __restrict__ x,
                                        nabla_cuda_storage<type> * __restrict__ dst, const int32_t k) {
    nabla_cuda_silu_back_thread<type>(nabla_cuda_unary_index(), grad, x, dst, k);
}

template <int type>
static __global__ void op_clamp_kernel(const nabla_cuda_storage<type> * __restrict__ src,
                                       nabla_cuda_storage<type> * __restrict__ dst, const nabla_cuda_storage<type> vmin,
                                       const nabla_cuda_storage<type> vmax, const nabla_cuda_clamp_args a) {
    nabla_cuda_clamp_thread<type>(blockIdx.x * blockDim.x + threadIdx.x, src, dst, vmin, vmax, a);
}

template <int type> using nabla_cuda_cptr = const nabla_cuda_storage<type> *;
template <int type> using nabla_cuda_ptr = nabla_cuda_storage<type> *;

inline nabla_cuda_launch_params nabla_cuda_unary_params(int64_t k, cudaStream_t stream) {
    return {nabla_cuda_unary_grid(k), dim3(NABLA_CUDA_UNARY_BLOCK), 0, stream};
}

template <typename Op, int type>
void nabla_cuda_unary_launch(const void * src, void * dst, int32_t k, cudaStream_t stream) {
    nabla_cuda_kernel_launch(unary_op_kernel<Op, type>, nabla_cuda_unary_params(k, stream), (nabla_cuda_cptr<type>) src,
                             (nabla_cuda_ptr<type>) dst, k);
}

template <typename Op, int type>
void nabla_cuda_unary_strided_launch(const void * src, void * dst, int32_t k, const nabla_cuda_unary_strides & s,
                                     cudaStream_t stream) {
    nabla_cuda_kernel_launch(unary_op_kernel_strided<Op, type>, nabla_cuda_unary_params(k, stream),
                             (nabla_cuda_cptr<type>) src, (nabla_cuda_ptr<type>) dst, k, s);
}

template <int type>
void nabla_cuda_xielu_launch(const void * src, void * dst, int32_t k, const nabla_cuda_xielu_params & p,
                             cudaStream_t stream) {
    xielu_kernel<type><<<nabla_cuda_unary_grid(k), NABLA_CUDA_UNARY_BLOCK, 0, stream>>>(
        (nabla_cuda_cptr<type>) src, (nabla_cuda_ptr<type>) dst, k, p);
}

template <int type>
void nabla_cuda_leaky_relu_launch(const void * src, void * dst, int32_t k, float slope, cudaStream_t stream) {
    leaky_relu_kernel<type><<<nabla_cuda_unary_grid(k), NABLA_CUDA_UNARY_BLOCK, 0, stream>>>(
        (nabla_cuda_cptr<type>) src, (nabla_cuda_ptr<type>) dst, k, slope);
}

template <typename Op, int type>
void nabla_cuda_unary_gated_launch(const void * x, const void * g, void * dst, const nabla_cuda_gated_args & a,
                                   cudaStream_t stream) {
    nabla_cuda_kernel_launch(unary_gated_op_kernel<Op, type>, nabla_cuda_unary_params(a.k, stream),
                             (nabla_cuda_cptr<type>) x, (nabla_cuda_cptr<type>) g, (nabla_cuda_ptr<type>) dst, a);
}

template <int type>
void nabla_cuda_swiglu_clamp_launch(const void * x, const void * g, void * dst, const nabla_cuda_gated_args & a,
                                    float limit, cudaStream_t stream) {
    swiglu_clamp_kernel<type><<<nabla_cuda_unary_grid(a.k), NABLA_CUDA_UNARY_BLOCK, 0, stream>>>(
        (nabla_cuda_cptr<type>) x, (nabla_cuda_cptr<type>) g, (nabla_cuda_ptr<type>) dst, a, limit);
}

template <int type>
void nabla_cuda_silu_back_launch(const void * grad, const void * x, void * dst, int32_t k, cudaStream_t stream) {
    silu_back_kernel<type><<<nabla_cuda_unary_grid(k), NABLA_CUDA_UNARY_BLOCK, 0, stream>>>(
        (nabla_cuda_cptr<type>) grad, (nabla_cuda_cptr<type>) x, (nabla_cuda_ptr<type>) dst, k);
}

template <int type>
void clamp_cuda(const void * src, void * dst, float min, float max, const nabla_cuda_clamp_args & a,
                cudaStream_t stream) {
    op_clamp_kernel<type><<<nabla_cuda_unary_grid(a.k), NABLA_CUDA_UNARY_BLOCK, 0, stream>>>(
        (nabla_cuda_cptr<type>) src, (nabla_cuda_ptr<type>) dst, nabla_cuda_elem_from_f32<type>(min),
        nabla_cuda_elem_from_f32<type>(max), a);
}

#define NABLA_CUDA_UNARY_INSTANCE(op, type)                                                       \
    template void nabla_cuda_unary_launch<op, type>(const void *, void *, int32_t, cudaStream_t); \
    template void nabla_cuda_unary_strided_launch<op, type>(const void *, void *, int32_t,        \
                                                            const nabla_cuda_unary_strides &, cudaStream_t);

#define NABLA_CUDA_GATED_INSTANCE(op, type)                                                   \
    template void nabla_cuda_unary_gated_launch<op, type>(const void *, const void *, void *, \
                                                          const nabla_cuda_gated_args &, cudaStream_t);
