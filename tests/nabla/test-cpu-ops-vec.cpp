// Row vector primitives: results against plain loops, the fused / unfused split of the
// multiply-add forms, in-place use, the double-precision sum and the bf16 activations.
#include "cpu/ops/ops.h"

#include "cpu/vec/nabla-cpu-tables.h"

#include "op-harness.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

using namespace tarn_test;

namespace {

// Feeds the nabla vector routines seeded random or hand-picked rows and recomputes each expected
// value in scalar code with the same operation order and rounding. Many lengths leave a remainder
// past a multiple of 32 or 8, because the multiply-add forms round differently in that tail and
// the models switch formula at the same index. expect_bits compares whole buffers by bit pattern,
// so -0 and +0 differ. A failed assertion in it ends only the helper, and the calling test goes
// on.
void expect_bits(const std::vector<float> & got, const std::vector<float> & want, const char * what) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(f32_bits(got[i]), f32_bits(want[i])) << what << " element " << i;
    }
}

TEST(CpuOpsVec, PlainFormsMatchLoops) {
    // The lengths sit around 8 and 32, and 0 must leave the output alone. Each buffer has one
    // extra element, so a write at index n lands in memory the test owns and shows up in the
    // comparison.
    for (int n : {0, 1, 7, 8, 31, 32, 33, 100}) {
        const std::vector<float> x = random_uniform((size_t) n + 1, -3, 3, 1), y = random_uniform((size_t) n + 1, -3, 3, 2);
        std::vector<float> z(n + 1, -7.0f), w(n + 1);
        nabla_vec_add_f32(n, z.data(), x.data(), y.data());
        for (int i = 0; i < n; ++i) w[i] = x[i] + y[i];
        w[n] = -7.0f;   // nothing past n is written
        expect_bits(z, w, "add");
        nabla_vec_sub_f32(n, z.data(), x.data(), y.data());
        for (int i = 0; i < n; ++i) w[i] = x[i] - y[i];
        expect_bits(z, w, "sub");
        nabla_vec_mul_f32(n, z.data(), x.data(), y.data());
        for (int i = 0; i < n; ++i) w[i] = x[i] * y[i];
        expect_bits(z, w, "mul");
        nabla_vec_add_scalar_f32(n, z.data(), x.data(), 0.3f);
        for (int i = 0; i < n; ++i) w[i] = x[i] + 0.3f;
        expect_bits(z, w, "add_scalar");
        std::vector<float> a = x;
        nabla_vec_scale_f32(n, a.data(), 1.7f);
        for (int i = 0; i < n; ++i) w[i] = x[i] * 1.7f;
        // scale works in place on a copy of x, so the untouched element is now x[n] instead of the
        // -7 fill. acc_scalar starts from the same copy and reuses this entry.
        w[n] = x[n];
        expect_bits(a, w, "scale");
        a = x;
        nabla_vec_acc_scalar_f32(n, a.data(), -0.25f);
        for (int i = 0; i < n; ++i) w[i] = x[i] + -0.25f;
        expect_bits(a, w, "acc_scalar");
        a = y;
        nabla_vec_acc_f32(n, a.data(), x.data());
        for (int i = 0; i < n; ++i) w[i] = x[i] + y[i];
        w[n] = y[n];
        expect_bits(a, w, "acc");
        std::vector<float> c(n + 1, 0.0f);
        nabla_vec_copy_f32(n, c.data(), x.data());
        for (int i = 0; i < n; ++i) ASSERT_EQ(f32_bits(c[i]), f32_bits(x[i]));
        ASSERT_EQ(c[n], 0.0f);
    }
}

