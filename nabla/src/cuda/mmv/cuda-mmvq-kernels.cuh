#pragma once
// The quantized matrix-vector kernels and their launchers, included by the instance files
// template-instances/mmvq-<type>.cu. Each kernel is compiled with the block shape of its
// architecture's launch table (cuda-mmvq-params.h), which the host planner launches it with.
#include "ptx/cuda-ptx-pdl.cuh"
#include "core/cuda-fastdiv.h"
#include "core/cuda-launch.cuh"
#include "cuda-mmvq-elem.h"
#include "cuda-mmvq-kernels.h"
#include "core/cuda-block-reduce.cuh"

// One destination channel and sample of ncols_dst columns of a run of weight rows; with one column
// also the expert ids of one token, the fused epilogue and the shared-expert channel. nrows_x
// bounds the rows of blocks that hold more than one: rows past it are neither read nor stored.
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
    static_assert(!has_fusion || ncols_dst == 1, "fusion has one destination column");
    static_assert(!short_row || ncols_dst == 1, "the short-row shape has one destination column");
    constexpr int table = NABLA_CUDA_MMVQ_DEVICE_TABLE;
    constexpr int nwarps = nabla_cuda_mmvq_warps_per_block((nabla_type) type, ncols_dst, table);
    constexpr int rows = nabla_cuda_mmvq_rows_per_block((nabla_type) type, ncols_dst, table, short_row);
    constexpr int qk = nabla_cuda_mmvq_consts((nabla_type) type).qk;
    constexpr int bytes = nabla_cuda_mmvq_block_bytes((nabla_type) type);
    nabla_cuda_wait_previous_kernel();

    const nabla_cuda_mmvq_args args = {vx,
                                       vy,
                                       ids,
                                       fusion,
                                       dst,
                                       ncols_x,
                                       nchannels_y_fd,
                                       nrows_x,
                                       stride_row_x,
                                       stride_col_y,
                                       stride_col_dst,
                                       channel_ratio_fd,
                                       stride_channel_x,
                                       stride_channel_y,
                                       stride_channel_dst,
                                       sample_ratio_fd,
                                       stride_sample_x,
                                       stride_sample_y,
                                       stride_sample_dst,
                                       ids_stride,
                                       1};
    const nabla_cuda_mmvq_place p =
        nabla_cuda_mmvq_place_of<has_fusion>(args, bytes, rows, blockIdx.x, blockIdx.y, blockIdx.z, gridDim.y);

    float acc[ncols_dst][rows];
    float acc_gate[ncols_dst][rows];
    const int tid = (int) (threadIdx.y * 32 + threadIdx.x);
    nabla_cuda_mmvq_thread_sums<type, ncols_dst, rows, 32 * nwarps>(tid, p.x, p.gate, stride_row_x, p.y, stride_col_y,
                                                                    (int) (ncols_x / qk), p.rows_here, acc, acc_gate);

    // partial sums of warps 1 and up; the gate's only in fused instances
    __shared__ float tmp_shared[nwarps > 1 ? nwarps - 1 : 1][ncols_dst][rows][32];
    __shared__ float tmp_shared_gate[has_fusion && nwarps > 1 ? nwarps - 1 : 1][ncols_dst][rows][32];
    if (threadIdx.y > 0) {
#pragma unroll
        for (int j = 0; j < ncols_dst; ++j) {
#pragma unroll
            for (int i = 0; i < rows; ++i) {
                tmp_shared[threadIdx.y - 1][j][i][threadIdx.x] = acc[j][i];
                if constexpr (has_fusion) {
                    tmp_shared_gate[threadIdx.y - 1][j][i][threadIdx.x] = acc_gate[j][i];
                }
            }
        }
    }
    __syncthreads();
    if (threadIdx.y > 0) {
        return;
    }

#pragma unroll
    for (int j = 0; j < ncols_dst; ++j) {
#pragma unroll
        for (int i = 0; i < rows; ++i) {
            float sum = acc[j][i];
            float gate_sum = acc_gate[j][i];
#pragma unroll
            for (int w = 0; w < nwarps - 1; ++w) {
                sum += tmp_shared[w][j][i][threadIdx.x];
                if constexpr (has_fusion) {
                    gate_sum += tmp_shared_gate[w][j][i][threadIdx.x];
                }
            }
            sum = nabla_cuda_warp_sum(sum);
            if constexpr (has_fusion) {
                gate_sum = nabla_cuda_warp_sum(gate_sum);
            }
            if (threadIdx.x == (unsigned) i && i < p.rows_here) {
                float v = sum;
                if constexpr (has_fusion) {
                    v = nabla_cuda_mmvq_epilogue<type>(fusion, sum, gate_sum, p.expert, p.bias + i);
                }
                p.dst[(size_t) j * p.stride_col_dst + i] = v;
            }
        }
    }
}

