// tiny_voca's CPU source-filter vocoder (a pulse train through a mixed-phase cepstral filter plus
// Gaussian noise through a minimum-phase one) and the CPU GRU layer of its phonemiser.
#include "models.h"
#include "audio/mtmd-audio-fft.h"
#include "loader/mtmd-model.h"

#include "nabla.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

namespace {

constexpr int FRAME = 256;
constexpr double SAMPLE_RATE = 24000.0;

// Fixed weight for cepstral coefficient q: 2 at q = 0, then falling, for example to 0.5 at q = 4.
float lifter(int64_t q) { return q == 0 ? 2.0f : 1.0f / (0.25f * (float) q + 1.0f); }

// Adapter for tiny_voca_stft_filter, whose user pointer must be a tiny_voca_voc_frames here.
void fill_harmonic(void * user, int f, float * cep) {
    static_cast<const tiny_voca_voc_frames *>(user)->voc_harmonic_frame(f, cep);
}

void fill_noise(void * user, int f, float * cep) {
    static_cast<const tiny_voca_voc_frames *>(user)->voc_noise_frame(f, cep);
}

// Sum of a[i] b[i] accumulated in double precision.
double dot_f64(const float * a, const float * b, int n) {
    __m256d acc0 = _mm256_setzero_pd();
    __m256d acc1 = _mm256_setzero_pd();
    int i = 0;
    // Two accumulators take eight floats per pass, and the scalar loop below handles the rest: n =
    // 21 leaves 5.
    for (; i + 8 <= n; i += 8) {
        acc0 = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm_loadu_ps(a + i)), _mm256_cvtps_pd(_mm_loadu_ps(b + i)), acc0);
        acc1 =
            _mm256_fmadd_pd(_mm256_cvtps_pd(_mm_loadu_ps(a + i + 4)), _mm256_cvtps_pd(_mm_loadu_ps(b + i + 4)), acc1);
    }
    acc0 = _mm256_add_pd(acc0, acc1);
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, acc0);
    double s = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    for (; i < n; ++i) {
        s += (double) a[i] * b[i];
    }
    return s;
}

double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

}   // namespace

// Fills the cepstrum for step a, with two steps per row of voc. Even steps use one row and odd
// steps average two: a = 4 reads row 2 twice, a = 5 reads rows 2 and 3. Untouched entries must
// already be zero.
void tiny_voca_voc_frames::voc_harmonic_frame(int64_t a, float * out) const {
    // The filter asks for steps beyond the last row. 10 rows give 2560 samples and 23 steps of
    // 128, so steps 20 to 22 repeat step 19.
    a = std::min(a, 2 * n_frames - 1);
    const float * r0 = voc + (size_t) (a / 2) * TINY_VOCA_N_VOC;
    const float * r1 = voc + (size_t) std::min(n_frames - 1, (a + 1) / 2) * TINY_VOCA_N_VOC;
    for (int64_t k = 0; k < 80; ++k) {
        out[k] = 0.5f * (r0[k] + r1[k]) * lifter(k);
    }
    for (int64_t m = 1; m <= 16; ++m) {
        // Columns 80 to 95 go to the end of the 512-point buffer, which stands for negative
        // indices. This makes the filter mixed-phase.
        out[512 - m] = 0.5f * (r0[79 + m] + r1[79 + m]) * lifter(m);
    }
    // Each half row has its own gain; added to coefficient 0, it shifts the log spectrum evenly.
    out[0] += r0[offset + a % 2];
}

// Four steps share the 32 coefficients of one row, but each has its own gain: a = 7 reads row 1
// and gain q[35]. With no entries at negative indices the filter is minimum-phase.
void tiny_voca_voc_frames::voc_noise_frame(int64_t a, float * out) const {
    a = std::min(a, 4 * n_frames - 1);
    const float * q = voc + (size_t) (a / 4) * TINY_VOCA_N_VOC + offset + 2;
    for (int64_t k = 0; k < 32; ++k) {
        out[k] = lifter(k) * q[k];
    }
    out[0] += q[32 + a % 4];
}

