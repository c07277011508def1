#pragma once
// The mxfp4 and nvfp4 pieces of the quantized tile kernel that also run on the host in tests: the
// expansion of eight E2M1 codes into signed bytes by byte permutes, the block and group scales
// (the one definition of the fp4 values in base/nabla-quant-blocks.h), the per-thread share of
// the weight-tile loaders, the float folds of the integer sums and nvfp4's output factors.
//
// Weight-tile rows: mxfp4 76 words (256 values as bytes, 8 block scales in words 64..71); nvfp4
// 84 words (256 values, 16 group scales in words 64..79). The E2M1 values are doubled so that
// every code is an integer; the half goes into the stored scale.
//
// With 4-bit activations (12.x only) a k-step is 512 values and a tile row 76 words of raw codes
// and scale bytes: mxfp4 block b (0..15) has its 16 code bytes in words 4b..4b+3 and its exponent
// in byte b of words 64..67; nvfp4 block b (0..7) its 32 code bytes in words 8b..8b+7 and its
// four scale bytes in word 64 + b. The codes of both operands are expanded in registers right
// before the signed 8-bit tensor-core products, whose sums per 32 (mxfp4) or 16 (nvfp4) values
// stay exact.
#include "base/nabla-host-device.h"
#include "base/nabla-quant-blocks.h"
#include "cuda-mmq-gated.h"
#include "cuda-mmq-tile.h"
#include "cuda-mmq-unpack.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#define MMQ_MXFP4_BLOCKS_PER_K 8   // 32-value blocks of one 256-value k-step
#define MMQ_NVFP4_BLOCKS_PER_K 4   // 64-value blocks of one k-step
#define MMQ_MXFP4_ROW_WORDS    76
#define MMQ_NVFP4_ROW_WORDS    84

#define MMQ_FP4_Q4_ROW_WORDS      76    // tile row pitch with 4-bit activations (layout 5)
#define MMQ_FP4_Q4_KSTEP          512   // values of one k-step with 4-bit activations
#define MMQ_MXFP4_Q4_BLOCKS_PER_K 16
#define MMQ_NVFP4_Q4_BLOCKS_PER_K 8

// Eight codes (code bytes q0..q3, q0 lowest) to the table values: lo gets the values of the low
// nibbles of q0..q3 in that order, hi those of the high nibbles. The magnitude bits pick a byte
// of the non-negative and of the non-positive half of the table, the sign bit picks the half.
NABLA_HOST_DEVICE inline void fp4_codes_to_int8(uint32_t q, uint32_t & lo, uint32_t & hi) {
    const uint32_t sel = ((q & 0x88888888u) >> 1) | 0x32103210u;
    const uint32_t idx_lo = q & 0x7777u;
    const uint32_t p_lo = mmq_byte_perm(0x03020100u, 0x0C080604u, idx_lo);
    const uint32_t n_lo = mmq_byte_perm(0xFDFEFF00u, 0xF4F8FAFCu, idx_lo);
    const uint32_t r_lo = mmq_byte_perm(p_lo, n_lo, sel & 0xFFFFu);
    const uint32_t idx_hi = (q >> 16) & 0x7777u;
    const uint32_t p_hi = mmq_byte_perm(0x03020100u, 0x0C080604u, idx_hi);
    const uint32_t n_hi = mmq_byte_perm(0xFDFEFF00u, 0xF4F8FAFCu, idx_hi);
    const uint32_t r_hi = mmq_byte_perm(p_hi, n_hi, (sel >> 16) & 0xFFFFu);
    lo = mmq_byte_perm(r_lo, r_hi, 0x6420u);
    hi = mmq_byte_perm(r_lo, r_hi, 0x7531u);
}

// The stored block scale of mxfp4: 2^(e - 128), finite for every exponent byte (0 and 1 are the
// subnormals 2^-128 and 2^-127, which the kernels' flush-to-zero arithmetic zeroes in products).
NABLA_HOST_DEVICE inline float e8m0_half_scale(uint8_t e) { return nabla_e8m0_to_fp32_half(e); }

