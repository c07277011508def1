// Row converters and activation quantizers of the CPU type traits: bit-exact against scalar
// models of their rules.
#include "nabla.h"
#include "base/nabla-quant-blocks.h"
#include "quant/nabla-quants.h"
#include "test-support.h"

#include "cpu/vec/nabla-cpu-tables.h"
#include "cpu/quant-dot/nabla-cpu-traits.h"
#include "cpu/quant-dot/quant-dot.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// Feeds rows of special and seeded random values to the CPU converters and compares the output
// exactly with an independent reference. That reference is a scalar model for q8_0 and q8_1, the
// reference quantizers for q8_K and the forwarding types, and single-value conversions or casts
// for the fp16, bf16 and int32 rows. The quantizer tests join their blocks into one long row, so
// the order in which blocks are added decides the index that later checks use. This environment
// runs the CPU initialisation before the first test.
struct CpuInit : ::testing::Environment {
    void SetUp() override { nabla_cpu_init(); }
};
// Registered during static initialisation, ahead of the test run. googletest takes ownership of
// the object.
const auto * g_env = ::testing::AddGlobalTestEnvironment(new CpuInit);

// Copies the bits instead of casting the pointer, which avoids breaking the aliasing rules and
// allows a NaN with a chosen payload.
float    u2f(uint32_t u) { float f; memcpy(&f, &u, 4); return f; }

// Scalar model of the q8_0 / q8_1 block rule.
void model_q8_block(const float * x, nabla_half * d_out, int8_t * qs, int * sum32, float * d_f) {
    float amax = 0.0f;
    for (int j = 0; j < 32; ++j) amax = std::max(amax, std::fabs(x[j]));
    const float d  = amax / 127.0f;
    // The inverse is 127 / amax and not 1 / d, as the two can round differently and change a code.
    // An all-zero block gets 0 here, which avoids a division by zero and makes each code 0.
    const float id = amax != 0.0f ? 127.0f / amax : 0.0f;
    int sum = 0;
    for (int j = 0; j < 32; ++j) {
        // Rounds by the current mode, by default to nearest with ties to even.
        const float r = std::nearbyint(x[j] * id);
        const int v = (int) r;
        sum += v;
        qs[j] = (int8_t) std::max(-128, std::min(127, v));
    }
    *d_out = nabla_fp32_to_fp16(d);
    *sum32 = sum;
    *d_f   = d;
}

// The kind is also the block index in the q8_0 test, whose named checks refer to blocks 0 to 3 by
// number. New kinds belong at the end.
std::vector<float> special_block(int kind) {
    std::vector<float> v(32, 0.0f);
    switch (kind) {
        case 0: break;                                                   // all zeros
        case 1:                                                          // largest magnitude negative
            for (int j = 0; j < 32; ++j) v[j] = (float) (j % 5) - 2.0f;
            // The largest magnitude is 5, so the inverse scale is 25.4 and this element becomes
            // -127.
            v[9] = -5.0f;
            break;
        case 2: for (float & f : v) f = 1.0f; break;                     // all ones
        // With 127 as the largest value the inverse scale is exactly 1, so the halves reach the
        // rounding step unchanged.
        case 3: v[0] = 127.0f; v[1] = 2.5f; v[2] = -2.5f; v[3] = 3.5f; v[4] = -0.5f; break; // ties
        // The scale, about 8e-33, is zero in half precision, yet the codes do not vanish: they are
        // 127 and -38, since they come from the float inverse.
        case 4: for (int j = 0; j < 32; ++j) v[j] = (j & 1) ? 1e-30f : -3e-31f; break;     // tiny
        // The scale is about 472.4. There are 11 negative and 10 positive entries, so the codes
        // sum to -127 and the stored sum is about -60000, still within the half-precision range.
        case 5: for (int j = 0; j < 32; ++j) v[j] = 6.0e4f * ((j % 3) - 1.0f); break;      // large
        default: break;
    }
    return v;
}

} // namespace

