// Reference and importance-weighted row quantizers, the scale searches and the non-linear 4-bit
// quantizer: round-trip error per type, deterministic bytes, the fixed byte patterns of special
// inputs, and the edge cases of the searches.

#include "quant/nabla-quants.h"

#include "abort-capture.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Scale fields such as d in the q4_0 block are 16-bit half floats, so the tests convert through
// these two before comparing. h16 rounds, which means an expected scale has to go through it
// before it can equal a stored one bit for bit.
uint16_t h16(float v) { return nabla_fp32_to_fp16(v); }
float f16(uint16_t h) { return nabla_fp16_to_fp32(h); }

// Takes the object's bytes as they lie in memory, so one comparison covers every field. The blocks
// passed in are uninitialised locals, so a byte that a quantizer left unwritten would show up here
// with an arbitrary value.
template <typename T>
std::vector<uint8_t> raw(const T & b) {
    std::vector<uint8_t> v(sizeof(T));
    memcpy(v.data(), &b, sizeof(T));
    return v;
}

// dequantizers for the two types that have none in the library (test-only readers)
void deq_q8_1(const void * vx, float * y, int64_t k) {
    const block_q8_1 * x = (const block_q8_1 *) vx;
    for (int64_t i = 0; i < k / 32; ++i) {
        for (int j = 0; j < 32; ++j) y[32 * i + j] = (float) x[i].qs[j] * f16(x[i].d);
    }
}

// Here d is already a 32-bit float, so it multiplies the code directly with no half-precision
// conversion. The bsums are not read.
void deq_q8_K(const void * vx, float * y, int64_t k) {
    const block_q8_K * x = (const block_q8_K *) vx;
    for (int64_t i = 0; i < k / 256; ++i) {
        for (int j = 0; j < 256; ++j) y[256 * i + j] = (float) x[i].qs[j] * x[i].d;
    }
}

// Everything the parameterised tests need to drive one format without knowing its block struct. qk
// is the number of values in a block and bytes the size of that block, so a row of n values takes
// n / qk * bytes: for q4_0, 4096 / 32 * 18 = 2304 bytes.
struct qtype {
    const char * name;
    int qk;
    size_t bytes;
    nabla_from_float_t quantize;
    nabla_to_float_t dequantize;
    double max_rel_rms;   // bound on rms(error) / rms(x) for Gaussian rows
};

// The tests derive their buffer sizes from these numbers, so bytes must equal what the quantizer
// writes per block and qk must divide the 4096 values of the round-trip row. The name also becomes
// part of the test name, which allows only letters, digits and underscores, and some tests compare
// it to skip a type, so renaming an entry can change what is run.
const qtype k_types[] = {
    {"q4_0", 32, 18, nabla_quantize_row_q4_0_ref, nabla_dequantize_row_q4_0, 0.100},
    {"q4_1", 32, 20, nabla_quantize_row_q4_1_ref, nabla_dequantize_row_q4_1, 0.090},
    {"q5_0", 32, 22, nabla_quantize_row_q5_0_ref, nabla_dequantize_row_q5_0, 0.050},
    {"q5_1", 32, 24, nabla_quantize_row_q5_1_ref, nabla_dequantize_row_q5_1, 0.045},
    {"q8_0", 32, 34, nabla_quantize_row_q8_0_ref, nabla_dequantize_row_q8_0, 0.007},
    {"q8_1", 32, 36, nabla_quantize_row_q8_1_ref, deq_q8_1, 0.007},
    {"q2_K", 256, 84, nabla_quantize_row_q2_K_ref, nabla_dequantize_row_q2_K, 0.330},
    {"q3_K", 256, 110, nabla_quantize_row_q3_K_ref, nabla_dequantize_row_q3_K, 0.170},
    {"q4_K", 256, 144, nabla_quantize_row_q4_K_ref, nabla_dequantize_row_q4_K, 0.080},
    {"q5_K", 256, 176, nabla_quantize_row_q5_K_ref, nabla_dequantize_row_q5_K, 0.042},
    {"q6_K", 256, 210, nabla_quantize_row_q6_K_ref, nabla_dequantize_row_q6_K, 0.021},
    {"q8_K", 256, 292, nabla_quantize_row_q8_K_ref, deq_q8_K, 0.009},
    {"iq4_nl", 32, 18, nabla_quantize_row_iq4_nl_ref, nabla_dequantize_row_iq4_nl, 0.090},
    {"iq4_xs", 256, 136, nabla_quantize_row_iq4_xs_ref, nabla_dequantize_row_iq4_xs, 0.090},
    {"tq1_0", 256, 54, nabla_quantize_row_tq1_0_ref, nabla_dequantize_row_tq1_0, 0.850},
    {"tq2_0", 256, 66, nabla_quantize_row_tq2_0_ref, nabla_dequantize_row_tq2_0, 0.850},
    {"mxfp4", 32, 17, nabla_quantize_row_mxfp4_ref, nabla_dequantize_row_mxfp4, 0.130},
    {"nvfp4", 64, 36, nabla_quantize_row_nvfp4_ref, nabla_dequantize_row_nvfp4, 0.110},
    {"mxfp8", 32, 33, nabla_quantize_row_mxfp8_ref, nabla_dequantize_row_mxfp8, 0.031},
    {"q1_0", 128, 18, nabla_quantize_row_q1_0_ref, nabla_dequantize_row_q1_0, 0.620},
    {"q2_0", 64, 18, nabla_quantize_row_q2_0_ref, nabla_dequantize_row_q2_0, 0.760},
    {"f8_e4m3", 1, 1, nabla_quantize_row_f8_e4m3_ref, nabla_dequantize_row_f8_e4m3, 0.031},
};

class QuantRef : public ::testing::TestWithParam<qtype> {};

