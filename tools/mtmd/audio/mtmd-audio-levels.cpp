/*
 * Measures the loudness of a signal, finds where its silence ends and begins again, and derives a
 * levelling gain from its energy and peak. For loudness, a double copy of the samples passes
 * through two biquad_filter stages, is cut into overlapping blocks, and the block powers go
 * through gated_mean twice, the second threshold depending on the first result. The trimming and
 * gain functions work independently of this, and no state is kept between calls.
 */
#include "mtmd-audio-levels.h"

#include <algorithm>
#include <cmath>
#include <limits>

// Filters in place with coefficients already divided by a0. The history starts at zero on each
// call, so a signal must be passed whole; filtering it in pieces would give a different result at
// the joints.
void biquad_filter(std::vector<double> & signal, double b0, double b1, double b2, double a1, double a2) {
    double x1 = 0.0;
    double x2 = 0.0;
    double y1 = 0.0;
    double y2 = 0.0;
    for (double & v : signal) {
        const double x0 = v;
        const double y0 = b0 * x0 + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x0;
        y2 = y1;
        y1 = y0;
        v = y0;
    }
}

double gated_mean(const std::vector<double> & block_powers, double threshold) {
    double sum = 0.0;
    int64_t n = 0;
    for (const double z : block_powers) {
        // The floor of 1e-30 keeps the logarithm finite for silent blocks. The average is taken
        // over powers, not decibels, and is 0 when no block passes, which loudness_lufs reads as
        // no loudness.
        if (10.0 * std::log10(std::max(z, 1e-30)) - 0.691 > threshold) {
            sum += z;
            n++;
        }
    }
    return n > 0 ? sum / (double) n : 0.0;
}

float loudness_lufs(const float * samples, int64_t count, int32_t sample_rate) {
    const float none = -std::numeric_limits<float>::infinity();
    if (count <= 0 || sample_rate <= 0) {
        return none;
    }
    const double fs = (double) sample_rate;
    // Blocks of 0.4 s start every quarter block: 19200 and 4800 samples at 48 kHz.
    const int64_t t = (int64_t) (fs * 0.4);
    const int64_t s = t / 4;
    if (t < 1 || s < 1 || count < t) {
        return none;
    }
    std::vector<double> y(samples, samples + count);
    {
        // the head's high shelf of the K-weighting
        const double A = std::pow(10.0, 0.09999609634925);
        const double w0 = 10568.157157295249 / fs;
        const double alpha = std::sin(w0) / 1.4143504739108392;
        const double c = std::cos(w0);
        const double k = 2.0 * std::sqrt(A) * alpha;
        const double a0 = (A + 1.0) - (A - 1.0) * c + k;
        const double b0 = A * ((A + 1.0) + (A - 1.0) * c + k) / a0;
        const double b1 = -2.0 * A * ((A - 1.0) + (A + 1.0) * c) / a0;
        const double b2 = A * ((A + 1.0) + (A - 1.0) * c - k) / a0;
        const double a1 = 2.0 * ((A - 1.0) - (A + 1.0) * c) / a0;
        const double a2 = ((A + 1.0) - (A - 1.0) * c - k) / a0;
        biquad_filter(y, b0, b1, b2, a1, a2);
    }
    {
        // and its high pass
        const double w0 = 239.6122302906118 / fs;
        const double alpha = std::sin(w0) / 1.0006540746477546;
        const double c = std::cos(w0);
        const double a0 = 1.0 + alpha;
        const double b0 = (1.0 + c) * 0.5 / a0;
        biquad_filter(y, b0, -(1.0 + c) / a0, b0, -2.0 * c / a0, (1.0 - alpha) / a0);
    }
    // Only full blocks count: 48000 samples at 48 kHz give (48000 - 19200) / 4800 + 1 = 7.
    const int64_t n_blocks = (count - t) / s + 1;
    std::vector<double> z((size_t) n_blocks);
    for (int64_t i = 0; i < n_blocks; i++) {
        double acc = 0.0;
        const double * b = y.data() + i * s;
        for (int64_t k = 0; k < t; k++) {
            acc += b[k] * b[k];
        }
        z[(size_t) i] = acc / (double) t;
    }
    const double m1 = gated_mean(z, -70.0);
    if (!(m1 > 0.0)) {
        return none;
    }
    // The second gate lies 10 dB below the loudness of the first mean: m1 = 0.01 is -20.691, so
    // blocks must exceed -30.691.
    const double m2 = gated_mean(z, 10.0 * std::log10(m1) - 0.691 - 10.0);
    if (!(m2 > 0.0)) {
        return none;
    }
    return (float) (10.0 * std::log10(m2) - 0.691);
}

void trim_silence(const float * samples, int64_t count, float top_db, int64_t & start, int64_t & end) {
    constexpr int64_t frame = 2048;
    constexpr int64_t hop = 512;
    start = 0;
    end = 0;
    if (count <= 0) {
        return;
    }
    const int64_t n_frames = count / hop + 1;
    std::vector<double> r((size_t) n_frames);
    double top = 0.0;
    for (int64_t i = 0; i < n_frames; i++) {
        // Frames are centred on multiples of hop and clipped to the signal. The division below
        // still uses the full frame length, as if zeros lay outside.
        const int64_t lo = std::max<int64_t>(i * hop - frame / 2, 0);
        const int64_t hi = std::min<int64_t>(i * hop + frame / 2, count);
        double acc = 0.0;
        for (int64_t j = lo; j < hi; j++) {
            acc += (double) samples[j] * (double) samples[j];
        }
        r[(size_t) i] = std::sqrt(acc / (double) frame);
        top = std::max(top, r[(size_t) i]);
    }
    const double theta = top * std::pow(10.0, -(double) top_db / 20.0);
    int64_t first = -1;
    int64_t last = -1;
    for (int64_t i = 0; i < n_frames; i++) {
        // The strict comparison matters for an all-zero signal: theta is 0, no frame passes and
        // the range stays empty.
        if (r[(size_t) i] > theta) {
            if (first < 0) {
                first = i;
            }
            last = i;
        }
    }
    if (first < 0) {
        return;
    }
    start = hop * first;
    // With 5000 samples and last = 9 the end would be 5120, so it is cut to 5000.
    end = std::min(count, hop * (last + 1));
}

double normalize_gain(double sum_sq, int64_t n, double peak) {
    const double rms = std::sqrt(sum_sq / (double) std::max<int64_t>(n, 1));
    // Aims at an rms of about 0.0562. The floor under the rms, about 0.00316, limits the gain for
    // very quiet input to about 17.8.
    double g = std::pow(10.0, -1.25) / (std::max(std::pow(10.0, -2.5), rms) + 1e-6);
    if (g * peak > 1.0) {
        // Reduces the gain to about 1 / peak, so that the scaled peak ends just below 1: g = 1
        // with a peak of 2 becomes about 0.5.
        g = g / (g * peak + 1e-6);
    }
    return g;
}