TEST(CpuOpsVec, InPlaceForms) {
    std::vector<float> y = random_uniform(45, -1, 1, 3), y0 = y;
    nabla_vec_acc_f32(45, y.data(), y.data());
    for (int i = 0; i < 45; ++i) ASSERT_EQ(y[i], y0[i] + y0[i]);
    std::vector<float> g = random_uniform(45, -1, 1, 4);
    y = y0;
    nabla_vec_add_f32(45, y.data(), y.data(), g.data());
    for (int i = 0; i < 45; ++i) ASSERT_EQ(y[i], y0[i] + g[i]);
    y = y0;
    nabla_vec_scale_bias_f32(45, y.data(), y.data(), 2.5f, 0.1f);
    // Elements 0 to 31 are modelled with one rounding and the last 13 with two. The tail model
    // holds only while the compiler keeps its product and sum as separate operations.
    for (int i = 0; i < 45; ++i) ASSERT_EQ(f32_bits(y[i]), f32_bits(i < 32 ? fmaf(y0[i], 2.5f, 0.1f) : y0[i] * 2.5f + 0.1f));
}

TEST(CpuOpsVec, MultiplyAddFusesOnlyTheVectorPart) {
    // x = 1 + 2^-23, v = 1 - 2^-23, y = -1: the fused result is -2^-46, the unfused one 0
    const float x1 = 1.0f + ldexpf(1.0f, -23), v = 1.0f - ldexpf(1.0f, -23);
    std::vector<float> x(33, x1), y(33, -1.0f);
    nabla_vec_mad_f32(33, y.data(), x.data(), v);
    for (int i = 0; i < 32; ++i) ASSERT_EQ(y[i], -ldexpf(1.0f, -46)) << i;
    EXPECT_EQ(y[32], 0.0f);

    std::vector<float> s(33, -1.0f);
    // The bias takes the place y had above: with one rounding x * v - 1 is -2^-46, but a separate
    // product rounds to 1 first and leaves 0.
    nabla_vec_scale_bias_f32(33, s.data(), x.data(), v, -1.0f);
    EXPECT_EQ(s[0], -ldexpf(1.0f, -46));
    EXPECT_EQ(s[32], 0.0f);

    // f16 rows: groups of 8 fused, the tail not (the product needs 25 bits)
    nabla_cpu_init();
    std::vector<nabla_fp16_t> h(11, nabla_fp32_to_fp16(1.0f + ldexpf(1.0f, -10)));
    const float vh = 1.0f - ldexpf(1.0f, -14);
    // The exact product is 1 + 2^-10 - 2^-14 - 2^-24. Rounded to float it loses the last term, so
    // the two forms differ by 2^-24. If they came out equal, the loops below could not tell them
    // apart.
    ASSERT_NE(fmaf(1.0f + ldexpf(1.0f, -10), vh, -1.0f), -1.0f + (1.0f + ldexpf(1.0f, -10)) * vh);
    std::vector<float> yh(11, -1.0f);
    nabla_vec_mad_f16_to_f32(11, yh.data(), h.data(), vh);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(yh[i], fmaf(1.0f + ldexpf(1.0f, -10), vh, -1.0f));
    for (int i = 8; i < 11; ++i) ASSERT_EQ(yh[i], -1.0f + (1.0f + ldexpf(1.0f, -10)) * vh);
}

TEST(CpuOpsVec, MultiplyAdd32Rows) {
    for (int n : {5, 32, 41}) {
        std::vector<float> xs = random_uniform(32 * 48, -1, 1, 9), vs = random_uniform(64, -1, 1, 10);
        std::vector<float> y = random_uniform(48, -1, 1, 11), want = y;
        // rows 48 floats apart, scalars 2 floats apart
        nabla_vec_mad_f32_x32(n, 48 * 4, 8, y.data(), xs.data(), vs.data());
        // Rounds n down to a multiple of 32: 5 gives 0, while 32 and 41 give 32. Elements from n
        // to 47 keep their start value in want, so a write past n fails too.
        const int nf = n & ~31;
        for (int i = 0; i < nf; ++i) {
            float acc = want[i];
            for (int k = 0; k < 32; ++k) acc = fmaf(xs[k * 48 + i], vs[2 * k], acc);
            want[i] = acc;
        }
        for (int k = 0; k < 32; ++k)
            for (int i = nf; i < n; ++i) want[i] = want[i] + xs[k * 48 + i] * vs[2 * k];
        expect_bits(y, want, "mad_x32");
    }
    // zero strides: 32 successive multiply-adds, not one product by 32
    const float xv = 0.1f, vv = 0.3f;
    std::vector<float> y(32, 1.0f);
    nabla_vec_mad_f32_x32(32, 0, 0, y.data(), std::vector<float>(32, xv).data(), &vv);
    float acc = 1.0f;
    for (int k = 0; k < 32; ++k) acc = fmaf(xv, vv, acc);
    EXPECT_EQ(y[0], acc);
}

