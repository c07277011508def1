#pragma once
// What one thread of the quantized matrix-vector kernels computes, written once for the device and
// the host: the row walk over weight blocks with its slot of each block, and the fused epilogue.
// The kernels (cuda-mmvq-kernels.cuh) add the reductions; tests run every thread of a block on
// host memory against the CPU backend.
#include "cuda-mmvf-elem.h"
#include "cuda-mmvq-dot.h"
#include "cuda-mmvq-plan.h"

#include <stddef.h>

// Bytes of one weight block of the types with a quantized matrix-vector case.
NABLA_HOST_DEVICE constexpr int nabla_cuda_mmvq_block_bytes(nabla_type type) {
    switch (type) {
        case NABLA_TYPE_Q4_0: return sizeof(block_q4_0);
        case NABLA_TYPE_Q4_1: return sizeof(block_q4_1);
        case NABLA_TYPE_Q5_0: return sizeof(block_q5_0);
        case NABLA_TYPE_Q5_1: return sizeof(block_q5_1);
        case NABLA_TYPE_Q8_0: return sizeof(block_q8_0);
        case NABLA_TYPE_Q2_K: return sizeof(block_q2_K);
        case NABLA_TYPE_Q3_K: return sizeof(block_q3_K);
        case NABLA_TYPE_Q4_K: return sizeof(block_q4_K);
        case NABLA_TYPE_Q5_K: return sizeof(block_q5_K);
        case NABLA_TYPE_Q6_K: return sizeof(block_q6_K);
        case NABLA_TYPE_IQ2_XXS: return sizeof(block_iq2_xxs);
        case NABLA_TYPE_IQ2_XS: return sizeof(block_iq2_xs);
        case NABLA_TYPE_IQ3_XXS: return sizeof(block_iq3_xxs);
        case NABLA_TYPE_IQ1_S: return sizeof(block_iq1_s);
        case NABLA_TYPE_IQ4_NL: return sizeof(block_iq4_nl);
        case NABLA_TYPE_IQ3_S: return sizeof(block_iq3_s);
        case NABLA_TYPE_IQ2_S: return sizeof(block_iq2_s);
        case NABLA_TYPE_IQ4_XS: return sizeof(block_iq4_xs);
        case NABLA_TYPE_IQ1_M: return sizeof(block_iq1_m);
        case NABLA_TYPE_MXFP4: return sizeof(block_mxfp4);
        case NABLA_TYPE_NVFP4: return sizeof(block_nvfp4);
        case NABLA_TYPE_Q1_0: return sizeof(block_q1_0);
        case NABLA_TYPE_Q2_0: return sizeof(block_q2_0);
        case NABLA_TYPE_IQ1_XS: return sizeof(block_iq1_xs);
        case NABLA_TYPE_IQ1_XXS: return sizeof(block_iq1_xxs);
        case NABLA_TYPE_IQ1_XXXS: return sizeof(block_iq1_xxxs);
        default: return 0;
    }
}

// Thread tid of nthreads adds, for each of the ncols_dst columns and each of the first rows_here
// of the block's rows, its terms of every weight block it owns: block tid / (qi / vdr) and every
// nthreads * vdr / qi-th after it, in its slot tid % (qi / vdr). x and gate point to block 0 of
// the block's first row (gate null: no gate), y to q8_1 block 0 of column 0. Rows at or past
// rows_here are neither read nor summed.
template <int type, int ncols_dst, int rows, int nthreads>
NABLA_HOST_DEVICE inline void nabla_cuda_mmvq_thread_sums(int tid, const void * x, const void * gate,
                                                          uint32_t stride_row_x, const block_q8_1 * y,
                                                          uint32_t stride_col_y, int blocks_per_row, int rows_here,
                                                          float (&acc)[ncols_dst][rows],
                                                          float (&acc_gate)[ncols_dst][rows]) {
    constexpr nabla_cuda_mmvq_type_consts k = nabla_cuda_mmvq_consts((nabla_type) type);
    constexpr int per_block = k.qi / k.vdr;
    constexpr int blocks_per_iter = nthreads / per_block;
    constexpr int bytes = nabla_cuda_mmvq_block_bytes((nabla_type) type);
    static_assert(nthreads % per_block == 0, "the threads of a weight block advance together");
    for (int j = 0; j < ncols_dst; ++j) {
        for (int i = 0; i < rows; ++i) {
            acc[j][i] = 0.0f;
            acc_gate[j][i] = 0.0f;
        }
    }
    const int slot = tid % per_block;
    for (int kbx = tid / per_block; kbx < blocks_per_row; kbx += blocks_per_iter) {
        const int kby = kbx * (k.qk / QK8_1);
#if defined(__CUDA_ARCH__)
#pragma unroll
#endif
        for (int i = 0; i < rows; ++i) {
            if (i >= rows_here) {
                break;
            }
            const size_t at = ((size_t) i * stride_row_x + (size_t) kbx) * bytes;
#if defined(__CUDA_ARCH__)
#pragma unroll
#endif
            for (int j = 0; j < ncols_dst; ++j) {
                const block_q8_1 * yj = y + (size_t) j * stride_col_y + kby;
                acc[j][i] += nabla_cuda_mmvq_term<type>::dot((const char *) x + at, yj, slot);
                if (gate != nullptr) {
                    acc_gate[j][i] += nabla_cuda_mmvq_term<type>::dot((const char *) gate + at, yj, slot);
                }
            }
        }
    }
}

// The fused epilogue of one result: sum and gate_sum are the row's totals, expert indexes the
// scales (nvfp4 weights only read them), bias_at is the bias element of the result.
template <int type>
NABLA_HOST_DEVICE inline float nabla_cuda_mmvq_epilogue(const nabla_cuda_mm_fusion_args_device & f, float sum,
                                                        float gate_sum, int expert, int64_t bias_at) {
    return nabla_cuda_mmvf_epilogue<type == NABLA_TYPE_NVFP4>(f, sum, gate_sum, expert, bias_at);
}