// Quantizes one fixed random row twice, decodes it and holds the relative error under the type's
// bound. The seed is constant, so a failure points to a change in the quantizer or dequantizer and
// not to an unlucky row.
TEST_P(QuantRef, GaussianRoundTripErrorAndDeterminism) {
    const qtype & t = GetParam();
    const int64_t n = 4096;
    const auto x = tarn_test::random_normal(n, 0.0f, 1.0f, 42);
    const size_t nbytes = (size_t) (n / t.qk) * t.bytes;
    // The two buffers start with different fill bytes on purpose: a byte the quantizer skipped
    // would stay 0xCD in one and 0x11 in the other, and the memcmp would see it. The 16 extra
    // bytes at the end are a guard zone that has to keep its fill.
    std::vector<uint8_t> q1(nbytes + 16, 0xCD), q2(nbytes + 16, 0x11);
    t.quantize(x.data(), q1.data(), n);
    t.quantize(x.data(), q2.data(), n);
    // every byte of every block is written, the same way each time, and nothing beyond
    EXPECT_EQ(0, memcmp(q1.data(), q2.data(), nbytes)) << t.name;
    for (size_t i = nbytes; i < nbytes + 16; ++i) ASSERT_EQ(q1[i], 0xCD) << t.name;

    std::vector<float> y(n);
    t.dequantize(q1.data(), y.data(), n);
    const double err = tarn_test::rel_rms_error(y.data(), x.data(), n);
    EXPECT_LT(err, t.max_rel_rms) << t.name;

    // scaled input: a per-block scale makes the error relative, so a small row behaves the
    // same (nvfp4 scales and f8_e4m3 have a fixed range and flush such rows)
    const std::string name = t.name;
    if (name == "nvfp4" || name == "f8_e4m3") return;
    // All values shrink by a thousand while the bound grows by only 20 percent. For q4_0 that is
    // 0.100 * 1.2 = 0.120, leaving room for the coarser rounding of very small scales. The error
    // is measured against the scaled row, not against x.
    std::vector<float> xs(x);
    for (auto & v : xs) v *= 1e-3f;
    t.quantize(xs.data(), q1.data(), n);
    t.dequantize(q1.data(), y.data(), n);
    EXPECT_LT(tarn_test::rel_rms_error(y.data(), xs.data(), n), t.max_rel_rms * 1.2) << t.name << " scaled";
}

// Row lengths that are not a multiple of the block size are cut down to whole blocks. With qk = 32
// the first call passes 48 values and may write one block only; the second passes 31 and may write
// nothing at all.
TEST_P(QuantRef, PartialTrailingBlockIsIgnored) {
    const qtype & t = GetParam();
    // With one value per block, qk + qk / 2 is 1, which leaves no partial block to test. The two
    // iq4 types abort on such lengths, as Iq4RequiresWholeBlocks checks.
    if (t.qk == 1) GTEST_SKIP() << "block size 1";
    if (std::string(t.name) == "iq4_nl" || std::string(t.name) == "iq4_xs") GTEST_SKIP() << "requires whole blocks";
    const auto x = tarn_test::random_normal(t.qk + t.qk / 2, 0.0f, 1.0f, 5);
    // There is room for a second block, so a quantizer that rounded the count up would overwrite
    // the 0xEE fill there instead of running past the buffer.
    std::vector<uint8_t> q(2 * t.bytes, 0xEE);
    t.quantize(x.data(), q.data(), t.qk + t.qk / 2);
    for (size_t i = t.bytes; i < 2 * t.bytes; ++i) ASSERT_EQ(q[i], 0xEE) << t.name;
    std::vector<uint8_t> q0(t.bytes, 0xEE);
    t.quantize(x.data(), q0.data(), t.qk - 1);
    for (uint8_t b : q0) ASSERT_EQ(b, 0xEE) << t.name;
}

