#pragma once
// The q6_K pieces of the quantized tile kernel, written once for the device and the host tests:
// the unpacking of a 32-value sub-block into tile words of signed bytes q - 32 (-32..31) and the
// scale words of a tile row (word 64: the f32 block scale d; words 65..68: the 16 signed 8-bit
// scales in order). Rows are the traits rows of 76 words; the dot is the 16-value one of
// cuda-mmq-k16.h.
#include "base/nabla-host-device.h"
#include "cuda-mmq-k16.h"
#include "cuda-mmq-unpack.h"

#include <cstdint>
#include <cstring>

#define MMQ_Q6_K_BLOCK_BYTES 210   // 128 low-nibble bytes, 64 high-pair bytes, 16 scales, f16 d

// The 32-bit word at p of a 2-byte aligned block, as two 16-bit reads.
NABLA_HOST_DEVICE inline uint32_t mmq_q6_K_read_u32(const uint8_t * p) {
    return mmq_read_u16(p) | mmq_read_u16(p + 2) << 16;
}

// Four 6-bit values from the nibbles of ql (the high nibbles when high) and the two-bit pairs of
// qh at shift z, minus 32 per byte without borrows.
NABLA_HOST_DEVICE inline uint32_t mmq_q6_K_word(uint32_t ql, bool high, uint32_t qh, int z) {
    const uint32_t low = (high ? ql >> 4 : ql) & 0x0F0F0F0Fu;
    const uint32_t top = ((qh >> z) & 0x03030303u) << 4;
    return mmq_bytes_minus(low | top, 0x20202020u);
}

// Sub-block b (values 32b .. 32b + 31) of the block: values 32b + 4k .. + 3 in lo, 32b + 16 + 4k
// .. + 3 in hi. Value 128h + 32r + l has its nibble in ql byte 64h + 32 (r mod 2) + l (the high
// nibble for r >= 2) and its top bits at 2r in qh byte 32h + l.
NABLA_HOST_DEVICE inline void mmq_q6_K_unpack(const uint8_t * block, int b, int k, uint32_t & lo, uint32_t & hi) {
    const int h = b / 4, r = b % 4;
    const uint8_t * ql = block + 64 * h + 32 * (r % 2) + 4 * k;
    const uint8_t * qh = block + 128 + 32 * h + 4 * k;
    lo = mmq_q6_K_word(mmq_q6_K_read_u32(ql), r >= 2, mmq_q6_K_read_u32(qh), 2 * r);
    hi = mmq_q6_K_word(mmq_q6_K_read_u32(ql + 16), r >= 2, mmq_q6_K_read_u32(qh + 16), 2 * r);
}

// Scale word b of a tile row (words 64 + b): 0 the f32 d, 1..4 the scale bytes 4 (b - 1) .. + 3
// unchanged, 5..7 unused (zero).
NABLA_HOST_DEVICE inline uint32_t mmq_q6_K_scale_word(const uint8_t * block, int b) {
    if (b == 0) {
        const float d = mmq_read_f16(block + 208);
        uint32_t w;
        memcpy(&w, &d, sizeof(w));
        return w;
    }
    return b <= 4 ? mmq_q6_K_read_u32(block + 192 + 4 * (b - 1)) : 0u;
}
