#pragma once
// The quantized tile kernel and its stream-k fix-up, included by the instance files only. The
// skeleton (column ids, stream-k walk or one fused tile per block, k-loop, activation tile,
// write-back) is shared by every weight type; the type enters through its traits row only
// (cuda-mmq-traits.h): the tile sizes, the weight-tile loaders, the tile product and the factor
// of a sum at write-back (nvfp4's weight and activation scales). The exact integer sums (of 32
// values; of 16 for nvfp4) come from the signed 8-bit tensor-core products (fragment layouts in
// cuda-mmq-mma.h), folded into the float accumulators in single precision.
#include "core/cuda-device-code.cuh"
#include "cuda-mmq-args.h"
#include "cuda-mmq-fp4.h"
#include "cuda-mmq-gated.h"
#include "cuda-mmq-iq.h"
#include "cuda-mmq-iq1.h"
#include "cuda-mmq-iq3_s.h"
#include "cuda-mmq-iq3_xxs.h"
#include "cuda-mmq-iq4_nl.h"
#include "cuda-mmq-iq4_xs.h"
#include "cuda-mmq-mma.h"
#include "cuda-mmq-q1_0.h"
#include "cuda-mmq-q2_0.h"
#include "cuda-mmq-q2_K.h"
#include "cuda-mmq-q3_K.h"
#include "cuda-mmq-q4_0.h"
#include "cuda-mmq-q4_1.h"
#include "cuda-mmq-q4_K.h"
#include "cuda-mmq-q5_0.h"
#include "cuda-mmq-q5_1.h"
#include "cuda-mmq-q5_K.h"
#include "cuda-mmq-q6_K.h"
#include "cuda-mmq-q8_0.h"
#include "cuda-mmq-stream-k.h"
#include "cuda-mmq-tile.h"
#include "cuda-mmq-traits.h"

#include <cuda_fp16.h>

#include <cstdint>

// Weight blocks of one k-step: 512 values with 4-bit activations (mxfp4, nvfp4 on 12.x).
template <int type, bool q4> NABLA_HOST_DEVICE constexpr int mmq_blocks_per_step() {
    if constexpr (q4) {
        return mmq_type_traits<type>::blocks_per_k_q4;
    } else {
        return mmq_type_traits<type>::blocks_per_k;
    }
}

// q4_0: one k-step of 128 rows by 8 blocks into the weight tile; rows past i_max read and
// rewrite row i_max in the bounds-checked instances.
template <bool fallback>
static __device__ __forceinline__ void mmq_load_weights_q4_0(const char * __restrict__ x, int64_t first_block,
                                                             int stride_row_x, int i_max, int * __restrict__ tile) {
    const int lane = threadIdx.x, warp = threadIdx.y;
    const uint8_t * xb = (const uint8_t *) x;
    {
        const int b = lane / 4, k = lane % 4;
#pragma unroll
        for (int p = 0; p < MMQ_TILE_ROWS / MMQ_NWARPS; ++p) {
            int i = warp + MMQ_NWARPS * p;
            if (fallback) {
                i = min(i, i_max);
            }
            const uint8_t * block = xb + MMQ_Q4_0_BLOCK_BYTES * (first_block + (int64_t) i * stride_row_x + b);
            uint32_t lo, hi;
            mmq_q4_0_unpack(block, k, lo, hi);
            tile[i * MMQ_ROW_WORDS + 8 * b + k] = (int) lo;
            tile[i * MMQ_ROW_WORDS + 8 * b + 4 + k] = (int) hi;
        }
    }
    {
        const int b = lane % 8;
#pragma unroll
        for (int p = 0; p < 4; ++p) {
            int i = 4 * warp + lane / 8 + 32 * p;
            if (fallback) {
                i = min(i, i_max);
            }
            const uint8_t * block = xb + MMQ_Q4_0_BLOCK_BYTES * (first_block + (int64_t) i * stride_row_x + b);
            const float d = __half2float(__ushort_as_half(__ldg((const unsigned short *) block)));
            ((float *) tile)[i * MMQ_ROW_WORDS + 64 + b] = d;
        }
    }
}

// c += the exact 16x8 int32 product of one 32-value sub-block (signed bytes on both sides).
static __device__ __forceinline__ void mmq_mma_s8(int (&c)[4], const int (&a)[4], const int (&b)[2]) {
    nabla_cuda_mma_s8_m16n8k32(c, a, b);
}

// Weight types of 32-value blocks with one scale each (q4_0, mxfp4): blocks 4h..4h+3 of the
// k-step into the warp's accumulators. The weight operands and scales of the warp's rows are
// read once per k-half and serve every column sub-tile. The activation scales are f32 words
// (dy_f32) or the first halves of f16 pairs.
template <int J, bool dy_f32>
static __device__ __forceinline__ void mmq_dot_block32(const int * __restrict__ xt, const int * __restrict__ yt, int h,
                                                       float * acc) {
    constexpr int nr = mmq_warp_row_tiles(J);
    const int lane = threadIdx.x, warp = threadIdx.y;
    int A[4][nr][4];
    float dx[nr][2][4];   // [row sub-tile][rows l / 4, l / 4 + 8][block 4h + g]
#pragma unroll
    for (int r = 0; r < nr; ++r) {
        const int R = mmq_warp_row0(J, warp, r);
#pragma unroll
        for (int g = 0; g < 4; ++g) {
            mmq_ldmatrix_x4(A[g][r],
                            xt + (R + mmq_a_load_row(lane)) * MMQ_ROW_WORDS + mmq_a_load_word(lane, 4 * h + g));
        }
#pragma unroll
        for (int s = 0; s < 2; ++s) {
            const float4 d = *(const float4 *) (xt + (R + mmq_frag_c_row(lane, 2 * s)) * MMQ_ROW_WORDS + 64 + 4 * h);
            dx[r][s][0] = d.x, dx[r][s][1] = d.y, dx[r][s][2] = d.z, dx[r][s][3] = d.w;
        }
    }
#pragma unroll
    for (int n = 0; n < mmq_warp_col_tiles(J); ++n) {
        const int C = mmq_warp_col0(J, warp, n);
        const int * yb = yt + (C + mmq_b_load_col(lane)) * MMQ_Y_WORDS;
#pragma unroll
        for (int g = 0; g < 4; ++g) {
            const int B[2] = {yb[mmq_b_load_word(lane, g, 0)], yb[mmq_b_load_word(lane, g, 1)]};
            float dy[2];
#pragma unroll
            for (int e = 0; e < 2; ++e) {
                const int w = (C + mmq_frag_c_col(lane, e)) * MMQ_Y_WORDS + g;
                dy[e] = dy_f32 ? ((const float *) yt)[w] : __low2float(((const half2 *) yt)[w]);
            }
#pragma unroll
            for (int r = 0; r < nr; ++r) {
                int S[4] = {0, 0, 0, 0};
                mmq_mma_s8(S, A[g][r], B);
#pragma unroll
                for (int e = 0; e < 4; ++e) {
                    float & a = acc[(n * nr + r) * 4 + e];
                    a = mmq_q4_0_fold(a, S[e], dx[r][e / 2][g], dy[e % 2]);
                }
            }
        }
    }
}

// c (16x8 int32) = the exact product of one 16-value group: A registers a0 (rows 0-7), a1 (rows
// 8-15), B one register. One m16n8k16 from 8.0; on 7.5 one m8n8k16 per 8-row half.
static __device__ __forceinline__ void mmq_mma_s8_k16(int (&c)[4], int a0, int a1, int b) {
    nabla_cuda_mma_s8_m16n8k16(c, a0, a1, b);
}

// nvfp4: sub-blocks 4h..4h+3 (32 values, two scale groups each) of the k-step. The weight
// operands and the 8 group scales of the half are read for the warp's rows first; per column
// sub-tile and sub-block the activation words and scales serve every row sub-tile.
template <int J>
static __device__ __forceinline__ void mmq_dot_nvfp4(const int * __restrict__ xt, const int * __restrict__ yt, int h,
                                                     float * acc) {
    constexpr int nr = mmq_warp_row_tiles(J);
    constexpr int W = MMQ_NVFP4_ROW_WORDS;
    const int lane = threadIdx.x, warp = threadIdx.y;
    int A[4][nr][4];
    float dx[nr][2][8];   // [row sub-tile][rows l / 4, l / 4 + 8][group 8h + g]
#pragma unroll
    for (int r = 0; r < nr; ++r) {
        const int R = mmq_warp_row0(J, warp, r);
#pragma unroll
        for (int s = 0; s < 4; ++s) {
            mmq_ldmatrix_x4(A[s][r], xt + (R + mmq_a_load_row(lane)) * W + mmq_a_load_word(lane, 4 * h + s));
        }
#pragma unroll
        for (int e2 = 0; e2 < 2; ++e2) {
            const float * d = (const float *) xt + (R + mmq_frag_c_row(lane, 2 * e2)) * W + 64 + 8 * h;
            const float4 d0 = *(const float4 *) d, d1 = *(const float4 *) (d + 4);
            dx[r][e2][0] = d0.x, dx[r][e2][1] = d0.y, dx[r][e2][2] = d0.z, dx[r][e2][3] = d0.w;
            dx[r][e2][4] = d1.x, dx[r][e2][5] = d1.y, dx[r][e2][6] = d1.z, dx[r][e2][7] = d1.w;
        }
    }
#pragma unroll
    for (int n = 0; n < mmq_warp_col_tiles(J); ++n) {
        const int C = mmq_warp_col0(J, warp, n);
        const int * yb = yt + (C + mmq_b_load_col(lane)) * MMQ_Y_WORDS;
#pragma unroll
        for (int s = 0; s < 4; ++s) {
            const int B0 = yb[mmq_b_load_word(lane, s, 0)], B1 = yb[mmq_b_load_word(lane, s, 1)];
            float dy[2];
#pragma unroll
            for (int e = 0; e < 2; ++e) {
                dy[e] = ((const float *) yt)[(C + mmq_frag_c_col(lane, e)) * MMQ_Y_WORDS + s];
            }
#pragma unroll
            for (int r = 0; r < nr; ++r) {
                int P0[4] = {0, 0, 0, 0}, P1[4] = {0, 0, 0, 0};
                mmq_mma_s8_k16(P0, A[s][r][0], A[s][r][1], B0);
                mmq_mma_s8_k16(P1, A[s][r][2], A[s][r][3], B1);
#pragma unroll
                for (int e = 0; e < 4; ++e) {
                    float & a = acc[(n * nr + r) * 4 + e];
                    a = mmq_nvfp4_fold(a, P0[e], P1[e], dx[r][e / 2][2 * s], dx[r][e / 2][2 * s + 1], dy[e % 2]);
                }
            }
        }
    }
}

