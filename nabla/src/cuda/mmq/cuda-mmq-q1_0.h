#pragma once
// The q1_0 pieces of the quantized tile kernel, written once for the device and the host tests:
// the branch-free expansion of 16 sign bits into 16 signed bytes +1 / -1 by byte permutes, and
// one thread's share of the weight-tile load (words 0..31 and 32..63: the 128 weights of the
// k-step's two blocks; words 64 + k: the f32 scale of sub-block k's block, four slots per
// block). The fold is the q4_0 one (weight scale per 32-value sub-block, f32 activation scales).
#include "base/nabla-host-device.h"
#include "cuda-mmq-tile.h"
#include "cuda-mmq-unpack.h"

#include <cstdint>

#define MMQ_Q1_0_QK           128
#define MMQ_Q1_0_BLOCK_BYTES  18
#define MMQ_Q1_0_BLOCKS_PER_K 2   // blocks of one 256-value k-step

// Byte t of out[t / 4] (t = 0..15) is +1 where bit t of h is set and -1 where it is clear.
NABLA_HOST_DEVICE inline void mmq_q1_0_expand(uint32_t h, uint32_t (&out)[4]) {
    // bytes 0x00, 0x01, 0x10, 0x11: a nibble's two low bits, spread one per nibble
    constexpr uint32_t spread = 0x11100100u;
    // bytes -1, +1: a spread bit becomes its signed byte
    constexpr uint32_t sign = 0x000001FFu;
    const uint32_t p1 = mmq_byte_perm(spread, spread, h & 0x7777u);          // bits 4k, 4k + 1
    const uint32_t p2 = mmq_byte_perm(spread, spread, (h >> 2) & 0x7777u);   // bits 4k + 2, 4k + 3
    const uint32_t q1 = mmq_byte_perm(sign, sign, p1 & 0x7777u);             // bits 0, 1, 4, 5
    const uint32_t q2 = mmq_byte_perm(sign, sign, p2 & 0x7777u);             // bits 2, 3, 6, 7
    const uint32_t q3 = mmq_byte_perm(sign, sign, (p1 >> 16) & 0x7777u);     // bits 8, 9, 12, 13
    const uint32_t q4 = mmq_byte_perm(sign, sign, (p2 >> 16) & 0x7777u);     // bits 10, 11, 14, 15
    out[0] = mmq_byte_perm(q1, q2, 0x5410u);
    out[1] = mmq_byte_perm(q1, q2, 0x7632u);
    out[2] = mmq_byte_perm(q3, q4, 0x5410u);
    out[3] = mmq_byte_perm(q3, q4, 0x7632u);
}

// Quarter q (weights 32q .. 32q + 31) of the block at `block` (2-byte aligned), as eight words of
// signed bytes in weight order: two 16-bit reads of quants bytes 4q .. 4q + 3.
NABLA_HOST_DEVICE inline void mmq_q1_0_unpack(const uint8_t * block, int q, uint32_t (&w)[8]) {
    uint32_t a[4], b[4];
    mmq_q1_0_expand(mmq_read_u16(block + 2 + 4 * q), a);
    mmq_q1_0_expand(mmq_read_u16(block + 4 + 4 * q), b);
    for (int i = 0; i < 4; ++i) {
        w[i] = a[i];
        w[4 + i] = b[i];
    }
}

// Thread (warp, lane) of the k-step load whose first block of tile row 0 is first_block. Rows
// past i_max read and rewrite row i_max in the bounds-checked variant.
template <bool fallback>
NABLA_HOST_DEVICE inline void mmq_q1_0_load_lane(const uint8_t * x, int64_t first_block, int stride_row_x, int i_max,
                                                 int * tile, int warp, int lane) {
    {
        const int j = lane % 8, b = j / 4, q = j % 4;
        MMQ_UNROLL
        for (int p = 0; p < 4; ++p) {
            int i = lane / 8 + 4 * warp + 32 * p;
            if (fallback) {
                i = i < i_max ? i : i_max;
            }
            const uint8_t * block = x + MMQ_Q1_0_BLOCK_BYTES * (first_block + (int64_t) i * stride_row_x + b);
            uint32_t w[8];
            mmq_q1_0_unpack(block, q, w);
            mmq_store_8_words(tile + i * MMQ_ROW_WORDS + 8 * j, w);
        }
    }
    {
        const int s = lane % 8;
        MMQ_UNROLL
        for (int p = 0; p < MMQ_TILE_ROWS / MMQ_NWARPS; ++p) {
            int i = warp + MMQ_NWARPS * p;
            if (fallback) {
                i = i < i_max ? i : i_max;
            }
            const uint8_t * block = x + MMQ_Q1_0_BLOCK_BYTES * (first_block + (int64_t) i * stride_row_x + s / 4);
            ((float *) tile)[i * MMQ_ROW_WORDS + 64 + s] = mmq_read_f16(block);
        }
    }
}
