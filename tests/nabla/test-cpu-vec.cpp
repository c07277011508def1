// CPU vector helpers and conversion tables: bit-exact checks against scalar models of the
// summation orders, and accuracy of the eight-lane exponential.
#include "nabla.h"
#include "test-support.h"
#include "base/nabla-quant-blocks.h"

#include "cpu/vec/nabla-cpu-tables.h"
#include "cpu/vec/vec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// Runs before main: the environment value must survive nabla_cpu_init.
const bool g_blocktime_preset = [] {
    // The last argument 1 overwrites an inherited value, so the later comparison with "77" does
    // not depend on the shell that started the test.
    setenv("KMP_BLOCKTIME", "77", 1);
    return true;
}();

// GoogleTest runs SetUp once before the first test, so the tests that read the tables directly
// find them filled without calling nabla_cpu_init themselves.
struct CpuInit : ::testing::Environment {
    void SetUp() override { nabla_cpu_init(); }
};
// Registration happens during static initialisation, ahead of RUN_ALL_TESTS. GoogleTest takes
// ownership of the object and deletes it, so it must not be deleted here.
const auto * g_env = ::testing::AddGlobalTestEnvironment(new CpuInit);

// Comparing bit patterns tells -0 from +0 and lets a NaN equal itself, which float equality does
// not. The memcpy avoids the undefined behaviour of a pointer cast.
uint32_t f2u(float f) { uint32_t u; memcpy(&u, &f, 4); return u; }
float    u2f(uint32_t u) { float f; memcpy(&f, &u, 4); return f; }

std::vector<uint16_t> to_f16(const std::vector<float> & v) {
    std::vector<uint16_t> r(v.size());
    for (size_t i = 0; i < v.size(); ++i) r[i] = nabla_fp32_to_fp16(v[i]);
    return r;
}
std::vector<nabla_bf16_t> to_bf16(const std::vector<float> & v) {
    std::vector<nabla_bf16_t> r(v.size());
    for (size_t i = 0; i < v.size(); ++i) r[i] = nabla_fp32_to_bf16(v[i]);
    return r;
}
// A bf16 holds the upper 16 bits of a binary32, so the widening is exact: 0x3F80 becomes
// 0x3F800000, which is 1.0. The cast comes before the shift so that a set sign bit is not shifted
// into a signed int.
float bf(nabla_bf16_t h) { return u2f((uint32_t) h.bits << 16); }

// (l0 + l1) + (l2 + l3) after lanes 0-3 + 4-7.
float model_hsum_pairs(const float a[8]) {
    float l[4];
    for (int i = 0; i < 4; ++i) l[i] = a[i] + a[i + 4];
    // Float addition is not associative, so these parentheses are part of the expected result.
    // Adding the lanes from left to right could differ in the last bit.
    return (l[0] + l[1]) + (l[2] + l[3]);
}

// Models four accumulators of eight lanes, fed 32 elements per step with fused multiply-add. What
// is left over goes one element at a time into a float sum, so n = 40 means one block and eight
// scalar steps.
float model_dot_f32(int n, const float * x, const float * y) {
    float acc[4][8] = {};
    // Clearing the low five bits rounds down to a multiple of 32: 33 gives 32 and 4099 gives 4096,
    // leaving three for the tail.
    const int np = n & ~31;
    for (int i = 0; i < np; i += 32)
        for (int g = 0; g < 4; ++g)
            for (int l = 0; l < 8; ++l)
                acc[g][l] = std::fma(x[i + 8 * g + l], y[i + 8 * g + l], acc[g][l]);
    float t[8];
    // Accumulator 2 joins 0 and 3 joins 1 before the two halves meet. The f16 and bf16 models pair
    // theirs differently, so the three folds are not interchangeable.
    for (int l = 0; l < 8; ++l) t[l] = (acc[2][l] + acc[0][l]) + (acc[3][l] + acc[1][l]);
    float sum = model_hsum_pairs(t);
    for (int i = np; i < n; ++i) {
        // The tail product is a float of its own and is added in a separate statement, unlike the
        // fused step in the block loop.
        const float p = x[i] * y[i];
        sum = sum + p;
    }
    return sum;
}