// mxfp4 with 4-bit activations: blocks 8h..8h+7 of the 512-value k-step against the 256-value
// records of the half. Per block the activation operand of each column sub-tile is expanded
// once and serves every row sub-tile; one 16x8x32 product per block gives the exact sum.
template <int J>
static __device__ __forceinline__ void mmq_dot_mxfp4_q4(const int * __restrict__ xt, const int * __restrict__ yt, int h,
                                                        float * acc) {
    constexpr int nr = mmq_warp_row_tiles(J);
    const int lane = threadIdx.x, warp = threadIdx.y;
#pragma unroll
    for (int g = 0; g < 8; ++g) {
        const int bb = 8 * h + g;
        int A[nr][4];
        float dx[nr][2];   // [row sub-tile][rows l / 4, l / 4 + 8]
#pragma unroll
        for (int r = 0; r < nr; ++r) {
            const int R = mmq_warp_row0(J, warp, r);
            mmq_mxfp4_q4_a(xt, R, lane, bb, A[r]);
#pragma unroll
            for (int e2 = 0; e2 < 2; ++e2) {
                dx[r][e2] = mmq_mxfp4_q4_dx(xt, R + mmq_frag_c_row(lane, 2 * e2), bb);
            }
        }
#pragma unroll
        for (int n = 0; n < mmq_warp_col_tiles(J); ++n) {
            const int C = mmq_warp_col0(J, warp, n);
            int B[2];
            mmq_fp4_q4_b(yt, C, lane, g, B);
            float dy[2];
#pragma unroll
            for (int e = 0; e < 2; ++e) {
                dy[e] = mmq_mxfp4_q4_dy(yt, C + mmq_frag_c_col(lane, e), g);
            }
#pragma unroll
            for (int r = 0; r < nr; ++r) {
                int S[4] = {0, 0, 0, 0};
                mmq_mma_s8(S, A[r], B);
#pragma unroll
                for (int e = 0; e < 4; ++e) {
                    float & a = acc[(n * nr + r) * 4 + e];
                    a = mmq_mxfp4_fold(a, S[e], dx[r][e / 2], dy[e % 2]);
                }
            }
        }
    }
}

// nvfp4 with 4-bit activations: the 32-value sub-blocks 8h..8h+7 of the k-step (blocks 4h..4h+3,
// two 16-value groups each) against the 256-value records of the half; one 16x8x16 product per
// group, each folded with the weight and activation scales of its group.
template <int J>
static __device__ __forceinline__ void mmq_dot_nvfp4_q4(const int * __restrict__ xt, const int * __restrict__ yt, int h,
                                                        float * acc) {
    constexpr int nr = mmq_warp_row_tiles(J);
    const int lane = threadIdx.x, warp = threadIdx.y;
#pragma unroll
    for (int s = 0; s < 8; ++s) {
        const int bb = 4 * h + s / 2, G = 2 * (s % 2);
        int A[nr][2][2];      // [row sub-tile][group][rows l / 4, l / 4 + 8]
        float dx[nr][2][2];   // [row sub-tile][rows l / 4, l / 4 + 8][group]
#pragma unroll
        for (int r = 0; r < nr; ++r) {
            const int R = mmq_warp_row0(J, warp, r);
#pragma unroll
            for (int q = 0; q < 2; ++q) {
                mmq_nvfp4_q4_a(xt, R, lane, bb, G + q, A[r][q][0], A[r][q][1]);
            }
#pragma unroll
            for (int e2 = 0; e2 < 2; ++e2) {
#pragma unroll
                for (int q = 0; q < 2; ++q) {
                    dx[r][e2][q] = mmq_nvfp4_q4_dx(xt, R + mmq_frag_c_row(lane, 2 * e2), bb, G + q);
                }
            }
        }
#pragma unroll
        for (int n = 0; n < mmq_warp_col_tiles(J); ++n) {
            const int C = mmq_warp_col0(J, warp, n);
            int B[2];
            mmq_fp4_q4_b(yt, C, lane, s, B);
            float dy[2][2];   // [column][group]
#pragma unroll
            for (int e = 0; e < 2; ++e) {
#pragma unroll
                for (int q = 0; q < 2; ++q) {
                    dy[e][q] = mmq_nvfp4_q4_dy(yt, C + mmq_frag_c_col(lane, e), 2 * s + q);
                }
            }
#pragma unroll
            for (int r = 0; r < nr; ++r) {
                int P0[4] = {0, 0, 0, 0}, P1[4] = {0, 0, 0, 0};
                mmq_mma_s8_k16(P0, A[r][0][0], A[r][0][1], B[0]);
                mmq_mma_s8_k16(P1, A[r][1][0], A[r][1][1], B[1]);
#pragma unroll
                for (int e = 0; e < 4; ++e) {
                    float & a = acc[(n * nr + r) * 4 + e];
                    a = mmq_nvfp4_q4_fold(a, P0[e], P1[e], dx[r][e / 2][0], dx[r][e / 2][1], dy[e % 2][0],
                                          dy[e % 2][1]);
                }
            }
        }
    }
}

// q4_1: one k-step of 128 rows by 8 blocks; unsigned nibbles and the raw (scale, minimum) word.
template <bool fallback>
static __device__ __forceinline__ void mmq_load_weights_q4_1(const char * __restrict__ x, int64_t first_block,
                                                             int stride_row_x, int i_max, int * __restrict__ tile) {
    mmq_q4_1_load_lane<fallback>((const uint8_t *) x, first_block, stride_row_x, i_max, tile, threadIdx.y, threadIdx.x);
}

// q4_1: blocks 4h..4h+3 into the warp's accumulators; (dx dy) S, then the minimum times the
// activation group's stored sum. Pair words are widened once per half.
template <int J>
static __device__ __forceinline__ void mmq_dot_q4_1(const int * __restrict__ xt, const int * __restrict__ yt, int h,
                                                    float * acc) {
    constexpr int nr = mmq_warp_row_tiles(J);
    const int lane = threadIdx.x, warp = threadIdx.y;
    int A[4][nr][4];
    float2 dm[nr][2][4];   // [row sub-tile][rows l / 4, l / 4 + 8][block 4h + g]: (scale, minimum)
#pragma unroll
    for (int r = 0; r < nr; ++r) {
        const int R = mmq_warp_row0(J, warp, r);
#pragma unroll
        for (int g = 0; g < 4; ++g) {
            mmq_ldmatrix_x4(A[g][r],
                            xt + (R + mmq_a_load_row(lane)) * MMQ_ROW_WORDS + mmq_a_load_word(lane, 4 * h + g));
        }
#pragma unroll
        for (int s = 0; s < 2; ++s) {
            const half2 * pairs = (const half2 *) (xt + (R + mmq_frag_c_row(lane, 2 * s)) * MMQ_ROW_WORDS + 64 + 4 * h);
#pragma unroll
            for (int g = 0; g < 4; ++g) {
                dm[r][s][g] = __half22float2(pairs[g]);
            }
        }
    }
#pragma unroll
    for (int n = 0; n < mmq_warp_col_tiles(J); ++n) {
        const int C = mmq_warp_col0(J, warp, n);
        const int * yb = yt + (C + mmq_b_load_col(lane)) * MMQ_Y_WORDS;
#pragma unroll
        for (int g = 0; g < 4; ++g) {
            const int B[2] = {yb[mmq_b_load_word(lane, g, 0)], yb[mmq_b_load_word(lane, g, 1)]};
            float2 ds[2];
#pragma unroll
            for (int e = 0; e < 2; ++e) {
                ds[e] = __half22float2(((const half2 *) yt)[(C + mmq_frag_c_col(lane, e)) * MMQ_Y_WORDS + g]);
            }
#pragma unroll
            for (int r = 0; r < nr; ++r) {
                int S[4] = {0, 0, 0, 0};
                mmq_mma_s8(S, A[g][r], B);
#pragma unroll
                for (int e = 0; e < 4; ++e) {
                    float & a = acc[(n * nr + r) * 4 + e];
                    const float2 p = dm[r][e / 2][g];
                    a = mmq_q4_1_fold(a, S[e], p.x, p.y, ds[e % 2].x, ds[e % 2].y);
                }
            }
        }
    }
}

// q1_0: one k-step of 128 rows by 2 blocks; sign bits as bytes +1 / -1, each block's scale in
// the four slots of its sub-blocks.
template <bool fallback>
static __device__ __forceinline__ void mmq_load_weights_q1_0(const char * __restrict__ x, int64_t first_block,
                                                             int stride_row_x, int i_max, int * __restrict__ tile) {
    mmq_q1_0_load_lane<fallback>((const uint8_t *) x, first_block, stride_row_x, i_max, tile, threadIdx.y, threadIdx.x);
}

// q2_0: one k-step of 128 rows by 4 blocks; codes as bytes code - 1, each block's scale in the two
// slots of its sub-blocks.
template <bool fallback>
static __device__ __forceinline__ void mmq_load_weights_q2_0(const char * __restrict__ x, int64_t first_block,
                                                             int stride_row_x, int i_max, int * __restrict__ tile) {
    mmq_q2_0_load_lane<fallback>((const uint8_t *) x, first_block, stride_row_x, i_max, tile, threadIdx.y, threadIdx.x);
}

// c0 += the exact 16x8 int32 product of values 0-15 of a sub-block, c1 += that of values 16-31:
// the halves of the 16x8x32 operands, for weight types with a scale per 16 values.
static __device__ __forceinline__ void mmq_mma_s8_halves(int (&c0)[4], int (&c1)[4], const int (&a)[4],
                                                         const int (&b)[2]) {
    mmq_mma_s8_k16(c0, a[0], a[1], b[0]);
    mmq_mma_s8_k16(c1, a[2], a[3], b[1]);
}

// The rows of a plain tile: x from the tile's first row; rows past i_max read row i_max in the
// bounds-checked instances.
template <int type, bool fallback> struct mmq_plain_rows {
    const uint8_t * x;   // block x0 of the tile's first row
    int stride_row_x;
    int i_max;
    __device__ __forceinline__ const uint8_t * row(int i) const {
        if (fallback) {
            i = min(i, i_max);
        }
        return x + (int64_t) mmq_type_traits<type>::block_bytes * ((int64_t) i * stride_row_x);
    }
};

