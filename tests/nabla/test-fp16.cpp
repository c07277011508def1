// Half and bfloat conversions: the software converters must agree bit for bit with the F16C
// hardware (round to nearest even) except for the documented NaN canonicalisation.
#include <gtest/gtest.h>

#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "nabla.h"
#include "test-support.h"

namespace {

// Copying the bytes keeps the exact pattern, so tests can tell -0.0f (0x80000000) from 0.0f and
// can compare NaNs, neither of which works with == on floats.
uint32_t bits_of(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof(u));
    return u;
}

float float_of(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof(f));
    return f;
}

// The unused lanes are zeroed by _mm_set_ss and the answer sits in the lowest 16-bit word. The
// sweep uses this scalar form to print the hardware value when it reports a mismatch.
uint16_t hw_fp32_to_fp16(float f) {
    return (uint16_t) _mm_extract_epi16(_mm_cvtps_ph(_mm_set_ss(f), _MM_FROUND_TO_NEAREST_INT), 0);
}

// No rounding mode is passed because every half value is exactly representable as a float. The
// instruction does quiet signalling NaNs: 0x7C01 widens to 0x7FC02000, not 0x7F802000.
float hw_fp16_to_fp32(uint16_t h) {
    return _mm_cvtss_f32(_mm_cvtph_ps(_mm_cvtsi32_si128(h)));
}

// With the sign masked off, infinity is exactly 0x7F800000, so a larger value has an all-ones
// exponent and a non-zero mantissa.
bool is_nan_bits(uint32_t u) {
    return (u & 0x7FFFFFFFu) > 0x7F800000u;
}

// Converts with the library and with the hardware, 8 at a time; returns the number of mismatches
// and records the first one.
size_t count_fp16_mismatches(const std::vector<uint32_t> & inputs, uint32_t * first_bad) {
    size_t bad = 0;
    for (size_t i = 0; i < inputs.size(); i += 8) {
        alignas(32) float in[8];
        alignas(16) uint16_t hw[8];
        const size_t n = std::min<size_t>(8, inputs.size() - i);
        for (size_t k = 0; k < 8; k++) {
            // A short last group is padded with its own first input, so the vector is fully
            // initialised without reading past the end. With 13 inputs, the second group has n = 5
            // and lanes 5 to 7 repeat inputs[8]; the compare loop stops at n and ignores them.
            in[k] = float_of(inputs[i + (k < n ? k : 0)]);
        }
        // The aligned load and store need the 32 and 16 byte alignment given to in and hw; an
        // unaligned buffer could fault here.
        _mm_store_si128((__m128i *) hw, _mm256_cvtps_ph(_mm256_load_ps(in), _MM_FROUND_TO_NEAREST_INT));
        for (size_t k = 0; k < n; k++) {
            const uint32_t u = inputs[i + k];
            uint16_t expected = hw[k];
            if (is_nan_bits(u)) {
                // The hardware keeps the upper payload bits, turning 0x7FC12345 into 0x7E09, so
                // its NaN result is replaced before comparing. Bit 31 moves down to bit 15, which
                // gives 0xFE00 for 0xFF800001.
                expected = (uint16_t) (((u >> 16) & 0x8000u) | 0x7E00u);   // every NaN becomes the canonical quiet NaN
            }
            const uint16_t got = nabla_fp32_to_fp16(in[k]);
            if (got != expected) {
                // Later mismatches only raise the count, and a null first_bad is accepted by
                // callers that need just the total.
                if (bad == 0 && first_bad) {
                    *first_bad = u;
                }
                bad++;
            }
        }
    }
    return bad;
}

} // namespace

