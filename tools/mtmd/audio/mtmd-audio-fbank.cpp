/*
 * Turns audio samples into log-mel features, one column or row of band values per time step.
 * fbank_init fills a cache with the transform table, window and filters that fbank_compute then
 * reads, so it must run first with the same band count. The log_mel functions instead need a cache
 * whose window is as long as its transform, and they mirror the signal at its edges. Both routes
 * reduce each frame through frame_mel_energies, using scratch buffers allocated once per call.
 */
#include "mtmd-audio-fbank.h"

#include "nabla.h"

#include <algorithm>
#include <cmath>

namespace {

// Lengths are in samples and do not scale with the sample rate; at 16 kHz they are 25 ms and 10
// ms. A frame is padded with 112 zeros to fill the transform.
constexpr int32_t FBANK_FRAME = 400;
constexpr int32_t FBANK_STEP = 160;
constexpr int32_t FBANK_FFT = 512;

double kaldi_mel(double f) { return 1127.0 * std::log(1.0 + f / 700.0); }

}   // namespace

void fbank_init(mtmd_audio_cache & cache, int32_t n_mel, double sample_rate, bool povey) {
    NABLA_ASSERT(n_mel > 0 && sample_rate > 0.0);
    fill_sin_cos_table(cache, FBANK_FFT);
    cache.hann_window.resize(FBANK_FRAME);
    for (int32_t i = 0; i < FBANK_FRAME; i++) {
        // Dividing by 399 makes the window symmetric, with c equal to 1 at both ends.
        const double c = std::cos(2.0 * M_PI * (double) i / (double) (FBANK_FRAME - 1));
        // The povey window falls to 0 at its ends, the other one to 0.08.
        cache.hann_window[(size_t) i] = (float) (povey ? std::pow(0.5 - 0.5 * c, 0.85) : 0.54 - 0.46 * c);
    }
    const double lo = kaldi_mel(20.0);
    const double hi = kaldi_mel(sample_rate * 0.5);
    // n_mel overlapping triangles need n_mel + 2 evenly spaced points, hence n_mel + 1 gaps.
    const double delta = (hi - lo) / (double) (n_mel + 1);
    const int64_t n_bins = FBANK_FFT / 2 + 1;
    cache.filters.n_mel = n_mel;
    cache.filters.n_fft = FBANK_FFT;
    cache.filters.data.assign((size_t) n_mel * (size_t) n_bins, 0.0f);
    for (int32_t m = 0; m < n_mel; m++) {
        const double left = lo + m * delta;
        const double centre = left + delta;
        const double right = centre + delta;
        // the bin at half the sample rate is never weighted
        for (int64_t j = 0; j < FBANK_FFT / 2; j++) {
            // At 16 kHz, bins are 31.25 Hz apart, so bin 32 is 1000 Hz. Slopes are measured in
            // mel, not in Hz.
            const double u = kaldi_mel(sample_rate * (double) j / (double) FBANK_FFT);
            if (left < u && u < right) {
                const double w = u <= centre ? (u - left) / (centre - left) : (right - u) / (right - centre);
                cache.filters.data[(size_t) (m * n_bins + j)] = (float) w;
            }
        }
    }
}

// Overwrites spectrum with one value per bin, then sums each band's weighted bins. The callers
// here size frame at 2 * N and spectrum at 8 * N floats for fft_real.
void frame_mel_energies(const mtmd_audio_cache & cache, float * frame, float * spectrum, bool magnitude,
                        std::vector<double> & energies) {
    const int N = (int) cache.filters.n_fft;
    const int64_t n_mel = cache.filters.n_mel;
    const int n_bins = N / 2 + 1;
    NABLA_ASSERT(cache.filters.data.size() == (size_t) (n_mel * n_bins));
    fft_real(cache, frame, N, spectrum);
    // in place: bin k reads pairs at 2k and later, so nothing it needs is overwritten yet
    for (int k = 0; k < n_bins; k++) {
        const float re = spectrum[2 * (size_t) k];
        const float im = spectrum[2 * (size_t) k + 1];
        const float p = re * re + im * im;
        // The small term keeps the magnitude of a silent bin near 3.2e-5 instead of 0.
        spectrum[k] = magnitude ? std::sqrt(p + 1e-9f) : p;
    }
    energies.assign((size_t) n_mel, 0.0);
    for (int64_t m = 0; m < n_mel; m++) {
        const float * w = cache.filters.data.data() + m * n_bins;
        double acc = 0.0;
        for (int k = 0; k < n_bins; k++) {
            acc += (double) (spectrum[k] * w[k]);
        }
        energies[(size_t) m] = acc;
    }
}