// Differs from the f32 model in two ways: an extra loop takes groups of eight after the blocks of
// 32, and the scalar tail adds in double. For n = 63 that is one block, three groups of eight and
// seven scalar elements.
float model_dot_f16(int n, const uint16_t * x, const float * y) {
    float acc[4][8] = {};
    const int np = n & ~31;
    int i = 0;
    for (; i < np; i += 32)
        for (int g = 0; g < 4; ++g)
            for (int l = 0; l < 8; ++l)
                acc[g][l] = std::fma(nabla_fp16_to_fp32(x[i + 8 * g + l]), y[i + 8 * g + l], acc[g][l]);
    // The groups of eight continue in accumulator 0, before the fold, so they change its rounding
    // rather than being added at the end.
    for (; i + 8 <= n; i += 8)
        for (int l = 0; l < 8; ++l)
            acc[0][l] = std::fma(nabla_fp16_to_fp32(x[i + l]), y[i + l], acc[0][l]);
    float t[8];
    for (int l = 0; l < 8; ++l) t[l] = (acc[1][l] + acc[0][l]) + (acc[3][l] + acc[2][l]);
    double sum = model_hsum_pairs(t);
    // Each product is formed in float and then widened. Widening the factors first would keep bits
    // that the expected result has already lost.
    for (; i < n; ++i) sum += (double) (nabla_fp16_to_fp32(x[i]) * y[i]);
    return (float) sum;
}

// Here product and sum are separate operations instead of a fused one, and there is no loop for
// groups of eight. For n = 63 the tail therefore handles 31 elements, in double.
float model_dot_bf16(int n, const nabla_bf16_t * x, const nabla_bf16_t * y) {
    float acc[4][8] = {};
    const int np = n & ~31;
    for (int i = 0; i < np; i += 32)
        for (int g = 0; g < 4; ++g)
            for (int l = 0; l < 8; ++l) {
                const float p = bf(x[i + 8 * g + l]) * bf(y[i + 8 * g + l]);
                acc[g][l] = acc[g][l] + p;
            }
    float t[8];
    // Pairs 3 with 1 and 2 with 0, a third fold order beside those of the two models above.
    for (int l = 0; l < 8; ++l) t[l] = (acc[3][l] + acc[1][l]) + (acc[2][l] + acc[0][l]);
    double sum = model_hsum_pairs(t);
    for (int i = np; i < n; ++i) sum += (double) (bf(x[i]) * bf(y[i]));
    return (float) sum;
}

// Fills all eight lanes with the same value and returns lane 0. The unaligned load and store are
// needed because plain float arrays need not start on a 32-byte boundary.
float exp8_lane(float a) {
    float in[8], out[8];
    for (float & v : in) v = a;
    _mm256_storeu_ps(out, nabla_fast_exp8(_mm256_loadu_ps(in)));
    return out[0];
}

// The lengths cover an empty input, tails without a block, exact multiples of 8 and 32, and
// mixtures: 40 is one block plus eight, 63 leaves 31 after the block, 4099 leaves three.
const int kLengths[] = {0, 1, 7, 8, 31, 32, 33, 40, 63, 4096, 4099};

} // namespace

