// Row dequantizers of every block type, row data validation and the derived sign table.
//
// Every value is computed with the multiplication order of the format definition, so the
// floats written here are the reference that vector kernels are compared with.

#include "nabla-quants.h"
#include "base/nabla-impl.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <array>
#include <limits>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

// ---------------------------------------------------------------------------------------------
// derived tables
// ---------------------------------------------------------------------------------------------

static constexpr std::array<uint64_t, 128> make_ksigns64() {
    // Each of the 128 entries spreads one sign byte into 64 bits: bit j of the byte becomes 0xFF
    // or 0x00 in byte j of the result. A sign byte of 0x81 would become 0xFF000000000000FF. The
    // array starts zeroed because a constexpr function before C++20 may not leave a local
    // uninitialized.
    std::array<uint64_t, 128> t{};
    for (int i = 0; i < 128; ++i) {
        uint64_t v = 0;
        for (int j = 0; j < 8; ++j) {
            if (ksigns_iq2xs[i] & (1u << j)) {
                // The cast has to come before the shift: 0xFF is an int, and a shift by up to 56
                // bits needs a 64-bit operand.
                v |= (uint64_t) 0xFF << (8 * j);
            }
        }
        t[i] = v;
    }
    return t;
}

// Evaluated at compile time, so ksigns_iq2xs must itself be usable in a constant expression.
static constexpr std::array<uint64_t, 128> k_ksigns64 = make_ksigns64();

// A plain array cannot be initialized from a std::array, so the macros list the elements one by
// one: 16 uses of S8 with 8 entries each give the 128. Since each element is a constant
// expression, the table needs no run-time initialization and can be used by static constructors
// elsewhere.
const uint64_t ksigns64[128] = {
#define S(i) k_ksigns64[i]
#define S8(i) S(i), S(i + 1), S(i + 2), S(i + 3), S(i + 4), S(i + 5), S(i + 6), S(i + 7)
    S8(0), S8(8), S8(16), S8(24), S8(32), S8(40), S8(48), S8(56),
    S8(64), S8(72), S8(80), S8(88), S8(96), S8(104), S8(112), S8(120),
#undef S8
#undef S
};

// ---------------------------------------------------------------------------------------------
// helpers
// ---------------------------------------------------------------------------------------------

static inline float h2f(nabla_half h) {
    return NABLA_FP16_TO_FP32(h);
}

// 8 unsigned grid bytes times a scale, each product negated where its sign bit is set
static inline void grid_group_signed(float * y, uint64_t row, float db, uint8_t signs) {
#if defined(__AVX2__)
    // The low byte of row becomes y[0]. The bytes are zero-extended, so grid values stay in 0..255
    // and the sign comes only from the signs argument; iq1_group below differs here, as its bytes
    // are signed.
    const __m256 v = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_cvtsi64_si128((long long) row))),
                                   _mm256_set1_ps(db));
    // One test bit per lane, lowest lane first, so lane j looks at bit j of signs. With signs =
    // 0x05 the floats y[0] and y[2] are negated.
    const __m256i bits = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    // Comparing with the bit itself rather than with zero gives an all-ones lane exactly where the
    // bit is set, ready to be used as a mask.
    const __m256i neg = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(signs), bits), bits);
    // Only the float sign bit survives the mask. Flipping it by XOR matches the unary minus of the
    // scalar branch, including a zero product that turns into -0.0.
    const __m256 flip = _mm256_castsi256_ps(_mm256_and_si256(neg, _mm256_set1_epi32((int) 0x80000000u)));
    _mm256_storeu_ps(y, _mm256_xor_ps(v, flip));
#else
    // The product is formed first and negated afterwards, as in the vector branch. Both branches
    // must select the same lanes for a given signs byte, or the output would depend on the build
    // flags.
    for (int j = 0; j < 8; ++j) {
        const float v = (float) nabla_grid_byte(row, j) * db;
        y[j] = (signs & kmask_iq2xs[j]) ? -v : v;
    }
#endif
}

#if defined(__AVX2__)
// Declared ahead because these four are called before the AVX2 section; their bodies come after
// q3_K_scale and the shared store helpers, which they need.
static void dequant_q4_0_avx2(const block_q4_0 * x, float * y, int64_t nb);
static void dequant_q8_0_avx2(const block_q8_0 * x, float * y, int64_t nb);
static void dequant_q2_K_avx2(const block_q2_K * x, float * y, int64_t nb);
static void dequant_q3_K_avx2(const block_q3_K * x, float * y, int64_t nb);
#endif

// ---------------------------------------------------------------------------------------------
// legacy types
// ---------------------------------------------------------------------------------------------

void nabla_dequantize_row_q4_0(const void * vx, float * y, int64_t k) {
    // k counts floats, not bytes or blocks. The division to blocks truncates, so floats of a
    // trailing partial block are not written; callers pass a multiple of the block size. The same
    // holds for the other block decoders below.
    const block_q4_0 * x = (const block_q4_0 *) vx;
#if defined(__AVX2__)
    dequant_q4_0_avx2(x, y, k / QK4_0);
#else
    const int64_t nb = k / QK4_0;
    for (int64_t i = 0; i < nb; i++) {
        const float d = h2f(x[i].d);
        for (int j = 0; j < QK4_0 / 2; ++j) {
            // The 4-bit code 0..15 is recentred to -8..7. Low nibbles fill the first half of the
            // block and high nibbles the second half, so the two values in a byte are not
            // neighbours in y. A first byte of 0x3A gives y[0] = 2 * d and y[QK4_0 / 2] = -5 * d.
            const int x0 = (x[i].qs[j] & 0x0F) - 8;
            const int x1 = (x[i].qs[j] >> 4) - 8;
            y[i * QK4_0 + j]             = (float) x0 * d;
            y[i * QK4_0 + j + QK4_0 / 2] = (float) x1 * d;
        }
    }
#endif
}

void nabla_dequantize_row_q4_1(const void * vx, float * y, int64_t k) {
    const block_q4_1 * x = (const block_q4_1 *) vx;
    const int64_t nb = k / QK4_1;
    for (int64_t i = 0; i < nb; i++) {
        const float d = h2f(x[i].d);
        const float m = h2f(x[i].m);
        for (int j = 0; j < QK4_1 / 2; ++j) {
            // The code stays unsigned here, 0..15, because the block carries its own offset m:
            // code 0 decodes to m and code 15 to 15 * d + m. The nibble layout is that of q4_0.
            const int x0 = x[i].qs[j] & 0x0F;
            const int x1 = x[i].qs[j] >> 4;
            y[i * QK4_1 + j]             = (float) x0 * d + m;
            y[i * QK4_1 + j + QK4_1 / 2] = (float) x1 * d + m;
        }
    }
}

void nabla_dequantize_row_q5_0(const void * vx, float * y, int64_t k) {
    const block_q5_0 * x = (const block_q5_0 *) vx;
    const int64_t nb = k / QK5_0;
    for (int64_t i = 0; i < nb; i++) {
        const float d = h2f(x[i].d);
        // The 32 bits of qh hold the fifth code bit of the 32 values: bit j for value j of the
        // first half, bit j + 16 for value j of the second half.
        const uint32_t qh = nabla_load_u32(x[i].qh);
        for (int j = 0; j < QK5_0 / 2; ++j) {
            // The extra bit is moved to weight 16, above the nibble, giving 0..31 and after the
            // subtraction -16..15. A nibble of 3 decodes to 19 - 16 = 3 when its bit is set and to
            // 3 - 16 = -13 when it is clear.
            const int xh0 = ((qh >> j) & 1) << 4;
            const int xh1 = ((qh >> (j + 16)) & 1) << 4;
            const int x0 = ((x[i].qs[j] & 0x0F) | xh0) - 16;
            const int x1 = ((x[i].qs[j] >> 4) | xh1) - 16;
            y[i * QK5_0 + j]             = (float) x0 * d;
            y[i * QK5_0 + j + QK5_0 / 2] = (float) x1 * d;
        }
    }
}

void nabla_dequantize_row_q5_1(const void * vx, float * y, int64_t k) {
    const block_q5_1 * x = (const block_q5_1 *) vx;
    const int64_t nb = k / QK5_1;
    for (int64_t i = 0; i < nb; i++) {
        const float d = h2f(x[i].d);
        const float m = h2f(x[i].m);
        // Fifth bits are laid out as in q5_0, but the code is left unsigned at 0..31 and the
        // offset m is added instead of subtracting 16.
        const uint32_t qh = nabla_load_u32(x[i].qh);
        for (int j = 0; j < QK5_1 / 2; ++j) {
            const int xh0 = ((qh >> j) & 1) << 4;
            const int xh1 = ((qh >> (j + 16)) & 1) << 4;
            const int x0 = (x[i].qs[j] & 0x0F) | xh0;
            const int x1 = (x[i].qs[j] >> 4) | xh1;
            y[i * QK5_1 + j]             = (float) x0 * d + m;
            y[i * QK5_1 + j + QK5_1 / 2] = (float) x1 * d + m;
        }
    }
}