// The stored group scale of nvfp4: half the unsigned E4M3 value (bit 7 is not read; 0x00 and
// 0x7F give 0).
NABLA_HOST_DEVICE inline float e4m3_half_scale(uint8_t s) { return nabla_ue4m3_to_fp32(s) * 0.5f; }

// Global reads of the loaders: through the read-only path on the device.
NABLA_HOST_DEVICE inline uint8_t mmq_load_u8(const uint8_t * p) {
#if defined(__CUDA_ARCH__)
    return __ldg(p);
#else
    return *p;
#endif
}

NABLA_HOST_DEVICE inline uint32_t mmq_load_u32(const uint8_t * p) {   // p 4-byte aligned
#if defined(__CUDA_ARCH__)
    return __ldg((const unsigned int *) p);
#else
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
#endif
}

// Thread (warp, lane)'s share of one mxfp4 k-step: 8 blocks from first_block of each of the
// tile's 128 rows (row stride stride_row_x blocks). Codes: 16 passes, warp w takes row w + 8 p,
// lane l block l / 4 and code word l mod 4 (four byte loads: the 17-byte blocks are unaligned).
// Scales: 4 passes, row l / 8 + 4 w + 32 p, block l mod 8. With fallback, rows past i_max read
// and rewrite row i_max.
template <bool fallback>
NABLA_HOST_DEVICE inline void mmq_mxfp4_load_thread(const uint8_t * x, int64_t first_block, int stride_row_x, int i_max,
                                                    int warp, int lane, int * tile) {
    constexpr int W = MMQ_MXFP4_ROW_WORDS;
    {
        const int b = lane / 4, k = lane % 4;
        MMQ_UNROLL
        for (int p = 0; p < MMQ_TILE_ROWS / MMQ_NWARPS; ++p) {
            int r = warp + MMQ_NWARPS * p;
            if (fallback) {
                r = r < i_max ? r : i_max;
            }
            const uint8_t * q = x + sizeof(block_mxfp4) * (first_block + (int64_t) r * stride_row_x + b) + 1 + 4 * k;
            const uint32_t w = (uint32_t) mmq_load_u8(q) | (uint32_t) mmq_load_u8(q + 1) << 8 |
                               (uint32_t) mmq_load_u8(q + 2) << 16 | (uint32_t) mmq_load_u8(q + 3) << 24;
            uint32_t lo, hi;
            fp4_codes_to_int8(w, lo, hi);
            tile[r * W + 8 * b + k] = (int) lo;
            tile[r * W + 8 * b + 4 + k] = (int) hi;
        }
    }
    {
        const int b = lane % 8;
        MMQ_UNROLL
        for (int p = 0; p < 4; ++p) {
            int r = lane / 8 + 4 * warp + 32 * p;
            if (fallback) {
                r = r < i_max ? r : i_max;
            }
            const uint8_t * e = x + sizeof(block_mxfp4) * (first_block + (int64_t) r * stride_row_x + b);
            ((float *) tile)[r * W + 64 + b] = e8m0_half_scale(mmq_load_u8(e));
        }
    }
}

// The weight rows an fp4 loader reads: tile row i from row(i) (the tile's first block), written
// to tile row tile_row(i). A plain tile reads its rows in order; a bounds-checked one reads and
// rewrites row i_max for the rows past it; a fused tile reads x and the gate by the 8-row
// interleave of the gated tile (row_bytes: bytes between weight rows).
template <bool fallback, bool gated> struct mmq_fp4_rows {
    const uint8_t * x;
    const uint8_t * gate;   // fused tiles only
    int64_t row_bytes;
    int i_max;
    NABLA_HOST_DEVICE int tile_row(int i) const { return fallback && !gated && i > i_max ? i_max : i; }
    NABLA_HOST_DEVICE const uint8_t * row(int i) const {
        if (gated) {
            return (mmq_gated_row_is_gate(i) ? gate : x) + row_bytes * mmq_gated_source_row(i);
        }
        return x + row_bytes * tile_row(i);
    }
};