// The generator names each case after its type, such as
// Types/QuantRef.PartialTrailingBlockIsIgnored/q4_0, in place of a running index. GoogleTest
// requires these names to be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Types, QuantRef, ::testing::ValuesIn(k_types),
                         [](const ::testing::TestParamInfo<qtype> & i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------------------------
// byte patterns of special inputs
// ---------------------------------------------------------------------------------------------

TEST(QuantRefPatterns, AllZeroBlocks) {
    // One row of 256 zeros serves every block size here; the types with smaller blocks read only
    // its beginning.
    std::vector<float> z(256, 0.0f);
    {
        // 0x8000 is negative zero in half precision. Each byte 0x88 holds code 8 twice, and the
        // decoded level is code - 8, so every value reads as zero whatever the sign of the scale.
        block_q4_0 b;
        nabla_quantize_row_q4_0_ref(z.data(), &b, 32);
        EXPECT_EQ(b.d, 0x8000);
        for (uint8_t q : b.qs) EXPECT_EQ(q, 0x88);
    }
    {
        // The 5-bit code of zero is 16, binary 10000. Its four low bits go to qs and give 0x00,
        // and its top bit goes to qh, where 32 values with the bit set make 0xFFFFFFFF. qh is a
        // byte array, hence the memcpy into an integer.
        block_q5_0 b;
        nabla_quantize_row_q5_0_ref(z.data(), &b, 32);
        EXPECT_EQ(b.d, 0x8000);
        for (uint8_t q : b.qs) EXPECT_EQ(q, 0x00);
        uint32_t qh;
        memcpy(&qh, b.qh, 4);
        EXPECT_EQ(qh, 0xFFFFFFFFu);
    }
    auto all_zero = [](const std::vector<uint8_t> & v) {
        for (uint8_t b : v) if (b) return false;
        return true;
    };
    {
        // Unlike q4_0 and q5_0, these two store a zero block as zero bytes throughout, scale
        // included, so the whole struct can be compared through raw.
        block_q4_1 b;
        nabla_quantize_row_q4_1_ref(z.data(), &b, 32);
        EXPECT_TRUE(all_zero(raw(b)));
        block_q8_0 c;
        nabla_quantize_row_q8_0_ref(z.data(), &c, 32);
        EXPECT_TRUE(all_zero(raw(c)));
    }
    {
        // A zero value gets bit 1, so the 128 values fill sixteen bytes with 0xFF. Only the scale
        // of 0 makes them decode to zero.
        block_q1_0 b;
        nabla_quantize_row_q1_0_ref(z.data(), &b, 128);
        EXPECT_EQ(b.d, 0);
        for (uint8_t q : b.qs) EXPECT_EQ(q, 0xFF);
    }
    {
        // Both types keep four 2-bit codes in a byte, and code 1 is the zero level: 01 01 01 01 is
        // 0x55. The same pattern has to appear in the 64-value and in the 256-value block.
        block_q2_0 b;
        nabla_quantize_row_q2_0_ref(z.data(), &b, 64);
        EXPECT_EQ(b.d, 0);
        for (uint8_t q : b.qs) EXPECT_EQ(q, 0x55);
        block_tq2_0 t;
        nabla_quantize_row_tq2_0_ref(z.data(), &t, 256);
        EXPECT_EQ(t.d, 0);
        for (uint8_t q : t.qs) EXPECT_EQ(q, 0x55);
    }
    {
        // The code bytes of this block lie in two arrays, and a zero row gives them different
        // patterns, so qs and qh are checked separately.
        block_tq1_0 b;
        nabla_quantize_row_tq1_0_ref(z.data(), &b, 256);
        EXPECT_EQ(b.d, 0);
        for (uint8_t q : b.qs) EXPECT_EQ(q, 0x80);
        for (uint8_t q : b.qh) EXPECT_EQ(q, 0x7F);
    }
    {
        block_mxfp4 b;
        nabla_quantize_row_mxfp4_ref(z.data(), &b, 32);
        EXPECT_TRUE(all_zero(raw(b)));
    }
    {
        // For the K types the packed sub-block scales have to be zero as well as the codes,
        // because raw also covers those fields.
        block_q2_K a; nabla_quantize_row_q2_K_ref(z.data(), &a, 256); EXPECT_TRUE(all_zero(raw(a)));
        block_q3_K b; nabla_quantize_row_q3_K_ref(z.data(), &b, 256); EXPECT_TRUE(all_zero(raw(b)));
        block_q4_K c; nabla_quantize_row_q4_K_ref(z.data(), &c, 256); EXPECT_TRUE(all_zero(raw(c)));
        block_q5_K d; nabla_quantize_row_q5_K_ref(z.data(), &d, 256); EXPECT_TRUE(all_zero(raw(d)));
        block_q6_K e; nabla_quantize_row_q6_K_ref(z.data(), &e, 256); EXPECT_TRUE(all_zero(raw(e)));
    }
    {
        // Each sub-block scale has 6 bits, four in scales_l and two in scales_h. 0xAAAA is binary
        // 10 eight times, so with zero low bits every sub-block stores 2 << 4 = 32, the middle of
        // the range that stands for zero. The scale is negative zero here, while iq4_nl stores a
        // plain 0.
        block_iq4_xs b;
        nabla_quantize_row_iq4_xs_ref(z.data(), &b, 256);
        EXPECT_EQ(b.d, 0x8000);
        EXPECT_EQ(b.scales_h, 0xAAAA);
        for (uint8_t s : b.scales_l) EXPECT_EQ(s, 0);
        for (uint8_t q : b.qs) EXPECT_EQ(q, 0x88);
        block_iq4_nl c;
        nabla_quantize_row_iq4_nl_ref(z.data(), &c, 32);
        EXPECT_EQ(c.d, 0);
        for (uint8_t q : c.qs) EXPECT_EQ(q, 0x88);
    }
}

// The value of largest magnitude is mapped to level -8, which explains the negative scale: 1.0 /
// -8 = -0.125. Decoding gives (0 - 8) * -0.125 = 1.0 for index 5, and the other values have level
// 0. A negative zero among them still compares equal to 0.0f.
TEST(QuantRefPatterns, Q4_0SingleOne) {
    float x[32] = {0};
    x[5] = 1.0f;
    block_q4_0 b;
    nabla_quantize_row_q4_0_ref(x, &b, 32);
    EXPECT_EQ(f16(b.d), -0.125f);
    float y[32];
    nabla_dequantize_row_q4_0(&b, y, 32);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(y[i], i == 5 ? 1.0f : 0.0f);
    // Value j of the first sixteen sits in the low nibble of byte j, and value j + 16 in the high
    // nibble. Code 0 is level -8.
    EXPECT_EQ(b.qs[5] & 15, 0);
}

TEST(QuantRefPatterns, TieRounding) {
    // q8_0 rounds half away from zero, q8_K half to even
    float x[256] = {0};
    // A largest magnitude of 127 makes the step exactly 1, so 2.5 and -2.5 reach the rounding as
    // true ties. Any other maximum would shift them off the half and hide the difference between
    // the two rules.
    x[0] = 127.0f;
    x[1] = 2.5f;
    x[2] = -2.5f;
    block_q8_0 a;
    nabla_quantize_row_q8_0_ref(x, &a, 32);
    EXPECT_EQ(a.qs[1], 3);
    EXPECT_EQ(a.qs[2], -3);
    // For q8_K the largest value is paired with code -127, so it must be negative here to get d =
    // 1.0 and exact ties again. The first group sum is then -127 + 2 - 2 = -127.
    x[0] = -127.0f;
    block_q8_K b;
    nabla_quantize_row_q8_K_ref(x, &b, 256);
    EXPECT_EQ(b.qs[0], -127);
    EXPECT_EQ(b.qs[1], 2);
    EXPECT_EQ(b.qs[2], -2);
    EXPECT_EQ(b.bsums[0], -127);
    EXPECT_EQ(b.d, 1.0f);
}

// The stored s is the sum of the codes times the scale, computed with the full-precision scale
// amax / 127 and rounded to half once at the end. Using f16(b.d) here instead would round twice
// and could miss the exact match.
TEST(QuantRefPatterns, Q8_1CodeSum) {
    const auto x = tarn_test::random_normal(32, 0.0f, 1.0f, 3);
    block_q8_1 b;
    nabla_quantize_row_q8_1_ref(x.data(), &b, 32);
    float amax = 0;
    for (float v : x) amax = std::fmax(amax, std::fabs(v));
    int sum = 0;
    for (int8_t q : b.qs) sum += q;
    EXPECT_EQ(b.s, h16((float) sum * (amax / 127)));
}

// The exponent e has a bias of 127, so 125 means a scale of 2^-2 = 0.25. Then 1.0 becomes 4, which
// is code 6, and -1.0 adds the sign bit 8 to give 14. 0.0625 becomes 0.25, halfway between 0 and
// 0.5, and goes to 0; its negative also gets code 0 and not the signed zero 8.
TEST(QuantRefPatterns, Mxfp4) {
    float x[32] = {0};
    x[0] = 1.0f;
    x[1] = -1.0f;
    x[2] = 0.0625f;
    x[3] = -0.0625f;
    block_mxfp4 b;
    nabla_quantize_row_mxfp4_ref(x, &b, 32);
    EXPECT_EQ(b.e, 125);
    EXPECT_EQ(b.qs[0] & 15, 6);
    EXPECT_EQ(b.qs[1] & 15, 14);
    EXPECT_EQ(b.qs[2] & 15, 0);
    EXPECT_EQ(b.qs[3] & 15, 0);
    float tiny[32] = {0};
    // 1.0 led to exponent 125, so 2^-126 would need 125 - 126 = -1, which the field cannot hold.
    // The stored value stops at 0 instead of wrapping round.
    tiny[7] = std::ldexp(1.0f, -126);
    nabla_quantize_row_mxfp4_ref(tiny, &b, 32);
    EXPECT_EQ(b.e, 0);
}

TEST(QuantRefPatterns, Nvfp4Scales) {
    // The scale is amax / 6 written as an 8-bit E4M3 number, since 6 is the largest magnitude a
    // code can express. 6 / 6 = 1.0 is 0x38 and 1440 / 6 = 240 is 0x77. The two small cases give
    // about 0.0146 and 0.015, which is 7.5 and 7.7 steps of 2^-9, and both are stored as 7.
    struct { float amax; uint8_t scale; } cases[] = {
        {6.0f, 0x38}, {1500.0f, 0x7E}, {0.0875f, 0x07}, {0.09f, 0x07},
        // every scale from 248 up saturates to 448, not only 448 and beyond
        {6.0f * 248.0f, 0x7E}, {6.0f * 447.0f, 0x7E}, {6.0f * 240.0f, 0x77}, {0.0f, 0x00},
    };
    for (auto & c : cases) {
        // Sub-blocks have 16 values, so index 3 lies in the first and index 20 in the second. The
        // negative value shows that the scale depends on magnitude only, and the untouched third
        // sub-block has to get scale 0.
        float x[64] = {0};
        x[3] = c.amax;
        x[20] = -c.amax;   // sub-block 1 too, negative
        block_nvfp4 b;
        nabla_quantize_row_nvfp4_ref(x, &b, 64);
        EXPECT_EQ(b.d[0], c.scale) << c.amax;
        EXPECT_EQ(b.d[1], c.scale) << c.amax;
        EXPECT_EQ(b.d[2], 0) << c.amax;
    }
    // with scale 1.0 the E2M1 numbers get their own codes
    const float e2m1[16] = {0, 0.5f, 1, 1.5f, 2, 3, 4, 6, 0, -0.5f, -1, -1.5f, -2, -3, -4, -6};
    float x[64] = {0};
    for (int i = 0; i < 16; ++i) x[i] = e2m1[i];
    block_nvfp4 b;
    nabla_quantize_row_nvfp4_ref(x, &b, 64);
    EXPECT_EQ(b.d[0], 0x38);
    float y[64];
    nabla_dequantize_row_nvfp4(&b, y, 64);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(y[i], e2m1[i]) << i;
}

TEST(QuantRefPatterns, Mxfp8AndF8) {
    float x[32] = {0};
    // 448 is the largest finite E4M3 number, code 0x7E, so it still fits with exponent 127, a
    // scale of 1. One more, 449, is enough to push the exponent to 128, which doubles the scale of
    // the whole block.
    x[4] = 448.0f;
    block_mxfp8 b;
    nabla_quantize_row_mxfp8_ref(x, &b, 32);
    EXPECT_EQ(b.e, 127);
    EXPECT_EQ(b.qs[4], 0x7E);
    x[4] = 449.0f;
    nabla_quantize_row_mxfp8_ref(x, &b, 32);
    EXPECT_EQ(b.e, 128);

    // f8_e4m3 has no block scale, so each number stands alone: a negative zero keeps its sign,
    // magnitudes beyond 448 saturate with their sign, and NaN has its own code 0x7F.
    const float in[5] = {1.0f, -0.0f, 1000.0f, -1000.0f, NAN};
    const uint8_t want[5] = {0x38, 0x80, 0x7E, 0xFE, 0x7F};
    uint8_t out[5];
    nabla_quantize_row_f8_e4m3_ref(in, out, 5);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i], want[i]) << i;
}