void nabla_dequantize_row_q8_0(const void * vx, float * y, int64_t k) {
    // Codes are stored as whole signed bytes in output order, so no unpacking is needed and each
    // value is just the byte times d.
    const block_q8_0 * x = (const block_q8_0 *) vx;
#if defined(__AVX2__)
    dequant_q8_0_avx2(x, y, k / QK8_0);
#else
    const int64_t nb = k / QK8_0;
    for (int64_t i = 0; i < nb; i++) {
        const float d = h2f(x[i].d);
        for (int j = 0; j < QK8_0; ++j) {
            y[i * QK8_0 + j] = (float) x[i].qs[j] * d;
        }
    }
#endif
}

// ---------------------------------------------------------------------------------------------
// k-quants
// ---------------------------------------------------------------------------------------------

void nabla_dequantize_row_q2_K(const void * vx, float * y, int64_t k) {
    const block_q2_K * x = (const block_q2_K *) vx;
#if defined(__AVX2__)
    dequant_q2_K_avx2(x, y, k / QK_K);
#else
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; i++) {
        const float d = h2f(x[i].d);
        const float dmin = h2f(x[i].dmin);
        const uint8_t * q = x[i].qs;
        // is runs through the 16 scale bytes of the block in output order, one per 16 floats. It
        // must advance once per group, including across the outer loops, so it is reset only per
        // block.
        int is = 0;
        for (int h = 0; h < QK_K / 128; ++h) {
            // Each run of 32 bytes holds 128 codes in four planes of two bits, and plane p
            // supplies 32 consecutive floats. Float 170 of a block has h = 1, p = 1 and l = 10, so
            // it comes from bits 2..3 of byte 42 and uses scale byte 10.
            for (int p = 0; p < 4; ++p) {
                // two groups of 16 with their own scale and minimum
                for (int half = 0; half < 2; ++half) {
                    const uint8_t sc = x[i].scales[is++];
                    // The low nibble scales d and the high nibble scales dmin, and the scaled
                    // minimum is subtracted. For sc = 0x35 a code of 2 decodes to 10 * d - 3 *
                    // dmin.
                    const float dl = d * (float) (sc & 0xF);
                    const float ml = dmin * (float) (sc >> 4);
                    for (int l = 0; l < 16; ++l) {
                        const int code = (q[32 * h + 16 * half + l] >> (2 * p)) & 3;
                        *y++ = (float) code * dl - ml;
                    }
                }
            }
        }
    }
#endif
}

// Reassembles 6-bit scale i (0..15) from 12 bytes. The low four bits are nibbles of bytes 0..7,
// low nibbles for i < 8 and high nibbles for the rest; the top two bits sit in bytes 8..11, four
// to a byte. Scale 13 takes the high nibble of s[5] and bits 6..7 of s[9]. The result is 0..63,
// and both q3_K decoders subtract 32 to make it signed.
static inline int q3_K_scale(const uint8_t * s, int i) {
    const int low = i < 8 ? (s[i] & 0xF) : (s[i - 8] >> 4);
    const int high = (s[8 + (i % 4)] >> (2 * (i / 4))) & 3;
    return low | high << 4;
}

void nabla_dequantize_row_q3_K(const void * vx, float * y, int64_t k) {
    const block_q3_K * x = (const block_q3_K *) vx;
#if defined(__AVX2__)
    dequant_q3_K_avx2(x, y, k / QK_K);
#else
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; i++) {
        const float d = h2f(x[i].d);
        const uint8_t * q = x[i].qs;
        // The 32 mask bytes hold the third bit of the codes. Byte l serves the eight floats of the
        // block whose index modulo 32 is l, one bit for each combination of h and p.
        const uint8_t * hm = x[i].hmask;
        int is = 0;
        for (int h = 0; h < QK_K / 128; ++h) {
            for (int p = 0; p < 4; ++p) {
                // Runs 0..7 over the block, so each mask bit is used by one plane. Float 170 (h =
                // 1, p = 1, l = 10) reads bit 5 of hm[10].
                const int bit = 4 * h + p;
                for (int half = 0; half < 2; ++half) {
                    const float dl = d * (float) (q3_K_scale(x[i].scales, is++) - 32);
                    for (int l = 16 * half; l < 16 * half + 16; ++l) {
                        // Two low bits give 0..3, and a clear mask bit lowers that by 4, so the
                        // code covers -4..3. A low part of 3 with a clear bit means -1.
                        int code = (q[32 * h + l] >> (2 * p)) & 3;
                        if (!(hm[l] & (1u << bit))) {
                            code -= 4;
                        }
                        *y++ = (float) code * dl;
                    }
                }
            }
        }
    }
#endif
}

// scale and minimum of pair j (0..7) of the 12 packed q4_K / q5_K scale bytes
static inline void get_scale_min_k4(int j, const uint8_t * q, uint8_t * d, uint8_t * m) {
    // Pairs 0..3 store scale and minimum in the low six bits of q[j] and q[j + 4]. The two spare
    // top bits of those eight bytes hold the upper bits of pairs 4..7, whose low nibbles share
    // bytes 8..11. For j = 5 with q[9] = 0xA7, q[1] = 0xC0 and q[5] = 0x40, the scale is 7 + 48 =
    // 55 and the minimum 10 + 16 = 26.
    if (j < 4) {
        *d = q[j] & 63;
        *m = q[j + 4] & 63;
    } else {
        *d = (q[j + 4] & 0xF) | ((q[j - 4] >> 6) << 4);
        *m = (q[j + 4] >> 4) | ((q[j] >> 6) << 4);
    }
}

// ---------------------------------------------------------------------------------------------
// AVX2 forms of the most used decoders: the same integer codes, converted exactly to float and
// multiplied (then subtracted) in the same order as the scalar loops, so the floats are equal.
// ---------------------------------------------------------------------------------------------

#if defined(__AVX2__)

// 32 signed bytes times one scale into 32 floats
static inline void store_i8x32_scaled(float * y, __m256i q, __m256 d) {
    // The widening instruction reads only the low 8 bytes of its operand, so the 32 bytes go
    // through in four groups, with an 8-byte shift to reach the upper half of each 128-bit lane.
    // Sign extension is required since the codes may be negative, and integers this small convert
    // to float exactly.
    const __m128i lo = _mm256_castsi256_si128(q);
    const __m128i hi = _mm256_extracti128_si256(q, 1);
    _mm256_storeu_ps(y + 0,  _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(lo)), d));
    _mm256_storeu_ps(y + 8,  _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(lo, 8))), d));
    _mm256_storeu_ps(y + 16, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(hi)), d));
    _mm256_storeu_ps(y + 24, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(hi, 8))), d));
}

// 16 signed bytes times one scale into 16 floats
static inline void store_i8x16_scaled(float * y, __m128i q, __m256 d) {
    // Half-width form for the types whose scale changes every 16 floats. It writes 16 floats
    // without any alignment requirement on y.
    _mm256_storeu_ps(y + 0, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(q)), d));
    _mm256_storeu_ps(y + 8, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(q, 8))), d));
}

// 16 packed bytes: low nibbles then high nibbles, as 32 bytes
static inline __m256i unpack_nibbles(const uint8_t * qs) {
    // There is no byte-wise shift in SSE, so the high nibbles are shifted in 16-bit lanes. That
    // drags bits of the upper byte into its neighbour, and the mask applied after the shift
    // removes them.
    const __m128i b = _mm_loadu_si128((const __m128i *) qs);
    const __m128i m = _mm_set1_epi8(0x0F);
    // The first argument of set_m128i is the upper lane, so the low nibbles land in bytes 0..15
    // and the high nibbles in 16..31, which is the output order of the block.
    return _mm256_set_m128i(_mm_and_si128(_mm_srli_epi16(b, 4), m), _mm_and_si128(b, m));
}

static void dequant_q4_0_avx2(const block_q4_0 * x, float * y, int64_t nb) {
    const __m256i eight = _mm256_set1_epi8(8);
    for (int64_t i = 0; i < nb; i++, y += QK4_0) {
        const __m256 d = _mm256_set1_ps(h2f(x[i].d));
        // Subtracting 8 in bytes cannot wrap as a signed value: 0..15 becomes -8..7, which the
        // store helper then sign-extends.
        store_i8x32_scaled(y, _mm256_sub_epi8(unpack_nibbles(x[i].qs), eight), d);
    }
}

static void dequant_q8_0_avx2(const block_q8_0 * x, float * y, int64_t nb) {
    for (int64_t i = 0; i < nb; i++, y += QK8_0) {
        const __m256 d = _mm256_set1_ps(h2f(x[i].d));
        // The 32 code bytes are already signed and in output order, so they go to the store helper
        // unchanged.
        store_i8x32_scaled(y, _mm256_loadu_si256((const __m256i *) x[i].qs), d);
    }
}

static void dequant_iq4_nl_avx2(const block_iq4_nl * x, float * y, int64_t nb) {
    // The 16 signed table bytes fit one register, so a byte shuffle works as a 16-entry lookup
    // with the codes as indices.
    const __m128i values = _mm_loadu_si128((const __m128i *) kvalues_iq4nl);
    const __m128i m = _mm_set1_epi8(0x0F);
    for (int64_t i = 0; i < nb; i++, y += QK4_NL) {
        const __m256 d = _mm256_set1_ps(h2f(x[i].d));
        const __m128i b = _mm_loadu_si128((const __m128i *) x[i].qs);
        // The mask is needed for more than isolating the nibble: the shuffle returns zero for an
        // index byte with its top bit set. Low nibbles give the first 16 floats and high nibbles
        // the next 16.
        store_i8x16_scaled(y, _mm_shuffle_epi8(values, _mm_and_si128(b, m)), d);
        store_i8x16_scaled(y + 16, _mm_shuffle_epi8(values, _mm_and_si128(_mm_srli_epi16(b, 4), m)), d);
    }
}