TEST(Fp16, AllHalfPatternsMatchHardwareBitForBit) {
    std::vector<nabla_fp16_t> all(65536);
    for (uint32_t h = 0; h < 65536; h++) {
        all[h] = (nabla_fp16_t) h;
    }
    std::vector<float> row(65536);
    nabla_fp16_to_fp32_row(all.data(), row.data(), (int64_t) all.size());

    std::vector<float> table(65536);
    nabla_get_type_traits(NABLA_TYPE_F16)->to_float(all.data(), table.data(), (int64_t) all.size());

    for (uint32_t h = 0; h < 65536; h++) {
        // Comparing bits matters here because the 2046 NaN patterns would fail a float ==, while a
        // lost sign on zero would pass it.
        const uint32_t expected = bits_of(hw_fp16_to_fp32((uint16_t) h));
        ASSERT_EQ(bits_of(nabla_fp16_to_fp32((nabla_fp16_t) h)), expected) << "half 0x" << std::hex << h;
        ASSERT_EQ(bits_of(row[h]), expected) << "row, half 0x" << std::hex << h;
        ASSERT_EQ(bits_of(table[h]), expected) << "traits row, half 0x" << std::hex << h;
    }
}

TEST(Fp16, HalfToFloatEdgeValues) {
    EXPECT_EQ(nabla_fp16_to_fp32(0x3C00), 1.0f);
    EXPECT_EQ(nabla_fp16_to_fp32(0x0001), std::ldexp(1.0f, -24));
    // A float comparison would accept +0.0f here, so the sign is checked through the bits.
    EXPECT_EQ(bits_of(nabla_fp16_to_fp32(0x8000)), 0x80000000u);
    EXPECT_EQ(nabla_fp16_to_fp32(0x7C00), INFINITY);
    EXPECT_TRUE(std::isnan(nabla_fp16_to_fp32(0x7E00)));
    EXPECT_EQ(nabla_fp16_to_fp32(0x7BFF), 65504.0f);
}

TEST(Fp16, FloatToHalfEdgeValues) {
    // 65520 is midway between 65504 (0x7BFF) and 65536. The mantissa of 0x7BFF is odd, so the tie
    // goes up and the carry runs into the exponent, giving 0x7C00.
    EXPECT_EQ(nabla_fp32_to_fp16(65520.0f), 0x7C00);   // rounds up to infinity
    EXPECT_EQ(nabla_fp32_to_fp16(65504.0f), 0x7BFF);
    // Halves just above 1.0 are 2^-10 apart, so 2^-11 is half a step. This value ties between
    // 0x3C00 and 0x3C01; the next one ties between 0x3C01 and 0x3C02. The even pattern wins both
    // times.
    EXPECT_EQ(nabla_fp32_to_fp16(1.0f + std::ldexp(1.0f, -11)), 0x3C00);   // tie to even
    EXPECT_EQ(nabla_fp32_to_fp16(1.0f + 3 * std::ldexp(1.0f, -11)), 0x3C02); // tie to even, upward
    // 2^-25 is half of the smallest subnormal half, 2^-24, and zero counts as even. The next input
    // is 0.75 of that subnormal, so it rounds up to it.
    EXPECT_EQ(nabla_fp32_to_fp16(std::ldexp(1.0f, -25)), 0x0000);   // tie with zero
    EXPECT_EQ(nabla_fp32_to_fp16(std::ldexp(3.0f, -26)), 0x0001);   // just above the tie
    EXPECT_EQ(nabla_fp32_to_fp16(-0.0f), 0x8000);
    EXPECT_EQ(nabla_fp32_to_fp16(INFINITY), 0x7C00);
    EXPECT_EQ(nabla_fp32_to_fp16(-INFINITY), 0xFC00);
    EXPECT_EQ(nabla_fp32_to_fp16(float_of(0x7FC00000u)), 0x7E00);
    EXPECT_EQ(nabla_fp32_to_fp16(float_of(0x7F800001u)), 0x7E00);   // signalling NaN, payload dropped
    EXPECT_EQ(nabla_fp32_to_fp16(float_of(0xFFFFFFFFu)), 0xFE00);   // negative NaN keeps its sign
    EXPECT_EQ(nabla_fp32_to_fp16(float_of(0xFF800001u)), 0xFE00);
}