TEST(QuantRefPatterns, Tq1_0DigitsRoundTripExactly) {
    // values that are exactly -d, 0, +d come back unchanged
    std::vector<float> x(256);
    // The expression runs through -1, 0, 1 as i grows, since (i * 7) % 3 is 0, 1, 2, 0 and so on.
    // The factor 0.5 becomes the scale and is exact in half precision; a factor such as 0.3 would
    // be rounded and the equality below would fail.
    for (int i = 0; i < 256; ++i) x[i] = (float) ((i * 7) % 3 - 1) * 0.5f;
    block_tq1_0 b;
    nabla_quantize_row_tq1_0_ref(x.data(), &b, 256);
    float y[256];
    nabla_dequantize_row_tq1_0(&b, y, 256);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(y[i], x[i]) << i;
}

// 48 is not a multiple of 32 and 300 is not a multiple of 256, so both calls have to stop at their
// assertion. The expected strings contain the source text of those assertions, so rewording a
// condition in the quantizer means changing it here too.
TEST(QuantRefPatterns, Iq4RequiresWholeBlocks) {
    std::vector<float> x(512, 1.0f);
    std::vector<uint8_t> out(1024);
    auto r = tarn_test::run_expect_abort([&] { nabla_quantize_row_iq4_nl_ref(x.data(), out.data(), 48); });
    EXPECT_TRUE(r.aborted);
    EXPECT_NE(r.err.find("NABLA_ASSERT(k%QK4_NL == 0) failed"), std::string::npos) << r.err;
    r = tarn_test::run_expect_abort([&] { nabla_quantize_row_iq4_xs_ref(x.data(), out.data(), 300); });
    EXPECT_TRUE(r.aborted);
    EXPECT_NE(r.err.find("NABLA_ASSERT(n_per_row%QK_K == 0) failed"), std::string::npos) << r.err;
}