static void dequant_iq4_xs_avx2(const block_iq4_xs * x, float * y, int64_t nb) {
    const __m128i values = _mm_loadu_si128((const __m128i *) kvalues_iq4nl);
    const __m128i m = _mm_set1_epi8(0x0F);
    for (int64_t i = 0; i < nb; i++) {
        const float d = h2f(x[i].d);
        for (int ib = 0; ib < QK_K / 32; ++ib, y += 32) {
            // Each group of 32 floats has a 6-bit scale: a nibble from scales_l and two bits from
            // scales_h. Group 3 uses the high nibble of scales_l[1] and bits 6..7 of scales_h.
            // Subtracting 32 on the next line gives a signed factor of -32..31, and this factor is
            // multiplied by d before the table value to keep the scalar rounding.
            const int ls = ((x[i].scales_l[ib / 2] >> (4 * (ib % 2))) & 0xF) | (((x[i].scales_h >> (2 * ib)) & 3) << 4);
            const __m256 dl = _mm256_set1_ps((float) (ls - 32) * d);
            const __m128i b = _mm_loadu_si128((const __m128i *) (x[i].qs + 16 * ib));
            store_i8x16_scaled(y, _mm_shuffle_epi8(values, _mm_and_si128(b, m)), dl);
            store_i8x16_scaled(y + 16, _mm_shuffle_epi8(values, _mm_and_si128(_mm_srli_epi16(b, 4), m)), dl);
        }
    }
}

// Computes code * d - m for 32 unsigned codes, in four groups of 8 like store_i8x32_scaled.
// Multiply and subtract are written as two steps because a fused form rounds once and could differ
// in the last bit from a scalar result rounded twice.
static inline void store_u8x32_affine(float * y, __m256i q, __m256 d, __m256 m) {
    const __m128i lo = _mm256_castsi256_si128(q);
    const __m128i hi = _mm256_extracti128_si256(q, 1);
    const __m256 f0 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(lo));
    const __m256 f1 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(lo, 8)));
    const __m256 f2 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(hi));
    const __m256 f3 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(hi, 8)));
    _mm256_storeu_ps(y + 0,  _mm256_sub_ps(_mm256_mul_ps(f0, d), m));
    _mm256_storeu_ps(y + 8,  _mm256_sub_ps(_mm256_mul_ps(f1, d), m));
    _mm256_storeu_ps(y + 16, _mm256_sub_ps(_mm256_mul_ps(f2, d), m));
    _mm256_storeu_ps(y + 24, _mm256_sub_ps(_mm256_mul_ps(f3, d), m));
}

static void dequant_q4_K_avx2(const block_q4_K * x, float * y, int64_t nb) {
    const __m256i m4 = _mm256_set1_epi8(0x0F);
    for (int64_t i = 0; i < nb; i++) {
        const float d = h2f(x[i].d);
        const float dmin = h2f(x[i].dmin);
        // Each step turns 32 code bytes into 64 floats: the low nibbles with scale pair 2 * c,
        // then the high nibbles of the same bytes with pair 2 * c + 1.
        for (int c = 0; c < QK_K / 64; ++c, y += 64) {
            uint8_t sc, mn;
            get_scale_min_k4(2 * c, x[i].scales, &sc, &mn);
            // sc and mn are overwritten by the next get_scale_min_k4 call, so the first pair has
            // to be turned into vectors before it.
            const __m256 d1 = _mm256_set1_ps(d * (float) sc), m1 = _mm256_set1_ps(dmin * (float) mn);
            get_scale_min_k4(2 * c + 1, x[i].scales, &sc, &mn);
            const __m256 d2 = _mm256_set1_ps(d * (float) sc), m2 = _mm256_set1_ps(dmin * (float) mn);
            const __m256i q = _mm256_loadu_si256((const __m256i *) (x[i].qs + 32 * c));
            store_u8x32_affine(y, _mm256_and_si256(q, m4), d1, m1);
            store_u8x32_affine(y + 32, _mm256_and_si256(_mm256_srli_epi16(q, 4), m4), d2, m2);
        }
    }
}

// The 16-float form of store_u8x32_affine, used by q2_K, where scale and minimum change every 16
// floats.
static inline void store_u8x16_affine(float * y, __m128i q, __m256 d, __m256 m) {
    const __m256 f0 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(q));
    const __m256 f1 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(q, 8)));
    _mm256_storeu_ps(y + 0, _mm256_sub_ps(_mm256_mul_ps(f0, d), m));
    _mm256_storeu_ps(y + 8, _mm256_sub_ps(_mm256_mul_ps(f1, d), m));
}

static void dequant_q5_K_avx2(const block_q5_K * x, float * y, int64_t nb) {
    const __m256i m4 = _mm256_set1_epi8(0x0F);
    const __m256i one = _mm256_set1_epi8(1);
    for (int64_t i = 0; i < nb; i++) {
        const float d = h2f(x[i].d);
        const float dmin = h2f(x[i].dmin);
        // One load covers the whole block: each of the 32 bytes holds the fifth bit of eight
        // floats, two bits for each of the four 64-float steps.
        const __m256i qh = _mm256_loadu_si256((const __m256i *) x[i].qh);
        for (int c = 0; c < QK_K / 64; ++c, y += 64) {
            uint8_t sc, mn;
            get_scale_min_k4(2 * c, x[i].scales, &sc, &mn);
            const __m256 d1 = _mm256_set1_ps(d * (float) sc), m1 = _mm256_set1_ps(dmin * (float) mn);
            get_scale_min_k4(2 * c + 1, x[i].scales, &sc, &mn);
            const __m256 d2 = _mm256_set1_ps(d * (float) sc), m2 = _mm256_set1_ps(dmin * (float) mn);
            const __m256i q = _mm256_loadu_si256((const __m256i *) (x[i].qs + 32 * c));
            // Shifting in 16-bit lanes mixes neighbouring bytes, but the mask keeps only bit 0 of
            // each byte, which is that byte's own bit 2 * c. The result is 0 or 1 per byte, so the
            // shift left by 4 to weight 16 cannot spill into the next byte.
            const __m256i h1 = _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(qh, 2 * c), one), 4);
            const __m256i h2 = _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(qh, 2 * c + 1), one), 4);
            store_u8x32_affine(y, _mm256_or_si256(_mm256_and_si256(q, m4), h1), d1, m1);
            store_u8x32_affine(y + 32, _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(q, 4), m4), h2), d2, m2);
        }
    }
}

static void dequant_q2_K_avx2(const block_q2_K * x, float * y, int64_t nb) {
    const __m256i m3 = _mm256_set1_epi8(3);
    for (int64_t i = 0; i < nb; i++) {
        const float d = h2f(x[i].d);
        const float dmin = h2f(x[i].dmin);
        int is = 0;
        for (int h = 0; h < QK_K / 128; ++h) {
            const __m256i q = _mm256_loadu_si256((const __m256i *) (x[i].qs + 32 * h));
            for (int p = 0; p < 4; ++p, y += 32) {
                // Selects plane p of the 32 bytes. The mask also discards the bits that the 16-bit
                // shift carries over from the neighbouring byte.
                const __m256i codes = _mm256_and_si256(_mm256_srli_epi16(q, 2 * p), m3);
                for (int half = 0; half < 2; ++half) {
                    const uint8_t sc = x[i].scales[is++];
                    const __m256 dl = _mm256_set1_ps(d * (float) (sc & 0xF));
                    const __m256 ml = _mm256_set1_ps(dmin * (float) (sc >> 4));
                    // The lower 16 codes use the first scale byte of the plane and the upper 16
                    // the second, so the lane choice must stay in step with is.
                    const __m128i c16 = half ? _mm256_extracti128_si256(codes, 1) : _mm256_castsi256_si128(codes);
                    store_u8x16_affine(y + 16 * half, c16, dl, ml);
                }
            }
        }
    }
}

static void dequant_q3_K_avx2(const block_q3_K * x, float * y, int64_t nb) {
    const __m256i m3 = _mm256_set1_epi8(3);
    const __m256i one = _mm256_set1_epi8(1);
    const __m256i four = _mm256_set1_epi8(4);
    for (int64_t i = 0; i < nb; i++) {
        const float d = h2f(x[i].d);
        const __m256i hm = _mm256_loadu_si256((const __m256i *) x[i].hmask);
        int is = 0;
        for (int h = 0; h < QK_K / 128; ++h) {
            const __m256i q = _mm256_loadu_si256((const __m256i *) (x[i].qs + 32 * h));
            for (int p = 0; p < 4; ++p, y += 32) {
                const __m256i low = _mm256_and_si256(_mm256_srli_epi16(q, 2 * p), m3);
                // Moves the mask bit of this plane to bit 0 of each byte, giving 0 or 1. Shifted
                // left by 2 and inverted against 4 below, it yields 4 exactly where the bit is
                // clear, and that is subtracted from the low bits.
                const __m256i hbit = _mm256_and_si256(_mm256_srli_epi16(hm, 4 * h + p), one);
                // code = low when the mask bit is set, low - 4 otherwise
                const __m256i codes = _mm256_sub_epi8(low, _mm256_andnot_si256(_mm256_slli_epi16(hbit, 2), four));
                for (int half = 0; half < 2; ++half) {
                    // The 6-bit scale is recentred to -32..31 as an integer and only then
                    // multiplied by d, in the same order as the scalar loop.
                    const __m256 dl = _mm256_set1_ps(d * (float) (q3_K_scale(x[i].scales, is++) - 32));
                    const __m128i c16 = half ? _mm256_extracti128_si256(codes, 1) : _mm256_castsi256_si128(codes);
                    store_i8x16_scaled(y + 16 * half, c16, dl);
                }
            }
        }
    }
}