TEST(Fp16, FloatToHalfMatchesHardwareRoundToNearestEven) {
    std::vector<uint32_t> inputs;
    inputs.reserve(12u << 20);

    // edge values
    const uint32_t edges[] = {
        0x00000000u, 0x80000000u, 0x7F800000u, 0xFF800000u, 0x7F7FFFFFu, 0xFF7FFFFFu, 0x00000001u, 0x007FFFFFu,
        0x00800000u, bits_of(65504.0f), bits_of(65519.99f), bits_of(65520.0f), bits_of(6.1035156e-05f),
        bits_of(5.9604645e-08f), bits_of(2.9802322e-08f), bits_of(1.0f), bits_of(-1.0f),
    };
    inputs.insert(inputs.end(), std::begin(edges), std::end(edges));

    // ties and near-ties of the normal range: every sign/exponent/upper-mantissa combination with
    // the low 13 bits just below, at and just above the half-way point
    for (uint32_t hi = 0; hi < (1u << 19); hi++) {
        for (uint32_t lo : { 0x0000u, 0x0FFFu, 0x1000u, 0x1001u, 0x1FFFu }) {
            inputs.push_back((hi << 13) | lo);
        }
    }
    // a strided sweep over every exponent
    for (uint64_t u = 0; u <= 0xFFFFFFFFull; u += 4099) {
        inputs.push_back((uint32_t) u);
    }
    // random bit patterns and random values in the half range (subnormal targets included)
    std::mt19937_64 & rng = tarn_test::rng(1234);
    for (int i = 0; i < (3 << 20); i++) {
        inputs.push_back((uint32_t) rng());
    }
    // Drawing the exponent uniformly gives every power of two an equal share. Drawing the value
    // itself would almost never land below 2^-14, where half subnormals begin. The range runs from
    // under the 2^-25 tie to beyond the overflow point at 65520.
    std::uniform_real_distribution<float> mag(-30.0f, 17.0f);
    for (int i = 0; i < (2 << 20); i++) {
        const float v = std::exp2(mag(rng));
        inputs.push_back(bits_of((rng() & 1) ? -v : v));
    }
    ASSERT_GT(inputs.size(), 5000000u);

    uint32_t first_bad = 0;
    const size_t bad = count_fp16_mismatches(inputs, &first_bad);
    // For a NaN input the hardware value printed here still carries its payload, whereas the
    // comparison used the canonical NaN.
    EXPECT_EQ(bad, 0u) << "first mismatch for float bits 0x" << std::hex << first_bad
                       << ": got 0x" << nabla_fp32_to_fp16(float_of(first_bad))
                       << ", hardware 0x" << hw_fp32_to_fp16(float_of(first_bad));
}

TEST(Fp16, RowConvertersEqualSingleValueRuleForEveryTailLength) {
    const std::vector<float> src = tarn_test::random_normal(37, 0.0f, 1000.0f, 7);
    for (int64_t n = 0; n <= 37; n++) {
        // The buffers hold one element more than the longest run, so index n stays valid at n = 37
        // and its 0xABCD filler reveals a write past the end. With n = 0 that filler check is all
        // that remains.
        std::vector<nabla_fp16_t> h(38, 0xABCD);
        nabla_fp32_to_fp16_row(src.data(), h.data(), n);
        std::vector<nabla_bf16_t> b(38, nabla_bf16_t{0xABCD});
        nabla_fp32_to_bf16_row(src.data(), b.data(), n);
        for (int64_t i = 0; i < n; i++) {
            ASSERT_EQ(h[i], nabla_fp32_to_fp16(src[i]));
            ASSERT_EQ(b[i].bits, nabla_fp32_to_bf16(src[i]).bits);
        }
        // nothing beyond n is written
        EXPECT_EQ(h[n], 0xABCD);
        EXPECT_EQ(b[n].bits, 0xABCD);

        std::vector<float> back(38, -7.0f);
        nabla_bf16_to_fp32_row(b.data(), back.data(), n);
        for (int64_t i = 0; i < n; i++) {
            // Widening a bfloat is exact: its 16 bits become the upper half of the float and the
            // lower half is zero.
            ASSERT_EQ(bits_of(back[i]), (uint32_t) b[i].bits << 16);
        }
        EXPECT_EQ(back[n], -7.0f);
    }

    // the traits-table columns are the same row converters
    std::vector<nabla_fp16_t> h(37);
    nabla_get_type_traits(NABLA_TYPE_F16)->from_float_ref(src.data(), h.data(), 37);
    std::vector<nabla_bf16_t> b(37);
    nabla_get_type_traits(NABLA_TYPE_BF16)->from_float_ref(src.data(), b.data(), 37);
    std::vector<float> bf(37);
    nabla_get_type_traits(NABLA_TYPE_BF16)->to_float(b.data(), bf.data(), 37);
    for (int i = 0; i < 37; i++) {
        EXPECT_EQ(h[i], nabla_fp32_to_fp16(src[i]));
        EXPECT_EQ(b[i].bits, nabla_fp32_to_bf16(src[i]).bits);
        EXPECT_EQ(bf[i], nabla_bf16_to_fp32(b[i]));
    }
}

