#pragma once
// The quantized matrix-vector kernels and their launchers, included by the instance files
// template-instances/mmvq-<type>.cu. Each kernel is compiled with the block shape of its
// architecture's launch table (cuda-mmvq-params.h), which the host planner launches it with.
#include "core/cuda-launch.cuh"
#include "cuda-mmvq-kernels.h"

// One destination channel and sample of ncols_dst columns of a run of weight rows; with one column
// also the expert ids of one token, the fused epilogue and the shared-expert channel. nrows_x
// bounds the rows of blocks that hold more than one.
template <int type, int ncols_dst, bool has_fusion, bool short_row>
static __global__ void __launch_bounds__(32 * nabla_cuda_mmvq_warps_per_block((nabla_type) type, ncols_dst,
                                                                              NABLA_CUDA_MMVQ_DEVICE_TABLE),
                                         1)
    mul_mat_vec_q(const void * __restrict__ vx, const void * __restrict__ vy, const int32_t * __restrict__ ids,
                  const nabla_cuda_mm_fusion_args_device fusion, float * __restrict__ dst, const uint32_t ncols_x,
                  const uint3 nchannels_y_fd, const uint32_t nrows_x, const uint32_t stride_row_x,
                  const uint32_t stride_col_y, const uint32_t stride_col_dst, const uint3 channel_ratio_fd,
                  const uint32_t stride_channel_x, const uint32_t stride_channel_y, const uint32_t stride_channel_dst,
                  const uint3 sample_ratio_fd, const uint32_t stride_sample_x, const uint32_t stride_sample_y,
                  const uint32_t stride_sample_dst, const uint32_t ids_stride) {
    // The row walk, reductions and epilogues are not in this build: a launch stops the kernel.
    __trap();
}

// Mixture-of-experts products of several tokens: one warp per token, two weight rows per block.
template <int type, int rows_per_warp, bool has_fusion>
static __global__ void __launch_bounds__(32 * nabla_cuda_mmvq_mmid_max_batch((nabla_type) type,
                                                                             NABLA_CUDA_MMVQ_DEVICE_ARCH),
                                         1)
    mul_mat_vec_q_moe(const void * __restrict__ vx, const void * __restrict__ vy, const int32_t * __restrict__ ids,
                      const nabla_cuda_mm_fusion_args_device fusion, float * __restrict__ dst, const uint32_t ncols_x,
                      const uint3 nchannels_y_fd, const uint32_t nrows_x, const uint32_t stride_row_x,
                      const uint32_t stride_col_y, const uint32_t stride_col_dst, const uint32_t stride_channel_x,
                      const uint32_t stride_channel_y, const uint32_t stride_channel_dst, const uint32_t ncols_dst,
                      const uint32_t ids_stride) {
    __trap();
}

inline nabla_cuda_launch_params nabla_cuda_mmvq_params(const nabla_cuda_mmvq_launch_plan & p, cudaStream_t stream) {
    return {dim3(p.grid.x, p.grid.y, p.grid.z), dim3(p.block.x, p.block.y, p.block.z), 0, stream};
}

template <int type, int ncols_dst, bool has_fusion, bool short_row>
void nabla_cuda_mmvq_launch(const nabla_cuda_mmvq_launch_plan & p, cudaStream_t stream) {
    const nabla_cuda_mmvq_args & a = p.args;
    nabla_cuda_kernel_launch(mul_mat_vec_q<type, ncols_dst, has_fusion, short_row>, nabla_cuda_mmvq_params(p, stream),
                             a.vx, a.vy, a.ids, a.fusion, a.dst, a.ncols_x, a.nchannels_y_fd, a.nrows_x, a.stride_row_x,
                             a.stride_col_y, a.stride_col_dst, a.channel_ratio_fd, a.stride_channel_x,
                             a.stride_channel_y, a.stride_channel_dst, a.sample_ratio_fd, a.stride_sample_x,
                             a.stride_sample_y, a.stride_sample_dst, a.ids_stride);
}

template <int type, bool has_fusion>
void nabla_cuda_mmvq_moe_launch(const nabla_cuda_mmvq_launch_plan & p, cudaStream_t stream) {
    const nabla_cuda_mmvq_args & a = p.args;
    nabla_cuda_kernel_launch(mul_mat_vec_q_moe<type, 2, has_fusion>, nabla_cuda_mmvq_params(p, stream), a.vx, a.vy,
                             a.ids, a.fusion, a.dst, a.ncols_x, a.nchannels_y_fd, a.nrows_x, a.stride_row_x,
                             a.stride_col_y, a.stride_col_dst, a.stride_channel_x, a.stride_channel_y,
                             a.stride_channel_dst, a.ncols_dst, a.ids_stride);
}

#define NABLA_CUDA_MMVQ_INSTANCE(T, n, f, s) \
    template void nabla_cuda_mmvq_launch<T, n, f, s>(const nabla_cuda_mmvq_launch_plan &, cudaStream_t);

// The 13 launchers of one weight type (the table in cuda-mmvq-table.cpp names each).
#define NABLA_CUDA_MMVQ_INSTANCES(T)                                                                       \
    NABLA_CUDA_MMVQ_INSTANCE(T, 1, false, false)                                                           \
    NABLA_CUDA_MMVQ_INSTANCE(T, 1, true, false)                                                            \
    NABLA_CUDA_MMVQ_INSTANCE(T, 1, false, true)                                                            \
    NABLA_CUDA_MMVQ_INSTANCE(T, 1, true, true)                                                             \
    NABLA_CUDA_MMVQ_INSTANCE(T, 2, false, false)                                                           \
    NABLA_CUDA_MMVQ_INSTANCE(T, 3, false, false)                                                           \
    NABLA_CUDA_MMVQ_INSTANCE(T, 4, false, false)                                                           \
    NABLA_CUDA_MMVQ_INSTANCE(T, 5, false, false)                                                           \
    NABLA_CUDA_MMVQ_INSTANCE(T, 6, false, false)                                                           \
    NABLA_CUDA_MMVQ_INSTANCE(T, 7, false, false)                                                           \
    NABLA_CUDA_MMVQ_INSTANCE(T, 8, false, false)                                                           \
    template void nabla_cuda_mmvq_moe_launch<T, false>(const nabla_cuda_mmvq_launch_plan &, cudaStream_t); \
    template void nabla_cuda_mmvq_moe_launch<T, true>(const nabla_cuda_mmvq_launch_plan &, cudaStream_t);