// Where one block of a kernel reads and writes: the weights (and gate weights, null without a
// gate) of its first row, the activations of its column or token, the result of its first row,
// the stride between result columns, the bias element of its first row, the scale index, and how
// many of its rows lie inside the weight matrix.
struct nabla_cuda_mmvq_place {
    const void * x;
    const void * gate;
    const block_q8_1 * y;
    float * dst;
    uint32_t stride_col_dst;
    int64_t bias;
    int expert;
    int rows_here;
};

// Block (bx, by, bz) of mul_mat_vec_q with `rows` rows per block; with the fused epilogue and a
// shared expert the last channel of the grid (grid_y channels) computes the shared expert and
// reads no id.
template <bool has_fusion>
NABLA_HOST_DEVICE inline nabla_cuda_mmvq_place nabla_cuda_mmvq_place_of(const nabla_cuda_mmvq_args & a, int bytes,
                                                                        int rows, uint32_t bx, uint32_t by, uint32_t bz,
                                                                        uint32_t grid_y) {
    const uint32_t row0 = bx * (uint32_t) rows;
    uint32_t channel_dst = by;
    const uint32_t sample_dst = bz;
    nabla_cuda_mmvq_place p;
    p.x = a.vx;
    p.gate = has_fusion ? a.fusion.gate : nullptr;
    p.dst = a.dst;
    p.stride_col_dst = a.stride_col_dst;
    uint32_t channel_x, channel_y;
    const bool shared_expert = has_fusion && a.fusion.shared_up != nullptr && by == grid_y - 1;
    if (shared_expert) {
        p.x = a.fusion.shared_up;
        p.gate = a.fusion.shared_gate;
        p.dst = a.fusion.shared_dst;
        p.stride_col_dst = (uint32_t) a.fusion.shared_dst_stride;
        channel_dst = 0;
        channel_x = 0;
        channel_y = 0;
    } else if (a.ids != nullptr) {
        channel_x = (uint32_t) a.ids[channel_dst];
        channel_y = nabla_cuda_fastmodulo(channel_dst, a.nchannels_y_fd);
    } else {
        channel_x = nabla_cuda_fastdiv(channel_dst, a.channel_ratio_fd);
        channel_y = channel_dst;
    }
    const uint32_t sample_x = nabla_cuda_fastdiv(sample_dst, a.sample_ratio_fd);
    const size_t x_at = ((size_t) sample_x * a.stride_sample_x + (size_t) channel_x * a.stride_channel_x +
                         (size_t) row0 * a.stride_row_x) *
                        bytes;
    p.x = (const char *) p.x + x_at;
    if (p.gate != nullptr) {
        p.gate = (const char *) p.gate + x_at;
    }
    p.y = (const block_q8_1 *) a.vy + (size_t) sample_dst * a.stride_sample_y + (size_t) channel_y * a.stride_channel_y;
    p.dst += (size_t) sample_dst * a.stride_sample_dst + (size_t) channel_dst * a.stride_channel_dst + row0;
    p.bias = (int64_t) sample_dst * a.stride_sample_dst +
             (int64_t) (a.ids != nullptr ? channel_x : channel_dst) * a.stride_channel_dst + row0;
    p.expert = a.ids != nullptr && !shared_expert ? (int) channel_x : 0;
    p.rows_here = (int) (a.nrows_x - row0 < (uint32_t) rows ? a.nrows_x - row0 : (uint32_t) rows);
    return p;
}

// Token t of block (bx, c) of mul_mat_vec_q_moe (two rows per block, expert slot c); with a shared
// expert the last slot of the grid computes it into slot 0 of shared_dst and reads no id.
template <bool has_fusion>
NABLA_HOST_DEVICE inline nabla_cuda_mmvq_place nabla_cuda_mmvq_moe_place_of(const nabla_cuda_mmvq_args & a, int bytes,
                                                                            uint32_t t, uint32_t bx, uint32_t c,
                                                                            uint32_t grid_y) {
    const uint32_t row0 = 2 * bx;
    nabla_cuda_mmvq_place p;
    p.x = a.vx;
    p.gate = has_fusion ? a.fusion.gate : nullptr;
    p.dst = a.dst;
    p.stride_col_dst = a.stride_col_dst;
    uint32_t e, slot;
    if (has_fusion && a.fusion.shared_up != nullptr && c == grid_y - 1) {
        p.x = a.fusion.shared_up;
        p.gate = a.fusion.shared_gate;
        p.dst = a.fusion.shared_dst;
        p.stride_col_dst = (uint32_t) a.fusion.shared_dst_stride;
        e = 0;
        slot = 0;
    } else {
        e = (uint32_t) a.ids[t * a.ids_stride + c];
        slot = c;
    }
    const size_t x_at = ((size_t) e * a.stride_channel_x + (size_t) row0 * a.stride_row_x) * bytes;
    p.x = (const char *) p.x + x_at;
    if (p.gate != nullptr) {
        p.gate = (const char *) p.gate + x_at;
    }
    p.y = (const block_q8_1 *) a.vy + (size_t) nabla_cuda_fastmodulo(slot, a.nchannels_y_fd) * a.stride_channel_y +
          (size_t) t * a.stride_col_y;
    p.dst += (size_t) slot * a.stride_channel_dst + (size_t) t * p.stride_col_dst + row0;
    p.bias = (int64_t) e * a.stride_channel_dst + row0;
    p.expert = (int) e;
    p.rows_here = (int) (a.nrows_x - row0 < 2u ? a.nrows_x - row0 : 2u);
    return p;
}
