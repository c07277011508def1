#pragma once
// The q5_K pieces of the quantized tile kernel that also run on the host in tests: sub-block b
// of a 256-value block as codes 0..31 (four bits from the nibbles, the fifth from bit b of the
// high-bit byte of the weight's position in its sub-block). The scale pairs and the fold are
// q4_K's: the two types pack their scales alike and take layout-1 activations.
#include "base/nabla-host-device.h"
#include "cuda-mmq-q4_K.h"
#include "cuda-mmq-unpack.h"

#include <cstdint>

#define MMQ_Q5_K_BLOCK_BYTES 176   // f16 d, f16 dmin, 12 bytes of scales, 32 of fifth bits, 128 of nibbles

// Bit b of each byte of w into bit 4.
NABLA_HOST_DEVICE inline uint32_t mmq_q5_K_fifth_bits(uint32_t w, int b) { return ((w >> b) << 4) & 0x10101010u; }

// Weights 32b+4k..32b+4k+3 (lo) and 32b+16+4k.. (hi) of the block (4-byte aligned) as bytes
// 0..31: sub-blocks 2q and 2q+1 share nibble bytes 32q..32q+31, and weight l of every sub-block
// has its fifth bit in high-bit byte l.
NABLA_HOST_DEVICE inline void mmq_q5_K_unpack(const uint8_t * block, int b, int k, uint32_t & lo, uint32_t & hi) {
    const uint8_t * qh = block + 16;
    const uint8_t * qs = block + 48 + 32 * (b / 2);
    const int sh = 4 * (b % 2);
    lo = ((mmq_read_u32(qs + 4 * k) >> sh) & 0x0F0F0F0Fu) | mmq_q5_K_fifth_bits(mmq_read_u32(qh + 4 * k), b);
    hi = ((mmq_read_u32(qs + 16 + 4 * k) >> sh) & 0x0F0F0F0Fu) | mmq_q5_K_fifth_bits(mmq_read_u32(qh + 16 + 4 * k), b);
}