// The rows of a fused tile: 8-row groups alternately from x and from the gate, the same rows.
template <int type> struct mmq_gated_rows {
    const uint8_t * x;   // block x0 of the fused tile's first output row
    const uint8_t * gate;
    int stride_row_x;
    __device__ __forceinline__ const uint8_t * row(int i) const {
        const uint8_t * base = mmq_gated_row_is_gate(i) ? gate : x;
        return base + (int64_t) mmq_type_traits<type>::block_bytes * ((int64_t) mmq_gated_source_row(i) * stride_row_x);
    }
};

// The traits row path: one k-step of 128 rows into the weight tile, per row the 64 code words
// (32-value block or sub-block b at words 8b .. 8b + 7) and the 8 scale words at 64 + b. Types of
// 32-value blocks (q5_0, q5_1, q8_0) take blocks kb .. kb + 7 of each row; types of 256-value
// blocks take block kb and unpack it by sub-block.
template <int type, typename Rows>
static __device__ __forceinline__ void mmq_load_weights_rows(const Rows & rows, int64_t kb, int * __restrict__ tile) {
    using traits = mmq_type_traits<type>;
    const int lane = threadIdx.x, warp = threadIdx.y;
    {
        const int b = lane / 4, k = lane % 4;
#pragma unroll
        for (int p = 0; p < MMQ_TILE_ROWS / MMQ_NWARPS; ++p) {
            const int i = warp + MMQ_NWARPS * p;
            uint32_t lo, hi;
            if constexpr (traits::qk == 256) {
                // one block of each row per k-step: its sub-block b fills words 8b .. 8b + 7
                traits::unpack(rows.row(i) + traits::block_bytes * kb, b, k, lo, hi);
            } else {
                traits::unpack(rows.row(i) + traits::block_bytes * (kb + b), k, lo, hi);
            }
            tile[i * MMQ_ROW_WORDS + 8 * b + k] = (int) lo;
            tile[i * MMQ_ROW_WORDS + 8 * b + 4 + k] = (int) hi;
        }
    }
    {
        const int b = lane % 8;
#pragma unroll
        for (int p = 0; p < 4; ++p) {
            const int i = 4 * warp + lane / 8 + 32 * p;
            if constexpr (traits::qk == 256) {
                tile[i * MMQ_ROW_WORDS + 64 + b] = (int) traits::scale_word(rows.row(i) + traits::block_bytes * kb, b);
            } else {
                tile[i * MMQ_ROW_WORDS + 64 + b] =
                    (int) traits::scale_word(rows.row(i) + traits::block_bytes * (kb + b));
            }
        }
    }
}

// The traits row path: blocks (or sub-blocks) 4h..4h+3 of the k-step into the warp's
// accumulators. The weight operands and scale words of the warp's rows are read once per k-half
// and serve every column sub-tile.
template <int type, int J>
static __device__ __forceinline__ void mmq_dot_traits(const int * __restrict__ xt, const int * __restrict__ yt, int h,
                                                      float * acc) {
    using traits = mmq_type_traits<type>;
    constexpr int nr = mmq_warp_row_tiles(J);
    const int lane = threadIdx.x, warp = threadIdx.y;
    int A[4][nr][4];
    uint32_t dx[nr][2][4];   // [row sub-tile][rows l / 4, l / 4 + 8][block 4h + g]
#pragma unroll
    for (int r = 0; r < nr; ++r) {
        const int R = mmq_warp_row0(J, warp, r);
#pragma unroll
        for (int g = 0; g < 4; ++g) {
            mmq_ldmatrix_x4(A[g][r],
                            xt + (R + mmq_a_load_row(lane)) * MMQ_ROW_WORDS + mmq_a_load_word(lane, 4 * h + g));
        }
#pragma unroll
        for (int s = 0; s < 2; ++s) {
            const int4 d = *(const int4 *) (xt + (R + mmq_frag_c_row(lane, 2 * s)) * MMQ_ROW_WORDS + 64 + 4 * h);
            dx[r][s][0] = (uint32_t) d.x, dx[r][s][1] = (uint32_t) d.y;
            dx[r][s][2] = (uint32_t) d.z, dx[r][s][3] = (uint32_t) d.w;
        }
    }
#pragma unroll
    for (int n = 0; n < mmq_warp_col_tiles(J); ++n) {
        const int C = mmq_warp_col0(J, warp, n);
        const int * yb = yt + (C + mmq_b_load_col(lane)) * MMQ_Y_WORDS;
#pragma unroll
        for (int g = 0; g < 4; ++g) {
            const int B[2] = {yb[mmq_b_load_word(lane, g, 0)], yb[mmq_b_load_word(lane, g, 1)]};
            uint32_t dy[2];
#pragma unroll
            for (int e = 0; e < 2; ++e) {
                dy[e] = (uint32_t) yt[(C + mmq_frag_c_col(lane, e)) * MMQ_Y_WORDS + g];
            }
#pragma unroll
            for (int r = 0; r < nr; ++r) {
                int S[4] = {0, 0, 0, 0};
                mmq_mma_s8(S, A[g][r], B);
#pragma unroll
                for (int e = 0; e < 4; ++e) {
                    float & a = acc[(n * nr + r) * 4 + e];
                    a = traits::fold(a, S[e], dx[r][e / 2][g], dy[e % 2]);
                }
            }
        }
    }
}

// The iq types: one 256-value block of each of the 128 rows per k-step, thread t decoding
// sub-block t mod 8 of four rows. Rows past i_max are filled from row i_max in the
// bounds-checked instances, so every tile row holds finite values.
template <int type, bool fallback>
static __device__ __forceinline__ void mmq_load_weights_iq(const char * __restrict__ x, int64_t first_block,
                                                           int stride_row_x, int i_max, int * __restrict__ tile) {
    constexpr int ns = mmq_iq_format<type>::scales_per_32;
    constexpr int pitch = mmq_iq_row_words(ns);
    const int t = 32 * threadIdx.y + threadIdx.x;
    const int ib = t % 8;
#pragma unroll
    for (int p = 0; p < MMQ_TILE_ROWS * 8 / (32 * MMQ_NWARPS); ++p) {
        const int i = t / 8 + 32 * p;
        const int row = fallback ? min(i, i_max) : i;
        const char * block =
            x + (int64_t) mmq_iq_format<type>::block_bytes * (first_block + (int64_t) row * stride_row_x);
        int q[8];
        float d[ns];
        mmq_iq_unpack<type>(block, ib, q, d);
        int4 * words = (int4 *) (tile + i * pitch + 8 * ib);
        words[0] = make_int4(q[0], q[1], q[2], q[3]);
        words[1] = make_int4(q[4], q[5], q[6], q[7]);
#pragma unroll
        for (int s = 0; s < ns; ++s) {
            ((float *) tile)[i * pitch + 64 + ns * ib + s] = d[s];
        }
    }
}

// The iq types: sub-blocks 4h..4h+3 of the k-step against layout-0 activations (an f32 scale per
// 32 values). With a scale per 16 values each half's exact sum is folded on its own, first half
// first.
template <int type, int J>
static __device__ __forceinline__ void mmq_dot_iq(const int * __restrict__ xt, const int * __restrict__ yt, int h,
                                                  float * acc) {
    constexpr int ns = mmq_iq_format<type>::scales_per_32;
    constexpr int pitch = mmq_iq_row_words(ns);
    constexpr int nr = mmq_warp_row_tiles(J);
    const int lane = threadIdx.x, warp = threadIdx.y;
    int A[4][nr][4];
    float dx[nr][2][4 * ns];   // [row sub-tile][rows l / 4, l / 4 + 8][scale of the k-half]
#pragma unroll
    for (int r = 0; r < nr; ++r) {
        const int R = mmq_warp_row0(J, warp, r);
#pragma unroll
        for (int g = 0; g < 4; ++g) {
            mmq_ldmatrix_x4(A[g][r], xt + (R + mmq_a_load_row(lane)) * pitch + mmq_a_load_word(lane, 4 * h + g));
        }
#pragma unroll
        for (int s = 0; s < 2; ++s) {
#pragma unroll
            for (int v = 0; v < ns; ++v) {
                const float4 d =
                    *(const float4 *) (xt + (R + mmq_frag_c_row(lane, 2 * s)) * pitch + 64 + 4 * ns * h + 4 * v);
                dx[r][s][4 * v + 0] = d.x, dx[r][s][4 * v + 1] = d.y, dx[r][s][4 * v + 2] = d.z,
                                 dx[r][s][4 * v + 3] = d.w;
            }
        }
    }
#pragma unroll
    for (int n = 0; n < mmq_warp_col_tiles(J); ++n) {
        const int C = mmq_warp_col0(J, warp, n);
        const int * yb = yt + (C + mmq_b_load_col(lane)) * MMQ_Y_WORDS;
#pragma unroll
        for (int g = 0; g < 4; ++g) {
            const int B[2] = {yb[mmq_b_load_word(lane, g, 0)], yb[mmq_b_load_word(lane, g, 1)]};
            float dy[2];
#pragma unroll
            for (int e = 0; e < 2; ++e) {
                dy[e] = ((const float *) yt)[(C + mmq_frag_c_col(lane, e)) * MMQ_Y_WORDS + g];
            }
#pragma unroll
            for (int r = 0; r < nr; ++r) {
                if constexpr (ns == 1) {
                    int S[4] = {0, 0, 0, 0};
                    mmq_mma_s8(S, A[g][r], B);
#pragma unroll
                    for (int e = 0; e < 4; ++e) {
                        float & a = acc[(n * nr + r) * 4 + e];
                        a = mmq_q4_0_fold(a, S[e], dx[r][e / 2][g], dy[e % 2]);
                    }
                } else {
                    int S0[4] = {0, 0, 0, 0}, S1[4] = {0, 0, 0, 0};
                    mmq_mma_s8_halves(S0, S1, A[g][r], B);
#pragma unroll
                    for (int e = 0; e < 4; ++e) {
                        float & a = acc[(n * nr + r) * 4 + e];
                        a = mmq_q4_0_fold(a, S0[e], dx[r][e / 2][2 * g], dy[e % 2]);
                        a = mmq_q4_0_fold(a, S1[e], dx[r][e / 2][2 * g + 1], dy[e % 2]);
                    }
                }
            }
        }
    }
}

