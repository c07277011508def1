#pragma once
// The q2_0 pieces of the quantized tile kernel, written once for the device and the host tests:
// the expansion of eight 2-bit codes into signed bytes code - 1 by byte permutes, and one
// thread's share of the weight-tile load (words 16b..16b+15: the 64 values of the k-step's block
// b; words 64 + k: the f32 scale of sub-block k's block, two slots per block). The fold is the
// q4_0 one (weight scale per 32-value sub-block, f32 activation scales).
#include "base/nabla-host-device.h"
#include "cuda-mmq-tile.h"
#include "cuda-mmq-unpack.h"

#include <cstdint>

#define MMQ_Q2_0_QK           64
#define MMQ_Q2_0_BLOCK_BYTES  18
#define MMQ_Q2_0_BLOCKS_PER_K 4   // blocks of one 256-value k-step

// Codes c0..c7 of the 16-bit word h (c0 in the lowest two bits) as bytes c - 1: c0..c3 in lo,
// c4..c7 in hi.
NABLA_HOST_DEVICE inline void mmq_q2_0_expand(uint32_t h, uint32_t & lo, uint32_t & hi) {
    // bytes -1, 0, +1, +2: code - 1 for codes 0..3
    constexpr uint32_t table = 0x020100FFu;
    const uint32_t even = mmq_byte_perm(table, table, h & 0x7777u);         // c0, c2, c4, c6
    const uint32_t odd = mmq_byte_perm(table, table, (h >> 2) & 0x7777u);   // c1, c3, c5, c7
    lo = mmq_byte_perm(even, odd, 0x5140u);
    hi = mmq_byte_perm(even, odd, 0x7362u);
}

// Half p (codes 32p .. 32p + 31) of the block at `block` (2-byte aligned), as eight words of
// signed bytes in code order: four 16-bit reads of quants bytes 8p .. 8p + 7.
NABLA_HOST_DEVICE inline void mmq_q2_0_unpack(const uint8_t * block, int p, uint32_t (&w)[8]) {
    for (int m = 0; m < 4; ++m) {
        mmq_q2_0_expand(mmq_read_u16(block + 2 + 8 * p + 2 * m), w[2 * m], w[2 * m + 1]);
    }
}

// Thread (warp, lane) of the k-step load whose first block of tile row 0 is first_block. Rows
// past i_max read and rewrite row i_max in the bounds-checked variant.
template <bool fallback>
NABLA_HOST_DEVICE inline void mmq_q2_0_load_lane(const uint8_t * x, int64_t first_block, int stride_row_x, int i_max,
                                                 int * tile, int warp, int lane) {
    {
        const int b = (lane % 8) / 2, p = lane % 2;
        MMQ_UNROLL
        for (int n = 0; n < 4; ++n) {
            int i = 4 * warp + lane / 8 + 32 * n;
            if (fallback) {
                i = i < i_max ? i : i_max;
            }
            const uint8_t * block = x + MMQ_Q2_0_BLOCK_BYTES * (first_block + (int64_t) i * stride_row_x + b);
            uint32_t w[8];
            mmq_q2_0_unpack(block, p, w);
            mmq_store_8_words(tile + i * MMQ_ROW_WORDS + 8 * (lane % 8), w);
        }
    }
    {
        const int k = lane % 8;
        MMQ_UNROLL
        for (int n = 0; n < MMQ_TILE_ROWS / MMQ_NWARPS; ++n) {
            int i = warp + MMQ_NWARPS * n;
            if (fallback) {
                i = i < i_max ? i : i_max;
            }
            const uint8_t * block = x + MMQ_Q2_0_BLOCK_BYTES * (first_block + (int64_t) i * stride_row_x + k / 2);
            ((float *) tile)[i * MMQ_ROW_WORDS + 64 + k] = mmq_read_f16(block);
        }
    }
}
