#pragma once
// The quantized matrix-vector kernels and their launchers, included by the instance files
// template-instances/mmvq-<type>.cu. Each kernel is compiled with the block shape of its
// architecture's launch table (cuda-mmvq-params.h), which the host planner launches it with.
#include "core/cuda-fastdiv.h"
#include "core/cuda-launch.cuh"
#include "cuda-mmvq-elem.h"
#include "cuda-mmvq-kernels.h"
#include "ops/cuda-block-reduce.cuh"

// A programmatically dependent launch may start before the previous kernel on the stream has
// finished: read nothing before its results are visible.
__device__ inline void nabla_cuda_mmvq_wait_for_inputs() {
#if defined(__CUDA_ARCH__) && __CUDA_ARCH__ >= 900
    asm volatile("griddepcontrol.wait;" ::: "memory");
#endif
}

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
    (void) ids_stride;
    nabla_cuda_mmvq_wait_for_inputs();

    const int tid = (int) (threadIdx.y * 32 + threadIdx.x);
    const uint32_t row0 = blockIdx.x * rows;
    uint32_t channel_dst = blockIdx.y;
    const uint32_t sample_dst = blockIdx.z;

    const void * x = vx;
    const void * gate = nullptr;
    float * out = dst;
    uint32_t col_dst = stride_col_dst;
    uint32_t channel_x, channel_y;
    bool shared_expert = false;
    if constexpr (has_fusion) {
        gate = fusion.gate;
        shared_expert = fusion.shared_up != nullptr && blockIdx.y == gridDim.y - 1;
    }
    if (shared_expert) {
        x = fusion.shared_up;
        gate = fusion.shared_gate;
        out = fusion.shared_dst;
        col_dst = (uint32_t) fusion.shared_dst_stride;
        channel_dst = 0;
        channel_x = 0;
        channel_y = 0;
    } else if (ids != nullptr) {
        channel_x = (uint32_t) ids[channel_dst];
        channel_y = nabla_cuda_fastmodulo(channel_dst, nchannels_y_fd);
    } else {
        channel_x = nabla_cuda_fastdiv(channel_dst, channel_ratio_fd);
        channel_y = channel_dst;
    }
    const uint32_t sample_x = nabla_cuda_fastdiv(sample_dst, sample_ratio_fd);
    const uint32_t sample_y = sample_dst;

    const size_t x_at =
        ((size_t) sample_x * stride_sample_x + (size_t) channel_x * stride_channel_x + (size_t) row0 * stride_row_x) *
        bytes;
    const block_q8_1 * y =
        (const block_q8_1 *) vy + (size_t) sample_y * stride_sample_y + (size_t) channel_y * stride_channel_y;
    const int rows_here = (int) min((uint32_t) rows, nrows_x - row0);

    float acc[ncols_dst][rows];
    float acc_gate[ncols_dst][rows];
    nabla_cuda_mmvq_thread_sums<type, ncols_dst, rows, 32 * nwarps>(
        tid, (const char *) x + x_at, gate != nullptr ? (const char *) gate + x_at : nullptr, stride_row_x, y,
        stride_col_y, (int) (ncols_x / qk), rows_here, acc, acc_gate);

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

    const uint32_t expert = ids != nullptr && !shared_expert ? channel_x : 0;
    const size_t dst_at = (size_t) sample_dst * stride_sample_dst + (size_t) channel_dst * stride_channel_dst + row0;
    const int64_t bias_at = (int64_t) sample_dst * stride_sample_dst +
                            (int64_t) (ids != nullptr ? channel_x : channel_dst) * stride_channel_dst + row0;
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
            if (threadIdx.x == (unsigned) i && i < rows_here) {
                float v = sum;
                if constexpr (has_fusion) {
                    v = nabla_cuda_mmvq_epilogue<type>(fusion, sum, gate_sum, (int) expert, bias_at + i);
                }
                out[dst_at + (size_t) j * col_dst + i] = v;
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
    constexpr int qk = nabla_cuda_mmvq_consts((nabla_type) type).qk;
    constexpr int bytes = nabla_cuda_mmvq_block_bytes((nabla_type) type);
    nabla_cuda_mmvq_wait_for_inputs();

    const uint32_t t = threadIdx.y;
    if (t >= ncols_dst) {
        return;
    }
    const uint32_t row0 = blockIdx.x * rows_per_warp;
    const uint32_t c = blockIdx.y;

    const void * x = vx;
    const void * gate = nullptr;
    float * out = dst;
    uint32_t col_dst = stride_col_dst;
    bool shared_expert = false;
    if constexpr (has_fusion) {
        gate = fusion.gate;
        shared_expert = fusion.shared_up != nullptr && c == gridDim.y - 1;
    }
    uint32_t e, slot;
    if (shared_expert) {
        x = fusion.shared_up;
        gate = fusion.shared_gate;
        out = fusion.shared_dst;
        col_dst = (uint32_t) fusion.shared_dst_stride;
        e = 0;
        slot = 0;
    } else {
        e = (uint32_t) ids[t * ids_stride + c];
        slot = c;
    }
    const uint32_t channel_y = nabla_cuda_fastmodulo(slot, nchannels_y_fd);

    const size_t x_at = ((size_t) e * stride_channel_x + (size_t) row0 * stride_row_x) * bytes;
    const block_q8_1 * y = (const block_q8_1 *) vy + (size_t) channel_y * stride_channel_y + (size_t) t * stride_col_y;
    const int rows_here = (int) min((uint32_t) rows_per_warp, nrows_x - row0);

    float acc[1][rows_per_warp];
    float acc_gate[1][rows_per_warp];
    nabla_cuda_mmvq_thread_sums<type, 1, rows_per_warp, 32>(
        (int) threadIdx.x, (const char *) x + x_at, gate != nullptr ? (const char *) gate + x_at : nullptr,
        stride_row_x, y, 0, (int) (ncols_x / qk), rows_here, acc, acc_gate);

#pragma unroll
    for (int i = 0; i < rows_per_warp; ++i) {
        const float sum = nabla_cuda_warp_sum(acc[0][i]);
        float gate_sum = 0.0f;
        if constexpr (has_fusion) {
            gate_sum = nabla_cuda_warp_sum(acc_gate[0][i]);
        }
        if (threadIdx.x == (unsigned) i && i < rows_here) {
            float v = sum;
            if constexpr (has_fusion) {
                v = nabla_cuda_mmvq_epilogue<type>(fusion, sum, gate_sum, shared_expert ? 0 : (int) e,
                                                   (int64_t) e * stride_channel_dst + row0 + i);
            }
            out[(size_t) slot * stride_channel_dst + (size_t) t * col_dst + row0 + i] = v;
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