// q2_K: groups 8h .. 8h + 7 of the k-step against layout-2 activations. Per pair u of 16-value
// groups two exact products, scaled by the groups' f16 scales and once by the activation scale
// of their 64 values; the min terms of groups 6 and 7 from two all-ones products per column
// sub-tile, those of groups 0..5 from the stored sums after the pairs.
template <int J>
static __device__ __forceinline__ void mmq_dot_q2_K(const int * __restrict__ xt, const int * __restrict__ yt, int h,
                                                    float * acc) {
    constexpr int nr = mmq_warp_row_tiles(J);
    constexpr int W = MMQ_Q2_K_ROW_WORDS;
    const int lane = threadIdx.x, warp = threadIdx.y;
    int A[4][nr][4];
    float ds[nr][2][8], ms[nr][2][8];   // [row sub-tile][rows l / 4, l / 4 + 8][group 8h + g]
#pragma unroll
    for (int r = 0; r < nr; ++r) {
        const int R = mmq_warp_row0(J, warp, r);
#pragma unroll
        for (int u = 0; u < 4; ++u) {
            mmq_ldmatrix_x4(A[u][r], xt + (R + mmq_a_load_row(lane)) * W + mmq_a_load_word(lane, 4 * h + u));
        }
#pragma unroll
        for (int s = 0; s < 2; ++s) {
            const half2 * pairs = (const half2 *) (xt + (R + mmq_frag_c_row(lane, 2 * s)) * W + 64 + 8 * h);
#pragma unroll
            for (int g = 0; g < 8; ++g) {
                const float2 p = __half22float2(pairs[g]);
                ds[r][s][g] = p.x, ms[r][s][g] = p.y;
            }
        }
    }
    const int ones[4] = {0x01010101, 0x01010101, 0x01010101, 0x01010101};
#pragma unroll
    for (int n = 0; n < mmq_warp_col_tiles(J); ++n) {
        const int C = mmq_warp_col0(J, warp, n);
        const int * yb = yt + (C + mmq_b_load_col(lane)) * MMQ_Y_WORDS;
        float2 d01[2];
#pragma unroll
        for (int e = 0; e < 2; ++e) {
            d01[e] = __half22float2(((const half2 *) yt)[(C + mmq_frag_c_col(lane, e)) * MMQ_Y_WORDS]);
        }
#pragma unroll
        for (int u = 0; u < 4; ++u) {
            const int B[2] = {yb[mmq_b_load_word(lane, u, 0)], yb[mmq_b_load_word(lane, u, 1)]};
            int Q6[4] = {0, 0, 0, 0}, Q7[4] = {0, 0, 0, 0};
            if (u == 3) {
                mmq_mma_s8_halves(Q6, Q7, ones, B);
            }
#pragma unroll
            for (int r = 0; r < nr; ++r) {
                int P0[4] = {0, 0, 0, 0}, P1[4] = {0, 0, 0, 0};
                mmq_mma_s8_halves(P0, P1, A[u][r], B);
#pragma unroll
                for (int e = 0; e < 4; ++e) {
                    const float * dsr = ds[r][e / 2];
                    const float * msr = ms[r][e / 2];
                    float t = mmq_q2_K_pair_sum(dsr[2 * u], P0[e], dsr[2 * u + 1], P1[e]);
                    if (u == 3) {
                        t = mmq_q2_K_tail_mins(t, msr[6], Q6[e], msr[7], Q7[e]);
                    }
                    float & a = acc[(n * nr + r) * 4 + e];
                    a = fmaf(t, u < 2 ? d01[e % 2].x : d01[e % 2].y, a);
                }
            }
        }
        float s[2][6];
#pragma unroll
        for (int e = 0; e < 2; ++e) {
            const half2 * w = (const half2 *) yt + (C + mmq_frag_c_col(lane, e)) * MMQ_Y_WORDS + 1;
#pragma unroll
            for (int m = 0; m < 3; ++m) {
                const float2 v = __half22float2(w[m]);
                s[e][2 * m] = v.x, s[e][2 * m + 1] = v.y;
            }
        }
#pragma unroll
        for (int r = 0; r < nr; ++r) {
#pragma unroll
            for (int e = 0; e < 4; ++e) {
                float & a = acc[(n * nr + r) * 4 + e];
                a = mmq_q2_K_stored_mins(a, ms[r][e / 2], s[e % 2]);
            }
        }
    }
}

// q3_K and q6_K: the 32-value groups g = 0..3 of the k-half against layout-0 activations (an f32
// scale per 32 values), one exact product per 16-value group; the half scales of the type's row
// fold the two products of a group with the activation scale and close the half.
template <int type, int J>
static __device__ __forceinline__ void mmq_dot_k16(const int * __restrict__ xt, const int * __restrict__ yt, int h,
                                                   float * acc) {
    using fmt = mmq_type_traits<type>;
    constexpr int nr = mmq_warp_row_tiles(J);
    constexpr int W = fmt::row_words;
    const int lane = threadIdx.x, warp = threadIdx.y;
    int A[4][nr][4];
    typename fmt::half_scales sx[nr][2];   // [row sub-tile][rows l / 4, l / 4 + 8]
#pragma unroll
    for (int r = 0; r < nr; ++r) {
        const int R = mmq_warp_row0(J, warp, r);
#pragma unroll
        for (int g = 0; g < 4; ++g) {
            mmq_ldmatrix_x4(A[g][r], xt + (R + mmq_a_load_row(lane)) * W + mmq_a_load_word(lane, 4 * h + g));
        }
#pragma unroll
        for (int s = 0; s < 2; ++s) {
            sx[r][s].load(xt + (R + mmq_frag_c_row(lane, 2 * s)) * W, h);
        }
    }
#pragma unroll
    for (int n = 0; n < mmq_warp_col_tiles(J); ++n) {
        const int C = mmq_warp_col0(J, warp, n);
        const int * yb = yt + (C + mmq_b_load_col(lane)) * MMQ_Y_WORDS;
        float tmp[nr][4];
#pragma unroll
        for (int r = 0; r < nr; ++r) {
#pragma unroll
            for (int e = 0; e < 4; ++e) {
                tmp[r][e] = sx[r][e / 2].begin(acc[(n * nr + r) * 4 + e]);
            }
        }
#pragma unroll
        for (int g = 0; g < 4; ++g) {
            const int B[2] = {yb[mmq_b_load_word(lane, g, 0)], yb[mmq_b_load_word(lane, g, 1)]};
            float dy[2];
#pragma unroll
            for (int e = 0; e < 2; ++e) {
                dy[e] = ((const float *) yt)[(C + mmq_frag_c_col(lane, e)) * MMQ_Y_WORDS + g];
            }
#pragma unroll
            for (int r = 0; r < nr; ++r) {
                int P0[4] = {0, 0, 0, 0}, P1[4] = {0, 0, 0, 0};
                mmq_mma_s8_halves(P0, P1, A[g][r], B);
#pragma unroll
                for (int e = 0; e < 4; ++e) {
                    tmp[r][e] = sx[r][e / 2].group(tmp[r][e], P0[e], P1[e], g, dy[e % 2]);
                }
            }
        }
#pragma unroll
        for (int r = 0; r < nr; ++r) {
#pragma unroll
            for (int e = 0; e < 4; ++e) {
                float & a = acc[(n * nr + r) * 4 + e];
                a = sx[r][e / 2].end(a, tmp[r][e]);
            }
        }
    }
}

// The traits row path's tile functions, over the unpacking, scale words and fold of the type's
// row: a plain tile's rows from first_block, a fused tile's rows and the tile product.
template <int type> struct mmq_row_path {
    template <bool fallback>
    static __device__ __forceinline__ void load(const char * x, int64_t first_block, int stride_row_x, int i_max,
                                                int * tile) {
        const mmq_plain_rows<type, fallback> rows = {
            (const uint8_t *) x + (int64_t) mmq_type_traits<type>::block_bytes * first_block, stride_row_x, i_max};
        mmq_load_weights_rows<type>(rows, 0, tile);
    }
    template <typename Rows>
    static __device__ __forceinline__ void load_rows(const Rows & rows, int64_t kb, int * tile) {
        mmq_load_weights_rows<type>(rows, kb, tile);
    }
    template <int J> static __device__ __forceinline__ void dot(const int * xt, const int * yt, int h, float * acc) {
        mmq_dot_traits<type, J>(xt, yt, h, acc);
    }
};

// ---------------------------------------------------------------------------------------------
// The traits rows, one per weight type (the iq1 types' in cuda-mmq-iq1.h).
// ---------------------------------------------------------------------------------------------

// A row on the traits row path: blocks of qk_ values (32: 8 per k-step; 256: one, unpacked by
// 32-value sub-block), the path's tile functions; the type adds its block bytes, unpacking,
// scale word and fold.
template <int type, int qk_> struct mmq_path_row : mmq_row_defaults<type>, mmq_row_path<type> {
    static constexpr int qk = qk_;
    static constexpr int blocks_per_k = MMQ_KSTEP / qk_;
};

// The fold of a block's exact sum with the f32 weight and activation scale words.
struct mmq_d4_folds {
    static NABLA_HOST_DEVICE float fold(float acc, int32_t sum, uint32_t xw, uint32_t yw) {
        return mmq_d4_fold(acc, sum, xw, yw);
    }
};

// q4_0: 32-value blocks with one f16 scale, against f16 activation scale pairs.
template <> struct mmq_type_traits<NABLA_TYPE_Q4_0> : mmq_row_defaults<NABLA_TYPE_Q4_0> {
    static constexpr int qk = MMQ_Q4_0_QK;
    static constexpr int blocks_per_k = MMQ_Q4_0_BLOCKS_PER_K;
    template <bool fallback>
    static __device__ __forceinline__ void load(const char * x, int64_t first_block, int stride_row_x, int i_max,
                                                int * tile) {
        mmq_load_weights_q4_0<fallback>(x, first_block, stride_row_x, i_max, tile);
    }
    template <int J> static __device__ __forceinline__ void dot(const int * xt, const int * yt, int h, float * acc) {
        mmq_dot_block32<J, false>(xt, yt, h, acc);
    }
};

// q4_1: unsigned nibbles and the raw (scale, minimum) word per 32-value block.
template <> struct mmq_type_traits<NABLA_TYPE_Q4_1> : mmq_row_defaults<NABLA_TYPE_Q4_1> {
    static constexpr int qk = MMQ_Q4_1_QK;
    static constexpr int blocks_per_k = MMQ_Q4_1_BLOCKS_PER_K;
    template <bool fallback>
    static __device__ __forceinline__ void load(const char * x, int64_t first_block, int stride_row_x, int i_max,
                                                int * tile) {
        mmq_load_weights_q4_1<fallback>(x, first_block, stride_row_x, i_max, tile);
    }
    template <int J> static __device__ __forceinline__ void dot(const int * xt, const int * yt, int h, float * acc) {
        mmq_dot_q4_1<J>(xt, yt, h, acc);
    }
};