TEST(Bf16, EdgeCases) {
    // Inputs are raw bits so that NaN payloads and subnormals can be written down exactly.
    struct Case { uint32_t in; uint16_t out; const char * what; };
    // The low 16 bits decide the rounding and 0x8000 is the tie. In 0x7F7FFFFF they are 0xFFFF, so
    // 0x7F7F steps up to 0x7F80, which is infinity; in 0x7F7F7FFF they are 0x7FFF and the value
    // stays finite. The payload of 0x7F800001 lies wholly in the low half, so plain truncation
    // would produce infinity; setting the quiet bit gives 0x7FC0.
    const Case cases[] = {
        { bits_of(1.0f),                              0x3F80, "one" },
        { bits_of(1.0f + std::ldexp(1.0f, -8)),       0x3F80, "tie to even, down" },
        { bits_of(1.0f + 3 * std::ldexp(1.0f, -8)),   0x3F82, "tie to even, up" },
        { bits_of(1.0f + std::ldexp(1.0f, -8)) + 1,   0x3F81, "just above the tie" },
        { 0x7F800001u,                                0x7FC0, "signalling NaN is quieted" },
        { 0xFF800001u,                                0xFFC0, "negative signalling NaN keeps sign" },
        { 0x7FC12345u,                                0x7FC1, "quiet NaN keeps upper payload" },
        { 0x7F800000u,                                0x7F80, "infinity" },
        { 0xFF800000u,                                0xFF80, "negative infinity" },
        { 0x7F7FFFFFu,                                0x7F80, "largest float rounds to infinity" },
        { 0x7F7F7FFFu,                                0x7F7F, "below the tie stays finite" },
        { 0x00018000u,                                0x0002, "subnormal tie rounds to even (up)" },
        { 0x00008000u,                                0x0000, "subnormal tie rounds to even (down)" },
        { 0x00000001u,                                0x0000, "smallest subnormal is not flushed but rounds to zero" },
        { 0x8000C000u,                                0x8001, "negative subnormal rounds up in magnitude" },
        { 0x80000000u,                                0x8000, "negative zero" },
    };
    for (const Case & c : cases) {
        EXPECT_EQ(nabla_fp32_to_bf16(float_of(c.in)).bits, c.out) << c.what;
    }
    // every bfloat pattern widens to its upper-half float
    for (uint32_t h = 0; h < 65536; h++) {
        // This covers NaNs too, so widening must not quiet them: 0x7F81 has to become 0x7F810000.
        ASSERT_EQ(bits_of(nabla_bf16_to_fp32(nabla_bf16_t{(uint16_t) h})), h << 16);
    }
}