void frame_reflect_window(const float * samples, int32_t n, int32_t start, const std::vector<float> & window,
                          float * frame) {
    const int64_t L = (int64_t) window.size();
    // Clears twice the window length, so frame must have room for 2 * L floats.
    std::fill(frame, frame + 2 * L, 0.0f);
    NABLA_ASSERT(n > 0);
    for (int64_t i = 0; i < L; i++) {
        int64_t j = (int64_t) start + i;
        if (j < 0) {
            // Mirrors around sample 0 without repeating it: -1 reads sample 1.
            j = -j;
        }
        if (j >= n) {
            // Mirrors around the last sample: with n = 10, index 10 reads 8 and 11 reads 7.
            j = 2 * (int64_t) n - j - 2;
        }
        // the callers' minimum lengths keep j inside; a clamp keeps a short signal from reading out of it
        j = std::min<int64_t>(std::max<int64_t>(j, 0), n - 1);
        frame[i] = samples[j] * window[(size_t) i];
    }
}

bool fbank_compute(const mtmd_audio_cache & cache, const float * samples, int32_t n_samples, int32_t n_mel, float scale,
                   mtmd_audio_mel & out) {
    if (n_samples < FBANK_FRAME) {
        return false;
    }
    NABLA_ASSERT(cache.filters.n_fft == FBANK_FFT && cache.filters.n_mel == n_mel);
    NABLA_ASSERT(cache.hann_window.size() == (size_t) FBANK_FRAME);
    // Only whole frames count, with no edge padding: 16000 samples give 98.
    const int64_t T = (n_samples - FBANK_FRAME) / FBANK_STEP + 1;
    out.n_len = T;
    // Holds the number of frames, not of audio samples.
    out.n_samples = T;
    out.n_mel = n_mel;
    out.audio_n_ctx = 0;
    out.data.assign((size_t) (n_mel * T), 0.0f);
    std::vector<float> frame(2 * (size_t) FBANK_FFT);
    std::vector<float> spectrum(8 * (size_t) FBANK_FFT);
    std::vector<double> energies;
    std::vector<float> x(FBANK_FRAME);
    const float * w = cache.hann_window.data();
    for (int64_t t = 0; t < T; t++) {
        const float * src = samples + t * FBANK_STEP;
        double sum = 0.0;
        for (int32_t i = 0; i < FBANK_FRAME; i++) {
            x[(size_t) i] = scale * src[i];
            sum += x[(size_t) i];
        }
        const double mu = sum / (double) FBANK_FRAME;
        // Restores the zero padding behind the 400 windowed samples before each transform.
        std::fill(frame.begin(), frame.end(), 0.0f);
        // The first sample has no predecessor, so it stands in for its own, leaving 0.03 of its
        // value.
        frame[0] = (float) (((double) x[0] - mu) * (1.0 - 0.97) * (double) w[0]);
        for (int32_t i = 1; i < FBANK_FRAME; i++) {
            const double cur = (double) x[(size_t) i] - mu;
            // Read from x, not from frame, whose previous entry is already filtered and windowed.
            const double prev = (double) x[(size_t) i - 1] - mu;
            frame[(size_t) i] = (float) ((cur - prev * 0.97) * (double) w[i]);
        }
        frame_mel_energies(cache, frame.data(), spectrum.data(), false, energies);
        for (int32_t m = 0; m < n_mel; m++) {
            out.data[(size_t) (m * T + t)] = (float) std::log(std::max(energies[(size_t) m], 1.1920929e-07));
        }
    }
    // Subtracts each band's average over time, so a constant offset in a band disappears. This
    // needs all frames, hence the second pass.
    for (int32_t m = 0; m < n_mel; m++) {
        float * row = out.data.data() + m * T;
        float sum = 0.0f;
        for (int64_t t = 0; t < T; t++) {
            sum += row[t];
        }
        const float mean = sum / (float) T;
        for (int64_t t = 0; t < T; t++) {
            row[t] -= mean;
        }
    }
    return true;
}