TEST(CpuTables, EdgeEntries) {
    EXPECT_EQ(nabla_table_e8m0_half[127], 0.5f);
    EXPECT_EQ(nabla_table_e8m0_half[128], 1.0f);
    // Entry x is 2^(x-128). Entries 0 and 1 lie below 2^-126, the smallest normal float, so they
    // must be stored as subnormals and not flushed to zero.
    EXPECT_EQ(nabla_table_e8m0_half[0], std::ldexp(1.0f, -128));
    EXPECT_EQ(nabla_table_e8m0_half[1], std::ldexp(1.0f, -127));
    EXPECT_EQ(nabla_table_e8m0_half[255], std::ldexp(1.0f, 127));
    // 0x38 has exponent field 7 and mantissa 0. With a bias of 7 that is 1.0.
    EXPECT_EQ(nabla_table_e4m3_f32[0x38], 1.0f);
    EXPECT_EQ(nabla_table_e4m3_f32[0xB8], -1.0f);
    // NaN never equals itself, so the bits are compared. Both NaN codes map to the same positive
    // quiet NaN, so the sign of 0xFF is dropped.
    EXPECT_EQ(f2u(nabla_table_e4m3_f32[0x7F]), 0x7FC00000u);
    EXPECT_EQ(f2u(nabla_table_e4m3_f32[0xFF]), 0x7FC00000u);
    // Exponent field 15 with mantissa 6 is 1.75 * 2^8 = 448, the largest finite value. Code 0x01
    // is subnormal: 1/8 * 2^-6 = 2^-9.
    EXPECT_EQ(nabla_table_e4m3_f32[0x7E], 448.0f);
    EXPECT_EQ(nabla_table_e4m3_f32[0x01], std::ldexp(1.0f, -9));
    EXPECT_EQ(nabla_table_e4m3_f32[0x81], -std::ldexp(1.0f, -9));
    EXPECT_EQ(nabla_table_ue4m3_half[0x38], 0.5f);
    EXPECT_EQ(nabla_table_ue4m3_half[0x00], 0.0f);
    // In the unsigned table 0x7F is zero, whereas the signed table above has NaN at that index.
    EXPECT_EQ(nabla_table_ue4m3_half[0x7F], 0.0f);
    // bit 7 is ignored everywhere: 0xFF is 0x7F (zero), as the row dequantizer decodes it
    EXPECT_EQ(nabla_table_ue4m3_half[0xFF], 0.0f);
    for (int b = 0; b < 256; ++b) {
        EXPECT_EQ(nabla_table_ue4m3_half[b], nabla_ue4m3_to_fp32((uint8_t) b) * 0.5f) << b;
    }
    EXPECT_EQ(nabla_table_ue4m3_half[0x80], 0.0f);
    EXPECT_EQ(nabla_table_f32_f16[0x3C00], 1.0f);
    EXPECT_EQ(nabla_table_f32_f16[0x0001], std::ldexp(1.0f, -24));
    EXPECT_EQ(nabla_table_f32_f16[0x7C00], std::numeric_limits<float>::infinity());
    EXPECT_EQ(nabla_table_f32_f16[0xFC00], -std::numeric_limits<float>::infinity());
    // An equality test would accept +0 for -0, so the sign bit is examined directly.
    EXPECT_TRUE(std::signbit(nabla_table_f32_f16[0x8000]));
}

TEST(CpuTables, HalfTableMatchesCoreConversionEverywhere) {
    // The counter must be wider than 16 bits, otherwise it would wrap to 0 and never reach 65536.
    for (uint32_t h = 0; h < 65536; ++h) {
        const float a = nabla_table_f32_f16[h];
        const float b = nabla_fp16_to_fp32((nabla_fp16_t) h);
        if (std::isnan(b)) {
            ASSERT_TRUE(std::isnan(a)) << std::hex << h;
        } else {
            ASSERT_EQ(f2u(a), f2u(b)) << std::hex << h;
        }
    }
}

TEST(CpuTables, UnsignedE4M3AndE4M3AgreeOnPositiveCodes) {
    // The loop stops before 0x7F because that code is NaN in the signed table and zero in the
    // unsigned one, so neither relation holds there.
    for (uint32_t b = 1; b < 0x7F; ++b) {
        EXPECT_EQ(nabla_table_ue4m3_half[b], 0.5f * nabla_table_e4m3_f32[b]) << b;
        EXPECT_EQ(nabla_table_e4m3_f32[b | 0x80], -nabla_table_e4m3_f32[b]) << b;
    }
}

TEST(CpuTables, GeluTables) {
    // As half floats these indices are 0, 1, -1, 2, -5, 0.5, 32 and -32, which covers the curved
    // middle and both flat ends.
    for (uint32_t h : {0x0000u, 0x3C00u, 0xBC00u, 0x4000u, 0xC500u, 0x3800u, 0x5000u, 0xD000u}) {
        const float x  = nabla_table_f32_f16[h];
        const float g  = 0.5f * x * (1.0f + tanhf(0.7978846f * x * (1.0f + 0.044715f * x * x)));
        const float gq = x * (1.0f / (1.0f + expf(-1.702f * x)));
        // Equality holds after rounding to 16 bits. The two formulas are evaluated in float with
        // float constants; a double evaluation could round to a neighbouring half value.
        EXPECT_EQ(nabla_table_gelu_f16[h], nabla_fp32_to_fp16(g)) << std::hex << h;
        EXPECT_EQ(nabla_table_gelu_quick_f16[h], nabla_fp32_to_fp16(gq)) << std::hex << h;
    }
    // gelu(1) ~ 0.8412, gelu_quick(1) ~ 0.8458
    EXPECT_NEAR(nabla_table_f32_f16[nabla_table_gelu_f16[0x3C00]], 0.8412f, 1e-3f);
    EXPECT_NEAR(nabla_table_f32_f16[nabla_table_gelu_quick_f16[0x3C00]], 0.8458f, 1e-3f);
}