// Makes 256 samples per f0 value, a sum of equal cosines at multiples of the pitch. The sum is
// evaluated in closed form, so its cost does not grow with the number of harmonics.
std::vector<float> tiny_voca_pulse_train(const std::vector<float> & f0) {
    const size_t n_frames = f0.size();
    std::vector<float> out(n_frames * FRAME);
    if (n_frames == 0) {
        return out;
    }
    std::vector<double> lf(n_frames + 1);
    for (size_t k = 0; k < n_frames; ++k) {
        // The floor of 1 keeps the logarithm finite for frames with f0 = 0.
        lf[k] = std::log(std::max(1.0, (double) f0[k]));
    }
    // The extra entry lets the last frame interpolate towards its own value.
    lf[n_frames] = lf[n_frames - 1];
    const double K = (double) 0.47f * SAMPLE_RATE;
    const double two_pi = 2.0 * M_PI;
    double sum = 0.0;
    for (size_t i = 0; i < out.size(); ++i) {
        const size_t k = i / FRAME;
        const double c = (double) (i % FRAME) / FRAME;
        const double F = std::exp((1.0 - c) * lf[k] + c * lf[k + 1]);
        sum += F / SAMPLE_RATE;
        const double theta = std::fmod(sum * two_pi, two_pi);
        // N is the fractional number of harmonics below K, about 11280 Hz. At F = 200 it is 56.4:
        // 56 harmonics count fully and the 57th with weight 0.4, so harmonics fade in and out
        // without a jump as the pitch moves.
        const double N = std::max(1.0, K / F);
        const double m = std::floor(N);
        const double s2 = 2.0 * std::sin(theta / 2.0);
        // Sum of cos(h * theta) for h = 1 to m. Near theta = 0 the quotient becomes 0 / 0, so its
        // limit m is used.
        const double D = std::fabs(s2) < 1e-7 ? m : std::sin((m + 0.5) * theta) / s2 - 0.5;
        // N cosines have a mean power of about N / 2, which the square root brings back to about 1
        // at any pitch.
        out[i] = (float) ((std::cos((m + 1.0) * theta) * (N - m) + D) * std::sqrt(2.0 / N));
    }
    return out;
}

// Filters the signal with a response that changes at each hop. The callback supplies a real
// cepstrum, whose transform is the log magnitude and phase of the filter; the product with the
// windowed frame's spectrum is inverted and overlap-added.
void tiny_voca_stft_filter(const std::vector<float> & signal, int n_fft, int hop, tiny_voca_frame_filter filter,
                           void * user, std::vector<float> & out) {
    NABLA_ASSERT(n_fft >= 4 && n_fft % 2 == 0 && hop > 0 && hop <= n_fft);
    const int L = (int) signal.size();
    const int half = n_fft / 2;
    const int frames = (L + half) / hop + 1;
    // The last frame starts at L + half at the latest, so a full n_fft always fits after it.
    const size_t len = (size_t) n_fft + (size_t) L + (size_t) half;
    std::vector<float> in(len, 0.0f);
    std::copy(signal.begin(), signal.end(), in.begin() + half);
    std::vector<double> acc(len, 0.0);
    std::vector<double> power(len, 0.0);

    mtmd_audio_cache cache;
    fill_sin_cos_table(cache, n_fft);
    fill_hann_window(cache, n_fft, true);
    const std::vector<float> & w = cache.hann_window;
    std::vector<float> t_in(4 * (size_t) n_fft);
    std::vector<float> t_out(6 * (size_t) n_fft);
    std::vector<float> H(2 * (size_t) (half + 1));
    std::vector<float> Y(4 * (size_t) n_fft);
    for (int f = 0; f < frames; ++f) {
        // The callback writes only some entries, and t_in still holds the previous windowed frame.
        std::fill(t_in.begin(), t_in.end(), 0.0f);
        filter(user, f, t_in.data());
        fft_real(cache, t_in.data(), n_fft, t_out.data());
        for (int k = 0; k <= half; ++k) {
            // Limiting the log gain to -14 to 6 keeps exp from overflowing.
            const float g = std::exp(std::min(6.0f, std::max(-14.0f, t_out[2 * k])));
            H[2 * k] = g * std::cos(t_out[2 * k + 1]);
            H[2 * k + 1] = g * std::sin(t_out[2 * k + 1]);
        }
        const float * x = in.data() + (size_t) f * hop;
        for (int i = 0; i < n_fft; ++i) {
            t_in[i] = w[i] * x[i];
        }
        fft_real(cache, t_in.data(), n_fft, t_out.data());
        for (int k = 0; k <= half; ++k) {
            const float sr = t_out[2 * k], si = t_out[2 * k + 1];
            Y[2 * k] = sr * H[2 * k] - si * H[2 * k + 1];
            // The first and the middle bin of a real signal have no imaginary part; the loop below
            // mirrors the others as conjugates.
            Y[2 * k + 1] = (k == 0 || k == half) ? 0.0f : sr * H[2 * k + 1] + si * H[2 * k];
        }
        for (int k = 1; k < half; ++k) {
            Y[2 * (n_fft - k)] = Y[2 * k];
            Y[2 * (n_fft - k) + 1] = -Y[2 * k + 1];
        }
        ifft_complex(cache, Y.data(), n_fft, t_out.data());
        const size_t at = (size_t) f * hop;
        for (int i = 0; i < n_fft; ++i) {
            acc[at + i] += (double) w[i] * t_out[2 * i];
            // The window is applied twice, before and after filtering, so the sum of its squares
            // is what the result is divided by.
            power[at + i] += (double) w[i] * w[i];
        }
    }
    out.resize((size_t) L);
    for (int i = 0; i < L; ++i) {
        const double p = power[(size_t) (half + i)];
        out[(size_t) i] = p > 1e-11 ? (float) (acc[(size_t) (half + i)] / p) : 0.0f;
    }
}

