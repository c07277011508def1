#pragma once
// The broadcast kernels and the launcher template, included by the instance files binbcast-*.cu.
#include "core/cuda-launch.cuh"
#include "cuda-binbcast-launch.h"
#include "cuda-binbcast-plan.h"

#include <utility>

template <typename op, typename src0_t, typename src1_t, typename dst_t, typename... src1_ptrs>
static __global__ void k_bin_bcast(const src0_t * src0, const src1_t * src1, dst_t * dst, const uint32_t ne0,
                                   const uint32_t ne1, const uint32_t ne2, const uint3 ne3, const uint3 ne10,
                                   const uint3 ne11, const uint3 ne12, const uint3 ne13, const uint32_t s1,
                                   const uint32_t s2, const uint32_t s3, const uint32_t s00, const uint32_t s01,
                                   const uint32_t s02, const uint32_t s03, const uint32_t s10, const uint32_t s11,
                                   const uint32_t s12, const uint32_t s13, src1_ptrs... ps) {
    constexpr int n = (int) sizeof...(src1_ptrs);
    const nabla_cuda_bcast_strides s = {ne10, ne11, ne12, ne13, s1, s2, s3, s00, s01, s02, s03, s10, s11, s12, s13};
    const nabla_cuda_bcast_list<src1_t, n> list = {{ps...}};
    nabla_cuda_bcast_thread<op, src0_t, src1_t, dst_t, n>(
        blockIdx.x * blockDim.x + threadIdx.x, blockIdx.y * blockDim.y + threadIdx.y,
        blockIdx.z * blockDim.z + threadIdx.z, blockDim.x * gridDim.x, ne0, ne1, ne2, ne3, s, src0, src1, dst, list);
}

template <typename op, typename src0_t, typename src1_t, typename dst_t, typename... src1_ptrs>
static __global__ void k_bin_bcast_unravel(const src0_t * src0, const src1_t * src1, dst_t * dst, const uint3 ne0,
                                           const uint3 ne1, const uint3 ne2, const uint32_t ne3, const uint3 ne012,
                                           const uint3 ne01, const uint3 ne10, const uint3 ne11, const uint3 ne12,
                                           const uint3 ne13, const uint32_t s1, const uint32_t s2, const uint32_t s3,
                                           const uint32_t s00, const uint32_t s01, const uint32_t s02,
                                           const uint32_t s03, const uint32_t s10, const uint32_t s11,
                                           const uint32_t s12, const uint32_t s13, src1_ptrs... ps) {
    constexpr int n = (int) sizeof...(src1_ptrs);
    const nabla_cuda_bcast_strides s = {ne10, ne11, ne12, ne13, s1, s2, s3, s00, s01, s02, s03, s10, s11, s12, s13};
    const nabla_cuda_bcast_list<src1_t, n> list = {{ps...}};
    nabla_cuda_bcast_unravel_thread<op, src0_t, src1_t, dst_t, n>(blockIdx.x * blockDim.x + threadIdx.x, ne0, ne1, ne2,
                                                                  ne3, ne012, ne01, s, src0, src1, dst, list);
}

template <typename T, size_t> using nabla_cuda_bcast_ptr = const T *;

