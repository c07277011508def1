#pragma once
// The iq3_s pieces of the quantized tile kernel that also run on the host in tests: four values
// of one 32-value sub-block of a 256-value block as one word of signed bytes (the grid row of a
// 9-bit index, eight bits from qs and the ninth from qh, under four bits of the group's sign
// byte), and the sub-block's scale (1 + 2 s) d as the tile's f32 word, in the CPU dequantizer's
// order of operations, so each signed byte times the scale is its weight, bit for bit.
#include "base/nabla-host-device.h"
#include "base/nabla-quant-blocks.h"
#include "mmv/cuda-mmvq-dot.h"
#include "ops/convert/cuda-block-decode.h"
#include "ops/convert/cuda-quant-tables.h"

#include <cstdint>
#include <cstring>

#define MMQ_IQ3_S_BLOCK_BYTES 110   // f16 d, 64 index bytes, 8 high-bit bytes, 32 sign bytes, 4 scale bytes

// Grid row j (values 4j..4j+3) of sub-block b under the signs of its 8-value group.
NABLA_HOST_DEVICE inline uint32_t mmq_iq3_s_word(const block_iq3_s * x, int b, int j) {
    const int idx = x->qs[8 * b + j] | ((x->qh[b] >> j) & 1) << 8;
    const uint32_t signs = x->signs[4 * b + j / 2];
    return (uint32_t) nabla_cuda_mmvq_signed4(NABLA_CUDA_TAB(nabla_cuda_iq3s_grid, idx), signs >> (4 * (j % 2)));
}

// Values 4k..4k+3 (lo) and 16+4k..16+4k+3 (hi) of sub-block b.
NABLA_HOST_DEVICE inline void mmq_iq3_s_unpack(const uint8_t * block, int b, int k, uint32_t & lo, uint32_t & hi) {
    const block_iq3_s * x = (const block_iq3_s *) block;
    lo = mmq_iq3_s_word(x, b, k);
    hi = mmq_iq3_s_word(x, b, 4 + k);
}

NABLA_HOST_DEVICE inline uint32_t mmq_iq3_s_scale_word(const uint8_t * block, int b) {
    const block_iq3_s * x = (const block_iq3_s *) block;
    const int s = (x->scales[b / 2] >> (4 * (b % 2))) & 15;
    const float db = nabla_cuda_mul((float) (1 + 2 * s), nabla_cuda_h2f(x->d));
    uint32_t w;
    memcpy(&w, &db, sizeof(w));
    return w;
}
