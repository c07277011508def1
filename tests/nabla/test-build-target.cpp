// The CPU kernels are written for one fixed instruction set; a build that lost any of these
// flags would silently fall back to slower or different code paths.
#include <gtest/gtest.h>

#if !defined(__AVX2__) || !defined(__FMA__) || !defined(__F16C__) || !defined(__BMI2__) || !defined(__SSSE3__)
#error "the CPU target is x86-64 with AVX2, FMA, F16C and BMI2"
#endif
#if defined(__AVX512F__)
#error "AVX-512 is not part of the CPU target"
#endif
#if defined(__FAST_MATH__)
#error "-ffast-math changes specified results"
#endif

TEST(BuildTarget, FlagsMatchTheFixedCpuTarget) {
    // volatile keeps the compiler from folding the product and sum into one fused operation
    volatile float a = 1.0f + 1.0f / (1 << 23), b = 1.0f - 1.0f / (1 << 23), c = -1.0f;
    float p = a * b;
    float r = p + c;  // without contraction the product rounds to 1 first
    EXPECT_EQ(r, 0.0f);
}