TEST(QuantRefPatterns, Iq4XsZeroSubBlockInsideNonZeroBlock) {
    auto x = tarn_test::random_normal(256, 0.0f, 1.0f, 9);
    for (int i = 64; i < 96; ++i) x[i] = 0.0f;   // sub-block 2
    block_iq4_xs b;
    nabla_quantize_row_iq4_xs_ref(x.data(), &b, 256);
    // Sub-block 2 has its low four scale bits in the low nibble of scales_l[1], because each byte
    // serves two sub-blocks, and its upper two bits at position 2 * 2 of scales_h. 32 is the
    // stored form of scale zero. Its 32 codes start at byte 64 / 2 = 32 and take 16 bytes.
    const int ls = (b.scales_l[1] & 15) | (((b.scales_h >> 4) & 3) << 4);
    EXPECT_EQ(ls, 32);
    for (int j = 0; j < 16; ++j) EXPECT_EQ(b.qs[32 + j], 0x88);
}

// ---------------------------------------------------------------------------------------------
// scale search
// ---------------------------------------------------------------------------------------------

TEST(ScaleSearch, RoundInt) {
    // Ties go to the even neighbour: 2.5 gives 2 but 3.5 gives 4, and the negative values mirror
    // this. 4194303 is 2^22 - 1 and checks that a large value comes through without losing its
    // last unit.
    struct { float v; int r; } c[] = {{2.5f, 2}, {3.5f, 4}, {-2.5f, -2}, {-0.4f, 0}, {4194303.0f, 4194303},
                                      {0.5f, 0}, {1.5f, 2}, {-1.5f, -2}, {-3.7f, -4}};
    for (auto & t : c) EXPECT_EQ(nabla_round_int(t.v), t.r) << t.v;
}

TEST(ScaleSearch, Symmetric) {
    float x[16] = {0};
    uint8_t L[16];
    // The fill shows that the search itself clears L for a zero row. The result is code 0 with
    // scale 0, not the middle code 32 that a zero gets in a row with other values.
    memset(L, 0xAA, sizeof(L));
    EXPECT_EQ(nabla_quant_search_symmetric(16, 32, x, L, nullptr), 0.0f);
    for (uint8_t l : L) EXPECT_EQ(l, 0);

    // The single peak goes to level -32, stored as 0, and the scale is 1 / -32 = -0.03125. The
    // other values have level 0, stored with the offset as 32.
    x[6] = 1.0f;
    EXPECT_EQ(nabla_quant_search_symmetric(16, 32, x, L, nullptr), -0.03125f);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(L[i], i == 6 ? 0 : 32) << i;

    // with weights: the scale is the weighted least-squares fit of the chosen levels
    const auto v = tarn_test::random_normal(16, 0.0f, 1.0f, 11);
    const auto w = tarn_test::random_uniform(16, 0.1f, 2.0f, 12);
    // With nmax = 4 the levels run from -4 to 3 and are stored as 0 to 7. For fixed levels l the
    // weighted squared error is smallest at sum(w v l) / sum(w l l). The comparison is exact, so
    // the sums stay in float and in element order.
    const float s = nabla_quant_search_symmetric(16, 4, v.data(), L, w.data());
    float sumlx = 0, suml2 = 0;
    for (int i = 0; i < 16; ++i) {
        ASSERT_LT(L[i], 8);
        const float l = (float) ((int) L[i] - 4);
        sumlx += w[i] * v[i] * l;
        suml2 += w[i] * l * l;
    }
    EXPECT_EQ(s, sumlx / suml2);
}