TEST(CpuTables, InitKeepsPresetBlocktimeAndIsIdempotent) {
    ASSERT_TRUE(g_blocktime_preset);
    // The global environment has already initialised once, so these are repeated calls. They must
    // leave both the preset variable and the table contents as they were.
    nabla_cpu_init();
    nabla_cpu_init();
    ASSERT_NE(getenv("KMP_BLOCKTIME"), nullptr);
    EXPECT_STREQ(getenv("KMP_BLOCKTIME"), "77");
    EXPECT_EQ(nabla_table_f32_f16[0x3C00], 1.0f);
}

TEST(CpuVec, DotF32BitExact) {
    for (int n : kLengths) {
        // One element more than n is generated, so the vector is not empty for n = 0. The seed
        // depends on n and differs between x and y, which keeps the inputs reproducible and
        // unrelated.
        const auto x = tarn_test::random_uniform(n + 1, -2.0f, 2.0f, 100 + n);
        const auto y = tarn_test::random_uniform(n + 1, -2.0f, 2.0f, 200 + n);
        // The start value -1 exposes a kernel that returns without writing its result: for n = 0
        // the model expects 0.
        float s = -1.0f;
        nabla_vec_dot_f32(n, &s, 0, x.data(), 0, y.data(), 0, 1);
        EXPECT_EQ(f2u(s), f2u(model_dot_f32(n, x.data(), y.data()))) << "n=" << n;
        // The plain double sum is a second check, independent of lane order, and would catch a
        // mistake shared by the kernel and its model.
        double ref = 0;
        for (int i = 0; i < n; ++i) ref += (double) x[i] * y[i];
        EXPECT_NEAR(s, ref, 1e-4 * (n + 1)) << "n=" << n;
    }
}

TEST(CpuVec, DotF16BitExact) {
    for (int n : kLengths) {
        const auto xf = tarn_test::random_uniform(n + 1, -2.0f, 2.0f, 300 + n);
        const auto y  = tarn_test::random_uniform(n + 1, -2.0f, 2.0f, 400 + n);
        const auto x  = to_f16(xf);
        float s = -1.0f;
        nabla_vec_dot_f16_f32(n, &s, 0, x.data(), 0, y.data(), 0, 1);
        EXPECT_EQ(f2u(s), f2u(model_dot_f16(n, x.data(), y.data()))) << "n=" << n;
        double ref = 0;
        // The reference reads the converted x and not xf, so the loss from rounding to 16 bits is
        // not counted as kernel error.
        for (int i = 0; i < n; ++i) ref += (double) nabla_fp16_to_fp32(x[i]) * y[i];
        EXPECT_NEAR(s, ref, 1e-4 * (n + 1)) << "n=" << n;
    }
}

TEST(CpuVec, DotBf16BitExact) {
    for (int n : kLengths) {
        const auto x = to_bf16(tarn_test::random_uniform(n + 1, -2.0f, 2.0f, 500 + n));
        const auto y = to_bf16(tarn_test::random_uniform(n + 1, -2.0f, 2.0f, 600 + n));
        float s = -1.0f;
        nabla_vec_dot_bf16(n, &s, 0, x.data(), 0, y.data(), 0, 1);
        EXPECT_EQ(f2u(s), f2u(model_dot_bf16(n, x.data(), y.data()))) << "n=" << n;
        double ref = 0;
        for (int i = 0; i < n; ++i) ref += (double) bf(x[i]) * bf(y[i]);
        EXPECT_NEAR(s, ref, 1e-4 * (n + 1)) << "n=" << n;
    }
}