static void dequant_q6_K_avx2(const block_q6_K * x, float * y, int64_t nb) {
    const __m256i m4 = _mm256_set1_epi8(0x0F);
    const __m256i m2 = _mm256_set1_epi8(3);
    const __m256i off = _mm256_set1_epi8(32);
    for (int64_t i = 0; i < nb; i++) {
        const float d = h2f(x[i].d);
        // Each half decodes 128 floats from 64 bytes of low nibbles and 32 bytes of two-bit upper
        // parts.
        for (int h = 0; h < 2; ++h) {
            const __m256i ql0 = _mm256_loadu_si256((const __m256i *) (x[i].ql + 64 * h));
            const __m256i ql1 = _mm256_loadu_si256((const __m256i *) (x[i].ql + 64 * h + 32));
            const __m256i qh = _mm256_loadu_si256((const __m256i *) (x[i].qh + 32 * h));
            // The four rows of 32 floats in output order: low nibbles of both 32-byte runs first,
            // then the high nibbles of both. Index r here must match the bit position 2 * r taken
            // from qh.
            const __m256i low[4] = {
                _mm256_and_si256(ql0, m4), _mm256_and_si256(ql1, m4),
                _mm256_and_si256(_mm256_srli_epi16(ql0, 4), m4), _mm256_and_si256(_mm256_srli_epi16(ql1, 4), m4),
            };
            for (int r = 0; r < 4; ++r) {
                const __m256i high = _mm256_and_si256(_mm256_srli_epi16(qh, 2 * r), m2);
                // Four low bits and two high bits give 0..63, recentred to -32..31. With low = 5
                // and high = 2 the code is 37 - 32 = 5.
                const __m256i code = _mm256_sub_epi8(_mm256_or_si256(low[r], _mm256_slli_epi16(high, 4)), off);
                // Scales are per 16 floats, so row r of half h uses entries is and is + 1 of the
                // 16; h = 1 and r = 2 gives 12 and 13.
                const int is = 8 * h + 2 * r;
                float * out = y + 128 * h + 32 * r;
                store_i8x16_scaled(out, _mm256_castsi256_si128(code), _mm256_set1_ps((float) x[i].scales[is] * d));
                store_i8x16_scaled(out + 16, _mm256_extracti128_si256(code, 1),
                                   _mm256_set1_ps((float) x[i].scales[is + 1] * d));
            }
        }
        // y moves only after both halves, since out is computed from the start of the block.
        y += QK_K;
    }
}

static void dequant_iq2_xxs_avx2(const block_iq2_xxs * x, float * y, int64_t nb) {
    for (int64_t i = 0; i < nb; i++) {
        const float d = h2f(x[i].d);
        const uint8_t * qs = (const uint8_t *) x[i].qs;
        for (int ib = 0; ib < QK_K / 32; ++ib) {
            // Every 32 floats take 8 bytes: four grid indices, then a 32-bit word with four 7-bit
            // sign indices in bits 0..27 and a 4-bit scale in bits 28..31.
            const uint8_t * aux8 = qs + 8 * ib;
            const uint32_t aux32 = nabla_load_u32(aux8 + 4);
            // The scale s stands for s + 0.5, so it never becomes zero. For s = 3 the factor is
            // 3.5 * d * 0.25 = 0.875 * d. The bracketing fixes the rounding order and must match
            // the scalar loop.
            const float db = ((0.5f + (float) (aux32 >> 28)) * d) * 0.25f;
            for (int l = 0; l < 4; ++l, y += 8) {
                // A 7-bit index selects a full byte of eight signs from ksigns_iq2xs, which is how
                // 32 signs fit into 28 bits.
                grid_group_signed(y, iq2xxs_grid[aux8[l]], db, ksigns_iq2xs[(aux32 >> (7 * l)) & 127]);
            }
        }
    }
}

#endif  // __AVX2__

void nabla_dequantize_row_q4_K(const void * vx, float * y, int64_t k) {
    const block_q4_K * x = (const block_q4_K *) vx;
#if defined(__AVX2__)
    dequant_q4_K_avx2(x, y, k / QK_K);
#else
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; i++) {
        const float d = h2f(x[i].d);
        const float dmin = h2f(x[i].dmin);
        const uint8_t * q = x[i].qs;
        for (int c = 0; c < QK_K / 64; ++c) {
            uint8_t sc, m;
            get_scale_min_k4(2 * c, x[i].scales, &sc, &m);
            // d1 and m1 have to be computed before the second get_scale_min_k4 call, which reuses
            // sc and m.
            const float d1 = d * (float) sc, m1 = dmin * (float) m;
            get_scale_min_k4(2 * c + 1, x[i].scales, &sc, &m);
            const float d2 = d * (float) sc, m2 = dmin * (float) m;
            // Both loops read the same 32 bytes: low nibbles become floats 0..31 of the step and
            // high nibbles floats 32..63, each half with its own scale and minimum.
            for (int l = 0; l < 32; ++l) *y++ = (float) (q[32 * c + l] & 0xF) * d1 - m1;
            for (int l = 0; l < 32; ++l) *y++ = (float) (q[32 * c + l] >> 4) * d2 - m2;
        }
    }
#endif
}

void nabla_dequantize_row_q5_K(const void * vx, float * y, int64_t k) {
    const block_q5_K * x = (const block_q5_K *) vx;
#if defined(__AVX2__)
    dequant_q5_K_avx2(x, y, k / QK_K);
#else
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; i++) {
        const float d = h2f(x[i].d);
        const float dmin = h2f(x[i].dmin);
        const uint8_t * q = x[i].qs;
        const uint8_t * qh = x[i].qh;
        for (int c = 0; c < QK_K / 64; ++c) {
            uint8_t sc, m;
            get_scale_min_k4(2 * c, x[i].scales, &sc, &m);
            const float d1 = d * (float) sc, m1 = dmin * (float) m;
            get_scale_min_k4(2 * c + 1, x[i].scales, &sc, &m);
            const float d2 = d * (float) sc, m2 = dmin * (float) m;
            // Masks for the fifth code bit in qh[l]: bits 2 * c and 2 * c + 1. For c = 3 they are
            // 64 and 128, so the last step still fits in a byte. The bits add 16 to the nibble,
            // giving codes 0..31.
            const uint8_t u1 = (uint8_t) (1u << (2 * c)), u2 = (uint8_t) (2u << (2 * c));
            for (int l = 0; l < 32; ++l) {
                *y++ = (float) ((q[32 * c + l] & 0xF) + (qh[l] & u1 ? 16 : 0)) * d1 - m1;
            }
            for (int l = 0; l < 32; ++l) {
                *y++ = (float) ((q[32 * c + l] >> 4) + (qh[l] & u2 ? 16 : 0)) * d2 - m2;
            }
        }
    }
#endif
}

void nabla_dequantize_row_q6_K(const void * vx, float * y, int64_t k) {
    const block_q6_K * x = (const block_q6_K *) vx;
#if defined(__AVX2__)
    dequant_q6_K_avx2(x, y, k / QK_K);
#else
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; i++) {
        const float d = h2f(x[i].d);
        for (int e = 0; e < QK_K; ++e) {
            // Locates float e directly. For e = 200: h = 1, r = 2 and l = 8, so the low part is
            // the high nibble of ql[72], the upper part is bits 4..5 of qh[40], and the scale is
            // entry 12.
            const int h = e / 128, r = (e % 128) / 32, l = e % 32;
            const uint8_t qlb = x[i].ql[64 * h + (r & 1) * 32 + l];
            const int low = r < 2 ? (qlb & 0xF) : (qlb >> 4);
            const int high = (x[i].qh[32 * h + l] >> (2 * r)) & 3;
            const int code = low | high << 4;
            // The scale is multiplied by d before the code, matching the vector form; grouping the
            // factors differently could change the last bit.
            y[i * QK_K + e] = ((float) x[i].scales[e / 16] * d) * (float) (code - 32);
        }
    }
#endif
}

// ---------------------------------------------------------------------------------------------
// iq2 family
// ---------------------------------------------------------------------------------------------

