// Standard normals drawn by hand from the generator's raw outputs, so that a seed gives the same
// noise on every platform (the standard library's distributions are implementation-defined).
#include "models.h"

#include <algorithm>
#include <cmath>

void mtmd_polar_normal_pair(std::mt19937 & rng, double & first, double & second) {
    for (;;) {
        const double x = (double) (rng() >> 8) * (1.0 / 16777216.0) * 2.0 - 1.0;
        const double y = (double) (rng() >> 8) * (1.0 / 16777216.0) * 2.0 - 1.0;
        const double s = x * x + y * y;
        if (s >= 1.0 || x == 0.0 || y == 0.0) {
            continue;
        }
        if (s > 1e-4) {
            const double f = std::sqrt(-2.0 * std::log(s) / s);
            first = x * f;
            second = y * f;
            return;
        }
        // a tiny radius: rescale to keep the quotient's precision, correct the logarithm
        int g = 0;
        std::frexp(std::max(std::fabs(x), std::fabs(y)), &g);
        const double xs = std::ldexp(x, -g);
        const double ys = std::ldexp(y, -g);
        const double ss = xs * xs + ys * ys;
        const double f = std::sqrt(-2.0 * (std::log(ss) + g * 1.3862943611198906) / ss);
        first = xs * f;
        second = ys * f;
        return;
    }
}