TEST(CpuVec, NegativeLengthsReadNothing) {
    // rows of one element placed after a guard: a negative count must not walk backwards
    std::vector<float> f(64, std::numeric_limits<float>::quiet_NaN());
    // 0x7E00 here and 0x7FC0 below are quiet NaNs in their formats. A stray read of one would turn
    // the sum into NaN, which fails the comparison with 0.
    std::vector<uint16_t> h(64, 0x7E00);
    std::vector<nabla_bf16_t> b(64, nabla_bf16_t{0x7FC0});
    std::vector<uint8_t> e(64, 0x7F);
    // Masking a negative count keeps it negative: -1 & ~31 is -32. Starting at element 40 leaves
    // guard elements on both sides of the row.
    for (int n : {-1, -5, -33}) {
        float s = 1.0f;
        nabla_vec_dot_f32(n, &s, 0, f.data() + 40, 0, f.data() + 40, 0, 1);
        EXPECT_EQ(s, 0.0f) << n;
        s = 1.0f;
        nabla_vec_dot_f16_f32(n, &s, 0, h.data() + 40, 0, f.data() + 40, 0, 1);
        EXPECT_EQ(s, 0.0f) << n;
        s = 1.0f;
        nabla_vec_dot_bf16(n, &s, 0, b.data() + 40, 0, b.data() + 40, 0, 1);
        EXPECT_EQ(s, 0.0f) << n;
    }
}

TEST(CpuVec, RowConvertersExactForEveryPattern) {
    std::vector<nabla_fp16_t> h(65536 + 5);
    std::vector<nabla_bf16_t> b(65536 + 5);
    for (uint32_t i = 0; i < h.size(); ++i) {
        // 7919 is odd, so multiplying by it modulo 65536 permutes the 16-bit values. The first
        // 65536 entries hold each pattern once in scattered order, and the five extra ones make
        // the length 65541, which is no multiple of 4 or 8.
        h[i]      = (nabla_fp16_t) (i * 7919u);
        b[i].bits = (uint16_t) (i * 7919u);
    }
    std::vector<float> out(h.size());
    for (int64_t n : {(int64_t) h.size(), (int64_t) 13, (int64_t) 4, (int64_t) 3}) {
        std::fill(out.begin(), out.end(), 123.0f);
        nabla_cpu_fp16_to_fp32_row(h.data(), out.data(), n);
        for (int64_t i = 0; i < n; ++i) {
            const float r = nabla_fp16_to_fp32(h[i]);
            if (std::isnan(r)) {
                ASSERT_TRUE(std::isnan(out[i]));
            } else {
                ASSERT_EQ(f2u(out[i]), f2u(r)) << i;
            }
        }
        // For the longest run out[n] would lie past the end of the vector, so the sentinel is
        // checked for the shorter lengths.
        if (n < (int64_t) out.size()) {
            EXPECT_EQ(out[n], 123.0f);
        }
        nabla_cpu_bf16_to_fp32_row(b.data(), out.data(), n);
        // The bf16 conversion is a pure shift, so even NaN patterns can be compared bit for bit.
        for (int64_t i = 0; i < n; ++i) ASSERT_EQ(f2u(out[i]), (uint32_t) b[i].bits << 16) << i;
    }
}

TEST(CpuVec, FastExp8EdgeValues) {
    EXPECT_EQ(exp8_lane(0.0f), 1.0f);
    // exp(100) is about 2.7e43, above the float maximum of about 3.4e38.
    EXPECT_EQ(exp8_lane(100.0f), std::numeric_limits<float>::infinity());
    const float tiny = exp8_lane(-100.0f);
    EXPECT_GT(tiny, 0.0f);
    EXPECT_LT(tiny, std::numeric_limits<float>::min()); // subnormal
    // Both float literals round to multiples of the smallest subnormal, about 1.4e-45: the centre
    // is 27 steps and the tolerance one step, so 26 to 28 steps pass.
    EXPECT_NEAR(tiny, 3.72e-44f, 0.1e-44f);
    EXPECT_EQ(exp8_lane(-200.0f), 0.0f);
    EXPECT_EQ(exp8_lane(-std::numeric_limits<float>::infinity()), 0.0f);
    EXPECT_EQ(exp8_lane(std::numeric_limits<float>::infinity()), std::numeric_limits<float>::infinity());

    // Mixed lanes: one lane in the rare range must not disturb the others.
    float in[8] = {0.0f, 1.0f, -1.0f, 100.0f, -100.0f, 2.5f, -200.0f, 88.0f}, out[8];
    _mm256_storeu_ps(out, nabla_fast_exp8(_mm256_loadu_ps(in)));
    for (int l = 0; l < 8; ++l) {
        const float e = expf(in[l]);
        // Infinity and zero must match exactly, since a distance in ulps would let a huge finite
        // value pass for infinity.
        if (std::isinf(e) || e == 0.0f) {
            EXPECT_EQ(out[l], e) << l;
        } else {
            EXPECT_LE(std::abs(tarn_test::ulp_distance(out[l], e)), 4) << l;
        }
    }
}

