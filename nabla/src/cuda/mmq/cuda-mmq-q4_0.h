#pragma once
// The q4_0 pieces of the quantized tile kernel that also run on the host in tests: the unpacking
// of one 32-bit word of nibbles into two words of signed bytes, and the float fold of one block's
// exact integer sum.
#include "base/nabla-host-device.h"

#include <cstdint>

#define MMQ_Q4_0_QK           32
#define MMQ_Q4_0_BLOCK_BYTES  18
#define MMQ_Q4_0_BLOCKS_PER_K 8   // blocks of one 256-value k-step

// n - 8 in each byte (n = 0..15) with no borrow across bytes: the bytes are lifted by 0x80 first.
NABLA_HOST_DEVICE inline uint32_t mmq_q4_0_offset_bytes(uint32_t nibbles) {
    return ((nibbles | 0x80808080u) - 0x08080808u) ^ 0x80808080u;
}

// Bytes 4k..4k+3 of the quants of the block at `block` (2-byte aligned): values 4k..4k+3 as signed
// bytes in lo, values 16+4k..16+4k+3 in hi.
NABLA_HOST_DEVICE inline void mmq_q4_0_unpack(const uint8_t * block, int k, uint32_t & lo, uint32_t & hi) {
    const uint16_t * h = (const uint16_t *) (block + 2 + 4 * k);
    const uint32_t w = (uint32_t) h[0] | ((uint32_t) h[1] << 16);
    lo = mmq_q4_0_offset_bytes(w & 0x0F0F0F0Fu);
    hi = mmq_q4_0_offset_bytes((w >> 4) & 0x0F0F0F0Fu);
}

// One block's contribution: the exact sum S scaled by the weight scale, rounded, then fused with
// the activation scale.
NABLA_HOST_DEVICE inline float mmq_q4_0_fold(float acc, int32_t sum, float dx, float dy) {
    const float sx = (float) sum * dx;
    return fmaf(sx, dy, acc);
}