TEST(CpuQuantize, Q8_0AndQ8_1BitExactAgainstModel) {
    std::vector<std::vector<float>> blocks;
    for (int kind = 0; kind < 6; ++kind) blocks.push_back(special_block(kind));
    for (uint64_t seed = 0; seed < 20; ++seed) blocks.push_back(tarn_test::random_normal(32, 0.0f, (float) (seed + 1), seed));
    std::vector<float> row;
    // Converting everything in one call also shows that each block gets its own scale.
    for (auto & b : blocks) row.insert(row.end(), b.begin(), b.end());
    const int64_t k = (int64_t) row.size();
    std::vector<block_q8_0> q0(k / 32);
    std::vector<block_q8_1> q1(k / 32);
    nabla_quantize_row_q8_0(row.data(), q0.data(), k);
    nabla_quantize_row_q8_1(row.data(), q1.data(), k);
    for (int64_t b = 0; b < k / 32; ++b) {
        nabla_half d;
        int8_t qs[32];
        int sum;
        float df;
        model_q8_block(row.data() + 32 * b, &d, qs, &sum, &df);
        EXPECT_EQ(q0[b].d, d) << b;
        EXPECT_EQ(0, memcmp(q0[b].qs, qs, 32)) << b;
        EXPECT_EQ(q1[b].d, d) << b;
        EXPECT_EQ(0, memcmp(q1[b].qs, qs, 32)) << b;
        // The sum is multiplied by the float scale, before that scale is rounded to half
        // precision. Using the stored d could give a different last bit.
        EXPECT_EQ(q1[b].s, nabla_fp32_to_fp16((float) sum * df)) << b;
    }
    // named cases
    EXPECT_EQ(q0[0].d, 0);
    EXPECT_EQ(q1[0].s, 0);
    EXPECT_EQ(q0[1].qs[9], -127);
    EXPECT_EQ(q0[1].d, nabla_fp32_to_fp16(5.0f / 127.0f));
    for (int j = 0; j < 32; ++j) EXPECT_EQ(q1[2].qs[j], 127);
    EXPECT_EQ(q1[2].d, nabla_fp32_to_fp16(1.0f / 127.0f));
    // 32 codes of 127 add up to 4064, and 4064 / 127 is 32, the sum of the original ones. The
    // tolerance in the next check admits one half-precision step below 32, which is 0.015625.
    EXPECT_EQ(q1[2].s, nabla_fp32_to_fp16(4064.0f * (1.0f / 127.0f)));
    EXPECT_NEAR(nabla_fp16_to_fp32(q1[2].s), 32.0f, 0.02f);
    EXPECT_EQ(q0[3].qs[1], 2);   // 2.5 ties to even
    EXPECT_EQ(q0[3].qs[2], -2);
    EXPECT_EQ(q0[3].qs[3], 4);
    EXPECT_EQ(q0[3].qs[4], 0);
}

TEST(CpuQuantize, Q8_0IgnoresThePartialBlock) {
    // 40 values are one block of 32 and 8 left over. The second output block keeps its fill
    // pattern.
    auto x = tarn_test::random_normal(40, 0.0f, 1.0f, 3);
    std::vector<uint8_t> out(2 * sizeof(block_q8_0), 0xAB);
    nabla_quantize_row_q8_0(x.data(), out.data(), 40);
    for (size_t i = sizeof(block_q8_0); i < out.size(); ++i) EXPECT_EQ(out[i], 0xAB);
    // No output is checked after these two calls: a length of zero or below only has to return
    // normally.
    nabla_quantize_row_q8_0(x.data(), out.data(), 0);
    nabla_quantize_row_q8_1(x.data(), out.data(), -5);
}