TEST(CpuVec, FastExp8SweepWithinUlpBound) {
    // Normal range: within a few ulp of the C runtime's expf.
    int64_t worst = 0;
    // The bounds stay inside the range of normal results: exp turns subnormal below about -87.34
    // and overflows above about 88.72.
    for (float a = -87.0f; a <= 88.0f; a += 0.00731f) {
        const float e = expf(a);
        const int64_t d = std::abs(tarn_test::ulp_distance(exp8_lane(a), e));
        worst = std::max(worst, d);
    }
    EXPECT_LE(worst, 2);
    // Subnormal results: absolute error below one subnormal step times a few.
    for (float a = -103.0f; a < -87.5f; a += 0.0137f) {
        // Near -103 the result is only one or two subnormal steps, where a relative bound says
        // little, so four whole steps are allowed.
        EXPECT_NEAR(exp8_lane(a), expf(a), 4 * std::numeric_limits<float>::denorm_min() + expf(a) * 1e-6f) << a;
    }
}

TEST(CpuVec, SoftMaxAndLogSumExp) {
    {
        float x[8], y[8];
        for (float & v : x) v = 3.25f;
        // The function returns the sum of exp(x - max) and leaves y undivided by it: eight equal
        // inputs give eight ones and a sum of 8.
        EXPECT_EQ(nabla_vec_soft_max_f32(8, y, x, 3.25f), 8.0);
        for (float v : y) EXPECT_EQ(v, 1.0f);
    }
    for (int n : {0, 5, 8, 13, 64, 1001}) {
        auto x = tarn_test::random_uniform(n + 1, -20.0f, 5.0f, 700 + n);
        float mx = -INFINITY;
        for (int i = 0; i < n; ++i) mx = std::max(mx, x[i]);
        std::vector<float> y(n + 1, 42.0f);
        const double sum = nabla_vec_soft_max_f32(n, y.data(), x.data(), mx);
        double ref = 0;
        for (int i = 0; i < n; ++i) {
            const double e = std::exp((double) (x[i] - mx)); // argument rounded as the kernel does
            ref += e;
            EXPECT_NEAR(y[i], e, 4e-7 * e + 1e-37) << i;
        }
        // For n = 0 the tolerance is zero as well, so the sum of an empty row must be exactly 0.
        EXPECT_NEAR(sum, ref, 1e-6 * ref);
        EXPECT_EQ(y[n], 42.0f);

        std::vector<float> z(n + 1, 42.0f);
        const double lse = nabla_vec_log_sum_exp_f32(n, z.data(), x.data(), mx);
        // This variant writes the shifted inputs, not their exponentials, and returns the
        // logarithm of the sum.
        for (int i = 0; i < n; ++i) EXPECT_EQ(z[i], x[i] - mx);
        // An empty row has ref = 0, whose logarithm is minus infinity, so no tolerance could
        // apply.
        if (n > 0) {
            EXPECT_NEAR(lse, std::log(ref), 1e-6);
        }
    }
    // In place.
    auto x = tarn_test::random_uniform(19, -3.0f, 3.0f, 9);
    auto ref = x;
    std::vector<float> yref(19);
    // The separate output is computed first, because the next call overwrites x. The 3.0 is the
    // upper bound of the random range, not the row's actual maximum.
    nabla_vec_soft_max_f32(19, yref.data(), ref.data(), 3.0f);
    nabla_vec_soft_max_f32(19, x.data(), x.data(), 3.0f);
    EXPECT_EQ(x, yref);
}

