/*
 * Builds a triangular mel filter bank in a cache and turns samples into a matrix of log-mel
 * features. Window and bank must be in the cache before values are computed: both spectrogram
 * routines use them and neither fills them. The clip-length routine pads and windows, settles and
 * checks the output's shape, hands the padded signal to mtmd_audio_log_mel and then normalises the
 * result in place. The one-frame routine windows, transforms and projects directly, with no
 * padding or normalisation.
 */
#include "mtmd-audio-mel.h"

#include "base/mtmd-log.h"

#include "nabla.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// The linear and the logarithmic part meet at the break: 1000 Hz times 0.015 is 15 mel. Changing
// one of these constants alone would open a jump in the scale.
constexpr double SLANEY_BREAK_HZ = 1000.0;
constexpr double SLANEY_SLOPE = 0.015;   // mel per Hz below the break
constexpr double SLANEY_BREAK_MEL = 15.0;

// 27 mel above the break multiply the frequency by 6.4, so 6400 Hz lies at 15 + 27 = 42 mel.
double slaney_log_step() { return std::log(6.4) / 27.0; }

}   // namespace

double mtmd_hz_to_mel(double f, bool htk) {
    if (htk) {
        return 2595.0 * std::log10(1.0 + f / 700.0);
    }
    if (f < SLANEY_BREAK_HZ) {
        return f * SLANEY_SLOPE;
    }
    return SLANEY_BREAK_MEL + std::log(f / SLANEY_BREAK_HZ) / slaney_log_step();
}

double mtmd_mel_to_hz(double m, bool htk) {
    if (htk) {
        return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0);
    }
    // The same break as in the forward direction, tested in mel: 500 Hz became 7.5 mel on the
    // linear part, and 7.5 / 0.015 is 500 again.
    if (m < SLANEY_BREAK_MEL) {
        return m / SLANEY_SLOPE;
    }
    return SLANEY_BREAK_HZ * std::exp((m - SLANEY_BREAK_MEL) * slaney_log_step());
}

void mtmd_mel_filters_init(mtmd_audio_cache & cache, int64_t n_mel, int64_t n_fft, int32_t sample_rate, float fmin,
                           float fmax, bool slaney_norm, float scale, bool htk) {
    NABLA_ASSERT(n_mel > 0 && n_fft > 1);
    const double f_max = fmax <= 0.0f ? (double) sample_rate * 0.5 : (double) fmax;
    const double m_lo = mtmd_hz_to_mel((double) fmin, htk);
    const double m_hi = mtmd_hz_to_mel(f_max, htk);
    // Points evenly spaced in mel; band m rises from edge m to edge m + 1 and falls to edge m + 2,
    // so 80 bands need 82 edges and neighbours overlap by half.
    std::vector<double> edges((size_t) n_mel + 2);
    for (size_t i = 0; i < edges.size(); i++) {
        const double p = ((double) i / (double) (n_mel + 1)) * (m_hi - m_lo) + m_lo;
        edges[i] = mtmd_mel_to_hz(p, htk);
    }
    const int64_t n_bins = n_fft / 2 + 1;
    const double bin_hz = (double) sample_rate / (double) n_fft;
    cache.filters.n_mel = n_mel;
    cache.filters.n_fft = n_fft;
    cache.filters.data.assign((size_t) (n_mel * n_bins), 0.0f);
    for (int64_t m = 0; m < n_mel; m++) {
        const double l = edges[(size_t) m];
        const double c = edges[(size_t) m + 1];
        const double r = edges[(size_t) m + 2];
        // The tiny lower bound keeps coinciding edges from dividing by zero.
        const double dl = std::max(c - l, 1e-30);
        const double dr = std::max(r - c, 1e-30);
        // A triangle of base r - l has area 1 when its height is 2 / (r - l).
        const double norm = slaney_norm ? 2.0 / std::max(r - l, 1e-30) : 1.0;
        for (int64_t k = 0; k < n_bins; k++) {
            const double f = (double) k * bin_hz;
            double w = 0.0;
            if (l <= f && f <= c) {
                w = (f - l) / dl;
            } else if (c < f && f <= r) {
                w = (r - f) / dr;
            }
            cache.filters.data[(size_t) (m * n_bins + k)] = (float) (w * norm * (double) scale);
        }
    }
}