TEST(CpuOpsVec, SumInDouble) {
    const float x[3] = {1e8f, 1.0f, -1e8f};
    float s = -1.0f;
    // In float, 1e8 + 1 rounds back to 1e8 and the total would be 0; a double keeps the 1. The
    // start value -1 shows that s is overwritten, not added to.
    nabla_vec_sum_f32(3, &s, x);
    EXPECT_EQ(s, 1.0f);
    nabla_vec_sum_f32(0, &s, x);
    EXPECT_EQ(s, 0.0f);
}

TEST(CpuOpsVec, GatedForms) {
    std::vector<float> x = random_uniform(37, -2, 2, 12), g = random_uniform(37, -2, 2, 13), y(37);
    // -0 and NaN both fail the x > 0 test, so the model expects +0 for them, and the bit
    // comparison would reject -0 or NaN.
    x[3] = -0.0f;
    x[4] = NAN;
    nabla_vec_reglu_f32(37, y.data(), x.data(), g.data());
    for (int i = 0; i < 37; ++i) {
        ASSERT_EQ(f32_bits(y[i]), f32_bits(x[i] > 0 ? g[i] * x[i] : 0.0f)) << i;
    }
    std::vector<nabla_bf16_t> xb(37), gb(37), yb(37);
    for (int i = 0; i < 37; ++i) {
        xb[i] = nabla_fp32_to_bf16(x[i]);
        gb[i] = nabla_fp32_to_bf16(g[i]);
    }
    auto bf = [](nabla_bf16_t h) { return nabla_bf16_to_fp32(h); };
    auto check = [&](void (*fn)(int, nabla_bf16_t *, const nabla_bf16_t *, const nabla_bf16_t *), float (*f)(float, float), const char * what) {
        fn(37, yb.data(), xb.data(), gb.data());
        for (int i = 0; i < 37; ++i) {
            // The model starts from the stored bf16 inputs, not the original floats, computes in
            // float and rounds back to bf16 once before the bits are compared.
            ASSERT_EQ(yb[i].bits, nabla_fp32_to_bf16(f(bf(xb[i]), bf(gb[i]))).bits) << what << " " << i;
        }
    };
    check(nabla_vec_reglu_bf16, [](float a, float b) { return a > 0 ? b * a : 0.0f; }, "reglu");
    check(nabla_vec_geglu_bf16, [](float a, float b) {
        return ((tanhf((a * 0.044715f * a + 1.0f) * (a * 0.7978846f)) + 1.0f) * (a * 0.5f)) * b; }, "geglu");
    check(nabla_vec_geglu_erf_bf16, [](float a, float b) { return ((erff(a * 0.70710677f) + 1.0f) * (a * 0.5f)) * b; }, "geglu_erf");
    check(nabla_vec_geglu_quick_bf16, [](float a, float b) { return ((1.0f / (expf(a * -1.702f) + 1.0f)) * a) * b; }, "geglu_quick");
    check(nabla_vec_swiglu_bf16, [](float a, float b) { return (a / (expf(-a) + 1.0f)) * b; }, "swiglu");
}

} // namespace
