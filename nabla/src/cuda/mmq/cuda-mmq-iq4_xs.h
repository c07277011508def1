#pragma once
// The iq4_xs pieces of the quantized tile kernel that also run on the host in tests: four values
// of one 32-value sub-block of a 256-value block through iq4_nl's table lookup into one word of
// signed bytes, and the sub-block's scale (ls - 32) d from its 6-bit code (low nibble in
// scales_l, two high bits in scales_h) as the tile's f32 word, formed as the CPU dequantizer
// forms it, so each table value times the scale is its weight, bit for bit.
#include "base/nabla-host-device.h"
#include "base/nabla-quant-blocks.h"
#include "cuda-mmq-iq4_nl.h"
#include "cuda-mmq-unpack.h"
#include "ops/convert/cuda-block-decode.h"

#include <cstdint>
#include <cstring>

#define MMQ_IQ4_XS_BLOCK_BYTES 136   // f16 d, u16 scales_h, 4 bytes scales_l, 128 bytes of nibbles

// Values 4k..4k+3 (lo) and 16+4k..16+4k+3 (hi) of sub-block b.
NABLA_HOST_DEVICE inline void mmq_iq4_xs_unpack(const uint8_t * block, int b, int k, uint32_t & lo, uint32_t & hi) {
    const block_iq4_xs * x = (const block_iq4_xs *) block;
    const uint32_t w = mmq_read_u32(x->qs + 16 * b + 4 * k);   // blocks of 136 bytes: 4-byte aligned
    lo = mmq_iq4nl_lookup(mmq_nibble_selector(w, 0));
    hi = mmq_iq4nl_lookup(mmq_nibble_selector(w, 4));
}

// The 6-bit scale code of sub-block b.
NABLA_HOST_DEVICE inline int mmq_iq4_xs_scale_code(const block_iq4_xs * x, int b) {
    return ((x->scales_l[b / 2] >> (4 * (b % 2))) & 15) | ((x->scales_h >> (2 * b)) & 3) << 4;
}

NABLA_HOST_DEVICE inline uint32_t mmq_iq4_xs_scale_word(const uint8_t * block, int b) {
    const block_iq4_xs * x = (const block_iq4_xs *) block;
    const float dl = nabla_cuda_mul((float) (mmq_iq4_xs_scale_code(x, b) - 32), nabla_cuda_h2f(x->d));
    uint32_t w;
    memcpy(&w, &dl, sizeof(w));
    return w;
}