// q1_0 and q2_0: 128- and 64-value blocks, a scale per 32-value sub-block in the tile, f32
// activation scales.
template <> struct mmq_type_traits<NABLA_TYPE_Q1_0> : mmq_row_defaults<NABLA_TYPE_Q1_0> {
    static constexpr int qk = MMQ_Q1_0_QK;
    static constexpr int blocks_per_k = MMQ_Q1_0_BLOCKS_PER_K;
    template <bool fallback>
    static __device__ __forceinline__ void load(const char * x, int64_t first_block, int stride_row_x, int i_max,
                                                int * tile) {
        mmq_load_weights_q1_0<fallback>(x, first_block, stride_row_x, i_max, tile);
    }
    template <int J> static __device__ __forceinline__ void dot(const int * xt, const int * yt, int h, float * acc) {
        mmq_dot_block32<J, true>(xt, yt, h, acc);
    }
};

template <> struct mmq_type_traits<NABLA_TYPE_Q2_0> : mmq_row_defaults<NABLA_TYPE_Q2_0> {
    static constexpr int qk = MMQ_Q2_0_QK;
    static constexpr int blocks_per_k = MMQ_Q2_0_BLOCKS_PER_K;
    template <bool fallback>
    static __device__ __forceinline__ void load(const char * x, int64_t first_block, int stride_row_x, int i_max,
                                                int * tile) {
        mmq_load_weights_q2_0<fallback>(x, first_block, stride_row_x, i_max, tile);
    }
    template <int J> static __device__ __forceinline__ void dot(const int * xt, const int * yt, int h, float * acc) {
        mmq_dot_block32<J, true>(xt, yt, h, acc);
    }
};

// q5_0, q5_1, q8_0 and iq4_nl: 32-value blocks on the traits row path.
template <> struct mmq_type_traits<NABLA_TYPE_Q5_0> : mmq_path_row<NABLA_TYPE_Q5_0, 32>, mmq_d4_folds {
    static constexpr int block_bytes = MMQ_Q5_0_BLOCK_BYTES;
    static NABLA_HOST_DEVICE void unpack(const uint8_t * b, int k, uint32_t & lo, uint32_t & hi) {
        mmq_q5_0_unpack(b, k, lo, hi);
    }
    static NABLA_HOST_DEVICE uint32_t scale_word(const uint8_t * b) { return mmq_f16_scale_word(b); }
};

template <> struct mmq_type_traits<NABLA_TYPE_Q5_1> : mmq_path_row<NABLA_TYPE_Q5_1, 32> {
    static constexpr int block_bytes = MMQ_Q5_1_BLOCK_BYTES;
    static NABLA_HOST_DEVICE void unpack(const uint8_t * b, int k, uint32_t & lo, uint32_t & hi) {
        mmq_q5_1_unpack(b, k, lo, hi);
    }
    static NABLA_HOST_DEVICE uint32_t scale_word(const uint8_t * b) { return mmq_q5_1_scale_word(b); }
    static NABLA_HOST_DEVICE float fold(float acc, int32_t sum, uint32_t xw, uint32_t yw) {
        return mmq_q5_1_fold(acc, sum, xw, yw);
    }
};

template <> struct mmq_type_traits<NABLA_TYPE_Q8_0> : mmq_path_row<NABLA_TYPE_Q8_0, 32>, mmq_d4_folds {
    static constexpr int block_bytes = MMQ_Q8_0_BLOCK_BYTES;
    static NABLA_HOST_DEVICE void unpack(const uint8_t * b, int k, uint32_t & lo, uint32_t & hi) {
        mmq_q8_0_unpack(b, k, lo, hi);
    }
    static NABLA_HOST_DEVICE uint32_t scale_word(const uint8_t * b) { return mmq_f16_scale_word(b); }
};

template <> struct mmq_type_traits<NABLA_TYPE_IQ4_NL> : mmq_path_row<NABLA_TYPE_IQ4_NL, 32>, mmq_d4_folds {
    static constexpr int block_bytes = MMQ_IQ4_NL_BLOCK_BYTES;
    static NABLA_HOST_DEVICE void unpack(const uint8_t * b, int k, uint32_t & lo, uint32_t & hi) {
        mmq_iq4_nl_unpack(b, k, lo, hi);
    }
    static NABLA_HOST_DEVICE uint32_t scale_word(const uint8_t * b) { return mmq_f16_scale_word(b); }
};

// q4_K and q5_K: one 256-value block per k-step on the row path, a (d sc, -dmin m) half pair per
// sub-block, folded against layout-1 activations.
template <> struct mmq_type_traits<NABLA_TYPE_Q4_K> : mmq_path_row<NABLA_TYPE_Q4_K, 256> {
    static constexpr int block_bytes = MMQ_Q4_K_BLOCK_BYTES;
    static NABLA_HOST_DEVICE void unpack(const uint8_t * block, int b, int k, uint32_t & lo, uint32_t & hi) {
        mmq_q4_K_unpack(block, b, k, lo, hi);
    }
    static NABLA_HOST_DEVICE uint32_t scale_word(const uint8_t * block, int b) { return mmq_q4_K_scale_word(block, b); }
    static NABLA_HOST_DEVICE float fold(float acc, int32_t sum, uint32_t xw, uint32_t yw) {
        return mmq_q4_K_fold(acc, sum, xw, yw);
    }
};

template <> struct mmq_type_traits<NABLA_TYPE_Q5_K> : mmq_path_row<NABLA_TYPE_Q5_K, 256> {
    static constexpr int block_bytes = MMQ_Q5_K_BLOCK_BYTES;
    static NABLA_HOST_DEVICE void unpack(const uint8_t * block, int b, int k, uint32_t & lo, uint32_t & hi) {
        mmq_q5_K_unpack(block, b, k, lo, hi);
    }
    static NABLA_HOST_DEVICE uint32_t scale_word(const uint8_t * block, int b) { return mmq_q4_K_scale_word(block, b); }
    static NABLA_HOST_DEVICE float fold(float acc, int32_t sum, uint32_t xw, uint32_t yw) {
        return mmq_q4_K_fold(acc, sum, xw, yw);
    }
};

// iq3_xxs, iq3_s and iq4_xs: one 256-value block per k-step on the row path, unpacked and scaled
// per 32-value sub-block, folded against layout-0 activations.
template <> struct mmq_type_traits<NABLA_TYPE_IQ3_XXS> : mmq_path_row<NABLA_TYPE_IQ3_XXS, 256>, mmq_d4_folds {
    static constexpr int block_bytes = MMQ_IQ3_XXS_BLOCK_BYTES;
    static NABLA_HOST_DEVICE void unpack(const uint8_t * x, int b, int k, uint32_t & lo, uint32_t & hi) {
        mmq_iq3_xxs_unpack(x, b, k, lo, hi);
    }
    static NABLA_HOST_DEVICE uint32_t scale_word(const uint8_t * x, int b) { return mmq_iq3_xxs_scale_word(x, b); }
};

template <> struct mmq_type_traits<NABLA_TYPE_IQ3_S> : mmq_path_row<NABLA_TYPE_IQ3_S, 256>, mmq_d4_folds {
    static constexpr int block_bytes = MMQ_IQ3_S_BLOCK_BYTES;
    static NABLA_HOST_DEVICE void unpack(const uint8_t * x, int b, int k, uint32_t & lo, uint32_t & hi) {
        mmq_iq3_s_unpack(x, b, k, lo, hi);
    }
    static NABLA_HOST_DEVICE uint32_t scale_word(const uint8_t * x, int b) { return mmq_iq3_s_scale_word(x, b); }
};

template <> struct mmq_type_traits<NABLA_TYPE_IQ4_XS> : mmq_path_row<NABLA_TYPE_IQ4_XS, 256>, mmq_d4_folds {
    static constexpr int block_bytes = MMQ_IQ4_XS_BLOCK_BYTES;
    static NABLA_HOST_DEVICE void unpack(const uint8_t * x, int b, int k, uint32_t & lo, uint32_t & hi) {
        mmq_iq4_xs_unpack(x, b, k, lo, hi);
    }
    static NABLA_HOST_DEVICE uint32_t scale_word(const uint8_t * x, int b) { return mmq_iq4_xs_scale_word(x, b); }
};

// q2_K: its own loader (100-word rows) and product over layout-2 activations.
template <> struct mmq_type_traits<NABLA_TYPE_Q2_K> : mmq_row_defaults<NABLA_TYPE_Q2_K> {
    static constexpr int qk = MMQ_K_QUANT_QK;
    static constexpr int blocks_per_k = 1;
    template <bool fallback>
    static __device__ __forceinline__ void load(const char * x, int64_t first_block, int stride_row_x, int i_max,
                                                int * tile) {
        mmq_q2_K_load_lane<fallback>((const uint8_t *) x, first_block, stride_row_x, i_max, tile, threadIdx.y,
                                     threadIdx.x);
    }
    template <int J> static __device__ __forceinline__ void dot(const int * xt, const int * yt, int h, float * acc) {
        mmq_dot_q2_K<J>(xt, yt, h, acc);
    }
};

// q3_K and q6_K: the 16-value product with the type's half scales and tile row pitch; q3_K loads
// through its own loader, q6_K through the row path (so the fused tile needs no loader of its
// own).
template <> struct mmq_type_traits<NABLA_TYPE_Q3_K> : mmq_row_defaults<NABLA_TYPE_Q3_K> {
    static constexpr int qk = MMQ_K_QUANT_QK;
    static constexpr int blocks_per_k = 1;
    using half_scales = mmq_q3_K_half_scales;
    static constexpr int row_words = MMQ_Q3_K_ROW_WORDS;
    template <bool fallback>
    static __device__ __forceinline__ void load(const char * x, int64_t first_block, int stride_row_x, int i_max,
                                                int * tile) {
        mmq_q3_K_load_lane<fallback>((const uint8_t *) x, first_block, stride_row_x, i_max, tile, threadIdx.y,
                                     threadIdx.x);
    }
    template <int J> static __device__ __forceinline__ void dot(const int * xt, const int * yt, int h, float * acc) {
        mmq_dot_k16<NABLA_TYPE_Q3_K, J>(xt, yt, h, acc);
    }
};