bool log_mel_spectrogram(const float * samples, int64_t n_samples, const mtmd_log_mel_params & params, bool dims_only,
                         mtmd_audio_mel & out) {
    const char * func = "log_mel_spectrogram";
    NABLA_ASSERT(params.n_fft_bins > 0);
    NABLA_ASSERT(params.hop_length > 0);
    out.n_samples = n_samples;
    // The count is already stored in out here, so a false return can leave out partly filled.
    if (n_samples < 0 || n_samples > std::numeric_limits<int32_t>::max()) {
        MTMD_LOG_ERROR("%s: invalid sample count %lld\n", func, (long long) n_samples);
        return false;
    }
    // 201 bins mean a frame of 400 samples and a half frame e of 200.
    const int64_t F = 2 * params.n_fft_bins - 2;
    const int64_t e = F / 2;
    const int64_t hop = params.hop_length;

    // the padded signal
    std::vector<float> S;
    if (params.no_padding) {
        S.assign(samples, samples + n_samples);
    } else if (params.zero_padding) {
        S.assign((size_t) (n_samples + 2 * e), 0.0f);
        std::copy(samples, samples + n_samples, S.begin() + e);
    } else {
        // The reflection below reads up to samples[e], hence at least e + 1 samples.
        if (n_samples < e + 1) {
            return false;
        }
        const int64_t tail = 30 * (int64_t) std::max(params.sample_rate, 0);
        S.assign((size_t) (n_samples + 2 * e + tail), 0.0f);
        std::copy(samples, samples + n_samples, S.begin() + e);
        // Mirrors around the first sample without repeating it: S[0] takes samples[e] and S[e - 1]
        // takes samples[1]. The right side stays zero.
        for (int64_t j = 0; j < e; j++) {
            S[(size_t) j] = samples[e - j];
        }
    }
    const int64_t len = (int64_t) S.size();

    if (params.preemph != 0.0f) {
        // each value loses 0.97 of its predecessor's original value
        float prev = e < len ? S[(size_t) e] : 0.0f;
        // Starts one past the clip's first sample, which keeps its value; with zero padding the
        // last index is the clip's last sample, so the padding stays zero.
        for (int64_t j = e + 1; j <= len - e - 1; j++) {
            const float cur = S[(size_t) j];
            S[(size_t) j] = cur - 0.97f * prev;
            prev = cur;
        }
    }

    // the frame window, a shorter one centred in zeros
    NABLA_ASSERT(params.cache != nullptr || dims_only);
    std::vector<float> W;
    // Without a cache W stays empty, which is fine because the core that reads it is skipped for
    // dims_only.
    if (params.cache != nullptr) {
        const std::vector<float> & hann = params.cache->hann_window;
        if (params.window_len < F) {
            NABLA_ASSERT(params.window_len >= 0 && (size_t) params.window_len <= hann.size());
            W.assign((size_t) F, 0.0f);
            // A window of 400 in a frame of 512 gets (512 - 400) / 2 = 56 zeros in front.
            std::copy(hann.begin(), hann.begin() + params.window_len, W.begin() + (F - params.window_len) / 2);
        } else {
            NABLA_ASSERT(hann.size() >= (size_t) F);
            W.assign(hann.begin(), hann.begin() + F);
        }
    }

    out.n_mel = params.n_mel;
    const int64_t n_len = (len - F) / hop + 1;
    out.n_len = n_len;
    if (params.n_mel < 1 || n_len < 1) {
        MTMD_LOG_ERROR("%s: invalid mel dimensions n_mel=%lld n_len=%lld\n", func, (long long) params.n_mel,
                       (long long) n_len);
        return false;
    }
    // Divides instead of multiplying, so the test itself cannot overflow.
    if (n_len > (std::numeric_limits<int64_t>::max() / 2) / params.n_mel) {
        MTMD_LOG_ERROR("%s: size overflow: n_mel=%lld n_len=%lld\n", func, (long long) params.n_mel, (long long) n_len);
        return false;
    }
    // Still needed after the n_len test, because integer division truncates towards zero: F = 400,
    // hop = 160 and len = 300 give -100 / 160 = 0 and so n_len = 1.
    if (len < F) {
        MTMD_LOG_ERROR("%s: not enough samples after padding\n", func);
        return false;
    }
    // the deviation divides by L - 1: fewer than two whole hops of input cannot be normalised
    const int64_t effective_n_len = std::min(n_samples / hop, n_len);
    if (params.per_feature_norm && effective_n_len < 2) {
        MTMD_LOG_ERROR("%s: too few samples for per-feature normalisation: %lld\n", func, (long long) n_samples);
        return false;
    }
    // With dims_only these zeros are also what the normalisation below works on.
    out.data.assign((size_t) (params.n_mel * n_len), 0.0f);

    if (!dims_only) {
        if (!mtmd_audio_log_mel(params, S.data(), W.data(), n_len, out.data.data())) {
            return false;
        }
    }

    if (params.per_feature_norm) {
        // Statistics cover the L whole hops of input; later columns are set to 0. With zero
        // padding, 16000 samples at hop 160 give 101 columns, of which 100 count.
        const int64_t L = effective_n_len;
        for (int64_t m = 0; m < params.n_mel; m++) {
            float * row = out.data.data() + m * n_len;
            double sum = 0.0;
            for (int64_t t = 0; t < L; t++) {
                sum += row[t];
            }
            const double mean = sum / (double) L;
            double var = 0.0;
            for (int64_t t = 0; t < L; t++) {
                const double d = row[t] - mean;
                var += d * d;
            }
            var /= (double) (L - 1);
            // Either form keeps a constant band from dividing by zero, but the divisors differ:
            // 1e-5 against sqrt(1e-5), about 0.0032.
            const double dev = params.std_add_eps ? std::sqrt(var) + 1e-5 : std::sqrt(var + 1e-5);
            for (int64_t t = 0; t < L; t++) {
                row[t] = (float) ((row[t] - mean) / dev);
            }
            for (int64_t t = L; t < n_len; t++) {
                row[t] = 0.0f;
            }
        }
    } else if (!params.no_padding) {
        // Raises values to at most 8 below the matrix's maximum, then shifts and scales: with a
        // maximum of 0, the range -8 to 0 becomes -1 to 1.
        double mmax = -1e20;
        for (const float x : out.data) {
            mmax = std::max(mmax, (double) x);
        }
        for (float & x : out.data) {
            x = (float) ((std::max((double) x, mmax - 8.0) + 4.0) * 0.25);
        }
    }
    return true;
}