TEST(ScaleSearch, RefineSymmetricNeverWorseThanFirstGuess) {
    for (uint64_t seed = 0; seed < 20; ++seed) {
        const auto v = tarn_test::random_normal(16, 0.0f, 1.0f, 100 + seed);
        uint8_t L[16];
        const float s = nabla_quant_refine_symmetric(16, 4, v.data(), L);
        // energy explained by the refined codes vs the plain rounding of -nmax/max
        float amax = 0, max = 0;
        for (float t : v) if (std::fabs(t) > amax) { amax = std::fabs(t); max = t; }
        const float iscale = -4.0f / max;
        double e0n = 0, e0d = 0, e1n = 0, e1d = 0;
        for (int i = 0; i < 16; ++i) {
            // The weights are the squares of the values, so large values dominate the fit. The
            // last check relies on the same weights: the returned scale has to be the
            // least-squares scale of the returned codes.
            const double w = (double) v[i] * v[i];
            const int l0 = std::min(3, std::max(-4, nabla_round_int(iscale * v[i])));
            const int l1 = (int) L[i] - 4;
            ASSERT_GE(l1, -4);
            ASSERT_LE(l1, 3);
            e0n += w * v[i] * l0; e0d += w * l0 * l0;
            e1n += w * v[i] * l1; e1d += w * l1 * l1;
        }
        // The small relative slack covers the difference between the double sums here and the
        // search's own arithmetic. Equality is allowed, because the first rounding may already be
        // the best.
        EXPECT_GE(e1n * e1n / e1d, e0n * e0n / e0d * (1 - 1e-5)) << seed;
        EXPECT_NEAR(s, e1n / e1d, 1e-5 * std::fabs(s)) << seed;
    }
    float z[16] = {0};
    uint8_t L[16];
    EXPECT_EQ(nabla_quant_refine_symmetric(16, 4, z, L), 0.0f);
    for (uint8_t l : L) EXPECT_EQ(l, 0);
}

TEST(ScaleSearch, Affine) {
    uint8_t L[16], aux[16];
    float w[16], x[16], mn;
    // The decoded value is scale * L - mn, so mn holds the negated minimum. A constant row of -1
    // needs no slope: scale 0, codes 0 and mn = 1 give 0 * 0 - 1 = -1.
    for (int i = 0; i < 16; ++i) { x[i] = -1.0f; w[i] = 1.0f; }
    EXPECT_EQ(nabla_quant_search_affine(16, 3, x, w, L, &mn, aux, -0.5f, 0.1f, 15, true), 0.0f);
    EXPECT_EQ(mn, 1.0f);
    for (uint8_t l : L) EXPECT_EQ(l, 0);

    // The minimum is not allowed above zero, so a constant row of 1 is not stored as an offset.
    // The range becomes 0 to 1, the scale 1 / 3, and each value gets the top code 3.
    for (int i = 0; i < 16; ++i) x[i] = 1.0f;
    const float s = nabla_quant_search_affine(16, 3, x, w, L, &mn, aux, -0.5f, 0.1f, 15, true);
    EXPECT_EQ(s, 1.0f / 3.0f);
    EXPECT_EQ(mn, 0.0f);
    for (uint8_t l : L) EXPECT_EQ(l, 3);

    // fifteen 3s and one 4: every candidate with distinct codes has its least-squares line
    // through (2, 3) and (3, 4), offset +1, so it is refitted through the origin
    float v[16];
    for (int i = 0; i < 16; ++i) v[i] = i == 9 ? 4.0f : 3.0f;
    // The codes stay 2 and 3 while the offset is forced to 0. The sums are 15 * 2 * 3 + 3 * 4 =
    // 102 and 15 * 4 + 9 = 69, so the scale is 102 / 69, about 1.478, and 3 decodes as about 2.96.
    const float s2 = nabla_quant_search_affine(16, 3, v, w, L, &mn, aux, -0.5f, 0.1f, 15, false);
    EXPECT_EQ(mn, 0.0f);
    float sum_xl = 0, sum_l2 = 0;
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(L[i], i == 9 ? 3 : 2) << i;
        sum_l2 += w[i] * (float) L[i] * (float) L[i];
        sum_xl += w[i] * (float) L[i] * v[i];
    }
    EXPECT_EQ(s2, sum_xl / sum_l2);

    // a general case decodes close to the input
    const auto g = tarn_test::random_normal(32, 0.5f, 1.0f, 22);
    float w32[32];
    uint8_t L32[32], aux32[32];
    for (int i = 0; i < 32; ++i) w32[i] = 1.0f;
    const float s3 = nabla_quant_search_affine(32, 15, g.data(), w32, L32, &mn, aux32, -1.0f, 0.1f, 20, false);
    std::vector<float> y(32);
    for (int i = 0; i < 32; ++i) y[i] = s3 * L32[i] - mn;
    EXPECT_LT(tarn_test::rel_rms_error(y.data(), g.data(), 32), 0.15);
}

TEST(ScaleSearch, Positive) {
    float x[16], w[16];
    uint8_t L[16];
    // With all weights zero there is nothing to fit and the search returns 0. With equal weights
    // the values 0.1 to 1.6 spread over 15 steps of about 0.107, so half a step is about 0.053 and
    // the tolerance of 0.06 leaves a little room.
    for (int i = 0; i < 16; ++i) { x[i] = (float) (i + 1) * 0.1f; w[i] = 0.0f; }
    EXPECT_EQ(nabla_quant_search_positive(16, 15, x, L, w), 0.0f);
    for (int i = 0; i < 16; ++i) w[i] = 1.0f;
    const float s = nabla_quant_search_positive(16, 15, x, L, w);
    for (int i = 0; i < 16; ++i) {
        EXPECT_LE(L[i], 15);
        EXPECT_NEAR(s * L[i], x[i], 0.06f) << i;
    }
    float z[8] = {0};
    EXPECT_EQ(nabla_quant_search_positive(8, 63, z, L, w), 0.0f);
}