TEST(CpuQuantize, Q8_KBitExactAgainstReference) {
    // super-blocks of 256: random at several scales and the cases the sign and rounding rules turn on
    std::vector<std::vector<float>> blocks;
    for (uint64_t seed = 0; seed < 8; ++seed) {
        // The spread goes from 2^-30 for seed 0 to 2^33 for seed 7. These are super-blocks 0 to 7,
        // so the hand-made ones below start at 8.
        blocks.push_back(tarn_test::random_normal(256, 0.0f, std::ldexp(1.0f, (int) seed * 9 - 30), seed));
    }
    std::vector<float> b(256, 0.0f);
    blocks.push_back(b);   // all zeros
    b[200] = -0.0f;
    blocks.push_back(b);   // a negative zero only
    b = tarn_test::random_normal(256, 0.0f, 1.0f, 40);
    // Super-block 10. Values of a unit normal stay far below 9, so these two decide the scale. The
    // next block, 11, swaps their signs.
    b[17] = -9.0f;   // equal magnitudes: the first, negative, wins
    b[90] = 9.0f;
    blocks.push_back(b);
    b[17] = 9.0f;   // and positive
    b[90] = -9.0f;
    blocks.push_back(b);
    b = tarn_test::random_normal(256, 0.0f, 1.0f, 41);
    // 12.7 over 127 codes gives a step of 0.1, so the values written below lie about halfway
    // between two codes.
    b[255] = 12.7f;   // the largest in the last lane
    for (int j = 0; j < 64; ++j)
        b[j] = 0.1f * (float) j + 0.05f;   // halves of the scale: ties
    blocks.push_back(b);
    b = tarn_test::random_normal(256, 0.0f, 1.0f, 42);
    b[5] = std::numeric_limits<float>::quiet_NaN();   // NaN passed over by the maximum
    b[6] = -std::numeric_limits<float>::quiet_NaN();
    blocks.push_back(b);
    // b is not refilled, so this super-block still holds the two NaNs next to the infinity. The
    // loop after it overwrites all 256 elements.
    b[7] = std::numeric_limits<float>::infinity();   // an infinite maximum
    blocks.push_back(b);
    for (int j = 0; j < 256; ++j)
        b[j] = (j & 1) ? 1e-40f : -3e-41f;   // subnormals
    blocks.push_back(b);
    std::vector<float> row;
    for (const auto & v : blocks)
        row.insert(row.end(), v.begin(), v.end());
    const int64_t k = (int64_t) row.size();
    std::vector<block_q8_K> a(k / 256), r(k / 256);
    nabla_quantize_row_q8_K(row.data(), a.data(), k);
    nabla_quantize_row_q8_K_ref(row.data(), r.data(), k);
    for (int64_t i = 0; i < k / 256; ++i) {
        // A byte comparison covers the scale, the codes and the group sums together. It also tells
        // 0 from -0 and can match NaN bits, which a float comparison cannot.
        EXPECT_EQ(0, memcmp(&a[i], &r[i], sizeof(block_q8_K))) << "super-block " << i;
    }
    EXPECT_EQ(a[8].d, 0.0f);
    EXPECT_GT(a[10].d, 0.0f);   // -9 first: positive scale, -9 gives -127
    EXPECT_EQ(a[10].qs[17], -127);
    // Here +9 comes first and takes the code -127, so the scale has to be negative to give 9 back.
    EXPECT_LT(a[11].d, 0.0f);
    // Each entry of bsums is the sum of 16 consecutive codes, checked here without going through
    // the reference.
    for (int g = 0; g < 16; ++g) {
        int sum = 0;
        for (int j = 0; j < 16; ++j)
            sum += a[1].qs[16 * g + j];
        EXPECT_EQ(a[1].bsums[g], sum);
    }
    // a partial super-block is left as it is
    std::vector<uint8_t> out(2 * sizeof(block_q8_K), 0xAB);
    // 300 values are one super-block of 256 and 44 left over, which must not start a second one.
    nabla_quantize_row_q8_K(row.data(), out.data(), 300);
    for (size_t i = sizeof(block_q8_K); i < out.size(); ++i)
        EXPECT_EQ(out[i], 0xAB);
}