// The window must be exactly n_fft long and the bank built for the same n_fft and n_mel; a
// mismatch is fatal, since the loops below index both by these sizes.
void log_mel_frame(const mtmd_audio_cache & cache, const float * frame, int n_fft, int64_t n_mel, float * out) {
    NABLA_ASSERT((int) cache.hann_window.size() == n_fft);
    NABLA_ASSERT(cache.filters.n_mel == n_mel && cache.filters.n_fft == n_fft);
    std::vector<float> in((size_t) n_fft * 2, 0.0f);
    std::vector<float> spectrum((size_t) n_fft * 8, 0.0f);
    for (int i = 0; i < n_fft; i++) {
        in[(size_t) i] = frame[i] * cache.hann_window[(size_t) i];
    }
    fft_real(cache, in.data(), n_fft, spectrum.data());
    const int n_bins = n_fft / 2 + 1;
    std::vector<float> power((size_t) n_bins);
    for (int k = 0; k < n_bins; k++) {
        const float re = spectrum[2 * (size_t) k];
        const float im = spectrum[2 * (size_t) k + 1];
        power[(size_t) k] = re * re + im * im;
    }
    for (int64_t m = 0; m < n_mel; m++) {
        const float * w = cache.filters.data.data() + m * n_bins;
        // Summed in double; at the threshold log10(1e-10) is -10, equal to the fallback, so the
        // output has no jump there.
        double s = 0.0;
        for (int k = 0; k < n_bins; k++) {
            s += (double) (w[k] * power[(size_t) k]);
        }
        // also a NaN sum takes the floor
        out[m] = s >= 1e-10 ? (float) std::log10(s) : -10.0f;
    }
}