void nabla_dequantize_row_iq2_xxs(const void * vx, float * y, int64_t k) {
    const block_iq2_xxs * x = (const block_iq2_xxs *) vx;
#if defined(__AVX2__)
    dequant_iq2_xxs_avx2(x, y, k / QK_K);
#else
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; i++) {
        const float d = h2f(x[i].d);
        // Read as bytes because each 8-byte group mixes single-byte grid indices with a 32-bit
        // word, as laid out in dequant_iq2_xxs_avx2.
        const uint8_t * qs = (const uint8_t *) x[i].qs;
        for (int ib = 0; ib < QK_K / 32; ++ib) {
            const uint8_t * aux8 = qs + 8 * ib;
            const uint32_t aux32 = nabla_load_u32(aux8 + 4);
            const float db = ((0.5f + (float) (aux32 >> 28)) * d) * 0.25f;
            for (int l = 0; l < 4; ++l) {
                const uint64_t row = iq2xxs_grid[aux8[l]];
                const uint8_t signs = ksigns_iq2xs[(aux32 >> (7 * l)) & 127];
                for (int j = 0; j < 8; ++j) {
                    // Writes out the scalar branch of grid_group_signed in place: product first,
                    // then the sign.
                    const float v = (float) nabla_grid_byte(row, j) * db;
                    *y++ = (signs & kmask_iq2xs[j]) ? -v : v;
                }
            }
        }
    }
#endif
}

void nabla_dequantize_row_iq2_xs(const void * vx, float * y, int64_t k) {
    const block_iq2_xs * x = (const block_iq2_xs *) vx;
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; i++) {
        const float d = h2f(x[i].d);
        for (int ib = 0; ib < QK_K / 32; ++ib) {
            float db[2];
            // One scale byte covers 32 floats, with the low nibble for the first 16 and the high
            // nibble for the last 16; db[l / 2] picks between them for the four groups of 8.
            db[0] = ((0.5f + (float) (x[i].scales[ib] & 0xF)) * d) * 0.25f;
            db[1] = ((0.5f + (float) (x[i].scales[ib] >> 4)) * d) * 0.25f;
            for (int l = 0; l < 4; ++l) {
                const uint16_t q = x[i].qs[4 * ib + l];
                // Each 16-bit code holds a 9-bit grid index and, above it, a 7-bit sign index. The
                // code 0x0C07 means grid row 7 with sign entry 6.
                grid_group_signed(y, iq2xs_grid[q & 511], db[l / 2], ksigns_iq2xs[q >> 9]);
                y += 8;
            }
        }
    }
}

void nabla_dequantize_row_iq2_s(const void * vx, float * y, int64_t k) {
    const block_iq2_s * x = (const block_iq2_s *) vx;
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; i++) {
        const float d = h2f(x[i].d);
        const uint8_t * qs = x[i].qs;
        // The first QK_K / 8 bytes of qs are grid indices and the signs follow them. Here each
        // group of 8 stores its full sign byte, so there is no lookup in ksigns_iq2xs.
        const uint8_t * signs = x[i].qs + QK_K / 8;
        for (int ib = 0; ib < QK_K / 32; ++ib) {
            float db[2];
            db[0] = ((0.5f + (float) (x[i].scales[ib] & 0xF)) * d) * 0.25f;
            db[1] = ((0.5f + (float) (x[i].scales[ib] >> 4)) * d) * 0.25f;
            for (int l = 0; l < 4; ++l) {
                // Two bits of qh extend the index byte to 10 bits, 0..1023. With qh[ib] = 0xE4 and
                // l = 2 the two bits are 2, so 512 is added to the byte.
                const int idx = qs[4 * ib + l] | (((x[i].qh[ib] >> (2 * l)) & 3) << 8);
                grid_group_signed(y, iq2s_grid[idx], db[l / 2], signs[4 * ib + l]);
                y += 8;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// iq3 family
// ---------------------------------------------------------------------------------------------

void nabla_dequantize_row_iq3_xxs(const void * vx, float * y, int64_t k) {
    const block_iq3_xxs * x = (const block_iq3_xxs *) vx;
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; i++) {
        const float d = h2f(x[i].d);
        const uint8_t * qs = x[i].qs;
        // The index bytes take QK_K / 4 bytes, two for each 8 floats, and are followed by one
        // 32-bit word per 32 floats with the same split as in iq2_xxs: 28 bits of sign indices and
        // a 4-bit scale.
        const uint8_t * scales_and_signs = qs + QK_K / 4;
        for (int ib = 0; ib < QK_K / 32; ++ib) {
            const uint32_t aux32 = nabla_load_u32(scales_and_signs + 4 * ib);
            // The final factor is 0.5 here, not the 0.25 of the iq2 decoders.
            const float db = ((0.5f + (float) (aux32 >> 28)) * d) * 0.5f;
            for (int l = 0; l < 4; ++l) {
                const uint8_t signs = ksigns_iq2xs[(aux32 >> (7 * l)) & 127];
                // Grid entries of this family cover 4 floats, so two of them are joined into one
                // row. The first must go into the low half because the low bytes are written
                // first, and the second is widened to 64 bits before the shift by 32.
                const uint64_t row = iq3xxs_grid[qs[8 * ib + 2 * l + 0]] |
                                     (uint64_t) iq3xxs_grid[qs[8 * ib + 2 * l + 1]] << 32;
                grid_group_signed(y, row, db, signs);
                y += 8;
            }
        }
    }
}

void nabla_dequantize_row_iq3_s(const void * vx, float * y, int64_t k) {
    const block_iq3_s * x = (const block_iq3_s *) vx;
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; i++) {
        const float d = h2f(x[i].d);
        const uint8_t * qs = x[i].qs;
        for (int ib = 0; ib < QK_K / 32; ++ib) {
            // Two groups of 32 floats share a scale byte, the even group in its low nibble.
            const int s = (x[i].scales[ib / 2] >> (4 * (ib % 2))) & 0xF;
            // Scale s stands for the odd factor 2 * s + 1, so 0..15 maps to 1..31 and cannot be
            // zero.
            const float db = (float) (1 + 2 * s) * d;
            const uint8_t qh = x[i].qh[ib];
            for (int l = 0; l < 4; ++l) {
                // Each of the eight index bytes gets its ninth bit from qh, in order: entry 2 * l
                // uses bit 2 * l and entry 2 * l + 1 the bit after it. The index range is 0..511.
                const int i1 = qs[8 * ib + 2 * l + 0] | (((qh >> (2 * l + 0)) & 1) << 8);
                const int i2 = qs[8 * ib + 2 * l + 1] | (((qh >> (2 * l + 1)) & 1) << 8);
                const uint64_t row = iq3s_grid[i1] | (uint64_t) iq3s_grid[i2] << 32;
                grid_group_signed(y, row, db, x[i].signs[4 * ib + l]);
                y += 8;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// iq1 family: (row + delta) * ((2s + 1) * d)
// ---------------------------------------------------------------------------------------------

static inline void iq1_group(float * y, uint64_t row, float delta, float dl) {
#if defined(__AVX2__)
    // Grid bytes are sign-extended here, unlike in grid_group_signed, where they are unsigned
    // magnitudes. The delta is added before scaling, so it shifts the values in units of dl.
    const __m256 g = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_cvtsi64_si128((long long) row)));
    _mm256_storeu_ps(y, _mm256_mul_ps(_mm256_set1_ps(dl), _mm256_add_ps(g, _mm256_set1_ps(delta))));
#else
    for (int j = 0; j < 8; ++j) {
        // The int8_t cast matches the sign extension of the vector branch; without it a grid byte
        // of 0xFF would count as 255 instead of -1.
        y[j] = dl * ((float) (int8_t) nabla_grid_byte(row, j) + delta);
    }
#endif
}

void nabla_dequantize_row_iq1_s(const void * vx, float * y, int64_t k) {
    const block_iq1_s * x = (const block_iq1_s *) vx;
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; i++) {
        const float d = h2f(x[i].d);
        for (int ib = 0; ib < QK_K / 32; ++ib) {
            // One 16-bit word describes 32 floats: bits 0..11 hold four 3-bit upper parts of the
            // grid indices, bits 12..14 the scale and bit 15 the sign of delta. The word 0xA000
            // gives a scale of 5 * d, a negative delta and no index extension.
            const uint16_t qh = x[i].qh[ib];
            const float dl = d * (float) (2 * ((qh >> 12) & 7) + 1);
            const float delta = (qh & 0x8000) ? -IQ1_DELTA : IQ1_DELTA;
            for (int l = 0; l < 4; ++l) {
                // Eight stored bits plus three from qh give an 11-bit index, 0..2047, which
                // iq1s_grid must cover.
                const int idx = x[i].qs[4 * ib + l] | (((qh >> (3 * l)) & 7) << 8);
                iq1_group(y, iq1s_grid[idx], delta, dl);
                y += 8;
            }
        }
    }
}

void nabla_dequantize_row_iq1_xs(const void * vx, float * y, int64_t k) {
    const block_iq1_xs * x = (const block_iq1_xs *) vx;
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; i++) {
        const float d = h2f(x[i].d);
        for (int ib = 0; ib < QK_K / 32; ++ib) {
            // Scale and delta sign share a nibble per 32 floats: three scale bits and the sign in
            // bit 3. Even groups use the low nibble. A nibble of 0xB means 7 * d with a negative
            // delta.
            const int nib = (x[i].scales[ib / 2] >> (4 * (ib % 2))) & 0xF;
            const float dl = d * (float) (2 * (nib & 7) + 1);
            const float delta = (nib & 8) ? -IQ1_DELTA : IQ1_DELTA;
            const uint8_t qh = x[i].qh[ib];
            for (int l = 0; l < 4; ++l) {
                // With the scale kept elsewhere, qh has room for two extra index bits per group of
                // 8, so the index covers 0..1023.
                const int idx = x[i].qs[4 * ib + l] | (((qh >> (2 * l)) & 3) << 8);
                iq1_group(y, iq1_xs_grid[idx], delta, dl);
                y += 8;
            }
        }
    }
}

void nabla_dequantize_row_iq1_xxs(const void * vx, float * y, int64_t k) {
    const block_iq1_xxs * x = (const block_iq1_xxs *) vx;
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; i++) {
        const float d = h2f(x[i].d);
        for (int ib = 0; ib < QK_K / 32; ++ib) {
            // A single byte carries everything besides the index bytes: bits 0..3 are the ninth
            // index bits of the four groups, bits 4..6 the scale and bit 7 the delta sign. For
            // 0xB4 the scale is 7 * d, delta is negative and only group 2 has its index raised by
            // 256.
            const uint8_t qh = x[i].qh[ib];
            const float dl = d * (float) (2 * ((qh >> 4) & 7) + 1);
            const float delta = (qh & 0x80) ? -IQ1_DELTA : IQ1_DELTA;
            for (int l = 0; l < 4; ++l) {
                const int idx = x[i].qs[4 * ib + l] | (((qh >> l) & 1) << 8);
                iq1_group(y, iq1_xxs_grid[idx], delta, dl);
                y += 8;
            }
        }
    }
}

