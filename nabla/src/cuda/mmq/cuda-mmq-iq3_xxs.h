#pragma once
// The iq3_xxs pieces of the quantized tile kernel that also run on the host in tests: four values
// of one 32-value sub-block of a 256-value block as one word of signed bytes (a 4-byte grid row
// under four bits of the group's 7-bit sign index), and the sub-block's scale ((0.5 + s) d) / 2
// from the top four bits of its sign word as the tile's f32 word, in the CPU dequantizer's order
// of operations, so each signed byte times the scale is its weight, bit for bit.
#include "base/nabla-host-device.h"
#include "base/nabla-quant-blocks.h"
#include "cuda-mmq-q5_0.h"
#include "mmv/cuda-mmvq-dot.h"
#include "ops/convert/cuda-block-decode.h"
#include "ops/convert/cuda-quant-tables.h"

#include <cstdint>
#include <cstring>

#define MMQ_IQ3_XXS_BLOCK_BYTES 98   // f16 d, 64 grid bytes, 8 words of sign indices and scale

// The sign-and-scale word of sub-block b: four 7-bit sign indices, the 4-bit scale on top.
NABLA_HOST_DEVICE inline uint32_t mmq_iq3_xxs_aux(const uint8_t * block, int b) {
    return mmq_load_u32_aligned2(block + 2 + QK_K / 4 + 4 * b);
}

// Grid row j (values 4j..4j+3) of sub-block b under the signs of its 8-value group.
NABLA_HOST_DEVICE inline uint32_t mmq_iq3_xxs_word(const uint8_t * block, int b, int j, uint32_t aux) {
    const uint32_t signs = NABLA_CUDA_TAB(nabla_cuda_ksigns_iq2xs, (aux >> (7 * (j / 2))) & 127);
    const uint32_t grid = NABLA_CUDA_TAB(nabla_cuda_iq3xxs_grid, block[2 + 8 * b + j]);
    return (uint32_t) nabla_cuda_mmvq_signed4(grid, signs >> (4 * (j % 2)));
}

// Values 4k..4k+3 (lo) and 16+4k..16+4k+3 (hi) of sub-block b.
NABLA_HOST_DEVICE inline void mmq_iq3_xxs_unpack(const uint8_t * block, int b, int k, uint32_t & lo, uint32_t & hi) {
    const uint32_t aux = mmq_iq3_xxs_aux(block, b);
    lo = mmq_iq3_xxs_word(block, b, k, aux);
    hi = mmq_iq3_xxs_word(block, b, 4 + k, aux);
}

NABLA_HOST_DEVICE inline uint32_t mmq_iq3_xxs_scale_word(const uint8_t * block, int b) {
    const float d = nabla_cuda_h2f(((const block_iq3_xxs *) block)->d);
    const float db = nabla_cuda_mul(nabla_cuda_mul(0.5f + (float) (mmq_iq3_xxs_aux(block, b) >> 28), d), 0.5f);
    uint32_t w;
    memcpy(&w, &db, sizeof(w));
    return w;
}