template <> struct mmq_type_traits<NABLA_TYPE_Q6_K> : mmq_path_row<NABLA_TYPE_Q6_K, 256> {
    static constexpr int block_bytes = MMQ_Q6_K_BLOCK_BYTES;
    using half_scales = mmq_q6_K_half_scales;
    static constexpr int row_words = MMQ_ROW_WORDS;
    static NABLA_HOST_DEVICE void unpack(const uint8_t * block, int b, int k, uint32_t & lo, uint32_t & hi) {
        mmq_q6_K_unpack(block, b, k, lo, hi);
    }
    static NABLA_HOST_DEVICE uint32_t scale_word(const uint8_t * block, int b) { return mmq_q6_K_scale_word(block, b); }
    template <int J> static __device__ __forceinline__ void dot(const int * xt, const int * yt, int h, float * acc) {
        mmq_dot_k16<NABLA_TYPE_Q6_K, J>(xt, yt, h, acc);
    }
};

// iq2_xxs, iq2_xs, iq2_s and iq1_m: one 256-value block per k-step, decoded per sub-block into
// signed bytes with float scales (one per 32 values, or one per 16).
template <int type> struct mmq_iq_row : mmq_row_defaults<type> {
    static constexpr int qk = MMQ_IQ_QK;
    static constexpr int blocks_per_k = 1;
    template <bool fallback>
    static __device__ __forceinline__ void load(const char * x, int64_t first_block, int stride_row_x, int i_max,
                                                int * tile) {
        mmq_load_weights_iq<type, fallback>(x, first_block, stride_row_x, i_max, tile);
    }
    template <int J> static __device__ __forceinline__ void dot(const int * xt, const int * yt, int h, float * acc) {
        mmq_dot_iq<type, J>(xt, yt, h, acc);
    }
};

template <> struct mmq_type_traits<NABLA_TYPE_IQ2_XXS> : mmq_iq_row<NABLA_TYPE_IQ2_XXS> {};
template <> struct mmq_type_traits<NABLA_TYPE_IQ2_XS> : mmq_iq_row<NABLA_TYPE_IQ2_XS> {};
template <> struct mmq_type_traits<NABLA_TYPE_IQ2_S> : mmq_iq_row<NABLA_TYPE_IQ2_S> {};
template <> struct mmq_type_traits<NABLA_TYPE_IQ1_M> : mmq_iq_row<NABLA_TYPE_IQ1_M> {};

// mxfp4: 32-value blocks with an E8M0 scale; with 4-bit activations (12.x) 512-value k-steps of
// raw codes.
template <> struct mmq_type_traits<NABLA_TYPE_MXFP4> : mmq_row_defaults<NABLA_TYPE_MXFP4> {
    static constexpr int qk = QK_MXFP4;
    static constexpr int blocks_per_k = MMQ_MXFP4_BLOCKS_PER_K;
    static constexpr int blocks_per_k_q4 = MMQ_MXFP4_Q4_BLOCKS_PER_K;
    template <bool fallback>
    static __device__ __forceinline__ void load(const char * x, int64_t first_block, int stride_row_x, int i_max,
                                                int * tile) {
        mmq_mxfp4_load_thread<fallback>((const uint8_t *) x, first_block, stride_row_x, i_max, threadIdx.y, threadIdx.x,
                                        tile);
    }
    template <int J> static __device__ __forceinline__ void dot(const int * xt, const int * yt, int h, float * acc) {
        mmq_dot_block32<J, true>(xt, yt, h, acc);
    }
    template <bool fallback>
    static __device__ __forceinline__ void load_q4(const char * x, int64_t first_block, int stride_row_x, int i_max,
                                                   int * tile) {
        constexpr int64_t bytes = sizeof(block_mxfp4);
        const mmq_fp4_rows<fallback, false> rows = {(const uint8_t *) x + bytes * first_block, nullptr,
                                                    bytes * stride_row_x, i_max};
        mmq_mxfp4_q4_load_thread(rows, 0, threadIdx.y, threadIdx.x, tile);
    }
    template <int J> static __device__ __forceinline__ void dot_q4(const int * xt, const int * yt, int h, float * acc) {
        mmq_dot_mxfp4_q4<J>(xt, yt, h, acc);
    }
};

// nvfp4: 64-value blocks of four 16-value groups with E4M3 scales (84-word rows), the weight and
// activation factors at write-back and in the fused epilogue, and the 4-bit-activation forms.
template <> struct mmq_type_traits<NABLA_TYPE_NVFP4> : mmq_row_defaults<NABLA_TYPE_NVFP4> {
    static constexpr int qk = QK_NVFP4;
    static constexpr int blocks_per_k = MMQ_NVFP4_BLOCKS_PER_K;
    static constexpr int blocks_per_k_q4 = MMQ_NVFP4_Q4_BLOCKS_PER_K;
    static constexpr int block_bytes = sizeof(block_nvfp4);   // the fused tile's row offsets
    template <bool fallback>
    static __device__ __forceinline__ void load(const char * x, int64_t first_block, int stride_row_x, int i_max,
                                                int * tile) {
        mmq_nvfp4_load_thread<fallback>((const uint8_t *) x, first_block, stride_row_x, i_max, threadIdx.y, threadIdx.x,
                                        tile);
    }
    template <int J> static __device__ __forceinline__ void dot(const int * xt, const int * yt, int h, float * acc) {
        mmq_dot_nvfp4<J>(xt, yt, h, acc);
    }
    template <bool fallback>
    static __device__ __forceinline__ void load_q4(const char * x, int64_t first_block, int stride_row_x, int i_max,
                                                   int * tile) {
        constexpr int64_t bytes = sizeof(block_nvfp4);
        const mmq_fp4_rows<fallback, false> rows = {(const uint8_t *) x + bytes * first_block, nullptr,
                                                    bytes * stride_row_x, i_max};
        mmq_nvfp4_q4_load_thread(rows, 0, threadIdx.y, threadIdx.x, tile);
    }
    template <int J> static __device__ __forceinline__ void dot_q4(const int * xt, const int * yt, int h, float * acc) {
        mmq_dot_nvfp4_q4<J>(xt, yt, h, acc);
    }
    // The fused tile's rows as the fp4 loaders read them.
    static __device__ __forceinline__ mmq_fp4_rows<false, true> fp4_rows(
        const mmq_gated_rows<NABLA_TYPE_NVFP4> & rows) {
        return {rows.x, rows.gate, (int64_t) block_bytes * rows.stride_row_x, 0};
    }
    static __device__ __forceinline__ void load_rows(const mmq_gated_rows<NABLA_TYPE_NVFP4> & rows, int kb,
                                                     int * tile) {
        mmq_nvfp4_load_rows(fp4_rows(rows), kb, threadIdx.y, threadIdx.x, tile);
    }
    static __device__ __forceinline__ void load_rows_q4(const mmq_gated_rows<NABLA_TYPE_NVFP4> & rows, int kb,
                                                        int * tile) {
        mmq_nvfp4_q4_load_thread(fp4_rows(rows), kb, threadIdx.y, threadIdx.x, tile);
    }
    // Tile column c of the tile at col0, in channel and sample.
    static __device__ __forceinline__ float out(float acc, const float * x_scale, const float * y_scale, bool ids,
                                                int channel, int sample, int nchannels_y, int ncols_y, int col0,
                                                int c) {
        const int64_t y_col =
            ids ? (int64_t) col0 + c : ((int64_t) sample * nchannels_y + channel) * ncols_y + col0 + c;
        return mmq_nvfp4_out(acc, x_scale, ids ? channel : 0, y_scale, y_col);
    }
    static __device__ __forceinline__ float gated_out(float u, float g, mmq_gate_factors f, const float * y_scale,
                                                      int64_t y_col, int glu_op, float glu_param) {
        return mmq_nvfp4_gated_out(u, g, f, y_scale, y_col, glu_op, glu_param);
    }
};

// Copies one k-half's activation blocks of the tile's columns, whole passes with no bounds check
// (the producer leaves a tile's worth of slack after its buffer).
template <int J>
static __device__ __forceinline__ void mmq_load_activations(const int * __restrict__ y, int64_t word0,
                                                            int * __restrict__ tile) {
    const int t = 32 * threadIdx.y + threadIdx.x;
#pragma unroll
    for (int l = t; l < mmq_y_tile_words(J); l += 32 * MMQ_NWARPS) {
        tile[l] = __ldg(y + word0 + l);
    }
}

struct mmq_tile_pos {
    int jt, channel, sample, it;
};

static __device__ __forceinline__ mmq_tile_pos mmq_tile_of(uint32_t T, const uint3 ntj_fd, const uint3 nchannels_y_fd,
                                                           const uint3 nsamples_y_fd) {
    mmq_tile_pos p;
    p.jt = (int) nabla_cuda_fastmodulo(T, ntj_fd);
    const uint32_t t1 = nabla_cuda_fastdiv(T, ntj_fd);
    p.channel = (int) nabla_cuda_fastmodulo(t1, nchannels_y_fd);
    const uint32_t t2 = nabla_cuda_fastdiv(t1, nchannels_y_fd);
    p.sample = (int) nabla_cuda_fastmodulo(t2, nsamples_y_fd);
    p.it = (int) nabla_cuda_fastdiv(t2, nsamples_y_fd);
    return p;
}

// The units of all tiles: row tiles, then times blocks per row, channels, samples, column tiles.
static __device__ __forceinline__ uint32_t mmq_units(int nrows_x, const uint3 blocks_per_ne00_fd,
                                                     const uint3 nchannels_y_fd, const uint3 nsamples_y_fd,
                                                     const uint3 ntj_fd) {
    const uint32_t nti = (uint32_t) (nrows_x + MMQ_TILE_ROWS - 1) / MMQ_TILE_ROWS;
    return nti * blocks_per_ne00_fd.z * nchannels_y_fd.z * nsamples_y_fd.z * ntj_fd.z;
}

// The weight rows of a plain tile through the type's row: block x0 of the tile's first row, rows
// past i_max read as row i_max in the bounds-checked instances.
template <int type, int J, bool fallback, bool q4 = false> struct mmq_tile_source {
    const char * x;
    int64_t x0;
    int stride_row_x;
    int i_max;
    __device__ __forceinline__ void load(int kb, int * tile) const {
        using traits = mmq_type_traits<type>;
        if constexpr (q4) {
            traits::template load_q4<fallback>(x, x0 + kb, stride_row_x, i_max, tile);
        } else {
            traits::template load<fallback>(x, x0 + kb, stride_row_x, i_max, tile);
        }
    }
};

// The weight rows of a fused tile: x and the gate interleaved by the gated row map, through the
// type's row.
template <int type, bool q4 = false> struct mmq_gated_source {
    mmq_gated_rows<type> rows;
    __device__ __forceinline__ void load(int kb, int * tile) const {
        using traits = mmq_type_traits<type>;
        if constexpr (q4) {
            traits::load_rows_q4(rows, kb, tile);
        } else {
            traits::load_rows(rows, kb, tile);
        }
    }
};

