#pragma once
// Seeded weight blocks of a quantized type for the CUDA tests: random bytes with finite f16 scales
// (exact powers of two on request), so that every type's blocks dequantize to finite values (unless
// every mxfp4 exponent byte is asked for).
#include "nabla.h"
#include "quant/nabla-quants.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace tarn_test {

// A random binary16 pattern of magnitude 2^-7 .. 2^4; with pow2 an exact power of two.
inline uint16_t random_half(std::mt19937 & rng, bool pow2) {
    const uint16_t sign = (uint16_t) ((rng() & 1) << 15);
    const uint16_t exp = (uint16_t) (8 + rng() % 12);
    return (uint16_t) (sign | exp << 10 | (pow2 ? 0 : (rng() & 0x3FF)));
}

// byte offsets of the f16 scale fields of one block
inline std::vector<size_t> half_fields(nabla_type t) {
    switch (t) {
        case NABLA_TYPE_Q4_1: return {offsetof(block_q4_1, d), offsetof(block_q4_1, m)};
        case NABLA_TYPE_Q5_1: return {offsetof(block_q5_1, d), offsetof(block_q5_1, m)};
        case NABLA_TYPE_Q2_K: return {offsetof(block_q2_K, d), offsetof(block_q2_K, dmin)};
        case NABLA_TYPE_Q3_K: return {offsetof(block_q3_K, d)};
        case NABLA_TYPE_Q4_K: return {offsetof(block_q4_K, d), offsetof(block_q4_K, dmin)};
        case NABLA_TYPE_Q5_K: return {offsetof(block_q5_K, d), offsetof(block_q5_K, dmin)};
        case NABLA_TYPE_Q6_K: return {offsetof(block_q6_K, d)};
        case NABLA_TYPE_IQ1_M:
        case NABLA_TYPE_MXFP4:
        case NABLA_TYPE_NVFP4: return {};
        default: return {0};   // every other block starts with its f16 scale
    }
}

// nb random blocks of type t with finite scales (powers of two with pow2). mxfp4's shared exponent
// byte is kept within 2^-15 .. 2^14 unless any_e8m0, which leaves it random: every scale, the
// largest and the NaN code too.
inline std::vector<uint8_t> seeded_blocks(nabla_type t, int64_t nb, std::mt19937 & rng, bool pow2,
                                          bool any_e8m0 = false) {
    const size_t bs = nabla_type_size(t);
    std::vector<uint8_t> data(bs * nb);
    for (auto & b : data) {
        b = (uint8_t) rng();
    }
    for (int64_t i = 0; i < nb; ++i) {
        uint8_t * blk = data.data() + i * bs;
        for (size_t off : half_fields(t)) {
            const uint16_t h = random_half(rng, pow2);
            std::memcpy(blk + off, &h, 2);
        }
        if (t == NABLA_TYPE_IQ1_M) {   // the scale's nibbles sit on top of the four scale words
            const uint16_t h = random_half(rng, pow2);
            for (int w = 0; w < 4; ++w) {
                uint8_t & hi = blk[offsetof(block_iq1_m, scales) + 2 * w + 1];
                hi = (uint8_t) ((hi & 0x0F) | ((h >> (4 * w)) & 15) << 4);
            }
        }
        if (t == NABLA_TYPE_MXFP4 && !any_e8m0) {
            blk[0] = (uint8_t) (112 + rng() % 30);
        }
    }
    return data;
}

}   // namespace tarn_test
