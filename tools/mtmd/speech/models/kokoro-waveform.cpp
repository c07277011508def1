// Kokoro's harmonic-plus-noise source with its short-time spectrum (the decoder's harmonic input)
// and the inverse transform of the decoder's spectrum into 24000 Hz samples: a 20-point transform,
// hop 5, periodic Hann window.
#include "models.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace {

// Works at both ends of the decoder graph. From an F0 curve it synthesizes an excitation of nine
// harmonics plus noise, 300 samples per F0 value, and analyses it into rows of 11 magnitudes and
// 11 phases. In the other direction it turns the decoder's rows of 22 values back into samples by
// windowed overlap-add. Both directions share the same transform size, hop and tables, so changing
// one constant affects both.
constexpr int N_FFT = 20;
constexpr int HOP = 5;
constexpr int N_BINS = N_FFT / 2 + 1;
constexpr int UPSAMPLE = 300;   // samples per F0 value
constexpr int N_HARM = 9;

// Cosine, sine and window for one transform length. The angle for bin k and sample n is looked up
// at k * n modulo 20, which is enough because the functions repeat after 20 steps. The window
// divides by 20 rather than 19, so it starts at 0 and reaches 1 at index 10.
struct dft_tables {
    double cos_t[N_FFT];
    double sin_t[N_FFT];
    double window[N_FFT];
    dft_tables() {
        for (int n = 0; n < N_FFT; ++n) {
            const double a = 2.0 * M_PI * n / N_FFT;
            cos_t[n] = std::cos(a);
            sin_t[n] = std::sin(a);
            window[n] = 0.5 - 0.5 * cos_t[n];
        }
    }
};

}   // namespace

// Fills out_har with rows of 22 values and returns the row count, 60 per F0 value plus one. It
// advances rng, so the noise depends on the generator's state at the call.
int kokoro_harmonic_source(const mtmd_model & model, const std::vector<float> & f0, std::mt19937 & rng,
                           std::vector<float> & out_har) {
    const std::vector<float> lw = kokoro_read_tensor(model, "a.gen.dec.generator.m_source.l_linear.weight", N_HARM);
    const std::vector<float> lb = kokoro_read_tensor(model, "a.gen.dec.generator.m_source.l_linear.bias", 1);
    const int64_t N = (int64_t) f0.size();
    if (N == 0) {
        throw std::invalid_argument("kokoro: empty F0 curve");
    }
    // 1. phases at the F0 rate: running sums kept in double so long segments keep their precision
    std::vector<double> P((size_t) N * N_HARM);
    for (int h = 1; h <= N_HARM; ++h) {
        double run = 0.0;
        for (int64_t i = 0; i < N; ++i) {
            const double v = (double) h * f0[(size_t) i] / 24000.0;
            run += v - std::floor(v);
            // The sum counts cycles per sample, and each F0 value lasts 300 samples. At 200 Hz the
            // first harmonic adds 200 / 24000 * 300 = 2.5 cycles.
            P[(size_t) (i * N_HARM + h - 1)] = run * 2.0 * 3.1415927 * UPSAMPLE;
        }
    }
    // 2. the excitation, phases interpolated to the sample rate
    const int64_t L = N * UPSAMPLE;
    std::vector<double> src((size_t) L);
    double spare = 0.0;
    bool have_spare = false;
    for (int64_t s = 0; s < L; ++s) {
        // F0 values sit at the middle of their 300 samples. Sample 0 falls before the first centre
        // and is clamped to 0; sample 450 gives about 1.002, so it blends values 1 and 2. Past the
        // last centre both indices clamp to N - 1 and the phase holds.
        const double p = std::max(0.0, ((double) s + 0.5) / UPSAMPLE - 0.5);
        const int64_t i0 = std::min<int64_t>(N - 1, (int64_t) std::floor(p));
        const int64_t i1 = std::min<int64_t>(N - 1, i0 + 1);
        const double t = p - (double) i0;
        // Voicing is a hard switch at 10 Hz per F0 value, not interpolated. Voiced samples get
        // sines and faint noise; unvoiced ones get stronger noise alone.
        const double v = f0[(size_t) (s / UPSAMPLE)] > 10.0f ? 1.0 : 0.0;
        const double amp = 0.003 * v + (0.1 / 3.0) * (1.0 - v);
        double acc = lb[0];
        for (int h = 0; h < N_HARM; ++h) {
            const double phase = (1.0 - t) * P[(size_t) (i0 * N_HARM + h)] + t * P[(size_t) (i1 * N_HARM + h)];
            double z = 0.0;
            // Normals are drawn in pairs and the second is kept for the next harmonic. Nine
            // harmonics are an odd number, so the spare also carries over to the next sample.
            if (have_spare) {
                z = spare;
                have_spare = false;
            } else {
                mtmd_polar_normal_pair(rng, z, spare);
                have_spare = true;
            }
            acc += (std::sin(phase) * 0.1 * v + z * amp) * lw[(size_t) h];
        }
        src[(size_t) s] = std::tanh(acc);
    }
    // 3. its short-time spectrum, reflected at both ends without repeating the edge sample
    const dft_tables tab;
    const int64_t n_har = L / HOP + 1;
    out_har.assign((size_t) (n_har * 2 * N_BINS), 0.0f);
    double frame[N_FFT];
    for (int64_t f = 0; f < n_har; ++f) {
        for (int n = 0; n < N_FFT; ++n) {
            // Frame f is centred on sample 5 * f. With L = 600, index -3 reads 3 and index 600
            // reads 598.
            int64_t m = HOP * f - N_FFT / 2 + n;
            m = m < 0 ? -m : (m >= L ? 2 * L - m - 2 : m);
            frame[n] = src[(size_t) m] * tab.window[n];
        }
        float * o = out_har.data() + (size_t) (f * 2 * N_BINS);
        for (int k = 0; k < N_BINS; ++k) {
            double re = 0.0;
            double im = 0.0;
            for (int n = 0; n < N_FFT; ++n) {
                const int a = (k * n) % N_FFT;
                re += frame[n] * tab.cos_t[a];
                im -= frame[n] * tab.sin_t[a];
            }
            // Plain magnitudes, not logarithms, unlike the rows kokoro_istft takes.
            o[k] = (float) std::sqrt(re * re + im * im);
            o[N_BINS + k] = (float) std::atan2(im, re);
        }
    }
    return (int) n_har;
}