// Thread (warp, lane)'s share of one nvfp4 k-step: block l mod 4 from block kb of rows
// 8 w + l / 4 and that + 64. Per 16-value group g: the two code words (bytes 4 + 8 g, 8 + 8 g)
// give values 0..15 of the group in the order (low nibbles of the first, of the second, high
// nibbles of the first, of the second), stored at bytes 64 b + 16 g of the row, and the scale
// byte g its half scale at word 64 + 4 b + g.
template <typename Rows>
NABLA_HOST_DEVICE inline void mmq_nvfp4_load_rows(const Rows & rows, int64_t kb, int warp, int lane, int * tile) {
    constexpr int W = MMQ_NVFP4_ROW_WORDS;
    const int b = lane % 4;
    MMQ_UNROLL
    for (int half = 0; half < 2; ++half) {
        const int i = 8 * warp + lane / 4 + 64 * half;
        const int r = rows.tile_row(i);
        const uint8_t * blk = rows.row(i) + sizeof(block_nvfp4) * (kb + b);
        MMQ_UNROLL
        for (int g = 0; g < 4; ++g) {
            uint32_t lo0, hi0, lo1, hi1;
            fp4_codes_to_int8(mmq_load_u32(blk + 4 + 8 * g), lo0, hi0);
            fp4_codes_to_int8(mmq_load_u32(blk + 8 + 8 * g), lo1, hi1);
            int * dst = tile + r * W + 16 * b + 4 * g;
            dst[0] = (int) lo0;
            dst[1] = (int) lo1;
            dst[2] = (int) hi0;
            dst[3] = (int) hi1;
            ((float *) tile)[r * W + 64 + 4 * b + g] = e4m3_half_scale(mmq_load_u8(blk + g));
        }
    }
}

// The same for a plain tile from first_block of its first row (row stride stride_row_x blocks).
template <bool fallback>
NABLA_HOST_DEVICE inline void mmq_nvfp4_load_thread(const uint8_t * x, int64_t first_block, int stride_row_x, int i_max,
                                                    int warp, int lane, int * tile) {
    const mmq_fp4_rows<fallback, false> rows = {x + sizeof(block_nvfp4) * first_block, nullptr,
                                                (int64_t) sizeof(block_nvfp4) * stride_row_x, i_max};
    mmq_nvfp4_load_rows(rows, 0, warp, lane, tile);
}

// mxfp4: one block's exact sum p with the row's block scale dx and the column's scale dy.
NABLA_HOST_DEVICE inline float mmq_mxfp4_fold(float acc, int32_t p, float dx, float dy) {
    return fmaf(dx * (float) p, dy, acc);
}

// nvfp4: one 32-value sub-block, the sums p0, p1 of its two 16-value groups with their scales.
NABLA_HOST_DEVICE inline float mmq_nvfp4_fold(float acc, int32_t p0, int32_t p1, float dx0, float dx1, float dy) {
    float t = dx1 * (float) p1;
    t = fmaf(dx0, (float) p0, t);
    return fmaf(dy, t, acc);
}

// nvfp4's factors of a sum at write-back and before a partial tile is stored: the weight scale
// xs (1 without one) times the sum times the column's activation scale ys when there is one.
NABLA_HOST_DEVICE inline float mmq_nvfp4_out(float acc, const float * x_scale, int expert, const float * y_scale,
                                             int64_t y_col) {
    const float xs = x_scale ? x_scale[expert] : 1.0f;
    return y_scale ? xs * (acc * y_scale[y_col]) : xs * acc;
}

// ---------------------------------------------------------------------------------------------
// 4-bit activations (12.x): 512-value k-steps, activation records of 256 values per column
// (mmq_mxfp4_act_block: exponent of values 64w + 32h .. + 31 in byte 4w + h; nvfp4 style: the
// scale byte of values 16q .. 16q + 15 in byte q; both with the code of value 32g + j in the low
// and of 32g + j + 16 in the high nibble of byte 16 + 16g + j).
// ---------------------------------------------------------------------------------------------