TEST(Iq4NlImpl, AllZeroWithTrials) {
    float x[32] = {0}, scale, weight[32];
    uint8_t L[32], qs[16];
    // The starting value of d shows that the call writes it. A zero row needs its own path even
    // with 7 trials, since no scale can be derived from a maximum of 0; the result equals the one
    // in AllZeroBlocks.
    uint16_t d = 0x1234, sh;
    nabla_quantize_row_iq4_nl_impl(32, 32, x, &d, qs, &sh, nullptr, &scale, weight, L, kvalues_iq4nl, nullptr, 7);
    EXPECT_EQ(d, 0);
    for (uint8_t q : qs) EXPECT_EQ(q, 0x88);
}

TEST(Iq4NlImpl, XsDecodesWithClampedSubBlockScales) {
    auto x = tarn_test::random_normal(256, 0.0f, 1.0f, 31);
    // The first sub-block gets ten times the amplitude of the other seven, so its scale dominates
    // the block and the rest have to live with small steps of the shared 6-bit scale. The total
    // error still has to stay below 0.12.
    for (int i = 0; i < 32; ++i) x[i] *= 10.0f;
    block_iq4_xs b;
    nabla_quantize_row_iq4_xs_ref(x.data(), &b, 256);
    float y[256];
    nabla_dequantize_row_iq4_xs(&b, y, 256);
    EXPECT_LT(tarn_test::rel_rms_error(y, x.data(), 256), 0.12);
    // the sub-block of largest scale sits at the bottom of the 6-bit range
    const int ls0 = (b.scales_l[0] & 15) | ((b.scales_h & 3) << 4);
    EXPECT_EQ(ls0, 0);
}

// ---------------------------------------------------------------------------------------------
// importance-weighted quantizers
// ---------------------------------------------------------------------------------------------

struct itype {
    const char * name;
    int qk;
    size_t bytes;
    // The last argument holds one weight per value of the row. ref is the unweighted quantizer for
    // the same format, and both outputs are read by the same dequantizer, so their errors can be
    // compared directly.
    void (*impl)(const float *, void *, int64_t, const float *);
    nabla_from_float_t ref;
    nabla_to_float_t dequantize;
};

const itype k_itypes[] = {
    {"q4_0", 32, 18, nabla_quantize_row_q4_0_impl, nabla_quantize_row_q4_0_ref, nabla_dequantize_row_q4_0},
    {"q4_1", 32, 20, nabla_quantize_row_q4_1_impl, nabla_quantize_row_q4_1_ref, nabla_dequantize_row_q4_1},
    {"q5_0", 32, 22, nabla_quantize_row_q5_0_impl, nabla_quantize_row_q5_0_ref, nabla_dequantize_row_q5_0},
    {"q5_1", 32, 24, nabla_quantize_row_q5_1_impl, nabla_quantize_row_q5_1_ref, nabla_dequantize_row_q5_1},
    {"q2_K", 256, 84, nabla_quantize_row_q2_K_impl, nabla_quantize_row_q2_K_ref, nabla_dequantize_row_q2_K},
    {"q3_K", 256, 110, nabla_quantize_row_q3_K_impl, nabla_quantize_row_q3_K_ref, nabla_dequantize_row_q3_K},
    {"q4_K", 256, 144, nabla_quantize_row_q4_K_impl, nabla_quantize_row_q4_K_ref, nabla_dequantize_row_q4_K},
    {"q5_K", 256, 176, nabla_quantize_row_q5_K_impl, nabla_quantize_row_q5_K_ref, nabla_dequantize_row_q5_K},
    {"q6_K", 256, 210, nabla_quantize_row_q6_K_impl, nabla_quantize_row_q6_K_ref, nabla_dequantize_row_q6_K},
};

class QuantImpl : public ::testing::TestWithParam<itype> {};

TEST_P(QuantImpl, ImportantColumnsBeatTheReference) {
    const itype & t = GetParam();
    const int64_t n = 2048;
    const int rows = 8;
    // one column in eight matters a hundred times more than the others
    std::vector<float> qw(n);
    for (int64_t i = 0; i < n; ++i) qw[i] = (i % 8 == 3) ? 100.0f : 1.0f;
    double err_impl = 0, err_ref = 0;
    // The sizes come from the table as in the reference tests, and n = 2048 is a multiple of both
    // block sizes used, 32 and 256. Vector a2 holds a second run of the same input to check that
    // the search gives the same bytes again.
    std::vector<uint8_t> a((n / t.qk) * t.bytes), b(a.size()), a2(a.size());
    std::vector<float> ya(n), yb(n);
    for (int r = 0; r < rows; ++r) {
        const auto x = tarn_test::random_normal(n, 0.0f, 1.0f, 500 + r);
        t.impl(x.data(), a.data(), n, qw.data());
        t.impl(x.data(), a2.data(), n, qw.data());
        ASSERT_EQ(a, a2) << t.name << " not deterministic";
        t.ref(x.data(), b.data(), n);
        t.dequantize(a.data(), ya.data(), n);
        t.dequantize(b.data(), yb.data(), n);
        // The errors are weighted with the same factors the quantizer received, because that sum
        // is what it should lower. They are added up over all rows before the comparison, so one
        // row on which the reference happens to do better does not decide the result.
        for (int64_t i = 0; i < n; ++i) {
            err_impl += qw[i] * (ya[i] - x[i]) * (ya[i] - x[i]);
            err_ref += qw[i] * (yb[i] - x[i]) * (yb[i] - x[i]);
        }
        // and the row as a whole is still a faithful approximation
        EXPECT_LT(tarn_test::rel_rms_error(ya.data(), x.data(), n), 0.5) << t.name;
    }
    EXPECT_LT(err_impl, err_ref) << t.name;
}

