#pragma once
// A double-precision reference of the public sample-rate converter, built from its design rather
// than its code: output k sits at input position k * rate_in / rate_out, linearly interpolated, and
// an 8th-order Butterworth low-pass at the lower rate's Nyquist frequency runs at the higher rate
// (on the input when the rate falls, on the interpolated samples when it rises). The filter comes
// from the analog prototype's pole pairs by the bilinear transform with its cutoff prewarped, runs
// in direct form I and starts at rest. Given n inputs it makes what the converter has made once they
// are all in: every output before the last input, ceil((n - 1) * rate_out / rate_in) samples.
#include <cmath>
#include <cstdint>
#include <vector>

namespace tarn_test {

class butterworth_reference {
public:
    // cutoff in radians per sample
    butterworth_reference(int order, double cutoff) {
        const double k = std::tan(cutoff / 2.0);
        for (int p = 0; p < order / 2; ++p) {
            // the pair at angle pi (2p + 1) / (2 order) from the imaginary axis: s^2 + a s + 1
            const double a = 2.0 * std::sin(M_PI * (2.0 * p + 1.0) / (2.0 * order));
            const double d0 = 1.0 + a * k + k * k;
            section s;
            s.b[0] = k * k / d0;
            s.b[1] = 2.0 * k * k / d0;
            s.b[2] = k * k / d0;
            s.a[1] = (2.0 * k * k - 2.0) / d0;
            s.a[2] = (1.0 - a * k + k * k) / d0;
            sections_.push_back(s);
        }
    }

    double operator()(double x) {
        for (section & s : sections_) {
            const double y = s.b[0] * x + s.b[1] * s.x1 + s.b[2] * s.x2 - s.a[1] * s.y1 - s.a[2] * s.y2;
            s.x2 = s.x1;
            s.x1 = x;
            s.y2 = s.y1;
            s.y1 = y;
            x = y;
        }
        return x;
    }

private:
    struct section {
        double b[3] = {0, 0, 0};
        double a[3] = {1, 0, 0};
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    };
    std::vector<section> sections_;
};

inline std::vector<double> resampler_reference(const std::vector<double> & in, int32_t rate_in, int32_t rate_out) {
    std::vector<double> out;
    if (in.empty()) {
        return out;
    }
    const uint64_t ri = (uint64_t) rate_in;
    const uint64_t ro = (uint64_t) rate_out;
    const bool falls = ri > ro;
    butterworth_reference lpf(8, M_PI * (double) (falls ? ro : ri) / (double) (falls ? ri : ro));
    std::vector<double> x = in;
    if (falls) {
        for (double & v : x) {
            v = lpf(v);
        }
    }
    for (uint64_t k = 0; k * ri < (uint64_t) (in.size() - 1) * ro; ++k) {
        const uint64_t i = k * ri / ro;
        const double f = (double) (k * ri % ro) / (double) ro;
        const double v = x[i] + (x[i + 1] - x[i]) * f;
        out.push_back(falls ? v : lpf(v));
    }
    return out;
}

}   // namespace tarn_test