TEST(Bf16, RoundingMatchesNearestEvenReference) {
    std::mt19937_64 & rng = tarn_test::rng(99);
    for (int i = 0; i < (1 << 20); i++) {
        const uint32_t u = (uint32_t) rng();
        // Distances to a NaN are meaningless, so the reference cannot judge one; the edge case
        // table covers NaN inputs.
        if (is_nan_bits(u)) {
            continue;
        }
        // reference: choose between the two neighbouring bfloat values in double precision
        const uint32_t lo_bits = u & 0xFFFF0000u;
        const double x  = (double) float_of(u);
        const double lo = (double) float_of(lo_bits);
        uint16_t expected;
        // Infinity is handled here because inf - inf below would yield NaN. Values that are
        // already exact bfloats, including both zeros, also need no rounding.
        if ((lo_bits & 0x7FFFFFFFu) == 0x7F800000u || x == lo) {
            expected = (uint16_t) (lo_bits >> 16);
        } else {
            // A full mantissa carries into the exponent, as in 0x3FFF0000 becoming 0x40000000,
            // which is still the next magnitude.
            const uint32_t hi_bits = lo_bits + 0x10000u;   // next magnitude (may be infinity)
            // Using the true infinity would make dhi infinite and the value would never round up.
            // 2^128 is where the next step would fall, and a double can hold it. So 0x7F7F8000 is
            // a tie, and as 0x7F7F is odd it goes to 0x7F80.
            const double hi = (hi_bits & 0x7F800000u) == 0x7F800000u
                ? std::copysign(std::ldexp(1.0, 128), x)   // rounding past the largest finite value
                : (double) float_of(hi_bits);
            const double dlo = std::fabs(x - lo), dhi = std::fabs(hi - x);
            // On a tie the lower neighbour wins only if its last bit is 0: 0x3F808000 stays at
            // 0x3F80, while 0x3F818000 goes up to 0x3F82.
            if (dlo < dhi || (dlo == dhi && ((lo_bits >> 16) & 1) == 0)) {
                expected = (uint16_t) (lo_bits >> 16);
            } else {
                expected = (uint16_t) (hi_bits >> 16);
            }
        }
        ASSERT_EQ(nabla_fp32_to_bf16(float_of(u)).bits, expected) << "float bits 0x" << std::hex << u;
    }
}

TEST(Fp16, RowConvertersAgreeWithSingleValuesOnEveryInputClass) {
    // random bit patterns (NaNs of both signs, infinities, subnormals, ties) mixed lane by lane
    std::mt19937_64 & rng = tarn_test::rng(4321);
    std::vector<uint32_t> bits(1 << 20);
    const uint32_t specials[] = { 0x7FC00000u, 0xFFC00001u, 0x7F800001u, 0xFF800000u, 0x7F800000u,
                                  0x00000001u, 0x80000000u, 0x47800000u, 0x3F801000u, 0x33000000u };
    for (size_t i = 0; i < bits.size(); i++) {
        // About a quarter of the inputs are special values, so they land beside ordinary ones in
        // the same group. Among them, 0x47800000 is 65536, which overflows a half, while
        // 0x3F801000 and 0x33000000 are half ties.
        bits[i] = (rng() % 4 == 0) ? specials[rng() % 10] : (uint32_t) rng();
    }
    std::vector<float> src(bits.size());
    std::memcpy(src.data(), bits.data(), bits.size() * sizeof(float));

    for (size_t offset : { 0, 1, 3 }) {   // unaligned starts and every tail length on the way
        // Taking off the offset twice keeps the read inside src and also varies the tail: n modulo
        // 8 is 0, 6 and 2 for offsets 0, 1 and 3.
        const int64_t n = (int64_t) (src.size() - offset - offset);
        std::vector<nabla_fp16_t> h(n);
        std::vector<nabla_bf16_t> b(n);
        nabla_fp32_to_fp16_row(src.data() + offset, h.data(), n);
        nabla_fp32_to_bf16_row(src.data() + offset, b.data(), n);
        std::vector<float> hf(n), bf(n);
        nabla_fp16_to_fp32_row(h.data(), hf.data(), n);
        nabla_bf16_to_fp32_row(b.data(), bf.data(), n);
        for (int64_t i = 0; i < n; i++) {
            const float v = src[offset + i];
            ASSERT_EQ(h[i], nabla_fp32_to_fp16(v)) << "fp16, float bits 0x" << std::hex << bits[offset + i];
            ASSERT_EQ(b[i].bits, nabla_fp32_to_bf16(v).bits) << "bf16, float bits 0x" << std::hex << bits[offset + i];
            // The widened results include NaNs, which would fail a float == even when both
            // converters agree.
            ASSERT_EQ(bits_of(hf[i]), bits_of(nabla_fp16_to_fp32(h[i])));
            ASSERT_EQ(bits_of(bf[i]), bits_of(nabla_bf16_to_fp32(b[i])));
        }
    }
}