TEST_P(QuantImpl, ZeroRowAndZeroImportance) {
    const itype & t = GetParam();
    const int64_t n = 512;
    std::vector<float> z(n, 0.0f), ones(n, 1.0f), y(n);
    std::vector<uint8_t> q((n / t.qk) * t.bytes, 0xCC);
    t.impl(z.data(), q.data(), n, ones.data());
    t.dequantize(q.data(), y.data(), n);
    for (float v : y) ASSERT_EQ(v, 0.0f) << t.name;
    // all-zero importance never produces non-finite output
    const auto x = tarn_test::random_normal(n, 0.0f, 1.0f, 77);
    // The zero row serves as the weights here. Every weighted sum in a fit then becomes 0, and a
    // division without a check for that would put infinities or NaN into the scales.
    t.impl(x.data(), q.data(), n, z.data());
    t.dequantize(q.data(), y.data(), n);
    for (float v : y) ASSERT_TRUE(std::isfinite(v)) << t.name;
}

INSTANTIATE_TEST_SUITE_P(Types, QuantImpl, ::testing::ValuesIn(k_itypes),
                         [](const ::testing::TestParamInfo<itype> & i) { return std::string(i.param.name); });

TEST(QuantImplPatterns, LegacyZeroBlocks) {
    std::vector<float> z(64, 0.0f), qw(64, 1.0f);
    block_q4_0 a[2];
    // The weighted q4_0 path writes code 0 for a zero block, where the reference writes 0x88. Both
    // decode to zero because the scale is 0, so the bytes of the two paths cannot be compared on
    // such blocks.
    nabla_quantize_row_q4_0_impl(z.data(), a, 64, qw.data());
    for (auto & b : a) {
        EXPECT_EQ(f16(b.d), 0.0f);
        for (uint8_t q : b.qs) EXPECT_EQ(q, 0x00);
    }
    block_q4_1 c[2];
    nabla_quantize_row_q4_1_impl(z.data(), c, 64, qw.data());
    for (auto & b : c) {
        EXPECT_EQ(f16(b.d), 0.0f);
        EXPECT_EQ(f16(b.m), 0.0f);
    }
}

TEST(QuantImplPatterns, Q4_0ZeroImportanceKeepsFirstCandidate) {
    const auto x = tarn_test::random_normal(32, 0.0f, 1.0f, 61);
    std::vector<float> qw(32, 0.0f);
    block_q4_0 b;
    nabla_quantize_row_q4_0_impl(x.data(), &b, 32, qw.data());
    EXPECT_EQ(f16(b.d), 0.0f);
    // the codes are those of the first candidate, iscale = -8 / max
    float amax = 0, max = 0;
    // max keeps its sign while amax holds the magnitude. The candidate scale -8 / max therefore
    // sends the largest value to level -8 whatever its sign.
    for (float v : x) if (std::fabs(v) > amax) { amax = std::fabs(v); max = v; }
    const float iscale = -8.0f / max;
    for (int j = 0; j < 32; ++j) {
        // Rounding happens before the clamp to -8..7, and the added 8 makes the stored code 0..15.
        // The next line undoes the nibble layout: values 0 to 15 are in the low halves, 16 to 31
        // in the high halves.
        const int l = std::min(7, std::max(-8, nabla_round_int(iscale * x[j]))) + 8;
        const int got = j < 16 ? (b.qs[j] & 15) : (b.qs[j - 16] >> 4);
        EXPECT_EQ(got, l) << j;
    }
}

TEST(QuantImplPatterns, LegacyRowsCoupleBlocksKQuantsDoNot) {
    const int64_t n = 512;
    auto x = tarn_test::random_normal(n, 0.0f, 1.0f, 71);
    std::vector<float> qw = tarn_test::random_uniform(n, 0.5f, 2.0f, 72);
    std::vector<uint8_t> k1(2 * sizeof(block_q4_K)), k2(k1.size());
    nabla_quantize_row_q4_K_impl(x.data(), k1.data(), n, qw.data());
    auto x2 = x;
    // Index 300 lies in the second 256-value block, so the first q4_K block has to stay the same
    // byte for byte. In 32-value blocks it belongs to number 300 / 32 = 9, which the loop further
    // down leaves out because it changes anyway.
    x2[300] *= 50.0f;   // a change in the second block
    nabla_quantize_row_q4_K_impl(x2.data(), k2.data(), n, qw.data());
    EXPECT_EQ(0, memcmp(k1.data(), k2.data(), sizeof(block_q4_K))) << "first q4_K block changed";

    std::vector<uint8_t> l1((n / 32) * sizeof(block_q4_0)), l2(l1.size());
    nabla_quantize_row_q4_0_impl(x.data(), l1.data(), n, qw.data());
    nabla_quantize_row_q4_0_impl(x2.data(), l2.data(), n, qw.data());
    // sigma2 is a row property: other blocks see the change (at least one of them)
    bool other_changed = false;
    for (size_t b = 0; b < n / 32; ++b) {
        if (b == 300 / 32) continue;
        if (memcmp(l1.data() + b * 18, l2.data() + b * 18, 18) != 0) other_changed = true;
    }
    EXPECT_TRUE(other_changed);
}

// Most weighted paths are exercised only with weights; for q2_K a null pointer is a broken
// precondition, and it has to end in the assertion instead of a read through null.
TEST(QuantImplPatterns, Q2_KWithoutImportanceAborts) {
    std::vector<float> x(256, 1.0f);
    block_q2_K b;
    auto r = tarn_test::run_expect_abort([&] { nabla_quantize_row_q2_K_impl(x.data(), &b, 256, nullptr); });
    EXPECT_TRUE(r.aborted);
    EXPECT_NE(r.err.find("NABLA_ASSERT(quant_weights) failed"), std::string::npos) << r.err;
}

}  // namespace
