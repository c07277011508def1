#pragma once
// The mxfp4 and nvfp4 pieces of the quantized tile kernel that also run on the host in tests: the
// expansion of eight E2M1 codes into signed bytes by byte permutes, the block and group scales
// (the one definition of the fp4 values in base/nabla-quant-blocks.h), the per-thread share of
// the weight-tile loaders, the float folds of the integer sums and nvfp4's output factors.
//
// Weight-tile rows: mxfp4 76 words (256 values as bytes, 8 block scales in words 64..71); nvfp4
// 84 words (256 values, 16 group scales in words 64..79). The E2M1 values are doubled so that
// every code is an integer; the half goes into the stored scale.
#include "base/nabla-host-device.h"
#include "base/nabla-quant-blocks.h"
#include "cuda-mmq-tile.h"
#include "cuda-mmq-unpack.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#define MMQ_MXFP4_BLOCKS_PER_K 8   // 32-value blocks of one 256-value k-step
#define MMQ_NVFP4_BLOCKS_PER_K 4   // 64-value blocks of one k-step
#define MMQ_MXFP4_ROW_WORDS    76
#define MMQ_NVFP4_ROW_WORDS    84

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

// Thread (warp, lane)'s share of one nvfp4 k-step: block l mod 4 from first_block of rows
// 8 w + l / 4 and that + 64. Per 16-value group g: the two code words (bytes 4 + 8 g, 8 + 8 g)
// give values 0..15 of the group in the order (low nibbles of the first, of the second, high
// nibbles of the first, of the second), stored at bytes 64 b + 16 g of the row, and the scale
// byte g its half scale at word 64 + 4 b + g.
template <bool fallback>
NABLA_HOST_DEVICE inline void mmq_nvfp4_load_thread(const uint8_t * x, int64_t first_block, int stride_row_x, int i_max,
                                                    int warp, int lane, int * tile) {
    constexpr int W = MMQ_NVFP4_ROW_WORDS;
    const int b = lane % 4;
    MMQ_UNROLL
    for (int half = 0; half < 2; ++half) {
        int r = 8 * warp + lane / 4 + 64 * half;
        if (fallback) {
            r = r < i_max ? r : i_max;
        }
        const uint8_t * blk = x + sizeof(block_nvfp4) * (first_block + (int64_t) r * stride_row_x + b);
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