// Thread (warp, lane)'s share of one mxfp4 k-step of 16 blocks from block kb: block l mod 16 of
// rows 16 p + 2 w + l / 16, p = 0..7; its code bytes as they are (byte loads: the 17-byte blocks
// are unaligned) and its exponent byte.
template <typename Rows>
NABLA_HOST_DEVICE inline void mmq_mxfp4_q4_load_thread(const Rows & rows, int64_t kb, int warp, int lane, int * tile) {
    constexpr int W = MMQ_FP4_Q4_ROW_WORDS;
    const int b = lane % 16;
    MMQ_UNROLL
    for (int p = 0; p < 8; ++p) {
        const int i = 16 * p + 2 * warp + lane / 16;
        const int r = rows.tile_row(i);
        const uint8_t * blk = rows.row(i) + sizeof(block_mxfp4) * (kb + b);
        MMQ_UNROLL
        for (int k = 0; k < 4; ++k) {
            const uint8_t * q = blk + 1 + 4 * k;
            tile[r * W + 4 * b + k] = (int) ((uint32_t) mmq_load_u8(q) | (uint32_t) mmq_load_u8(q + 1) << 8 |
                                             (uint32_t) mmq_load_u8(q + 2) << 16 | (uint32_t) mmq_load_u8(q + 3) << 24);
        }
        ((uint8_t *) (tile + r * W + 64))[b] = mmq_load_u8(blk);
    }
}

// Thread (warp, lane)'s share of one nvfp4 k-step of 8 blocks from block kb: block l mod 8 of
// rows 32 p + 4 w + l / 8, p = 0..3; its scale word and its 8 code words as they are.
template <typename Rows>
NABLA_HOST_DEVICE inline void mmq_nvfp4_q4_load_thread(const Rows & rows, int64_t kb, int warp, int lane, int * tile) {
    constexpr int W = MMQ_FP4_Q4_ROW_WORDS;
    const int b = lane % 8;
    MMQ_UNROLL
    for (int p = 0; p < 4; ++p) {
        const int i = 32 * p + 4 * warp + lane / 8;
        const int r = rows.tile_row(i);
        const uint8_t * blk = rows.row(i) + sizeof(block_nvfp4) * (kb + b);
        tile[r * W + 64 + b] = (int) mmq_load_u32(blk);
        MMQ_UNROLL
        for (int k = 0; k < 8; ++k) {
            tile[r * W + 8 * b + k] = (int) mmq_load_u32(blk + 4 + 4 * k);
        }
    }
}

// mxfp4: the 16x32 weight operand of step block bb (0..15) for the 16 tile rows from R, in the
// registers of the m16n8k32 A fragment (register i: row l / 4 + 8 (i mod 2), values
// 4 (l mod 4) + 16 (i / 2) .. + 3): code byte j of a block holds values j and j + 16.
NABLA_HOST_DEVICE inline void mmq_mxfp4_q4_a(const int * xt, int R, int lane, int bb, int (&a)[4]) {
    constexpr int W = MMQ_FP4_Q4_ROW_WORDS;
    uint32_t lo0, hi0, lo1, hi1;
    fp4_codes_to_int8((uint32_t) xt[(R + lane / 4) * W + 4 * bb + lane % 4], lo0, hi0);
    fp4_codes_to_int8((uint32_t) xt[(R + lane / 4 + 8) * W + 4 * bb + lane % 4], lo1, hi1);
    a[0] = (int) lo0;
    a[1] = (int) lo1;
    a[2] = (int) hi0;
    a[3] = (int) hi1;
}

// The block scale of step block bb of tile row `row`.
NABLA_HOST_DEVICE inline float mmq_mxfp4_q4_dx(const int * xt, int row, int bb) {
    return e8m0_half_scale(((const uint8_t *) (xt + row * MMQ_FP4_Q4_ROW_WORDS + 64))[bb]);
}

// Both activation forms: the 32x8 operand of 32-value group g (0..7) of the records of tile
// columns C .. C + 7, in the registers of the B fragment (register i: values 4 (l mod 4) + 16 i
// .. + 3 of column C + l / 4). For nvfp4 registers 0 and 1 are the B operands of the group's two
// 16-value halves.
NABLA_HOST_DEVICE inline void mmq_fp4_q4_b(const int * yt, int C, int lane, int g, int (&b)[2]) {
    uint32_t lo, hi;
    fp4_codes_to_int8((uint32_t) yt[(C + lane / 4) * MMQ_Y_WORDS + 4 + 4 * g + lane % 4], lo, hi);
    b[0] = (int) lo;
    b[1] = (int) hi;
}

