#pragma once
// Double-precision models of the fixed-geometry reference-voice features, written from their
// definitions: the Kaldi log filter bank at 16 kHz, and mel energies of frames taken with edge
// reflection (the 16 kHz clamp-normalised log10-mel and the 24 kHz natural-log mel of magnitudes
// built on them). The mel banks are the caches' own.
#include "audio/mtmd-audio-mel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tarn_test {

// |DFT|^2 of a real frame of N (zero beyond its values), bins 0 … N/2, in double.
inline std::vector<double> power_spectrum(const std::vector<double> & frame, int64_t N) {
    std::vector<double> p((size_t) (N / 2 + 1));
    for (int64_t k = 0; k <= N / 2; k++) {
        double re = 0.0;
        double im = 0.0;
        for (int64_t j = 0; j < (int64_t) frame.size(); j++) {
            const double a = 2.0 * M_PI * (double) ((k * j) % N) / (double) N;
            re += frame[(size_t) j] * std::cos(a);
            im -= frame[(size_t) j] * std::sin(a);
        }
        p[(size_t) k] = re * re + im * im;
    }
    return p;
}

inline double kaldi_mel(double f) { return 1127.0 * std::log(1.0 + f / 700.0); }

// The Kaldi log filter bank of x at 16 kHz with a Povey (else Hamming) window, in double.
inline std::vector<double> fbank_reference(const std::vector<float> & x, int n_mel, double scale, bool povey = true) {
    const int64_t T = ((int64_t) x.size() - 400) / 160 + 1;
    const double lo = kaldi_mel(20.0);
    const double hi = kaldi_mel(8000.0);
    const double d = (hi - lo) / (n_mel + 1);
    std::vector<double> out((size_t) (n_mel * T));
    for (int64_t t = 0; t < T; t++) {
        std::vector<double> f(400);
        double mu = 0.0;
        for (int i = 0; i < 400; i++) {
            f[(size_t) i] = scale * x[(size_t) (t * 160 + i)];
            mu += f[(size_t) i];
        }
        mu /= 400.0;
        std::vector<double> y(400);
        for (int i = 0; i < 400; i++) {
            const double prev = i > 0 ? f[(size_t) i - 1] - mu : f[0] - mu;
            const double c = std::cos(2.0 * M_PI * i / 399.0);
            const double w = povey ? std::pow(0.5 - 0.5 * c, 0.85) : 0.54 - 0.46 * c;
            y[(size_t) i] = ((f[(size_t) i] - mu) - 0.97 * prev) * w;
        }
        const std::vector<double> p = power_spectrum(y, 512);
        for (int m = 0; m < n_mel; m++) {
            const double l = lo + m * d;
            const double c = l + d;
            const double r = c + d;
            double e = 0.0;
            for (int k = 0; k < 256; k++) {
                const double u = kaldi_mel(16000.0 * k / 512.0);
                if (l < u && u < r) {
                    e += p[(size_t) k] * (u <= c ? (u - l) / (c - l) : (r - u) / (r - c));
                }
            }
            out[(size_t) (m * T + t)] = std::log(std::max(e, 1.1920929e-07));
        }
    }
    for (int m = 0; m < n_mel; m++) {
        double mean = 0.0;
        for (int64_t t = 0; t < T; t++) {
            mean += out[(size_t) (m * T + t)];
        }
        mean /= (double) T;
        for (int64_t t = 0; t < T; t++) {
            out[(size_t) (m * T + t)] -= mean;
        }
    }
    return out;
}

// Band energies (band m of frame t at m T + t) of T frames of the cache's transform size, frame t
// starting at t step - lead with indices reflected at both ends, Hann-weighted (periodic), from
// the power (or, with magnitude, sqrt(power + 1e-9)) and the cache's bank.
inline std::vector<double> reflect_mel_energies(const std::vector<float> & x, const mtmd_audio_cache & cache, int64_t T,
                                                int64_t step, int64_t lead, bool magnitude) {
    const int64_t N = cache.filters.n_fft;
    const int64_t n = (int64_t) x.size();
    const int64_t n_mel = cache.filters.n_mel;
    const int64_t B = N / 2 + 1;
    std::vector<double> v((size_t) (n_mel * T));
    for (int64_t t = 0; t < T; t++) {
        std::vector<double> f((size_t) N);
        for (int64_t i = 0; i < N; i++) {
            int64_t j = t * step - lead + i;
            j = j < 0 ? -j : j;
            j = j >= n ? 2 * n - j - 2 : j;
            f[(size_t) i] = x[(size_t) j] * (0.5 - 0.5 * std::cos(2.0 * M_PI * (double) i / (double) N));
        }
        const std::vector<double> p = power_spectrum(f, N);
        for (int64_t m = 0; m < n_mel; m++) {
            double e = 0.0;
            for (int64_t k = 0; k < B; k++) {
                const double s = magnitude ? std::sqrt(p[(size_t) k] + 1e-9) : p[(size_t) k];
                e += s * cache.filters.data[(size_t) (m * B + k)];
            }
            v[(size_t) (m * T + t)] = e;
        }
    }
    return v;
}

// The 16 kHz (log10, clamp, band-major) or 24 kHz (ln of magnitudes of the first 80 bands,
// frame-major) mel of reflect_mel_energies.
inline std::vector<double> reflect_mel_reference(const std::vector<float> & x, const mtmd_audio_cache & cache,
                                                 int64_t T, int64_t step, int64_t lead, bool magnitude) {
    const std::vector<double> e = reflect_mel_energies(x, cache, T, step, lead, magnitude);
    const int64_t n_mel = magnitude ? 80 : cache.filters.n_mel;
    std::vector<double> v((size_t) (n_mel * T));
    for (int64_t m = 0; m < n_mel; m++) {
        for (int64_t t = 0; t < T; t++) {
            const double a = e[(size_t) (m * T + t)];
            v[magnitude ? (size_t) (t * 80 + m) : (size_t) (m * T + t)] =
                magnitude ? std::log(std::max(a, 1e-5)) : std::log10(std::max(a, 1e-10));
        }
    }
    if (!magnitude) {
        double top = -1e20;
        for (const double a : v) {
            top = std::max(top, a);
        }
        for (double & a : v) {
            a = (std::max(a, top - 8.0) + 4.0) * 0.25;
        }
    }
    return v;
}

}   // namespace tarn_test