void nabla_dequantize_row_iq1_xxxs(const void * vx, float * y, int64_t k) {
    const block_iq1_xxxs * x = (const block_iq1_xxxs *) vx;
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; i++) {
        const float d = h2f(x[i].d);
        for (int ib = 0; ib < QK_K / 32; ++ib) {
            const int nib = (x[i].scales[ib / 2] >> (4 * (ib % 2))) & 0xF;
            const float dl = d * (float) (2 * (nib & 7) + 1);
            const float delta = (nib & 8) ? -IQ1_DELTA : IQ1_DELTA;
            for (int l = 0; l < 4; ++l) {
                // The stored byte is the whole grid index, 0..255. Scale and delta sign use the
                // same nibble layout as iq1_xs.
                iq1_group(y, iq1_xxxs_grid[x[i].qs[4 * ib + l]], delta, dl);
                y += 8;
            }
        }
    }
}

void nabla_dequantize_row_iq1_m(const void * vx, float * y, int64_t k) {
    const block_iq1_m * x = (const block_iq1_m *) vx;
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; i++) {
        // The four 16-bit words serve two purposes: their low 12 bits hold 3-bit scales and their
        // top nibbles together hold the block scale.
        uint16_t sc[4];
        for (int w = 0; w < 4; ++w) {
            sc[w] = nabla_load_u16(x[i].scales + 2 * w);
        }
        // Word 0 supplies the lowest nibble of the half-precision value and word 3 the highest.
        // Top nibbles 0, 0, 0xC and 3 form 0x3C00, which is 1.0. The IQ1_M case of
        // nabla_validate_row_data rebuilds the value in the same way, so both must change
        // together.
        const nabla_half dh = (nabla_half) ((sc[0] >> 12) | ((sc[1] >> 12) << 4) | ((sc[2] >> 12) << 8) | ((sc[3] >> 12) << 12));
        const float d = h2f(dh);
        for (int ib = 0; ib < QK_K / 32; ++ib) {
            // Each word serves two groups of 32 floats with two scales each, one per 16 floats.
            // Group 5 reads word 2 at shift 6: bits 6..8 for its first half and bits 9..11 for its
            // second.
            const int shift = 6 * (ib % 2);
            const float dl1 = d * (float) (2 * ((sc[ib / 2] >> shift) & 7) + 1);
            const float dl2 = d * (float) (2 * ((sc[ib / 2] >> (shift + 3)) & 7) + 1);
            for (int l = 0; l < 4; ++l) {
                // A nibble of qh belongs to each group of 8 floats: three upper index bits and, in
                // its top bit, the delta sign. Delta can therefore change every 8 floats here,
                // while the other iq1 decoders fix it for 32.
                const uint8_t qh = x[i].qh[2 * ib + l / 2];
                const int hi = (l % 2 == 0) ? (qh & 7) : ((qh >> 4) & 7);
                const int idx = x[i].qs[4 * ib + l] | (hi << 8);
                const bool neg = (l % 2 == 0) ? (qh & 0x08) : (qh & 0x80);
                iq1_group(y, iq1s_grid[idx], neg ? -IQ1_DELTA : IQ1_DELTA, l < 2 ? dl1 : dl2);
                y += 8;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// non-linear 4-bit types
// ---------------------------------------------------------------------------------------------

void nabla_dequantize_row_iq4_nl(const void * vx, float * y, int64_t k) {
    const block_iq4_nl * x = (const block_iq4_nl *) vx;
#if defined(__AVX2__)
    dequant_iq4_nl_avx2(x, y, k / QK4_NL);
#else
    const int64_t nb = k / QK4_NL;
    for (int64_t i = 0; i < nb; i++) {
        const float d = h2f(x[i].d);
        for (int j = 0; j < QK4_NL / 2; ++j) {
            // The nibble is an index into a table of 16 values rather than a number itself, so the
            // spacing of the levels is set by kvalues_iq4nl.
            y[j]              = (float) kvalues_iq4nl[x[i].qs[j] & 0xF] * d;
            y[j + QK4_NL / 2] = (float) kvalues_iq4nl[x[i].qs[j] >> 4] * d;
        }
        y += QK4_NL;
    }
#endif
}

void nabla_dequantize_row_iq4_xs(const void * vx, float * y, int64_t k) {
    const block_iq4_xs * x = (const block_iq4_xs *) vx;
#if defined(__AVX2__)
    dequant_iq4_xs_avx2(x, y, k / QK_K);
#else
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; i++) {
        const float d = h2f(x[i].d);
        const uint8_t * qs = x[i].qs;
        for (int ib = 0; ib < QK_K / 32; ++ib) {
            // The split scale is the one described in dequant_iq4_xs_avx2; the two expressions
            // must stay identical.
            const int ls = ((x[i].scales_l[ib / 2] >> (4 * (ib % 2))) & 0xF) | (((x[i].scales_h >> (2 * ib)) & 3) << 4);
            const float dl = (float) (ls - 32) * d;
            for (int j = 0; j < 16; ++j) {
                y[j]      = (float) kvalues_iq4nl[qs[j] & 0xF] * dl;
                y[j + 16] = (float) kvalues_iq4nl[qs[j] >> 4] * dl;
            }
            // Both pointers advance per group of 32 floats, 32 outputs for 16 bytes, so they are
            // never reset between groups of a block.
            y += 32;
            qs += 16;
        }
    }
#endif
}

// ---------------------------------------------------------------------------------------------
// ternary types
// ---------------------------------------------------------------------------------------------

static const uint8_t k_pow3[5] = { 1, 3, 9, 27, 81 };

// Extracts base-3 digit n of a byte read as a fraction b / 256. Multiplying by 3^n and keeping
// eight bits drops the digits before it, then multiplying by 3 and taking the carry above bit 7
// gives a digit of 0..2. For b = 200, digit 0 is 600 >> 8 = 2; digit 1 starts from 600 mod 256 =
// 88 and is 264 >> 8 = 1.
static inline int tq1_digit(uint8_t b, int n) {
    // The narrowing to eight bits is the step that removes the earlier digits, so it must not be
    // widened away.
    const uint8_t q = (uint8_t) (b * k_pow3[n]);
    return ((uint16_t) q * 3) >> 8;
}

void nabla_dequantize_row_tq1_0(const void * vx, float * y, int64_t k) {
    const block_tq1_0 * x = (const block_tq1_0 *) vx;
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; i++) {
        const float d = h2f(x[i].d);
        // The 256 floats are covered in three parts: 32 bytes with five digits (0..159), 16 bytes
        // with five digits (160..239) and 4 bytes with four digits (240..255). Within a part,
        // digit n of all bytes comes before digit n + 1 of any.
        for (int n = 0; n < 5; ++n) {
            for (int m = 0; m < 32; ++m) {
                // Digits 0, 1 and 2 stand for -1, 0 and 1, hence the subtraction before scaling.
                y[32 * n + m] = (float) (tq1_digit(x[i].qs[m], n) - 1) * d;
            }
        }
        for (int n = 0; n < 5; ++n) {
            for (int m = 0; m < 16; ++m) {
                y[160 + 16 * n + m] = (float) (tq1_digit(x[i].qs[32 + m], n) - 1) * d;
            }
        }
        // The last four bytes carry only four digits each, as 16 floats remain; a fifth pass would
        // write beyond the block.
        for (int n = 0; n < 4; ++n) {
            for (int j = 0; j < 4; ++j) {
                y[240 + 4 * n + j] = (float) (tq1_digit(x[i].qh[j], n) - 1) * d;
            }
        }
        y += QK_K;
    }
}

void nabla_dequantize_row_tq2_0(const void * vx, float * y, int64_t k) {
    const block_tq2_0 * x = (const block_tq2_0 *) vx;
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; i++) {
        const float d = h2f(x[i].d);
        for (int e = 0; e < QK_K; ++e) {
            // Same plane layout as q2_K: within a run of 32 bytes, plane p of two bits supplies
            // floats 32 * p to 32 * p + 31.
            const int h = e / 128, p = (e % 128) / 32, l = e % 32;
            const int code = (x[i].qs[32 * h + l] >> (2 * p)) & 3;
            // Two bits can also hold 3, which this decodes to 2 * d; the decoder does not reject
            // it.
            y[e] = (float) (code - 1) * d;
        }
        y += QK_K;
    }
}