// Mixture-of-experts products of several tokens: one warp per token, two weight rows per block;
// rows past nrows_x are neither read nor stored.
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
    static_assert(rows_per_warp == 2, "the expert kernel computes two rows per block");
    constexpr int qk = nabla_cuda_mmvq_consts((nabla_type) type).qk;
    constexpr int bytes = nabla_cuda_mmvq_block_bytes((nabla_type) type);
    nabla_cuda_wait_previous_kernel();

    const uint32_t t = threadIdx.y;
    if (t >= ncols_dst) {
        return;
    }
    const nabla_cuda_mmvq_args args = {vx,
                                       vy,
                                       ids,
                                       fusion,
                                       dst,
                                       ncols_x,
                                       nchannels_y_fd,
                                       nrows_x,
                                       stride_row_x,
                                       stride_col_y,
                                       stride_col_dst,
                                       make_uint3(0, 0, 0),
                                       stride_channel_x,
                                       stride_channel_y,
                                       stride_channel_dst,
                                       make_uint3(0, 0, 0),
                                       0,
                                       0,
                                       0,
                                       ids_stride,
                                       ncols_dst};
    const nabla_cuda_mmvq_place p =
        nabla_cuda_mmvq_moe_place_of<has_fusion>(args, bytes, t, blockIdx.x, blockIdx.y, gridDim.y);

    float acc[1][rows_per_warp];
    float acc_gate[1][rows_per_warp];
    nabla_cuda_mmvq_thread_sums<type, 1, rows_per_warp, 32>((int) threadIdx.x, p.x, p.gate, stride_row_x, p.y, 0,
                                                            (int) (ncols_x / qk), p.rows_here, acc, acc_gate);

#pragma unroll
    for (int i = 0; i < rows_per_warp; ++i) {
        const float sum = nabla_cuda_warp_sum(acc[0][i]);
        float gate_sum = 0.0f;
        if constexpr (has_fusion) {
            gate_sum = nabla_cuda_warp_sum(acc_gate[0][i]);
        }
        if (threadIdx.x == (unsigned) i && i < p.rows_here) {
            float v = sum;
            if constexpr (has_fusion) {
                v = nabla_cuda_mmvq_epilogue<type>(fusion, sum, gate_sum, p.expert, p.bias + i);
            }
            p.dst[i] = v;
        }
    }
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

// The 13 launchers of one weight type (the table in cuda-mmvq-table.cpp names each); iq3_xxs and
// iq3_s, whose rows the selection never gives the short-row kernels, leave those two out.
#define NABLA_CUDA_MMVQ_INSTANCES(T)            \
    NABLA_CUDA_MMVQ_INSTANCE(T, 1, false, true) \
    NABLA_CUDA_MMVQ_INSTANCE(T, 1, true, true)  \
    NABLA_CUDA_MMVQ_INSTANCES_WITHOUT_SHORT_ROWS(T)
#define NABLA_CUDA_MMVQ_INSTANCES_WITHOUT_SHORT_ROWS(T)                                                    \
    NABLA_CUDA_MMVQ_INSTANCE(T, 1, false, false)                                                           \
    NABLA_CUDA_MMVQ_INSTANCE(T, 1, true, false)                                                            \
    NABLA_CUDA_MMVQ_INSTANCE(T, 2, false, false)                                                           \
    NABLA_CUDA_MMVQ_INSTANCE(T, 3, false, false)                                                           \
    NABLA_CUDA_MMVQ_INSTANCE(T, 4, false, false)                                                           \
    NABLA_CUDA_MMVQ_INSTANCE(T, 5, false, false)                                                           \
    NABLA_CUDA_MMVQ_INSTANCE(T, 6, false, false)                                                           \
    NABLA_CUDA_MMVQ_INSTANCE(T, 7, false, false)                                                           \
    NABLA_CUDA_MMVQ_INSTANCE(T, 8, false, false)                                                           \
    template void nabla_cuda_mmvq_moe_launch<T, false>(const nabla_cuda_mmvq_launch_plan &, cudaStream_t); \
    template void nabla_cuda_mmvq_moe_launch<T, true>(const nabla_cuda_mmvq_launch_plan &, cudaStream_t);