TEST(CpuVec, ActivationsAgainstScalar) {
    for (int n : {0, 3, 8, 21, 256}) {
        auto x = tarn_test::random_uniform(n + 1, -30.0f, 30.0f, 800 + n);
        auto g = tarn_test::random_uniform(n + 1, -2.0f, 2.0f, 900 + n);
        std::vector<float> a(n + 1, 7.0f), b(n + 1, 7.0f), c(n + 1, 7.0f), d(n + 1, 7.0f);
        nabla_vec_silu_f32(n, a.data(), x.data());
        nabla_vec_swiglu_f32(n, b.data(), x.data(), g.data());
        nabla_vec_gelu_quick_f32(n, c.data(), x.data());
        nabla_vec_geglu_quick_f32(n, d.data(), x.data(), g.data());
        for (int i = 0; i < n; ++i) {
            const double xi = x[i];
            const double si = xi / (1.0 + std::exp(-xi));
            // The product is rounded in float before it is widened. It reaches about 51 in size,
            // and a rounding error in an exponent shows up as a relative error of the exponential.
            const double qi = xi / (1.0 + std::exp((double) (-1.702f * x[i])));
            EXPECT_NEAR(a[i], si, 6e-7 * std::abs(si) + 1e-37) << i;
            EXPECT_NEAR(b[i], si * g[i], 8e-7 * std::abs(si * g[i]) + 1e-37) << i;
            EXPECT_NEAR(c[i], qi, 6e-7 * std::abs(qi) + 1e-37) << i;
            EXPECT_NEAR(d[i], qi * g[i], 8e-7 * std::abs(qi * g[i]) + 1e-37) << i;
        }
        EXPECT_EQ(a[n], 7.0f);
        EXPECT_EQ(d[n], 7.0f);
    }
    // Edge values in both the vector lanes and the scalar tail (n = 9).
    float x[9], y[9], g[9];
    for (int i = 0; i < 9; ++i) { x[i] = 0.0f; g[i] = 0.0f; }
    nabla_vec_silu_f32(9, y, x);
    for (float v : y) EXPECT_EQ(v, 0.0f);
    for (int i = 0; i < 9; ++i) x[i] = 3.0f;
    nabla_vec_swiglu_f32(9, y, x, g);
    for (float v : y) EXPECT_EQ(v, 0.0f);
    // The exponent is about 340, far beyond what a float exponential can hold. The result must
    // still be a tiny negative number or zero, and a NaN would fail both comparisons.
    for (int i = 0; i < 9; ++i) x[i] = -200.0f;
    nabla_vec_gelu_quick_f32(9, y, x);
    for (float v : y) { EXPECT_LE(v, 0.0f); EXPECT_GT(v, -1e-30f); }
}

TEST(CpuVec, CenterVariance) {
    {
        // Thirteen elements are one group of eight and five single ones, so both parts of the
        // scalar model below are represented.
        float x[13], y[13];
        for (float & v : x) v = 1.5f;
        EXPECT_EQ(nabla_vec_center_variance_f32(13, y, x, 1.5f), 0.0);
        for (float v : y) EXPECT_EQ(v, 0.0f);
    }
    for (int n : {1, 8, 11, 4096}) {
        auto x = tarn_test::random_uniform(n, -3.0f, 5.0f, 1000 + n);
        double mean = 0;
        for (float v : x) mean += v;
        // The mean is accumulated in double but rounded to float before use, and the kernel and
        // the model subtract this same rounded value.
        const float m = (float) (mean / n);
        std::vector<float> y(n);
        // scalar model of the summation order
        double model = 0;
        int i = 0;
        for (; i + 8 <= n; i += 8) {
            float sq[8];
            for (int l = 0; l < 8; ++l) { const float v = x[i + l] - m; sq[l] = v * v; }
            // Eight squares are added pairwise in float and only their sum is widened. For n = 11
            // that is one group, and three tail squares are widened one by one.
            model += (double) model_hsum_pairs(sq);
        }
        for (; i < n; ++i) { const float v = x[i] - m; model += (double) (v * v); }
        const double var = nabla_vec_center_variance_f32(n, y.data(), x.data(), m);
        // The divisor is n, not n - 1, so a single element gives a variance of 0. Equality is
        // exact because the model follows the same order of additions.
        EXPECT_EQ(var, model / n);
        for (int k = 0; k < n; ++k) EXPECT_EQ(y[k], x[k] - m);
    }
}