// ---------------------------------------------------------------------------------------------
// floating-point micro-block types
// ---------------------------------------------------------------------------------------------

void nabla_dequantize_row_mxfp4(const void * vx, float * y, int64_t k) {
    const block_mxfp4 * x = (const block_mxfp4 *) vx;
    const int64_t nb = k / QK_MXFP4;
    for (int64_t i = 0; i < nb; i++) {
        // The shared exponent becomes one scale for the whole block. Low nibbles fill the first
        // half of the block and high nibbles the second.
        const float d = nabla_e8m0_to_fp32_half(x[i].e);
        for (int j = 0; j < QK_MXFP4 / 2; ++j) {
            y[j]                = (float) kvalues_fp4[x[i].qs[j] & 0xF] * d;
            y[j + QK_MXFP4 / 2] = (float) kvalues_fp4[x[i].qs[j] >> 4] * d;
        }
        y += QK_MXFP4;
    }
}

void nabla_dequantize_row_nvfp4(const void * vx, float * y, int64_t k) {
    const block_nvfp4 * x = (const block_nvfp4 *) vx;
    const int64_t nb = k / QK_NVFP4;
    for (int64_t i = 0; i < nb; i++) {
        // Every 16 floats have their own scale byte and 8 code bytes. The split into low and high
        // nibbles is done within these 16 floats, not across the whole block as in mxfp4.
        for (int s = 0; s < QK_NVFP4 / 16; ++s) {
            // The 0.5 is folded into the scale once per group, so the inner loop has a single
            // multiplication per value.
            const float d = nabla_ue4m3_to_fp32(x[i].d[s]) * 0.5f;
            for (int j = 0; j < 8; ++j) {
                const uint8_t b = x[i].qs[8 * s + j];
                y[16 * s + j]     = (float) kvalues_fp4[b & 0xF] * d;
                y[16 * s + j + 8] = (float) kvalues_fp4[b >> 4] * d;
            }
        }
        y += QK_NVFP4;
    }
}

// Every E4M3 byte decoded once: (m + 8) * 2^(e - 10), or m * 2^-9 for e = 0, with the sign bit.
// The mxfp8 table keeps the sign on NaN too; the f8_e4m3 row converter always gives +NaN.
struct e4m3_tables {
    float signed_nan[256];
    float plain_nan[256];
};

static constexpr e4m3_tables make_e4m3_tables() {
    // Both tables are filled in one pass over all 256 bytes and differ only in the sign of NaN for
    // bytes with the top bit set.
    e4m3_tables t{};
    for (int b = 0; b < 256; ++b) {
        const int e = (b >> 3) & 15, m = b & 7;
        float v = 0.0f;
        // Only the all-ones exponent with an all-ones mantissa is NaN. Other bytes with e = 15 are
        // finite, up to (6 + 8) * 2^5 = 448, and the format has no infinity.
        if (e == 15 && m == 7) {
            v = std::numeric_limits<float>::quiet_NaN();
            t.plain_nan[b] = v;
            t.signed_nan[b] = (b & 0x80) ? -v : v;
            continue;
        }
        if (e == 0) {
            // Without the implicit leading one, the smallest step is 1 / 512, so the byte 0x01
            // decodes to 2^-9 and zero falls out as m = 0.
            v = (float) m / 512.0f;
        } else {
            // The power of two is applied by repeated halving or doubling, as the standard scaling
            // functions are not usable in constant expressions in older language versions. The
            // byte 0x38 has e = 7 and m = 0, so 8 is halved three times to 1.0.
            v = (float) (m + 8);
            for (int i = 10; i > e; --i) v /= 2;   // exact: powers of two only
            for (int i = 10; i < e; ++i) v *= 2;
        }
        // Negating after scaling keeps the magnitude exact and turns the byte 0x80 into -0.0 in
        // both tables.
        v = (b & 0x80) ? -v : v;
        t.plain_nan[b] = v;
        t.signed_nan[b] = v;
    }
    return t;
}

static constexpr e4m3_tables k_e4m3 = make_e4m3_tables();

static inline float mxfp8_element(uint8_t b) {
    return k_e4m3.signed_nan[b];
}

void nabla_dequantize_row_mxfp8(const void * vx, float * y, int64_t k) {
    const block_mxfp8 * x = (const block_mxfp8 *) vx;
    const int64_t nb = k / QK_MXFP8;
    for (int64_t i = 0; i < nb; i++) {
        // An exponent byte of 255 reads as NaN and makes the whole block NaN, which is why
        // nabla_validate_row_data rejects it for this type.
        const float d = nabla_e8m0_to_fp32(x[i].e);
        for (int j = 0; j < QK_MXFP8; ++j) {
            y[j] = mxfp8_element(x[i].qs[j]) * d;
        }
        y += QK_MXFP8;
    }
}

// ---------------------------------------------------------------------------------------------
// low-bit symmetric types and f8_e4m3
// ---------------------------------------------------------------------------------------------

void nabla_dequantize_row_q1_0(const void * vx, float * y, int64_t k) {
    const block_q1_0 * x = (const block_q1_0 *) vx;
    const int64_t nb = k / QK1_0;
    for (int64_t i = 0; i < nb; i++) {
        const float d = h2f(x[i].d);
        for (int e = 0; e < QK1_0; ++e) {
            // One bit per float, lowest bit first, with no code for zero: a set bit means d and a
            // clear bit -d.
            y[e] = (x[i].qs[e / 8] >> (e % 8)) & 1 ? d : -d;
        }
        y += QK1_0;
    }
}

void nabla_dequantize_row_q2_0(const void * vx, float * y, int64_t k) {
    const block_q2_0 * x = (const block_q2_0 *) vx;
    const int64_t nb = k / QK2_0;
    for (int64_t i = 0; i < nb; i++) {
        const float d = h2f(x[i].d);
        for (int e = 0; e < QK2_0; ++e) {
            // Four neighbouring floats share a byte, lowest bits first, unlike the planes of
            // tq2_0. Float 6 is bits 4..5 of byte 1. Codes 0..3 decode to -1, 0, 1 and 2 times d.
            const int code = (x[i].qs[e / 4] >> (2 * (e % 4))) & 3;
            y[e] = (float) (code - 1) * d;
        }
        y += QK2_0;
    }
}

void nabla_dequantize_row_f8_e4m3(const void * vx, float * y, int64_t k) {
    const uint8_t * x = (const uint8_t *) vx;
    int64_t i = 0;
    // No blocks or scales here: one byte gives one float by lookup. The loop takes four at a time
    // while four remain, and the loop after it handles the last k % 4, so any k >= 0 is fully
    // converted.
    for (; i + 4 <= k; i += 4) {
        y[i + 0] = k_e4m3.plain_nan[x[i + 0]];
        y[i + 1] = k_e4m3.plain_nan[x[i + 1]];
        y[i + 2] = k_e4m3.plain_nan[x[i + 2]];
        y[i + 3] = k_e4m3.plain_nan[x[i + 3]];
    }
    for (; i < k; ++i) {
        y[i] = k_e4m3.plain_nan[x[i]];
    }
}

// ---------------------------------------------------------------------------------------------
// row data validation
// ---------------------------------------------------------------------------------------------

static const char * const k_validate = "nabla_validate_row_data";

// false (with the message) when the half h is infinite or NaN
static bool validate_half(nabla_half h, size_t i) {
    // A half with all five exponent bits set is not finite; the mantissa tells the two cases
    // apart. 0x7C00 and 0xFC00 are infinities, 0x7E00 is a NaN, and 0x7BFF, the largest finite
    // value, passes.
    if ((h & 0x7C00) == 0x7C00) {
        if (h & 0x3FF) {
            fprintf(stderr, "nabla_validate_row_data: found nan value at block %zu\n", i);
        } else {
            fprintf(stderr, "nabla_validate_row_data: found inf value at block %zu\n", i);
        }
        return false;
    }
    return true;
}

// The 32-bit counterpart of validate_half, used for f32 rows and the q8_K scale. For f32 the
// reported block number is the element index, as a block is one value.
static bool validate_float(float f, size_t i) {
    if (isinf(f)) {
        fprintf(stderr, "nabla_validate_row_data: found inf value at block %zu\n", i);
        return false;
    }
    if (isnan(f)) {
        fprintf(stderr, "nabla_validate_row_data: found nan value at block %zu\n", i);
        return false;
    }
    return true;
}

// the f16 fields of a block at their offsets, checked in the given order
template <typename block_t, size_t N>
static bool validate_halves(const void * data, size_t nb, const size_t (&offsets)[N]) {
    // Fields are reached by byte offset from the start of each block, so one template serves every
    // block layout. The scan stops at the first bad field, and the order of offsets decides which
    // one is reported.
    const uint8_t * p = (const uint8_t *) data;
    for (size_t i = 0; i < nb; ++i) {
        for (size_t f = 0; f < N; ++f) {
            if (!validate_half(nabla_load_u16(p + i * sizeof(block_t) + offsets[f]), i)) {
                return false;
            }
        }
    }
    return true;
}

