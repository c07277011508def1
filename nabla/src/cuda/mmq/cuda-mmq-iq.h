#pragma once
// The iq2_xxs, iq2_xs, iq2_s and iq1_m pieces of the quantized tile kernel that also run on the
// host in tests: one 32-value sub-block of a 256-value block as eight words of signed bytes in
// value order, with its float scales (one per 32 values for iq2_xxs, one per 16 for the others).
// Each signed byte times its scale is the CPU dequantizer's weight, bit for bit. The activations
// of these types carry no sums, so iq1_m's shift of 1/8 is folded into the bytes: 8 g +- 1 with
// the scale dl / 8 (a power-of-two step, exact).
#include "base/nabla-host-device.h"
#include "base/nabla-quant-blocks.h"
#include "mmv/cuda-mmvq-dot.h"
#include "ops/convert/cuda-block-decode.h"
#include "ops/convert/cuda-quant-tables.h"

#include <stdint.h>

#define MMQ_IQ_QK 256   // values per weight block: one block per 256-value k-step

// Eight grid bytes of row under the eight sign bits of signs, as two words of signed bytes.
NABLA_HOST_DEVICE inline void mmq_iq_signed_group(uint64_t row, uint32_t signs, int * q) {
    q[0] = nabla_cuda_mmvq_signed4((uint32_t) row, signs & 15);
    q[1] = nabla_cuda_mmvq_signed4((uint32_t) (row >> 32), (signs >> 4) & 15);
}

// The iq2 scale of a 4-bit code s: (0.5 + s) d / 4, in the CPU's order of operations.
NABLA_HOST_DEVICE inline float mmq_iq2_scale(int s, float d) {
    return nabla_cuda_mul(nabla_cuda_mul(0.5f + (float) s, d), 0.25f);
}

// iq2_xxs: bytes 8ib..8ib+3 index the grid of groups 0..3; the word after them holds four 7-bit
// sign indices and the 4-bit scale in its top bits.
NABLA_HOST_DEVICE inline void mmq_iq2_xxs_unpack(const block_iq2_xxs * x, int ib, int * q, float * d) {
    const uint8_t * aux8 = (const uint8_t *) x->qs + 8 * ib;
    const uint32_t aux32 = nabla_load_u32(aux8 + 4);
    for (int l = 0; l < 4; ++l) {
        mmq_iq_signed_group(NABLA_CUDA_TAB(nabla_cuda_iq2xxs_grid, aux8[l]),
                            NABLA_CUDA_TAB(nabla_cuda_ksigns_iq2xs, (aux32 >> (7 * l)) & 127), q + 2 * l);
    }
    d[0] = mmq_iq2_scale((int) (aux32 >> 28), nabla_cuda_h2f(x->d));
}

// iq2_xs: each 16-bit word is a 9-bit grid index and a 7-bit sign index; a scale byte per 32
// values, its low nibble for the first 16.
NABLA_HOST_DEVICE inline void mmq_iq2_xs_unpack(const block_iq2_xs * x, int ib, int * q, float * d) {
    for (int l = 0; l < 4; ++l) {
        const uint32_t w = x->qs[4 * ib + l];
        mmq_iq_signed_group(NABLA_CUDA_TAB(nabla_cuda_iq2xs_grid, w & 511),
                            NABLA_CUDA_TAB(nabla_cuda_ksigns_iq2xs, w >> 9), q + 2 * l);
    }
    const float dx = nabla_cuda_h2f(x->d);
    d[0] = mmq_iq2_scale(x->scales[ib] & 15, dx);
    d[1] = mmq_iq2_scale(x->scales[ib] >> 4, dx);
}

// iq2_s: an index byte with two high bits from qh per group of 8, and a plain sign byte.
NABLA_HOST_DEVICE inline void mmq_iq2_s_unpack(const block_iq2_s * x, int ib, int * q, float * d) {
    for (int l = 0; l < 4; ++l) {
        const int idx = x->qs[4 * ib + l] | ((x->qh[ib] >> (2 * l)) & 3) << 8;
        mmq_iq_signed_group(NABLA_CUDA_TAB(nabla_cuda_iq2s_grid, idx), x->qs[QK_K / 8 + 4 * ib + l], q + 2 * l);
    }
    const float dx = nabla_cuda_h2f(x->d);
    d[0] = mmq_iq2_scale(x->scales[ib] & 15, dx);
    d[1] = mmq_iq2_scale(x->scales[ib] >> 4, dx);
}

