/*
 * Turns raw generator outputs into uniform and normal values by explicit bit arithmetic. A normal
 * object keeps a spare value, so its next draw may consume no generator output at all.
 */
#include "mtmd-gen-draws.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

float unit24(uint32_t u) { return (float) (u >> 8) * (1.0f / 16777216.0f); }

}   // namespace

float mtmd_gen_uniform(std::mt19937 & rng, float a, float b) { return a + (b - a) * unit24((uint32_t) rng()); }

double mtmd_gen_uniform_f64(std::mt19937 & rng, double a, double b) {
    const uint64_t u1 = (uint32_t) rng();
    const uint64_t u2 = (uint32_t) rng();
    // All 32 bits of u2 sit above the top 21 bits of u1, which makes 53.
    const uint64_t bits = ((u2 << 21) | (u1 >> 11)) & ((uint64_t(1) << 53) - 1);
    return a + (b - a) * ((double) bits * (1.0 / 9007199254740992.0));
}

float mtmd_gen_normal::operator()(std::mt19937 & rng) {
    if (cached_) {
        cached_ = false;
        return cache_ * sd_ + mean_;
    }
    float b = 0.0f, c = 0.0f, s = 0.0f;
    do {
        b = unit24((uint32_t) rng()) * 2.0f - 1.0f;
        c = unit24((uint32_t) rng()) * 2.0f - 1.0f;
        s = b * b + c * c;
    } while (!(s < 1.0f) || b == 0.0f || c == 0.0f);
    float l = 0.0f;
    if (s > 1e-4f) {
        l = std::log(s);
    } else {
        // a tiny radius: rescale to keep the quotient's precision, correct the logarithm
        const int e = std::ilogb(std::max(std::fabs(b), std::fabs(c)));
        b = std::ldexp(b, -e);
        c = std::ldexp(c, -e);
        s = b * b + c * c;
        // Scaling both by 2^-e divided s by 2^(2e), so adding 2 ln 2 for each unit of e restores
        // the logarithm of the unscaled s.
        l = std::log(s) + (float) e * 1.3862944f;
    }
    const float f = std::sqrt(-2.0f * l / s);
    cache_ = c * f;
    cached_ = true;
    return b * f * sd_ + mean_;
}