TEST(CpuQuantize, ForwardingConvertersMatchReference) {
    struct Case { nabla_type t; nabla_from_float_t ref; };
    const Case cases[] = {
        {NABLA_TYPE_Q4_0, nabla_quantize_row_q4_0_ref}, {NABLA_TYPE_Q4_1, nabla_quantize_row_q4_1_ref},
        {NABLA_TYPE_Q5_0, nabla_quantize_row_q5_0_ref}, {NABLA_TYPE_Q5_1, nabla_quantize_row_q5_1_ref},
        {NABLA_TYPE_Q2_K, nabla_quantize_row_q2_K_ref}, {NABLA_TYPE_Q3_K, nabla_quantize_row_q3_K_ref},
        {NABLA_TYPE_Q4_K, nabla_quantize_row_q4_K_ref}, {NABLA_TYPE_Q5_K, nabla_quantize_row_q5_K_ref},
        {NABLA_TYPE_Q6_K, nabla_quantize_row_q6_K_ref}, {NABLA_TYPE_IQ4_NL, nabla_quantize_row_iq4_nl_ref},
        {NABLA_TYPE_TQ1_0, nabla_quantize_row_tq1_0_ref}, {NABLA_TYPE_TQ2_0, nabla_quantize_row_tq2_0_ref},
        {NABLA_TYPE_MXFP4, nabla_quantize_row_mxfp4_ref}, {NABLA_TYPE_NVFP4, nabla_quantize_row_nvfp4_ref},
        {NABLA_TYPE_Q1_0, nabla_quantize_row_q1_0_ref}, {NABLA_TYPE_Q2_0, nabla_quantize_row_q2_0_ref},
        {NABLA_TYPE_F8_E4M3, nabla_quantize_row_f8_e4m3_ref}, {NABLA_TYPE_IQ4_XS, nabla_quantize_row_iq4_xs_ref},
    };
    // 512 is two super-blocks of 256 and also a multiple of 32, so both the small-block and the
    // super-block types get whole blocks.
    const auto x = tarn_test::random_normal(512, 0.0f, 1.0f, 17);
    for (const Case & c : cases) {
        const size_t bytes = nabla_row_size(c.t, 512);
        // Both buffers start at zero, so bytes that neither converter writes compare equal.
        std::vector<uint8_t> a(bytes, 0), b(bytes, 0);
        // Called through the traits table, so a wrong entry for a type shows up as well as a wrong
        // converter.
        nabla_get_type_traits_cpu(c.t)->from_float(x.data(), a.data(), 512);
        c.ref(x.data(), b.data(), 512);
        EXPECT_EQ(a, b) << nabla_type_name(c.t);
    }
}

TEST(CpuQuantizeDeathTest, Iq4XsNeedsWholeSuperBlocks) {
    std::vector<float> x(300, 1.0f);
    std::vector<uint8_t> y(4096);
    // 300 is not a multiple of 256. The pattern is matched against what the dying child prints, so
    // the wording of the assertion is part of this test.
    EXPECT_DEATH(nabla_quantize_row_iq4_xs(x.data(), y.data(), 300), "n_per_row % QK_K == 0");
}

TEST(CpuConvert, Fp16Row) {
    // Chosen around the limits of half precision: 65504 is the largest finite value, and 65520
    // lies halfway to the next step and becomes infinity. 2^-24 is the smallest subnormal, and
    // 2^-25 is a tie that goes to zero. 1 + 2^-11 is a tie that goes back to 1, and 3.0e-5 becomes
    // a subnormal.
    std::vector<float> x = {65520.0f, 65504.0f, -65520.0f, 1.0f, -0.0f, 5.9604645e-08f, 2.9802322e-08f, 1.00048828125f,
                            std::numeric_limits<float>::infinity(), 0.1f, 3.0e-5f, -2.5f, 1e10f};
    auto r = tarn_test::random_normal(37, 0.0f, 100.0f, 23);
    // Brings the row to 50 values, not a multiple of 8 or 16, so vector code also has a tail to
    // handle.
    x.insert(x.end(), r.begin(), r.end());
    const int64_t k = (int64_t) x.size();
    // One extra element as a guard: it must still hold 0x1234 after the call.
    std::vector<nabla_fp16_t> y(k + 1, 0x1234);
    nabla_cpu_fp32_to_fp16_row(x.data(), y.data(), k);
    EXPECT_EQ(y[0], 0x7c00);
    EXPECT_EQ(y[1], 0x7bff);
    EXPECT_EQ(y[2], 0xfc00);
    for (int64_t i = 0; i < k; ++i) EXPECT_EQ(y[i], nabla_fp32_to_fp16(x[i])) << i << " " << x[i];
    EXPECT_EQ(y[k], 0x1234);
    // NaN keeps its sign as a quiet NaN
    float nan_neg = -std::numeric_limits<float>::quiet_NaN();
    nabla_cpu_fp32_to_fp16_row(&nan_neg, y.data(), 1);
    // Only the class of the result is fixed: sign set, exponent all ones, mantissa not zero. The
    // payload bits are left open.
    EXPECT_EQ(y[0] & 0x8000, 0x8000);
    EXPECT_EQ(y[0] & 0x7c00, 0x7c00);
    EXPECT_NE(y[0] & 0x03ff, 0);
}