// The hops tie the two filters to the rows of voc: 128 samples is half of a 256-sample frame and
// 64 is a quarter, as the two frame readers expect. Drawing the noise advances the caller's rng.
void tiny_voca_vocode(const std::vector<float> & voc, const std::vector<float> & f0, std::mt19937 & rng,
                      std::vector<float> & out) {
    const int n_frames = (int) f0.size();
    const int n_voc = TINY_VOCA_N_VOC;
    NABLA_ASSERT(n_frames > 0 && voc.size() == (size_t) (n_frames * n_voc));
    const size_t n = (size_t) n_frames * FRAME;
    std::vector<float> noise(n);
    for (size_t i = 0; i < n; i += 2) {
        double a = 0.0, b = 0.0;
        mtmd_polar_normal_pair(rng, a, b);
        noise[i] = (float) a;
        // n is a multiple of 256 and therefore even, so i + 1 stays in range.
        noise[i + 1] = (float) b;
    }
    tiny_voca_voc_frames frames;
    frames.voc = voc.data();
    frames.n_frames = n_frames;
    std::vector<float> harm;
    tiny_voca_stft_filter(tiny_voca_pulse_train(f0), 512, 128, &fill_harmonic, &frames, harm);
    std::vector<float> nz;
    tiny_voca_stft_filter(noise, 256, 64, &fill_noise, &frames, nz);
    out.resize(n);
    for (size_t i = 0; i < n; ++i) {
        out[i] = nz[i] + harm[i];
    }
}

// Runs one direction over T steps from a zero state. The G = 3 * H weight rows hold the reset
// gate, the update gate and the candidate, in that order. The state of step t goes to out + offset
// + stride * t, so two directions can share a buffer.
void tiny_voca_gru_layer(const mtmd_gru_direction & w, const float * x, int T, int I, int H, bool reverse, float * out,
                         size_t offset, size_t stride) {
    const int G = 3 * H;
    NABLA_ASSERT(T >= 0 && w.weight_ih.size() == (size_t) G * I && w.weight_hh.size() == (size_t) G * H &&
                 w.bias_ih.size() == (size_t) G && w.bias_hh.size() == (size_t) G);
    // the input projections of every step do not depend on the state
    std::vector<float> g((size_t) T * G);
    for (int t = 0; t < T; ++t) {
        for (int o = 0; o < G; ++o) {
            g[(size_t) t * G + o] =
                (float) (dot_f64(w.weight_ih.data() + (size_t) o * I, x + (size_t) t * I, I) + w.bias_ih[o]);
        }
    }
    std::vector<float> h((size_t) H, 0.0f);
    std::vector<float> q((size_t) G);
    for (int s = 0; s < T; ++s) {
        // In reverse the last frame is processed first, but its state is still stored at its own
        // time.
        const int t = reverse ? T - 1 - s : s;
        for (int o = 0; o < G; ++o) {
            // All recurrent products are taken before the loop below overwrites h.
            q[o] = (float) (dot_f64(w.weight_hh.data() + (size_t) o * H, h.data(), H) + w.bias_hh[o]);
        }
        const float * gt = g.data() + (size_t) t * G;
        for (int j = 0; j < H; ++j) {
            const double r = sigmoid((double) gt[j] + q[j]);
            const double z = sigmoid((double) gt[H + j] + q[H + j]);
            // The reset gate scales the finished recurrent product, bias included, not the state
            // before the product.
            const double nn = std::tanh((double) gt[2 * H + j] + r * q[2 * H + j]);
            h[j] = (float) ((1.0 - z) * nn + z * h[j]);
        }
        std::copy(h.begin(), h.end(), out + offset + stride * (size_t) t);
    }
}
