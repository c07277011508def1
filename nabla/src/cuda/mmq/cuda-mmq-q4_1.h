#pragma once
// The q4_1 pieces of the quantized tile kernel, written once for the device and the host tests:
// the unpacking of one aligned 32-bit word of nibbles into two words of unsigned bytes, one
// thread's share of the weight-tile load (words 8b..8b+7: the 32 values of block b as bytes
// 0..15; word 64 + b: the block's raw (scale, minimum) f16 pair), and the fold of one block's
// exact integer sum with the minimum term taken from the activation group's stored sum.
#include "base/nabla-host-device.h"
#include "cuda-mmq-tile.h"
#include "cuda-mmq-unpack.h"

#include <cmath>
#include <cstdint>

#define MMQ_Q4_1_QK           32
#define MMQ_Q4_1_BLOCK_BYTES  20
#define MMQ_Q4_1_BLOCKS_PER_K 8   // blocks of one 256-value k-step

// Bytes 4k..4k+3 of the quants of the block at `block` (4-byte aligned: 20-byte blocks keep the
// alignment of the row start): values 4k..4k+3 as bytes 0..15 in lo, values 16+4k.. in hi.
NABLA_HOST_DEVICE inline void mmq_q4_1_unpack(const uint8_t * block, int k, uint32_t & lo, uint32_t & hi) {
    const uint32_t w = mmq_read_u32(block + 4 + 4 * k);
    lo = w & 0x0F0F0F0Fu;
    hi = (w >> 4) & 0x0F0F0F0Fu;
}

// The block's first word, unconverted: f16 scale in the low half, f16 minimum in the high half.
NABLA_HOST_DEVICE inline uint32_t mmq_q4_1_pair(const uint8_t * block) { return mmq_read_u32(block); }

// Thread (warp, lane) of the k-step load whose first block of tile row 0 is first_block. Rows
// past i_max read and rewrite row i_max in the bounds-checked variant.
template <bool fallback>
NABLA_HOST_DEVICE inline void mmq_q4_1_load_lane(const uint8_t * x, int64_t first_block, int stride_row_x, int i_max,
                                                 int * tile, int warp, int lane) {
    {
        const int b = lane / 4, k = lane % 4;
        MMQ_UNROLL
        for (int p = 0; p < MMQ_TILE_ROWS / MMQ_NWARPS; ++p) {
            int i = warp + MMQ_NWARPS * p;
            if (fallback) {
                i = i < i_max ? i : i_max;
            }
            const uint8_t * block = x + MMQ_Q4_1_BLOCK_BYTES * (first_block + (int64_t) i * stride_row_x + b);
            uint32_t lo, hi;
            mmq_q4_1_unpack(block, k, lo, hi);
            tile[i * MMQ_ROW_WORDS + 8 * b + k] = (int) lo;
            tile[i * MMQ_ROW_WORDS + 8 * b + 4 + k] = (int) hi;
        }
    }
    {
        const int b = lane % 8;
        MMQ_UNROLL
        for (int p = 0; p < 4; ++p) {
            int i = 4 * warp + lane / 8 + 32 * p;
            if (fallback) {
                i = i < i_max ? i : i_max;
            }
            const uint8_t * block = x + MMQ_Q4_1_BLOCK_BYTES * (first_block + (int64_t) i * stride_row_x + b);
            tile[i * MMQ_ROW_WORDS + 64 + b] = (int) mmq_q4_1_pair(block);
        }
    }
}

// One block against one activation group: (dx dy) S, then the minimum times the group's sum
// sy = dy * (sum of its 8-bit values).
NABLA_HOST_DEVICE inline float mmq_q4_1_fold(float acc, int32_t sum, float dx, float mx, float dy, float sy) {
    const float t = dx * dy;
    acc = fmaf(t, (float) sum, acc);
    return fmaf(mx, sy, acc);
}
