#pragma once
// The q3_K pieces of the quantized tile kernel, written once for the device and the host tests:
// one thread's share of the weight-tile load (words 0..63: the 256 values as signed bytes -4..3 in
// weight order; word 64 + s: the f32 scale d (sc_s - 32) of 16-value group s, rounded once; rows
// 84 words apart). The dot is the 16-value one of cuda-mmq-k16.h.
#include "base/nabla-host-device.h"
#include "cuda-mmq-k16.h"
#include "cuda-mmq-tile.h"
#include "cuda-mmq-unpack.h"

#include <cstdint>

#define MMQ_Q3_K_BLOCK_BYTES 110   // 32 high-bit bytes, 64 low-bit bytes, 12 scale bytes, f16 d
#define MMQ_Q3_K_ROW_WORDS   84    // weight-tile row pitch: 64 value words, 16 scales, padding

// Values 128h + 32j + 4c' .. + 3 (c' = c mod 8) from low-bit word L (qs word c) and the high-bit
// word M (hbits word c mod 8) already shifted right by 4h: (low | 4 high) - 4 per byte.
NABLA_HOST_DEVICE inline uint32_t mmq_q3_K_values(uint32_t L, uint32_t M, int j) {
    const uint32_t low = (L >> (2 * j)) & 0x03030303u;
    const uint32_t high = ((M >> j) << 2) & 0x04040404u;
    return mmq_bytes_minus(low | high, 0x04040404u);
}

// The scales sc - 32 of groups 4k .. 4k + 3 as signed bytes, from scale words w0, w1, w2 (bytes
// 0..3, 4..7, 8..11): low nibbles from word k mod 2 (upper nibbles for k >= 2), top bits from w2.
NABLA_HOST_DEVICE inline uint32_t mmq_q3_K_scales(uint32_t w0, uint32_t w1, uint32_t w2, int k) {
    const uint32_t a = ((k % 2 ? w1 : w0) >> (4 * (k / 2))) & 0x0F0F0F0Fu;
    const uint32_t b = ((w2 >> (2 * k)) << 4) & 0x30303030u;
    return mmq_bytes_minus(a | b, 0x20202020u);
}

NABLA_HOST_DEVICE inline uint32_t mmq_q3_K_read_u32(const uint8_t * p) {
    return mmq_read_u16(p) | mmq_read_u16(p + 2) << 16;
}

// Tile row of pass p of the value part (16 threads per row) and of the scale part (4 per row) of
// thread (warp, lane); rows past i_max are clamped to i_max in the bounds-checked variant.
NABLA_HOST_DEVICE constexpr int mmq_q3_K_value_row(int warp, int lane, int p, bool fallback, int i_max) {
    return fallback && 16 * p + 2 * warp + lane / 16 > i_max ? i_max : 16 * p + 2 * warp + lane / 16;
}
NABLA_HOST_DEVICE constexpr int mmq_q3_K_scale_row(int warp, int lane, int p, bool fallback, int i_max) {
    return fallback && 64 * p + 8 * warp + lane / 4 > i_max ? i_max : 64 * p + 8 * warp + lane / 4;
}

// Thread (warp, lane) of the k-step load whose block of tile row 0 is first_block.
template <bool fallback>
NABLA_HOST_DEVICE inline void mmq_q3_K_load_lane(const uint8_t * x, int64_t first_block, int stride_row_x, int i_max,
                                                 int * tile, int warp, int lane) {
    {
        const int c = lane % 16, h = c / 8;
        MMQ_UNROLL
        for (int p = 0; p < MMQ_TILE_ROWS / 16; ++p) {
            const int i = mmq_q3_K_value_row(warp, lane, p, fallback, i_max);
            const uint8_t * block = x + MMQ_Q3_K_BLOCK_BYTES * (first_block + (int64_t) i * stride_row_x);
            const uint32_t L = mmq_q3_K_read_u32(block + 32 + 4 * c);
            const uint32_t M = mmq_q3_K_read_u32(block + 4 * (c % 8)) >> (4 * h);
            int * row = tile + i * MMQ_Q3_K_ROW_WORDS;
            MMQ_UNROLL
            for (int j = 0; j < 4; ++j) {
                row[32 * h + 8 * j + c % 8] = (int) mmq_q3_K_values(L, M, j);
            }
        }
    }
    {
        const int k = lane % 4;
        MMQ_UNROLL
        for (int p = 0; p < MMQ_TILE_ROWS / 64; ++p) {
            const int i = mmq_q3_K_scale_row(warp, lane, p, fallback, i_max);
            const uint8_t * block = x + MMQ_Q3_K_BLOCK_BYTES * (first_block + (int64_t) i * stride_row_x);
            const uint32_t S = mmq_q3_K_scales(mmq_q3_K_read_u32(block + 96), mmq_q3_K_read_u32(block + 100),
                                               mmq_q3_K_read_u32(block + 104), k);
            const float d = mmq_read_f16(block + 108);
            float sx[4];
            MMQ_UNROLL
            for (int b = 0; b < 4; ++b) {
                sx[b] = nabla_cuda_mul(d, (float) mmq_signed_byte(S, b));
            }
#if defined(__CUDA_ARCH__)
            *(float4 *) (tile + i * MMQ_Q3_K_ROW_WORDS + 64 + 4 * k) = make_float4(sx[0], sx[1], sx[2], sx[3]);
#else
            memcpy(tile + i * MMQ_Q3_K_ROW_WORDS + 64 + 4 * k, sx, sizeof(sx));
#endif
        }
    }
}