// The scale of 32-value group g of tile column col's mxfp4-style record.
NABLA_HOST_DEVICE inline float mmq_mxfp4_q4_dy(const int * yt, int col, int g) {
    return e8m0_half_scale(((const uint8_t *) (yt + col * MMQ_Y_WORDS))[4 * (g / 2) + g % 2]);
}

// nvfp4: the 16x16 weight operands of 16-value group G (0..3) of step block bb (0..7) for the 16
// tile rows from R (m16n8k16: a0 row l / 4, a1 row l / 4 + 8, values 4 (l mod 4) .. + 3); code
// byte k of a group holds values k and k + 8.
NABLA_HOST_DEVICE inline void mmq_nvfp4_q4_a(const int * xt, int R, int lane, int bb, int G, int & a0, int & a1) {
    constexpr int W = MMQ_FP4_Q4_ROW_WORDS;
    const int t = lane % 4;
    const int w = 8 * bb + 2 * G + t % 2;
    uint32_t lo, hi;
    fp4_codes_to_int8((uint32_t) xt[(R + lane / 4) * W + w], lo, hi);
    a0 = (int) (t < 2 ? lo : hi);
    fp4_codes_to_int8((uint32_t) xt[(R + lane / 4 + 8) * W + w], lo, hi);
    a1 = (int) (t < 2 ? lo : hi);
}

// The group scale of group G of step block bb of tile row `row`.
NABLA_HOST_DEVICE inline float mmq_nvfp4_q4_dx(const int * xt, int row, int bb, int G) {
    return e4m3_half_scale(((const uint8_t *) (xt + row * MMQ_FP4_Q4_ROW_WORDS + 64 + bb))[G]);
}

// The scale of 16-value group q (0..15) of tile column col's nvfp4-style record (relative to the
// column's y_scale, applied at write-back).
NABLA_HOST_DEVICE inline float mmq_nvfp4_q4_dy(const int * yt, int col, int q) {
    return e4m3_half_scale(((const uint8_t *) (yt + col * MMQ_Y_WORDS))[q]);
}

// nvfp4 with 4-bit activations: one 32-value sub-block, the sums p0, p1 of its 16-value halves,
// each with the weight and activation scales of its own half.
NABLA_HOST_DEVICE inline float mmq_nvfp4_q4_fold(float acc, int32_t p0, int32_t p1, float dx0, float dx1, float dy0,
                                                 float dy1) {
    float t = (dx1 * dy1) * (float) p1;
    t = fmaf(dx0 * dy0, (float) p0, t);
    return acc + t;
}

// ---------------------------------------------------------------------------------------------
// the fused nvfp4 tile's epilogue
// ---------------------------------------------------------------------------------------------

// The per-tensor factors of the up and the gate weights for expert e (0 without ids); a missing
// scale is 1. Read once per fused tile.
struct mmq_gate_factors {
    float x;
    float gate;
};

NABLA_HOST_DEVICE inline mmq_gate_factors mmq_nvfp4_gate_factors(const float * x_scale, const float * gate_scale,
                                                                 int expert) {
    return {x_scale ? x_scale[expert] : 1.0f, gate_scale ? gate_scale[expert] : 1.0f};
}

// One fused output: the up sum u and the gate sum g times the column's activation scale (when
// there is one), then times their tensors' factors, joined by the gated unit.
NABLA_HOST_DEVICE inline float mmq_nvfp4_gated_out(float u, float g, mmq_gate_factors f, const float * y_scale,
                                                   int64_t y_col, int glu_op, float glu_param) {
    if (y_scale) {
        const float ys = y_scale[y_col];
        u = u * ys;
        g = g * ys;
    }
    return mmq_gated_unit(glu_op, f.x * u, f.gate * g, glu_param);
}