bool log_mel_whisper_16k(const mtmd_audio_cache & cache, const float * samples, int32_t n, std::vector<float> & out,
                         int32_t & frames) {
    const int32_t T = n / 160;
    frames = T;
    if (T < 1) {
        return false;
    }
    const int64_t L = (int64_t) cache.hann_window.size();
    const int64_t n_mel = cache.filters.n_mel;
    NABLA_ASSERT(cache.filters.n_fft == L && L > 0);
    std::vector<float> frame(2 * (size_t) L);
    std::vector<float> spectrum(8 * (size_t) L);
    std::vector<double> energies;
    std::vector<double> v((size_t) (n_mel * T));
    double top = -1e20;
    for (int32_t t = 0; t < T; t++) {
        // With a 400-sample window this centres frame t on sample 160 * t; the first frame starts
        // at -200 and is mirrored.
        frame_reflect_window(samples, n, 160 * t - 200, cache.hann_window, frame.data());
        frame_mel_energies(cache, frame.data(), spectrum.data(), false, energies);
        for (int64_t m = 0; m < n_mel; m++) {
            const double x = std::log10(std::max(energies[(size_t) m], 1e-10));
            v[(size_t) (m * T + t)] = x;
            top = std::max(top, x);
        }
    }
    out.resize(v.size());
    for (size_t i = 0; i < v.size(); i++) {
        // Values are limited to 8 below the clip's peak, so the peak must be known first. A peak
        // of 0 maps to 1 and its floor of -8 to -1.
        out[i] = (float) ((std::max(v[i], top - 8.0) + 4.0) * 0.25);
    }
    return true;
}

bool log_mel_whisper_16k_chunk(const std::vector<float> & samples, const mtmd_audio_cache & cache,
                               std::vector<mtmd_audio_mel> & out, int64_t max_samples) {
    // A negative limit becomes 0, which yields no frames and a false result.
    const int64_t n = std::min<int64_t>(std::max<int64_t>(max_samples, 0), (int64_t) samples.size());
    std::vector<float> x(samples.begin(), samples.begin() + n);
    // Pads with zeros to a multiple of 640 samples, or four frames: 641 becomes 1280.
    x.resize((size_t) ((n + 639) / 640 * 640), 0.0f);
    if (x.size() > (size_t) INT32_MAX) {
        return false;
    }
    std::vector<float> values;
    int32_t frames = 0;
    if (!log_mel_whisper_16k(cache, x.data(), (int32_t) x.size(), values, frames)) {
        return false;
    }
    mtmd_audio_mel rec;
    rec.n_len = frames;
    rec.n_samples = frames;
    rec.n_mel = cache.filters.n_mel;
    rec.audio_n_ctx = 0;
    rec.data = std::move(values);
    out.push_back(std::move(rec));
    return true;
}

bool log_mel_magnitude_24k(const mtmd_audio_cache & cache, const float * samples, int32_t n, std::vector<float> & out,
                           int32_t & frames) {
    constexpr int64_t n_bands = 80;
    frames = n >= 480 ? (n - 480) / 480 + 1 : 0;
    // The first frame starts at -720, which mirrors to sample 720, so 721 samples are needed.
    if (n < 721 || frames < 1) {
        return false;
    }
    const int32_t T = frames;
    const int64_t L = (int64_t) cache.hann_window.size();
    NABLA_ASSERT(cache.filters.n_fft == L && L > 0 && cache.filters.n_mel >= n_bands);
    std::vector<float> frame(2 * (size_t) L);
    std::vector<float> spectrum(8 * (size_t) L);
    std::vector<double> energies;
    out.resize((size_t) T * n_bands);
    for (int32_t t = 0; t < T; t++) {
        frame_reflect_window(samples, n, 480 * t - 720, cache.hann_window, frame.data());
        frame_mel_energies(cache, frame.data(), spectrum.data(), true, energies);
        for (int64_t m = 0; m < n_bands; m++) {
            // Stored frame by frame, whereas the 16 kHz output is stored band by band.
            out[(size_t) (t * n_bands + m)] = std::log(std::max((float) energies[(size_t) m], 1e-5f));
        }
    }
    return true;
}
