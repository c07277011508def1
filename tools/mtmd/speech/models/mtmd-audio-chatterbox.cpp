/*
 * Synthesises an excitation signal from a pitch contour and converts between samples and very
 * short spectra of 16 samples at hop 4. The two transforms share one constant table of window and
 * basis values, built on first use, and evaluate the DFT directly with AVX and FMA instructions.
 * Spectra are stored frame after frame, 9 values of one kind followed by 9 of another. The forward
 * transform writes real and imaginary parts, whereas the inverse expects log magnitudes and values
 * that it maps to phases, so the output of one is not valid input for the other.
 */
#include "mtmd-audio-chatterbox.h"

#include "audio/mtmd-audio-fft.h"
#include "mtmd-gen-draws.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

constexpr int N_FFT = 16;
constexpr int HOP = 4;
// N_FFT / 2 + 1: the remaining bins of a real signal are conjugates of these.
constexpr int N_BINS = 9;
constexpr double SAMPLE_RATE = 24000.0;

// The window (in double, from its single-precision values) and the 16-point basis, row b holding
// cos or sin(2 pi b j / 16) for j = 0..15.
struct basis16 {
    // The aligned AVX loads below need 32-byte addresses. A row of 16 doubles takes 128 bytes, so
    // every row and every group of four stays aligned.
    alignas(32) double w[N_FFT];
    alignas(32) double w2[N_FFT];
    alignas(32) double c[N_BINS][N_FFT];
    alignas(32) double s[N_BINS][N_FFT];
    basis16() {
        mtmd_audio_cache cache;
        fill_hann_window(cache, N_FFT, true);
        for (int j = 0; j < N_FFT; ++j) {
            w[j] = (double) cache.hann_window[(size_t) j];
            w2[j] = w[j] * w[j];
        }
        for (int b = 0; b < N_BINS; ++b) {
            for (int j = 0; j < N_FFT; ++j) {
                // Reducing b * j modulo 16 keeps the angle within one turn: b = 8, j = 15 gives
                // 120 % 16 = 8, which is pi.
                const double a = 2.0 * M_PI * (double) (b * j % N_FFT) / N_FFT;
                c[b][j] = std::cos(a);
                s[b][j] = std::sin(a);
            }
        }
    }
};

const basis16 & basis() {
    static const basis16 b;
    return b;
}

// Adds the upper half to the lower, then the two remaining lanes: {1, 2, 3, 4} becomes {4, 6},
// then 10.
double hsum(__m256d v) {
    const __m128d s = _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
    return _mm_cvtsd_f64(_mm_add_sd(s, _mm_unpackhi_pd(s, s)));
}

}   // namespace

// f0 holds one pitch value per hop and weight one factor per harmonic. The order of random draws,
// first the phases and then one normal per harmonic and sample, determines the output for a given
// generator state.
void mtmd_chatterbox_source(const float * weight, float bias, const std::vector<float> & f0, std::mt19937 & rng,
                            std::vector<float> & out) {
    double phase[MTMD_CHATTERBOX_N_HARMONICS] = {0.0};
    // Starts at 1, so the fundamental keeps phase 0.
    for (int h = 1; h < MTMD_CHATTERBOX_N_HARMONICS; ++h) {
        phase[h] = mtmd_gen_uniform_f64(rng, -M_PI, M_PI);
    }
    const size_t n = f0.size() * MTMD_CHATTERBOX_F0_HOP;
    out.resize(n);
    double acc[MTMD_CHATTERBOX_N_HARMONICS] = {0.0};
    mtmd_gen_normal normal(0.0f, 1.0f);
    for (size_t i = 0; i < n; ++i) {
        const float f = f0[i / MTMD_CHATTERBOX_F0_HOP];
        // Above 10 Hz a sample counts as voiced and gets sines plus faint noise of 0.003.
        // Otherwise the sines vanish and the noise rises to 0.1 / 3, about 0.033.
        const float uv = f > 10.0f ? 1.0f : 0.0f;
        const float a_noise = (1.0f - uv) * 0.1f / 3.0f + uv * 0.003f;
        float x = bias;
        for (int h = 0; h < MTMD_CHATTERBOX_N_HARMONICS; ++h) {
            // Phase is accumulated in cycles and wrapped to [0, 1), so it stays continuous when
            // the pitch changes. At 240 Hz the fundamental advances 0.01 per sample and the second
            // harmonic 0.02.
            const double z = acc[h] + (double) f * (double) (h + 1) / SAMPLE_RATE;
            acc[h] = z - std::floor(z);
            const float sine = 0.1f * (float) std::sin(2.0 * M_PI * acc[h] + phase[h]);
            const float noise = normal(rng);
            x += (a_noise * noise + uv * sine) * weight[h];
        }
        out[i] = std::tanh(x);
    }
}