// iq1_m: the f16 d from the top nibbles of the four scale words, two 3-bit scales per 32 values,
// per group of 8 an 11-bit grid index and the sign of the 1/8 shift. The packed grid holds each
// coordinate as g + 1.
NABLA_HOST_DEVICE inline void mmq_iq1_m_unpack(const block_iq1_m * x, int ib, int * q, float * d) {
    uint16_t sc[4];
    for (int w = 0; w < 4; ++w) {
        sc[w] = (uint16_t) (x->scales[2 * w] | x->scales[2 * w + 1] << 8);
    }
    const uint16_t dh =
        (uint16_t) ((sc[0] >> 12) | ((sc[1] >> 12) << 4) | ((sc[2] >> 12) << 8) | ((sc[3] >> 12) << 12));
    for (int l = 0; l < 4; ++l) {
        const int qh = x->qh[2 * ib + l / 2] >> (4 * (l % 2));
        const int idx = x->qs[4 * ib + l] | (qh & 7) << 8;
        const uint32_t packed = NABLA_CUDA_TAB(nabla_cuda_iq1s_grid, idx);
        const int shift = qh & 8 ? -1 : 1;
        for (int w = 0; w < 2; ++w) {
            uint32_t word = 0;
            for (int b = 0; b < 4; ++b) {
                const int c = (packed >> (8 * b + 4 * w)) & 15;
                word |= (uint32_t) (uint8_t) (int8_t) (8 * (c - 1) + shift) << (8 * b);
            }
            q[2 * l + w] = (int) word;
        }
    }
    const float dx = nabla_cuda_h2f(dh);
    const int s = sc[ib / 2] >> (6 * (ib % 2));
    d[0] = nabla_cuda_mul(nabla_cuda_mul(dx, (float) (2 * (s & 7) + 1)), 0.125f);
    d[1] = nabla_cuda_mul(nabla_cuda_mul(dx, (float) (2 * ((s >> 3) & 7) + 1)), 0.125f);
}

// Sub-block ib of the block at x, by weight type; scales_per_32 scales go to d.
template <int type> NABLA_HOST_DEVICE inline void mmq_iq_unpack(const void * x, int ib, int * q, float * d) {
    if constexpr (type == NABLA_TYPE_IQ2_XXS) {
        mmq_iq2_xxs_unpack((const block_iq2_xxs *) x, ib, q, d);
    } else if constexpr (type == NABLA_TYPE_IQ2_XS) {
        mmq_iq2_xs_unpack((const block_iq2_xs *) x, ib, q, d);
    } else if constexpr (type == NABLA_TYPE_IQ2_S) {
        mmq_iq2_s_unpack((const block_iq2_s *) x, ib, q, d);
    } else {
        static_assert(type == NABLA_TYPE_IQ1_M, "not an iq tile type");
        mmq_iq1_m_unpack((const block_iq1_m *) x, ib, q, d);
    }
}

// Block bytes and scales per 32 values (the weight tile's x_layout: 0 with one, 3 with two).
template <int type> struct mmq_iq_format;
template <> struct mmq_iq_format<NABLA_TYPE_IQ2_XXS> {
    static constexpr int block_bytes = sizeof(block_iq2_xxs);
    static constexpr int scales_per_32 = 1;
};
template <> struct mmq_iq_format<NABLA_TYPE_IQ2_XS> {
    static constexpr int block_bytes = sizeof(block_iq2_xs);
    static constexpr int scales_per_32 = 2;
};
template <> struct mmq_iq_format<NABLA_TYPE_IQ2_S> {
    static constexpr int block_bytes = sizeof(block_iq2_s);
    static constexpr int scales_per_32 = 2;
};
template <> struct mmq_iq_format<NABLA_TYPE_IQ1_M> {
    static constexpr int block_bytes = sizeof(block_iq1_m);
    static constexpr int scales_per_32 = 2;
};

// Words per weight-tile row: 64 words of bytes, the scales, padding to keep rows 16-byte aligned
// and the matrix loads free of bank conflicts (x_layout 0: 76, x_layout 3: 84).
NABLA_HOST_DEVICE constexpr int mmq_iq_row_words(int scales_per_32) { return scales_per_32 == 1 ? 76 : 84; }