template <typename block_t>
static bool validate_e8m0(const void * data, size_t nb, bool reject_255) {
    // With reject_255 false no byte can fail and the result is true; the flag exists so that mxfp4
    // and mxfp8 can share the template.
    const block_t * b = (const block_t *) data;
    for (size_t i = 0; i < nb; ++i) {
        if (reject_255 && b[i].e == 255) {
            fprintf(stderr, "nabla_validate_row_data: found invalid e value %d at block %zu\n", (int) b[i].e, i);
            return false;
        }
    }
    return true;
}

// Both macros use data and nb from the function they are expanded in. The braced list lets the
// compiler deduce N, so adding a field needs only one more offset.
#define VALIDATE_D(type) validate_halves<type>(data, nb, { offsetof(type, d) })
#define VALIDATE_D_M(type, f2) validate_halves<type>(data, nb, { offsetof(type, d), offsetof(type, f2) })

bool nabla_validate_row_data(enum nabla_type type, const void * data, size_t nbytes) {
    const int t = (int) type;
    // The range test comes first so that the size lookup sees only valid type numbers. Rejecting a
    // size of zero also protects the modulo and division below.
    if (t < 0 || t >= NABLA_TYPE_COUNT || nabla_type_size(type) == 0) {
        fprintf(stderr, "%s: invalid type %d\n", k_validate, t);
        return false;
    }
    const size_t ts = nabla_type_size(type);
    // Only whole blocks are accepted. A length of 0 passes and gives nb = 0, so the type checks
    // that loop over blocks then return true.
    if (nbytes % ts != 0) {
        fprintf(stderr, "%s: invalid size %zu for type %s (type size = %zu)\n", k_validate, nbytes,
                nabla_type_name(type), ts);
        return false;
    }
    const size_t nb = nbytes / ts;

    switch (type) {
        case NABLA_TYPE_F32: {
            for (size_t i = 0; i < nb; ++i) {
                float f;
                // Copied rather than dereferenced, so data needs no float alignment and no
                // aliasing rule is broken.
                memcpy(&f, (const uint8_t *) data + 4 * i, 4);
                if (!validate_float(f, i)) return false;
            }
            return true;
        }
        case NABLA_TYPE_F64: {
            for (size_t i = 0; i < nb; ++i) {
                double f;
                memcpy(&f, (const uint8_t *) data + 8 * i, 8);
                // Doubles are tested at full width instead of through validate_float: narrowing to
                // float would turn a large finite double into infinity.
                if (isinf(f)) {
                    fprintf(stderr, "nabla_validate_row_data: found inf value at block %zu\n", i);
                    return false;
                }
                if (isnan(f)) {
                    fprintf(stderr, "nabla_validate_row_data: found nan value at block %zu\n", i);
                    return false;
                }
            }
            return true;
        }
        case NABLA_TYPE_F16: {
            for (size_t i = 0; i < nb; ++i) {
                if (!validate_half(nabla_load_u16((const uint8_t *) data + 2 * i), i))
                    return false;
            }
            return true;
        }
        case NABLA_TYPE_BF16: {
            // Unlike the other checks this one scans the entire row and reports totals. When both
            // kinds occur, only the NaN count is printed.
            int nans = 0, infs = 0;
            for (size_t i = 0; i < nb; ++i) {
                // The sign is masked off, so one comparison covers both signs: 0x7F80 is infinity
                // and anything above it a NaN.
                const uint16_t v = nabla_load_u16((const uint8_t *) data + 2 * i) & 0x7FFF;
                nans += v > 0x7F80;
                infs += v == 0x7F80;
            }
            if (nans) {
                fprintf(stderr, "%s: found %d NaNs in row of %zu BF16 values\n", k_validate, nans, nb);
                return false;
            }
            if (infs) {
                fprintf(stderr, "%s: found %d infinities in row of %zu BF16 values\n", k_validate, infs, nb);
                return false;
            }
            return true;
        }
        // For the block types below only the half-precision scale, plus the second field where one
        // is named, is checked. The packed codes are not examined.
        case NABLA_TYPE_Q4_0:     return VALIDATE_D(block_q4_0);
        case NABLA_TYPE_Q5_0:     return VALIDATE_D(block_q5_0);
        case NABLA_TYPE_Q8_0:     return VALIDATE_D(block_q8_0);
        case NABLA_TYPE_Q1_0:     return VALIDATE_D(block_q1_0);
        case NABLA_TYPE_Q2_0:     return VALIDATE_D(block_q2_0);
        case NABLA_TYPE_IQ4_NL:   return VALIDATE_D(block_iq4_nl);
        case NABLA_TYPE_IQ2_XXS:  return VALIDATE_D(block_iq2_xxs);
        case NABLA_TYPE_IQ2_XS:   return VALIDATE_D(block_iq2_xs);
        case NABLA_TYPE_IQ2_S:    return VALIDATE_D(block_iq2_s);
        case NABLA_TYPE_IQ3_XXS:  return VALIDATE_D(block_iq3_xxs);
        case NABLA_TYPE_IQ3_S:    return VALIDATE_D(block_iq3_s);
        case NABLA_TYPE_IQ1_S:    return VALIDATE_D(block_iq1_s);
        case NABLA_TYPE_IQ4_XS:   return VALIDATE_D(block_iq4_xs);
        case NABLA_TYPE_IQ1_XS:   return VALIDATE_D(block_iq1_xs);
        case NABLA_TYPE_IQ1_XXS:  return VALIDATE_D(block_iq1_xxs);
        case NABLA_TYPE_IQ1_XXXS: return VALIDATE_D(block_iq1_xxxs);
        case NABLA_TYPE_Q4_1:     return VALIDATE_D_M(block_q4_1, m);
        case NABLA_TYPE_Q5_1:     return VALIDATE_D_M(block_q5_1, m);
        case NABLA_TYPE_Q2_K:     return VALIDATE_D_M(block_q2_K, dmin);
        case NABLA_TYPE_Q4_K:     return VALIDATE_D_M(block_q4_K, dmin);
        case NABLA_TYPE_Q5_K:     return VALIDATE_D_M(block_q5_K, dmin);
        case NABLA_TYPE_Q3_K:     return VALIDATE_D(block_q3_K);
        case NABLA_TYPE_Q6_K:     return VALIDATE_D(block_q6_K);
        case NABLA_TYPE_TQ1_0:    return VALIDATE_D(block_tq1_0);
        case NABLA_TYPE_TQ2_0:    return VALIDATE_D(block_tq2_0);
        // The scale of this type is a 32-bit float, not a half, so it cannot go through
        // validate_halves.
        case NABLA_TYPE_Q8_K: {
            for (size_t i = 0; i < nb; ++i) {
                float d;
                memcpy(&d, (const uint8_t *) data + i * sizeof(block_q8_K) + offsetof(block_q8_K, d), 4);
                if (!validate_float(d, i)) return false;
            }
            return true;
        }
        // There is no separate scale field to point an offset at; the half is gathered from the
        // top nibbles of the four scale words, as in the decoder.
        case NABLA_TYPE_IQ1_M: {
            const block_iq1_m * b = (const block_iq1_m *) data;
            for (size_t i = 0; i < nb; ++i) {
                uint16_t sc[4];
                for (int w = 0; w < 4; ++w)
                    sc[w] = nabla_load_u16(b[i].scales + 2 * w);
                const nabla_half d = (nabla_half) ((sc[0] >> 12) | ((sc[1] >> 12) << 4) | ((sc[2] >> 12) << 8) | ((sc[3] >> 12) << 12));
                if (!validate_half(d, i)) return false;
            }
            return true;
        }
        // Every mxfp4 exponent byte is a finite scale (its halved E8M0 has no NaN); only mxfp8
        // reads 255 as NaN.
        case NABLA_TYPE_MXFP4: return validate_e8m0<block_mxfp4>(data, nb, false);
        // The shared exponent is the only thing tested. NaN codes among the elements of a block do
        // not make the row invalid.
        case NABLA_TYPE_MXFP8: return validate_e8m0<block_mxfp8>(data, nb, true);
        case NABLA_TYPE_F8_E4M3: {
            const uint8_t * p = (const uint8_t *) data;
            for (size_t i = 0; i < nb; ++i) {
                // With the sign removed, 0x7F is the single NaN pattern. Infinity needs no test
                // because the format has none.
                if ((p[i] & 0x7F) == 0x7F) {
                    fprintf(stderr, "%s: found NaN at index %zu in row of %zu F8_E4M3 values\n", k_validate, i, nb);
                    return false;
                }
            }
            return true;
        }
        // Integer rows cannot hold NaN or infinity. For nvfp4 the contents are likewise not
        // inspected, so only the type and size checks above apply.
        case NABLA_TYPE_I8:
        case NABLA_TYPE_I16:
        case NABLA_TYPE_I32:
        case NABLA_TYPE_I64:
        case NABLA_TYPE_NVFP4:
            return true;
        default:
            // q8_1 and anything else without a stored-data check
            fprintf(stderr, "%s: invalid type %d\n", k_validate, t);
            // A type can have a valid size and still end up here, so a new type must be given its
            // own case before its rows can pass.
            return false;
    }
}