// The type's tile product of k-half h into the accumulators, at the activation precision.
template <int type, int J, bool q4>
static __device__ __forceinline__ void mmq_dot(const int * xt, const int * yt, int h, float * acc) {
    if constexpr (q4) {
        mmq_type_traits<type>::template dot_q4<J>(xt, yt, h, acc);
    } else {
        mmq_type_traits<type>::template dot<J>(xt, yt, h, acc);
    }
}

// The sums of weight blocks [kb_start, kb_stop) of the source's 128 tile rows into the accumulators.
// A k-step takes two activation records per column, of 128 values (8-bit) or 256 (4-bit).
template <int type, int J, bool q4 = false, typename Source>
static __device__ __forceinline__ void mmq_tile_sums(const Source & src, const int * __restrict__ y, int64_t y_word0,
                                                     int ncols_y, int kb_start, int kb_stop, int * xt, int * yt,
                                                     float * acc) {
    constexpr int qk = mmq_type_traits<type>::qk;
    constexpr int s = mmq_blocks_per_step<type, q4>();
    constexpr int record_values = q4 ? MMQ_FP4_Q4_KSTEP / 2 : MMQ_KSTEP / 2;
    for (int kb = kb_start; kb < kb_stop; kb += s) {
        const int64_t kblock = (int64_t) kb * qk / record_values;
        src.load(kb, xt);
        mmq_load_activations<J>(y, y_word0 + 36 * (int64_t) ncols_y * kblock, yt);
        __syncthreads();
        mmq_dot<type, J, q4>(xt, yt, 0, acc);
        __syncthreads();
        mmq_load_activations<J>(y, y_word0 + 36 * (int64_t) ncols_y * (kblock + 1), yt);
        __syncthreads();
        mmq_dot<type, J, q4>(xt, yt, 1, acc);
        __syncthreads();
    }
}

// One tile of a block's share: weight blocks [kb_start, kb_stop) of tile T. finished: stored into
// dst; otherwise the whole partial tile goes to the block's fix-up entry.
template <int type, int J, bool fallback, bool q4 = false>
static __device__ __forceinline__ void mmq_tile(
    const char * __restrict__ x, const int * __restrict__ y, const int * __restrict__ ids_dst,
    const nabla_cuda_mm_id_tile_spec * __restrict__ tile_specs, float * __restrict__ dst,
    float * __restrict__ fixup_buffer, const float * __restrict__ x_scale, const float * __restrict__ y_scale,
    int * data, uint32_t T, int kb_start, int kb_stop, bool finished, int nrows_x, int ncols_dst, int stride_row_x,
    int ncols_y, int stride_col_dst, const uint3 channel_ratio_fd, const uint3 nchannels_y_fd, int stride_channel_x,
    int stride_channel_y, int stride_channel_dst, const uint3 sample_ratio_fd, const uint3 nsamples_y_fd,
    int stride_sample_x, int stride_sample_y, int stride_sample_dst, const uint3 ntj_fd) {
    int * ids_dst_shared = data;
    int * yt = data + J;
    int * xt = data + mmq_x_tile_word0(J);
    const int t = 32 * threadIdx.y + threadIdx.x;

    const mmq_tile_pos pos = mmq_tile_of(T, ntj_fd, nchannels_y_fd, nsamples_y_fd);
    int channel = pos.channel;
    const int row0 = MMQ_TILE_ROWS * pos.it;
    int col0 = J * pos.jt;
    int ncols_tile = min(col0 + J, ncols_dst) - col0;
    int64_t y_word0 = (int64_t) channel * stride_channel_y + (int64_t) pos.sample * stride_sample_y + 36 * col0;
    int64_t dst0 = (int64_t) channel * stride_channel_dst + (int64_t) pos.sample * stride_sample_dst +
                   (int64_t) col0 * stride_col_dst;
    if (ids_dst) {
        const nabla_cuda_mm_id_tile_spec spec = tile_specs[pos.jt];
        const int first = spec.first, end = spec.end;
        if (first == end) {
            return;
        }
        channel = spec.expert;
        col0 = first;
        ncols_tile = end - first;
        y_word0 = 36 * (int64_t) first;
        dst0 = 0;
        __syncthreads();
        if (t < J) {
            ids_dst_shared[t] = finished ? ids_dst[first + t] : t;
        }
        __syncthreads();
    }
    const int64_t x0 = (int64_t) nabla_cuda_fastdiv((uint32_t) channel, channel_ratio_fd) * stride_channel_x +
                       (int64_t) nabla_cuda_fastdiv((uint32_t) pos.sample, sample_ratio_fd) * stride_sample_x +
                       (int64_t) row0 * stride_row_x;
    const int i_max = nrows_x - 1 - row0;

    constexpr int nacc = mmq_warp_col_tiles(J) * mmq_warp_row_tiles(J) * 4;
    float acc[nacc];
#pragma unroll
    for (int l = 0; l < nacc; ++l) {
        acc[l] = 0.0f;
    }
    const mmq_tile_source<type, J, fallback, q4> src = {x, x0, stride_row_x, i_max};
    mmq_tile_sums<type, J, q4>(src, y, y_word0, ncols_y, kb_start, kb_stop, xt, yt, acc);

    const int lane = threadIdx.x, warp = threadIdx.y;
#pragma unroll
    for (int n = 0; n < mmq_warp_col_tiles(J); ++n) {
#pragma unroll
        for (int r = 0; r < mmq_warp_row_tiles(J); ++r) {
#pragma unroll
            for (int e = 0; e < 4; ++e) {
                const int i = mmq_warp_row0(J, warp, r) + mmq_acc_row(lane, e);
                const int c = mmq_warp_col0(J, warp, n) + mmq_acc_col(lane, e);
                const float raw = acc[(n * mmq_warp_row_tiles(J) + r) * 4 + e];
                // columns past the tile's end have no activation scale; the fix-up never adds them
                const float v = c < ncols_tile
                                    ? mmq_type_traits<type>::out(raw, x_scale, y_scale, ids_dst != nullptr, channel,
                                                                 pos.sample, (int) nchannels_y_fd.z, ncols_y, col0, c)
                                    : raw;
                if (!finished) {
                    fixup_buffer[mmq_fixup_index(blockIdx.x, J, i, c)] = v;
                    continue;
                }
                if (c >= ncols_tile || (fallback && i > i_max)) {
                    continue;
                }
                dst[dst0 + row0 + i + (int64_t) ids_dst_shared[c] * stride_col_dst] = v;
            }
        }
    }
}

// One fused tile per block: output rows 64 it .. 64 it + 63 of x and of the gate over the whole
// k range, joined by the gated unit and stored once (no row test: fused products have whole
// 128-row tiles). nvfp4 scales both sums by the column's activation scale and its tensors'
// factors first.
template <int type, int J, bool q4 = false>
static __device__ __forceinline__ void mmq_gated_tile(
    const char * __restrict__ x, const char * __restrict__ gate, const int * __restrict__ y,
    const int * __restrict__ ids_dst, const nabla_cuda_mm_id_tile_spec * __restrict__ tile_specs,
    float * __restrict__ dst, const float * __restrict__ y_scale, const float * __restrict__ x_scale,
    const float * __restrict__ gate_scale, int * data, int glu_op, float glu_param, const uint3 blocks_per_ne00_fd,
    int ncols_dst, int stride_row_x, int ncols_y, int stride_col_dst, const uint3 channel_ratio_fd,
    const uint3 nchannels_y_fd, int stride_channel_x, int stride_channel_y, int stride_channel_dst,
    const uint3 sample_ratio_fd, int stride_sample_x, int stride_sample_y, int stride_sample_dst) {
    int * ids_dst_shared = data;
    int * yt = data + J;
    int * xt = data + mmq_x_tile_word0(J);
    const int t = 32 * threadIdx.y + threadIdx.x;

    const int jt = blockIdx.x;
    const int row0 = MMQ_GATED_TILE_ROWS * blockIdx.y;
    int channel = (int) nabla_cuda_fastmodulo(blockIdx.z, nchannels_y_fd);
    const int sample = (int) nabla_cuda_fastdiv(blockIdx.z, nchannels_y_fd);
    int col0 = J * jt;
    int ncols_tile = min(col0 + J, ncols_dst) - col0;
    int64_t y_word0 = (int64_t) channel * stride_channel_y + (int64_t) sample * stride_sample_y + 36 * col0;
    int64_t dst0 =
        (int64_t) channel * stride_channel_dst + (int64_t) sample * stride_sample_dst + (int64_t) col0 * stride_col_dst;
    if (ids_dst) {
        const nabla_cuda_mm_id_tile_spec spec = tile_specs[jt];
        const int first = spec.first, end = spec.end;
        if (first == end) {
            return;
        }
        channel = spec.expert;
        col0 = first;
        ncols_tile = end - first;
        y_word0 = 36 * (int64_t) first;
        dst0 = 0;
        __syncthreads();
        if (t < J) {
            ids_dst_shared[t] = ids_dst[first + t];
        }
        __syncthreads();
    }
    // the activation-scale entry of tile column 0: gathered columns with ids, else by plane
    const int64_t y_col0 = ids_dst ? (int64_t) col0 : ((int64_t) sample * nchannels_y_fd.z + channel) * ncols_y + col0;
    const mmq_gate_factors f = mmq_nvfp4_gate_factors(x_scale, gate_scale, ids_dst ? channel : 0);
    const int64_t x0 = (int64_t) nabla_cuda_fastdiv((uint32_t) channel, channel_ratio_fd) * stride_channel_x +
                       (int64_t) nabla_cuda_fastdiv((uint32_t) sample, sample_ratio_fd) * stride_sample_x +
                       (int64_t) row0 * stride_row_x;
    const int64_t at = (int64_t) mmq_type_traits<type>::block_bytes * x0;
    const mmq_gated_source<type, q4> src = {{(const uint8_t *) x + at, (const uint8_t *) gate + at, stride_row_x}};

    constexpr int nacc = mmq_warp_col_tiles(J) * mmq_warp_row_tiles(J) * 4;
    float acc[nacc];
#pragma unroll
    for (int l = 0; l < nacc; ++l) {
        acc[l] = 0.0f;
    }
    mmq_tile_sums<type, J, q4>(src, y, y_word0, ncols_y, 0, (int) blocks_per_ne00_fd.z, xt, yt, acc);

    const int lane = threadIdx.x, warp = threadIdx.y;
#pragma unroll
    for (int n = 0; n < mmq_warp_col_tiles(J); ++n) {
#pragma unroll
        for (int r = 0; r < mmq_warp_row_tiles(J); ++r) {
            const int i = mmq_gated_out_row(J, warp, r, lane);
#pragma unroll
            for (int e = 0; e < 2; ++e) {
                const int c = mmq_warp_col0(J, warp, n) + mmq_acc_col(lane, e);
                if (c >= ncols_tile) {
                    continue;
                }
                const float * a = acc + (n * mmq_warp_row_tiles(J) + r) * 4;
                const float v =
                    mmq_type_traits<type>::gated_out(a[e], a[e + 2], f, y_scale, y_col0 + c, glu_op, glu_param);
                dst[dst0 + row0 + i + (int64_t) ids_dst_shared[c] * stride_col_dst] = v;
            }
        }
    }
}

