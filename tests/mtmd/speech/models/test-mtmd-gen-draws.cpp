// The generation steps' random draws against float64 implementations written from their
// definitions over the raw outputs of a separately seeded MT19937.
#include "speech/models/mtmd-gen-draws.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>

namespace {

TEST(GenDraws, UniformUsesTheTop24BitsOfOneOutput) {
    const struct { float a, b; } ranges[] = {{0.0f, 1.0f}, {-1.0f, 1.0f}, {-3.5f, 7.25f}};
    for (const auto & r : ranges) {
        SCOPED_TRACE(testing::Message() << r.a << " .. " << r.b);
        std::mt19937 rng(1234), ref(1234);
        for (int i = 0; i < 1000; ++i) {
            const double u = (double) (ref() >> 8) / 16777216.0;
            const float got = mtmd_gen_uniform(rng, r.a, r.b);
            EXPECT_NEAR(got, r.a + (r.b - r.a) * u, 1e-6 * (1.0 + std::fabs(r.b - r.a)));
            EXPECT_GE(got, r.a);
            EXPECT_LT(got, r.b);
        }
        EXPECT_EQ(rng(), ref());   // one output per draw
    }
    // the low byte of the output does not matter
    std::mt19937 rng(99);
    const uint32_t u = rng();
    rng.seed(99);
    EXPECT_EQ(mtmd_gen_uniform(rng, 0.0f, 1.0f), (float) (u >> 8) / 16777216.0f);
}

TEST(GenDraws, DoubleUniformJoinsTwoOutputs) {
    std::mt19937 rng(7), ref(7);
    for (int i = 0; i < 1000; ++i) {
        const uint64_t u1 = ref();
        const uint64_t u2 = ref();
        const double want = -M_PI + 2.0 * M_PI * std::ldexp((double) ((u2 << 21) | (u1 >> 11)), -53);
        EXPECT_DOUBLE_EQ(mtmd_gen_uniform_f64(rng, -M_PI, M_PI), want);
    }
    EXPECT_EQ(rng(), ref());
}

// The polar method in float64: pairs of 24-bit uniforms until one lies inside the unit disc off
// the axes; the logarithm of a tiny radius taken after rescaling.
class ref_normal {
public:
    ref_normal(double mean, double sd) : mean_(mean), sd_(sd) {}
    double next(std::mt19937 & rng, int & tiny) {
        if (have_) {
            have_ = false;
            return cache_ * sd_ + mean_;
        }
        for (;;) {
            double b = (double) (rng() >> 8) / 16777216.0 * 2.0 - 1.0;
            double c = (double) (rng() >> 8) / 16777216.0 * 2.0 - 1.0;
            double s = b * b + c * c;
            if (s >= 1.0 || b == 0.0 || c == 0.0) {
                continue;
            }
            double l = std::log(s);
            if (s <= 1e-4) {
                ++tiny;
                const int e = std::ilogb(std::max(std::fabs(b), std::fabs(c)));
                b = std::ldexp(b, -e);
                c = std::ldexp(c, -e);
                s = b * b + c * c;
                l = std::log(s) + e * 2.0 * std::log(2.0);
            }
            const double f = std::sqrt(-2.0 * l / s);
            cache_ = c * f;
            have_ = true;
            return b * f * sd_ + mean_;
        }
    }

private:
    double mean_, sd_, cache_ = 0.0;
    bool have_ = false;
};

TEST(GenDraws, PolarNormalWithItsCacheMatchesTheReference) {
    const struct {
        float mean, sd;
        int n;
    } cases[] = {{0.0f, 1.0f, 400000}, {2.0f, 0.5f, 1001}, {-1.0f, 3.0f, 7}};
    for (const auto & k : cases) {
        SCOPED_TRACE(testing::Message() << "mean " << k.mean << " sd " << k.sd);
        std::mt19937 rng(42), ref(42);
        mtmd_gen_normal normal(k.mean, k.sd);
        ref_normal want(k.mean, k.sd);
        int tiny = 0;
        double sum = 0.0, sq = 0.0;
        for (int i = 0; i < k.n; ++i) {
            const double w = want.next(ref, tiny);
            const float g = normal(rng);
            ASSERT_NEAR(g, w, 2e-5 * (1.0 + std::fabs(w))) << "draw " << i;
            sum += g;
            sq += (double) g * g;
        }
        // both consumed the same outputs, the odd count leaving one value cached
        EXPECT_EQ(rng(), ref());
        if (k.n == 400000) {
            EXPECT_GT(tiny, 0);   // the rescaled branch was taken too
            const double mean = sum / k.n;
            EXPECT_NEAR(mean, 0.0, 0.01);
            EXPECT_NEAR(sq / k.n - mean * mean, 1.0, 0.01);
        }
    }
}

TEST(GenDraws, TheSecondValueOfAPairTakesNoOutput) {
    std::mt19937 rng(5);
    mtmd_gen_normal normal(0.0f, 1.0f);
    normal(rng);
    const std::mt19937 after_first = rng;
    normal(rng);
    EXPECT_TRUE(rng == after_first);
}

}   // namespace