template <typename op, typename src0_t, typename src1_t, typename dst_t, size_t... I>
void nabla_cuda_bin_bcast_launch_list(const nabla_cuda_bcast_plan & p, const nabla_tensor * dst, const src0_t * src0_dd,
                                      const src1_t * src1_dd, dst_t * dst_dd, cudaStream_t stream,
                                      std::index_sequence<I...>) {
    const nabla_cuda_bcast_strides & s = p.s;
    const nabla_cuda_launch_params params = {p.grid, p.block, 0, stream};
    if (p.form == nabla_cuda_bcast_form::unravel) {
        nabla_cuda_kernel_launch(k_bin_bcast_unravel<op, src0_t, src1_t, dst_t, nabla_cuda_bcast_ptr<src1_t, I>...>,
                                 params, src0_dd, src1_dd, dst_dd, p.ne0_fd, p.ne1_fd, p.ne2_fd, (uint32_t) p.ne[3],
                                 p.ne012_fd, p.ne01_fd, s.ne10, s.ne11, s.ne12, s.ne13, s.s1, s.s2, s.s3, s.s00, s.s01,
                                 s.s02, s.s03, s.s10, s.s11, s.s12, s.s13, (const src1_t *) dst->src[I + 1]->data...);
        return;
    }
    nabla_cuda_kernel_launch(k_bin_bcast<op, src0_t, src1_t, dst_t, nabla_cuda_bcast_ptr<src1_t, I>...>, params,
                             src0_dd, src1_dd, dst_dd, (uint32_t) p.ne[0], (uint32_t) p.ne[1], (uint32_t) p.ne[2],
                             p.ne3_fd, s.ne10, s.ne11, s.ne12, s.ne13, s.s1, s.s2, s.s3, s.s00, s.s01, s.s02, s.s03,
                             s.s10, s.s11, s.s12, s.s13, (const src1_t *) dst->src[I + 1]->data...);
}

template <typename op, typename src0_t, typename src1_t, typename dst_t, int n>
void nabla_cuda_bin_bcast_launch(const nabla_tensor * src0, const nabla_tensor * src1, const nabla_tensor * dst,
                                 const src0_t * src0_dd, const src1_t * src1_dd, dst_t * dst_dd, cudaStream_t stream) {
    const nabla_cuda_bcast_plan p =
        nabla_cuda_plan_bin_bcast(src0, src1, dst, sizeof(src0_t), sizeof(src1_t), sizeof(dst_t));
    nabla_cuda_bin_bcast_launch_list<op, src0_t, src1_t, dst_t>(p, dst, src0_dd, src1_dd, dst_dd, stream,
                                                                std::make_index_sequence<n>());
}

#define NABLA_CUDA_BCAST_INSTANCE(op, s0, s1, d, n)                                \
    template void nabla_cuda_bin_bcast_launch<nabla_cuda_bcast::op, s0, s1, d, n>( \
        const nabla_tensor *, const nabla_tensor *, const nabla_tensor *, const s0 *, const s1 *, d *, cudaStream_t);

// ADD, SUB, MUL, DIV and REPEAT of one triple.
#define NABLA_CUDA_BCAST_SINGLES(s0, s1, d)         \
    NABLA_CUDA_BCAST_INSTANCE(op_add, s0, s1, d, 1) \
    NABLA_CUDA_BCAST_INSTANCE(op_sub, s0, s1, d, 1) \
    NABLA_CUDA_BCAST_INSTANCE(op_mul, s0, s1, d, 1) \
    NABLA_CUDA_BCAST_INSTANCE(op_div, s0, s1, d, 1) \
    NABLA_CUDA_BCAST_INSTANCE(op_repeat, s0, s1, d, 0)

// The ADD and MUL chains of 2 to 8 nodes of one triple.
#define NABLA_CUDA_BCAST_CHAINS_OF(op, s0, s1, d) \
    NABLA_CUDA_BCAST_INSTANCE(op, s0, s1, d, 2)   \
    NABLA_CUDA_BCAST_INSTANCE(op, s0, s1, d, 3)   \
    NABLA_CUDA_BCAST_INSTANCE(op, s0, s1, d, 4)   \
    NABLA_CUDA_BCAST_INSTANCE(op, s0, s1, d, 5)   \
    NABLA_CUDA_BCAST_INSTANCE(op, s0, s1, d, 6)   \
    NABLA_CUDA_BCAST_INSTANCE(op, s0, s1, d, 7)   \
    NABLA_CUDA_BCAST_INSTANCE(op, s0, s1, d, 8)
#define NABLA_CUDA_BCAST_CHAINS(s0, s1, d)        \
    NABLA_CUDA_BCAST_CHAINS_OF(op_add, s0, s1, d) \
    NABLA_CUDA_BCAST_CHAINS_OF(op_mul, s0, s1, d)
