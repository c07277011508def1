#pragma once
// The q5_0 pieces of the quantized tile kernel that also run on the host in tests: the unpacking
// of four values of a block (low nibbles joined with their fifth bits, less 16) into one word of
// signed bytes, and the weight scale as the tile's f32 word.
#include "base/nabla-host-device.h"
#include "cuda-mmq-q4_0.h"

#include <cuda_fp16.h>

#include <cstdint>
#include <cstring>

#define MMQ_Q5_0_BLOCK_BYTES 22   // f16 d, 32 fifth bits, 16 bytes of nibbles

// Bits 0..3 of bits into bit 4 of bytes 0..3.
NABLA_HOST_DEVICE inline uint32_t mmq_spread_fifth_bits(uint32_t bits) {
    return ((bits & 1u) << 4) | ((bits & 2u) << 11) | ((bits & 4u) << 18) | ((bits & 8u) << 25);
}

// n - 16 in each byte (n = 0..31) with no borrow across bytes.
NABLA_HOST_DEVICE inline uint32_t mmq_q5_offset_bytes(uint32_t fives) {
    return ((fives | 0x80808080u) - 0x10101010u) ^ 0x80808080u;
}

// A little-endian 32-bit word at a 2-byte aligned address (the blocks are 22 bytes long).
NABLA_HOST_DEVICE inline uint32_t mmq_load_u32_aligned2(const uint8_t * p) {
    const uint16_t * h = (const uint16_t *) p;
    return (uint32_t) h[0] | ((uint32_t) h[1] << 16);
}

// The 5-bit codes 4k..4k+3 (lo) and 16+4k..16+4k+3 (hi) of a block whose fifth bits are qh and
// whose nibbles start at qs, still unsigned.
NABLA_HOST_DEVICE inline void mmq_q5_codes(const uint8_t * qs, uint32_t qh, int k, uint32_t & lo, uint32_t & hi) {
    const uint32_t w = mmq_load_u32_aligned2(qs + 4 * k);
    lo = (w & 0x0F0F0F0Fu) | mmq_spread_fifth_bits(qh >> (4 * k));
    hi = ((w >> 4) & 0x0F0F0F0Fu) | mmq_spread_fifth_bits(qh >> (16 + 4 * k));
}

NABLA_HOST_DEVICE inline void mmq_q5_0_unpack(const uint8_t * block, int k, uint32_t & lo, uint32_t & hi) {
    mmq_q5_codes(block + 6, mmq_load_u32_aligned2(block + 2), k, lo, hi);
    lo = mmq_q5_offset_bytes(lo);
    hi = mmq_q5_offset_bytes(hi);
}

// The f16 values in the low and the high half of a scale word, as floats.
NABLA_HOST_DEVICE inline float mmq_half_lo(uint32_t w) { return __half2float(__ushort_as_half((unsigned short) w)); }
NABLA_HOST_DEVICE inline float mmq_half_hi(uint32_t w) {
    return __half2float(__ushort_as_half((unsigned short) (w >> 16)));
}

// The f16 scale at the block's start as the bits of the tile's f32 scale word.
NABLA_HOST_DEVICE inline uint32_t mmq_f16_scale_word(const uint8_t * block) {
    const float d = __half2float(__ushort_as_half(*(const unsigned short *) block));
    uint32_t w;
    memcpy(&w, &d, sizeof(w));
    return w;
}