template <int type, int J, bool fallback, int prec_src1, bool has_fusion>
static __global__ void __launch_bounds__(256, 1)
    mul_mat_q(const char * __restrict__ x, const char * __restrict__ x_gate, const int * __restrict__ y,
              const int * __restrict__ ids_dst, const nabla_cuda_mm_id_tile_spec * __restrict__ tile_specs,
              float * __restrict__ dst, float * __restrict__ fixup_buffer, const float * __restrict__ y_scale,
              const nabla_glu_op glu_op, const float glu_param, const float * __restrict__ x_scale,
              const float * __restrict__ gate_scale, const uint3 blocks_per_ne00_fd, const int nrows_x,
              const int ncols_dst, const int stride_row_x, const int ncols_y, const int stride_col_dst,
              const uint3 channel_ratio_fd, const uint3 nchannels_y_fd, const int stride_channel_x,
              const int stride_channel_y, const int stride_channel_dst, const uint3 sample_ratio_fd,
              const uint3 nsamples_y_fd, const int stride_sample_x, const int stride_sample_y,
              const int stride_sample_dst, const uint3 ntj_fd) {
    constexpr bool q4 = mmq_q4_body(type, prec_src1, NABLA_CUDA_DEVICE_ARCH);
#if defined(NABLA_CUDA_EMU)
    static_assert(mmq_type_traits<type>::ftz == (NABLA_EMU_UNIT_FTZ != 0), "the unit flushes as its type's row says");
#endif
    if constexpr (mmq_instance_has_body(J, fallback, prec_src1, NABLA_CUDA_DEVICE_ARCH) && has_fusion) {
        static_assert(!fallback, "fused tiles cover whole 128-row tiles only");
        NABLA_CUDA_DYNAMIC_SHARED_ALIGNED(int, data_mul_mat_q, 16);   // 16-byte rows for the matrix loads
        const int t = 32 * threadIdx.y + threadIdx.x;
        if (t < J) {
            data_mul_mat_q[t] = t;
        }
        __syncthreads();
        (void) nrows_x, (void) nsamples_y_fd, (void) ntj_fd, (void) fixup_buffer;
        mmq_gated_tile<type, J, q4>(x, x_gate, y, ids_dst, tile_specs, dst, y_scale, x_scale, gate_scale,
                                    data_mul_mat_q, glu_op, glu_param, blocks_per_ne00_fd, ncols_dst, stride_row_x,
                                    ncols_y, stride_col_dst, channel_ratio_fd, nchannels_y_fd, stride_channel_x,
                                    stride_channel_y, stride_channel_dst, sample_ratio_fd, stride_sample_x,
                                    stride_sample_y, stride_sample_dst);
    } else if constexpr (mmq_instance_has_body(J, fallback, prec_src1, NABLA_CUDA_DEVICE_ARCH)) {
        (void) x_gate, (void) glu_op, (void) glu_param, (void) gate_scale;
        NABLA_CUDA_DYNAMIC_SHARED_ALIGNED(int, data_mul_mat_q, 16);   // 16-byte rows for the matrix loads
        constexpr int s = mmq_blocks_per_step<type, q4>();
        const int t = 32 * threadIdx.y + threadIdx.x;
        if (t < J) {
            data_mul_mat_q[t] = t;
        }
        __syncthreads();

        const uint32_t units = mmq_units(nrows_x, blocks_per_ne00_fd, nchannels_y_fd, nsamples_y_fd, ntj_fd);
        const uint32_t start = mmq_stream_k_start(blockIdx.x, units, gridDim.x, blocks_per_ne00_fd, s);
        const uint32_t stop = mmq_stream_k_start(blockIdx.x + 1, units, gridDim.x, blocks_per_ne00_fd, s);
        mmq_stream_k_cursor c = mmq_stream_k_begin(start, stop, blocks_per_ne00_fd);
        while (mmq_stream_k_finishes(c, blocks_per_ne00_fd)) {
            mmq_tile<type, J, fallback, q4>(x, y, ids_dst, tile_specs, dst, fixup_buffer, x_scale, y_scale,
                                            data_mul_mat_q, mmq_stream_k_tile(c, blocks_per_ne00_fd), c.kb_start,
                                            c.kb_stop, true, nrows_x, ncols_dst, stride_row_x, ncols_y, stride_col_dst,
                                            channel_ratio_fd, nchannels_y_fd, stride_channel_x, stride_channel_y,
                                            stride_channel_dst, sample_ratio_fd, nsamples_y_fd, stride_sample_x,
                                            stride_sample_y, stride_sample_dst, ntj_fd);
            mmq_stream_k_next(c, blocks_per_ne00_fd);
        }
        if (c.u >= c.e) {
            return;
        }
        mmq_tile<type, J, fallback, q4>(x, y, ids_dst, tile_specs, dst, fixup_buffer, x_scale, y_scale, data_mul_mat_q,
                                        mmq_stream_k_tile(c, blocks_per_ne00_fd), c.kb_start, c.kb_stop, false, nrows_x,
                                        ncols_dst, stride_row_x, ncols_y, stride_col_dst, channel_ratio_fd,
                                        nchannels_y_fd, stride_channel_x, stride_channel_y, stride_channel_dst,
                                        sample_ratio_fd, nsamples_y_fd, stride_sample_x, stride_sample_y,
                                        stride_sample_dst, ntj_fd);
    } else {
        (void) x_gate, (void) glu_op, (void) glu_param, (void) x_scale, (void) y_scale, (void) gate_scale;
        NABLA_CUDA_NO_DEVICE_CODE("mul_mat_q");
    }
}

// Adds the partial tiles of the blocks that worked on a split tile into dst; block (b, g) works
// for main block b, rows 32 g .. 32 g + 31 of the tile b finished without beginning it.
template <int type, int J, bool fallback, int prec_src1>
static __global__ void __launch_bounds__(128, 1)
    mul_mat_q_stream_k_fixup(const int * __restrict__ ids_dst,
                             const nabla_cuda_mm_id_tile_spec * __restrict__ tile_specs, float * __restrict__ dst,
                             const float * __restrict__ fixup_buffer, const uint3 blocks_per_ne00_fd, const int nrows_x,
                             const int ncols_dst, const int stride_col_dst, const uint3 nchannels_y_fd,
                             const int stride_channel_dst, const uint3 nsamples_y_fd, const int stride_sample_dst,
                             const uint3 ntj_fd) {
    // the main kernel's k-step, which its shares start on
    constexpr int s = mmq_blocks_per_step<type, mmq_q4_body(type, prec_src1, NABLA_CUDA_DEVICE_ARCH)>();
    constexpr int ncols_thread = J / 4;
    __shared__ int ids_dst_shared[J];
    const int64_t b = blockIdx.x;
    const int lane = threadIdx.x, w = threadIdx.y;
    const int i = 32 * blockIdx.y + lane;

    const uint32_t units = mmq_units(nrows_x, blocks_per_ne00_fd, nchannels_y_fd, nsamples_y_fd, ntj_fd);
    const int64_t nblocks = gridDim.x;
    const uint32_t start = mmq_stream_k_start(b, units, nblocks, blocks_per_ne00_fd, s);
    const uint32_t stop = mmq_stream_k_start(b + 1, units, nblocks, blocks_per_ne00_fd, s);
    if (!mmq_fixup_completes(start, stop, blocks_per_ne00_fd)) {
        return;
    }
    const uint32_t T = nabla_cuda_fastdiv(start, blocks_per_ne00_fd);

    float sum[ncols_thread];
#pragma unroll
    for (int n = 0; n < ncols_thread; ++n) {
        sum[n] = 0.0f;
    }
    uint32_t next_start = start;
    for (int64_t bp = b - 1; bp >= 0; --bp) {
        const uint32_t bp_start = mmq_stream_k_start(bp, units, nblocks, blocks_per_ne00_fd, s);
        const mmq_fixup_step step = mmq_fixup_visit(bp_start, next_start, T, blocks_per_ne00_fd);
        next_start = bp_start;
        if (step == MMQ_FIXUP_SKIP) {
            continue;
        }
#pragma unroll
        for (int n = 0; n < ncols_thread; ++n) {
            sum[n] += __ldg(fixup_buffer + mmq_fixup_index(bp, J, i, w + 4 * n));
        }
        if (step == MMQ_FIXUP_ADD_LAST) {
            break;
        }
    }

    const mmq_tile_pos pos = mmq_tile_of(T, ntj_fd, nchannels_y_fd, nsamples_y_fd);
    const int row0 = MMQ_TILE_ROWS * pos.it;
    if (ids_dst) {
        const nabla_cuda_mm_id_tile_spec spec = tile_specs[pos.jt];
        const int first = spec.first, end = spec.end;
        const int n = end - first;
        if (n < 1) {
            return;
        }
        const int t = 32 * w + lane;
        if (t < J) {
            ids_dst_shared[t] = ids_dst[first + t];
        }
        __syncthreads();
        if (fallback && i > nrows_x - 1 - row0) {
            return;
        }
#pragma unroll
        for (int k = 0; k < ncols_thread; ++k) {
            const int c = w + 4 * k;
            if (c < n) {
                float * p = dst + (int64_t) (ids_dst_shared[c] * stride_col_dst + i) + row0;
                *p = sum[k] + *p;
            }
        }
        return;
    }
    const int n = ncols_dst - J * pos.jt;
    if (fallback && i > nrows_x - 1 - row0) {
        return;
    }
    const int64_t base = (int64_t) J * pos.jt * stride_col_dst + (int64_t) pos.channel * stride_channel_dst +
                         (int64_t) pos.sample * stride_sample_dst + row0;
#pragma unroll
    for (int k = 0; k < ncols_thread; ++k) {
        const int c = w + 4 * k;
        if (c < n) {
            float * p = dst + base + (c * stride_col_dst + i);
            *p = sum[k] + *p;
        }
    }
}
