#pragma once
// The iq4_nl pieces of the quantized tile kernel that also run on the host in tests: four values
// of a 32-value block through the non-linear table into one word of signed bytes (byte j holds
// value j in its low nibble, value j + 16 in its high one), by byte permutes over the table held
// in four words; the f16 scale is the tile's f32 word (cuda-mmq-q5_0.h). Each table value times
// the scale is the CPU dequantizer's weight, bit for bit.
#include "base/nabla-host-device.h"
#include "base/nabla-quant-blocks.h"
#include "cuda-mmq-q5_0.h"
#include "cuda-mmq-unpack.h"

#include <cstdint>

#define MMQ_IQ4_NL_BLOCK_BYTES 18   // f16 d, 16 bytes of nibbles

// Table values 4w..4w+3 as one word of signed bytes (immediates in the kernels).
NABLA_HOST_DEVICE constexpr uint32_t mmq_iq4nl_table_word(int w) {
    constexpr int8_t kv[16] = NABLA_KVALUES_IQ4NL_INIT;
    return (uint32_t) (uint8_t) kv[4 * w] | (uint32_t) (uint8_t) kv[4 * w + 1] << 8 |
           (uint32_t) (uint8_t) kv[4 * w + 2] << 16 | (uint32_t) (uint8_t) kv[4 * w + 3] << 24;
}

// The nibbles of the four bytes of w at shift (0: low nibbles, 4: high ones) as the four
// nibbles of a byte-permute selector.
NABLA_HOST_DEVICE inline uint32_t mmq_nibble_selector(uint32_t w, int shift) {
    const uint32_t q = (w >> shift) & 0x0F0F0F0Fu;
    const uint32_t s = q | (q >> 4);
    return (s & 0xFFu) | ((s >> 8) & 0xFF00u);
}

// The table values of the four nibbles of sel as one word of signed bytes, by byte permutes in
// registers rather than table reads: entries 0..7 and 8..15 by the low three bits, then the half
// by the fourth.
NABLA_HOST_DEVICE inline uint32_t mmq_iq4nl_lookup(uint32_t sel) {
    const uint32_t low = mmq_byte_perm(mmq_iq4nl_table_word(0), mmq_iq4nl_table_word(1), sel & 0x7777u);
    const uint32_t high = mmq_byte_perm(mmq_iq4nl_table_word(2), mmq_iq4nl_table_word(3), sel & 0x7777u);
    return mmq_byte_perm(low, high, 0x3210u | ((sel >> 1) & 0x4444u));
}

// Values 4k..4k+3 (lo) and 16+4k..16+4k+3 (hi) of the block.
NABLA_HOST_DEVICE inline void mmq_iq4_nl_unpack(const uint8_t * block, int k, uint32_t & lo, uint32_t & hi) {
    const uint32_t w = mmq_load_u32_aligned2(block + 2 + 4 * k);
    lo = mmq_iq4nl_lookup(mmq_nibble_selector(w, 0));
    hi = mmq_iq4nl_lookup(mmq_nibble_selector(w, 4));
}