TEST(CpuConvert, Bf16Row) {
    // A signalling NaN, with the top mantissa bit clear. Its upper half is 0x7f81, and the quiet
    // bit 0x40 turns that into 0x7fc1.
    const float nanv = u2f(0x7f812345u);
    std::vector<float> x = {1.00390625f, 1.01171875f, nanv, std::numeric_limits<float>::infinity(), -3.0f, 0.0f, 1e-40f};
    auto r = tarn_test::random_normal(9, 0.0f, 10.0f, 29);
    x.insert(x.end(), r.begin(), r.end());
    std::vector<nabla_bf16_t> y(x.size());
    nabla_cpu_fp32_to_bf16_row(x.data(), y.data(), (int64_t) x.size());
    // 1.00390625 is 0x3f808000, exactly halfway, and goes down to the even 0x3f80. 1.01171875 is
    // 0x3f818000, also halfway, and goes up to the even 0x3f82.
    EXPECT_EQ(y[0].bits, 0x3f80);
    EXPECT_EQ(y[1].bits, 0x3f82);
    EXPECT_EQ(y[2].bits, 0x7f81 | 0x40);
    EXPECT_EQ(y[3].bits, 0x7f80);
    for (size_t i = 0; i < x.size(); ++i) EXPECT_EQ(y[i].bits, nabla_fp32_to_bf16(x[i]).bits) << i;
}

TEST(CpuConvert, I32Row) {
    // The conversion truncates toward zero, and NaN or values out of range give INT32_MIN.
    // 2147483520 is the largest float below 2^31, and -2147483648 is in range and exact.
    std::vector<float> x = {-3.9f, 3.9f, 3e9f, -3e9f, std::numeric_limits<float>::quiet_NaN(), 2147483520.0f,
                            -2147483648.0f, 0.5f, -0.5f, std::numeric_limits<float>::infinity()};
    auto r = tarn_test::random_uniform(40, -1e6f, 1e6f, 31);
    x.insert(x.end(), r.begin(), r.end());
    const int64_t k = (int64_t) x.size();
    std::vector<int32_t> y(k);
    nabla_cpu_fp32_to_i32_row(x.data(), y.data(), k);
    EXPECT_EQ(y[0], -3);
    EXPECT_EQ(y[1], 3);
    EXPECT_EQ(y[2], INT32_MIN);
    EXPECT_EQ(y[3], INT32_MIN);
    EXPECT_EQ(y[4], INT32_MIN);
    EXPECT_EQ(y[5], 2147483520);
    EXPECT_EQ(y[6], INT32_MIN);
    EXPECT_EQ(y[7], 0);
    // Starts at 10, past the special values, because a C++ cast of a NaN or an out-of-range float
    // is undefined and cannot serve as a reference.
    for (int64_t i = 10; i < k; ++i) EXPECT_EQ(y[i], (int32_t) x[i]) << i;

    // overlapping rows (shifted by one element) take the scalar path and still give the same values
    std::vector<float> buf(k + 1);
    memcpy(buf.data() + 1, x.data(), k * sizeof(float));
    // The output starts one element before the input. Going forward, output i replaces input i -
    // 1, which has been read by then; a wide store issued before a later load could destroy input
    // still needed.
    nabla_cpu_fp32_to_i32_row(buf.data() + 1, buf.data(), k);
    for (int64_t i = 0; i < k; ++i) {
        int32_t v;
        // The buffer is declared as float but now holds integers, so the bits are copied out
        // instead of being converted.
        memcpy(&v, &buf[i], 4);
        EXPECT_EQ(v, y[i]) << i;
    }
}

TEST(CpuConvert, CopyRow) {
    // 33 is one more than a multiple of 32, so a single element is left after full vectors.
    auto x = tarn_test::random_normal(33, 0.0f, 1.0f, 37);
    std::vector<float> y(33);
    nabla_cpu_fp32_copy_row(x.data(), y.data(), 33);
    EXPECT_EQ(x, y);
}