// Rebuilds 5 * (S - 1) samples from S rows, so 121 rows give 600 samples; one row or none gives an
// empty result.
void kokoro_istft(const std::vector<float> & spec, std::vector<float> & out) {
    const int64_t S = (int64_t) (spec.size() / (2 * N_BINS));
    out.clear();
    if (S <= 1) {
        return;
    }
    const dft_tables tab;
    const int64_t n_out = HOP * (S - 1);
    std::vector<double> acc((size_t) (n_out + N_FFT), 0.0);
    std::vector<double> wsum((size_t) (n_out + N_FFT), 0.0);
    double re[N_BINS];
    double im[N_BINS];
    for (int64_t f = 0; f < S; ++f) {
        const float * r = spec.data() + (size_t) (f * 2 * N_BINS);
        for (int k = 0; k < N_BINS; ++k) {
            // The first 11 values are log magnitudes. The sine of each of the last 11 is used as
            // the angle in radians, so it stays between -1 and 1.
            const double a = std::exp((double) r[k]);
            const double phi = std::sin((double) r[N_BINS + k]);
            re[k] = a * std::cos(phi);
            im[k] = a * std::sin(phi);
        }
        for (int n = 0; n < N_FFT; ++n) {
            double y = 0.0;
            for (int k = 0; k < N_BINS; ++k) {
                const int a = (k * n) % N_FFT;
                // Bins 1 to 9 also stand for their mirrored conjugates and count twice; bins 0 and
                // 10 have no mirror.
                const double c = (k == 0 || k == N_BINS - 1) ? 1.0 : 2.0;
                y += c * (re[k] * tab.cos_t[a] - im[k] * tab.sin_t[a]);
            }
            const size_t at = (size_t) (HOP * f + n);
            acc[at] += y / N_FFT * tab.window[n];
            wsum[at] += tab.window[n] * tab.window[n];
        }
    }
    out.resize((size_t) n_out);
    for (int64_t j = 0; j < n_out; ++j) {
        // Skips the 10 samples before the first frame's centre and divides by the summed squared
        // windows. For the first output sample that sum is 1 + 0.25 = 1.25.
        const double w = wsum[(size_t) (j + N_FFT / 2)];
        out[(size_t) j] = w > 1e-11 ? (float) (acc[(size_t) (j + N_FFT / 2)] / w) : 0.0f;
    }
}