void mtmd_chatterbox_stft(const std::vector<float> & s, std::vector<float> & spectrum) {
    const basis16 & B = basis();
    const int64_t E = (int64_t) s.size();
    const int64_t M = E / HOP + 1;
    spectrum.assign((size_t) M * MTMD_CHATTERBOX_FRAME, 0.0f);
    // Empty input still yields one frame of zeros, as M is 1 here.
    if (E == 0) {
        return;
    }
    alignas(32) double x[N_FFT];
    for (int64_t m = 0; m < M; ++m) {
        for (int j = 0; j < N_FFT; ++j) {
            // Frame m is centred on sample 4m, and indices past either end are mirrored without
            // repeating the edge sample. With E = 100, -3 reads sample 3 and 101 reads sample 97.
            int64_t k = HOP * m - 8 + j;
            if (k < 0) {
                k = -k;
            } else if (k >= E) {
                k = 2 * E - k - 2;
            }
            // a signal shorter than the mirror reaches is read as silence there
            x[j] = k >= 0 && k < E ? B.w[j] * (double) s[(size_t) k] : 0.0;
        }
        const __m256d x0 = _mm256_load_pd(x), x1 = _mm256_load_pd(x + 4);
        const __m256d x2 = _mm256_load_pd(x + 8), x3 = _mm256_load_pd(x + 12);
        float * out = spectrum.data() + (size_t) m * MTMD_CHATTERBOX_FRAME;
        for (int b = 0; b < N_BINS; ++b) {
            __m256d re = _mm256_mul_pd(x0, _mm256_load_pd(B.c[b]));
            re = _mm256_fmadd_pd(x1, _mm256_load_pd(B.c[b] + 4), re);
            re = _mm256_fmadd_pd(x2, _mm256_load_pd(B.c[b] + 8), re);
            re = _mm256_fmadd_pd(x3, _mm256_load_pd(B.c[b] + 12), re);
            __m256d im = _mm256_mul_pd(x0, _mm256_load_pd(B.s[b]));
            im = _mm256_fmadd_pd(x1, _mm256_load_pd(B.s[b] + 4), im);
            im = _mm256_fmadd_pd(x2, _mm256_load_pd(B.s[b] + 8), im);
            im = _mm256_fmadd_pd(x3, _mm256_load_pd(B.s[b] + 12), im);
            out[b] = (float) hsum(re);
            // The minus sign comes from the forward transform's exp(-i a).
            out[N_BINS + b] = (float) -hsum(im);
        }
    }
}

void mtmd_chatterbox_istft(const std::vector<float> & spectrum, size_t n_max, std::vector<float> & out) {
    const basis16 & B = basis();
    const int64_t Q = (int64_t) (spectrum.size() / MTMD_CHATTERBOX_FRAME);
    // Skips the 8 samples before the first frame's centre and stops short of the thinly overlapped
    // tail: 241 frames give 952 samples. Three frames or fewer give none, and the early return
    // also keeps a negative length out of the size_t cast below.
    const int64_t L = std::min((int64_t) n_max, HOP * (Q - 1) - 8);
    out.clear();
    if (L <= 0) {
        return;
    }
    const size_t len = (size_t) (HOP * (Q - 1) + N_FFT);
    std::vector<double> acc(len, 0.0), norm(len, 0.0);
    const __m256d scale = _mm256_set1_pd(1.0 / N_FFT);
    for (int64_t m = 0; m < Q; ++m) {
        const float * f = spectrum.data() + (size_t) m * MTMD_CHATTERBOX_FRAME;
        __m256d y[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd()};
        for (int l = 0; l < N_BINS; ++l) {
            // Magnitudes saturate at 100, reached for log values above about 4.6.
            const double a = std::min(std::exp((double) f[l]), 100.0);
            const double theta = std::sin((double) f[N_BINS + l]);
            // Bins 1 to 7 count twice to stand for their conjugates 9 to 15; bins 0 and 8 have no
            // partner.
            const double c = l == 0 || l == N_BINS - 1 ? 1.0 : 2.0;
            const __m256d re = _mm256_set1_pd(c * a * std::cos(theta));
            const __m256d im = _mm256_set1_pd(c * a * std::sin(theta));
            for (int q = 0; q < 4; ++q) {
                y[q] = _mm256_fmadd_pd(re, _mm256_load_pd(B.c[l] + 4 * q), y[q]);
                y[q] = _mm256_fnmadd_pd(im, _mm256_load_pd(B.s[l] + 4 * q), y[q]);
            }
        }
        double * o = acc.data() + HOP * m;
        double * nm = norm.data() + HOP * m;
        for (int q = 0; q < 4; ++q) {
            // The window is applied here as well as in the analysis, so the overlap is normalised
            // by the sum of squared windows.
            const __m256d v = _mm256_mul_pd(_mm256_mul_pd(y[q], scale), _mm256_load_pd(B.w + 4 * q));
            _mm256_storeu_pd(o + 4 * q, _mm256_add_pd(_mm256_loadu_pd(o + 4 * q), v));
            _mm256_storeu_pd(nm + 4 * q, _mm256_add_pd(_mm256_loadu_pd(nm + 4 * q), _mm256_load_pd(B.w2 + 4 * q)));
        }
    }
    out.resize((size_t) L);
    for (int64_t i = 0; i < L; ++i) {
        const double p = norm[(size_t) (8 + i)];
        // Where almost no window weight has accumulated, the division would blow up, so the sample
        // becomes 0.
        const double v = p > 1e-11 ? acc[(size_t) (8 + i)] / p : 0.0;
        out[(size_t) i] = (float) std::min(0.99, std::max(-0.99, v));
    }
    // The first 480 samples are muted and the next 480 rise along a raised cosine: gain 0 at 480,
    // 0.5 at 720, nearly 1 at 959. An output of 480 samples or fewer is therefore entirely silent.
    const int64_t fade = std::min<int64_t>(960, L);
    for (int64_t i = 0; i < fade; ++i) {
        if (i < 480) {
            out[(size_t) i] = 0.0f;
        } else {
            const double g = 0.5 * (std::cos(M_PI * (1.0 - (double) (i - 480) / 480.0)) + 1.0);
            out[(size_t) i] = (float) ((double) out[(size_t) i] * g);
        }
    }
}
