/*
 * Makes repeatable random test data and measures how far a result lies from its reference. The
 * error measures compute in double, to keep their own rounding well below the float differences
 * they report.
 */
#include "test-support.h"

#include <cmath>
#include <cstring>

namespace tarn_test {

std::mt19937_64 & rng(uint64_t seed) {
    // One generator per thread, reseeded by every call: calling again with the same seed restarts
    // the sequence, also for references taken earlier. Keep the reference to draw on.
    static thread_local std::mt19937_64 g;
    g.seed(seed);
    return g;
}

std::vector<float> random_uniform(size_t n, float lo, float hi, uint64_t seed) {
    std::mt19937_64 g(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (auto & x : v) x = d(g);
    return v;
}

std::vector<float> random_normal(size_t n, float mean, float stddev, uint64_t seed) {
    std::mt19937_64 g(seed);
    std::normal_distribution<float> d(mean, stddev);
    std::vector<float> v(n);
    for (auto & x : v) x = d(g);
    return v;
}

double max_abs_diff(const float * a, const float * b, size_t n) {
    double m = 0;
    for (size_t i = 0; i < n; ++i) m = std::fmax(m, std::fabs((double) a[i] - (double) b[i]));
    return m;
}

double rel_rms_error(const float * a, const float * ref, size_t n) {
    double num = 0, den = 0;
    for (size_t i = 0; i < n; ++i) {
        const double d = (double) a[i] - (double) ref[i];
        num += d * d;
        den += (double) ref[i] * (double) ref[i];
    }
    // There is no scale to divide by, so any difference from an all-zero reference is infinite and
    // fails every finite tolerance.
    if (den == 0) return num == 0 ? 0 : INFINITY;
    return std::sqrt(num / den);
}

int64_t ulp_distance(float a, float b) {
    int32_t ia, ib;
    std::memcpy(&ia, &a, 4);
    std::memcpy(&ib, &b, 4);
    // map sign-magnitude to a monotonic integer line
    const int64_t la = ia < 0 ? (int64_t) INT32_MIN - ia : ia;
    // -0.0 has the bits INT32_MIN and maps to 0 like +0.0; the next float below it maps to -1. The
    // difference can exceed 32 bits, hence int64_t.
    const int64_t lb = ib < 0 ? (int64_t) INT32_MIN - ib : ib;
    return la > lb ? la - lb : lb - la;
}

} // namespace tarn_test
