/*
 * Computes a reference spectrogram by brute force, so that results from a faster implementation
 * can be compared with it. A caller fills settings and passes samples, a window and a filter bank
 * to compute, which keeps no state between calls. The samples go into a padded double buffer, each
 * frame of that buffer becomes one column of the result, and normalisation runs last because it
 * needs whole rows or the overall maximum.
 */
#pragma once
// A double-precision model of the log-mel spectrogram: padding, pre-emphasis, the centred window,
// an exact DFT per frame, power or magnitude, the mel projection, the floors, the logarithm and the
// normalisations, written directly from their definitions.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tarn_test {
namespace log_mel_ref {

enum class padding {
    reflect,
    zero,
    none
};
enum class norm {
    clamp,
    per_feature,
    none
};

// The sizes and the hop start at zero and must be set before compute, which divides by the hop.
struct settings {
    int64_t n_fft_bins = 0;
    int64_t n_mel = 0;
    int32_t hop = 0;
    int32_t window_len = 0;
    int32_t sample_rate = 0;
    padding pad = padding::reflect;
    bool preemph = false;
    bool magnitude = false;
    bool natural_log = false;
    float log_floor = 5.9604645e-08f;
    float spec_floor = 0.0f;
    bool log_add_floor = false;
    bool std_add_eps = false;
    norm normalise = norm::clamp;
};

struct result {
    int64_t n_len = 0;
    std::vector<double> data;   // n_mel rows of n_len
};

// window: at least window_len values; filters: n_mel rows of n_fft_bins.
inline result compute(const std::vector<float> & x, const settings & s, const std::vector<float> & window,
                      const std::vector<float> & filters) {
    // The transform size follows from the bin count: 257 bins give F = 512 and a pad e of 256.
    const int64_t F = 2 * s.n_fft_bins - 2;
    const int64_t e = F / 2;
    const int64_t n = (int64_t) x.size();
    std::vector<double> S;
    if (s.pad == padding::none) {
        S.assign(x.begin(), x.end());
    } else if (s.pad == padding::zero) {
        S.assign((size_t) (n + 2 * e), 0.0);
        for (int64_t i = 0; i < n; i++) {
            S[(size_t) (e + i)] = x[(size_t) i];
        }
    } else {
        // Only the head is mirrored; the tail stays zero for e samples plus 30 seconds.
        S.assign((size_t) (n + 2 * e + 30 * (int64_t) s.sample_rate), 0.0);
        for (int64_t i = 0; i < n; i++) {
            S[(size_t) (e + i)] = x[(size_t) i];
        }
        // Mirrors without repeating x[0]: S[0] takes x[e] and S[e - 1] takes x[1], so x needs more
        // than e samples.
        for (int64_t j = 0; j < e; j++) {
            S[(size_t) j] = x[(size_t) (e - j)];
        }
    }
    const int64_t len = (int64_t) S.size();
    if (s.preemph) {
        // The filter reads an untouched copy, since in place each step would use an already
        // filtered predecessor. S[e] and the outer e samples at both ends keep their values.
        const std::vector<double> orig = S;
        for (int64_t j = e + 1; j <= len - e - 1; j++) {
            S[(size_t) j] = orig[(size_t) j] - 0.97 * orig[(size_t) (j - 1)];
        }
    }
    std::vector<double> W((size_t) F, 0.0);
    const int64_t wl = std::min<int64_t>(s.window_len, F);
    // A window shorter than the transform sits in its middle: 400 values in 512 start at 56.
    const int64_t off = (F - wl) / 2;
    for (int64_t i = 0; i < wl; i++) {
        W[(size_t) (off + i)] = window[(size_t) i];
    }
    result r;
    // Counts only frames that fit whole. With zero padding, 1600 samples and a hop of 160 give
    // 1600 / 160 + 1 = 11.
    r.n_len = (len - F) / s.hop + 1;
    r.data.assign((size_t) (s.n_mel * r.n_len), 0.0);
    std::vector<double> cs((size_t) F);
    std::vector<double> sn((size_t) F);
    for (int64_t j = 0; j < F; j++) {
        cs[(size_t) j] = std::cos(2.0 * M_PI * (double) j / (double) F);
        sn[(size_t) j] = std::sin(2.0 * M_PI * (double) j / (double) F);
    }
    std::vector<double> p((size_t) s.n_fft_bins);
    for (int64_t t = 0; t < r.n_len; t++) {
        const double * fr = S.data() + t * s.hop;
        for (int64_t k = 0; k < s.n_fft_bins; k++) {
            double re = 0.0;
            double im = 0.0;
            for (int64_t j = 0; j < F; j++) {
                // The angle repeats every F steps, so the remainder lets one table serve every
                // bin.
                const size_t idx = (size_t) ((k * j) % F);
                re += fr[j] * W[(size_t) j] * cs[idx];
                im -= fr[j] * W[(size_t) j] * sn[idx];
            }
            double v = re * re + im * im;
            // This floor acts on the power, before any square root; zero turns it off.
            if (s.spec_floor > 0.0f) {
                v = std::max(v, (double) s.spec_floor);
            }
            p[(size_t) k] = s.magnitude ? std::sqrt(v) : v;
        }
        for (int64_t m = 0; m < s.n_mel; m++) {
            double acc = 0.0;
            for (int64_t k = 0; k < s.n_fft_bins; k++) {
                acc += (double) filters[(size_t) (m * s.n_fft_bins + k)] * p[(size_t) k];
            }
            acc = s.log_add_floor ? acc + s.log_floor : std::max(acc, (double) s.log_floor);
            r.data[(size_t) (m * r.n_len + t)] = s.natural_log ? std::log(acc) : std::log10(acc);
        }
    }
    if (s.normalise == norm::per_feature) {
        // Statistics cover n / hop frames, 10 of the 11 above; later frames become 0. The L - 1
        // divisor needs at least two.
        const int64_t L = std::min<int64_t>(n / s.hop, r.n_len);
        for (int64_t m = 0; m < s.n_mel; m++) {
            double * row = r.data.data() + m * r.n_len;
            double mean = 0.0;
            for (int64_t t = 0; t < L; t++) {
                mean += row[t];
            }
            mean /= (double) L;
            double var = 0.0;
            for (int64_t t = 0; t < L; t++) {
                var += (row[t] - mean) * (row[t] - mean);
            }
            var /= (double) (L - 1);
            const double d = s.std_add_eps ? std::sqrt(var) + 1e-5 : std::sqrt(var + 1e-5);
            for (int64_t t = 0; t < r.n_len; t++) {
                row[t] = t < L ? (row[t] - mean) / d : 0.0;
            }
        }
    } else if (s.normalise == norm::clamp) {
        double mx = -1e20;
        for (const double v : r.data) {
            mx = std::max(mx, v);
        }
        for (double & v : r.data) {
            // Limits the range to 8 below the maximum, then rescales: with a maximum of 0, values
            // from -8 to 0 map to -1 to 1.
            v = (std::max(v, mx - 8.0) + 4.0) * 0.25;
        }
    }
    return r;
}

}   // namespace log_mel_ref
}   // namespace tarn_test
