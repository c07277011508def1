/*
 * Computes the features of a reference voice clip for two speaker front ends, along with the
 * resampling and frame-count helpers they need. The zonos3 path makes a single filter-bank record.
 * The chatterbox path copies the clip, may scale it to a set loudness, and derives five records
 * from that one copy, in a fixed order. The caches filled by initialize are tied to the constants
 * in process, so the two must change together. Both process methods ignore dims_only and replace
 * the contents of out.
 */
#include "mtmd-audio-preproc-speaker.h"
#include "mtmd-audio-fbank.h"
#include "mtmd-audio-levels.h"

#include "nabla.h"

#include <algorithm>
#include <cmath>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace {

// Tables, periodic Hann window and Slaney area-normalised bank of one fixed log-mel front end.
void fixed_log_mel_cache(mtmd_audio_cache & cache, int n_fft, int64_t bands, int32_t sample_rate, float fmax) {
    fill_sin_cos_table(cache, n_fft);
    fill_hann_window(cache, n_fft, true);
    mtmd_mel_filters_init(cache, bands, n_fft, sample_rate, 0.0f, fmax, true, 1.0f, false);
}

// Sizes both the voice bank built in initialize and the rows written in process, so the two cannot
// drift apart.
constexpr int64_t VOICE_BANDS = 40;

}   // namespace

std::vector<float> mtmd_audio_upsample_3_2(const float * samples, int64_t m) {
    // output k = 3q + r sits at 2k/3 = c + frac with c = 2q + (2r)/3, so its 32 taps c - 15 … c + 16
    // have the same offsets for every k of one phase r: the weights are tabled once per phase
    constexpr int64_t lo = 15;
    constexpr int64_t taps = 32;
    double weight[3][taps];
    for (int r = 0; r < 3; r++) {
        // Phases 0, 1 and 2 have frac 0, 2/3 and 1/3. Output 5, for example, has q = 1 and r = 2
        // and sits at 10/3, so c = 3 and frac = 1/3.
        const double frac = (double) ((2 * r) % 3) / 3.0;
        for (int64_t d = 0; d < taps; d++) {
            const double f = frac - (double) (d - lo);
            const double h = f == 0.0 ? 1.0 : std::sin(0.99 * M_PI * f) / (M_PI * f);
            // The taper would reach zero at a distance of 17; the farthest tap is 16 away, so no
            // tap is lost to it.
            weight[r][d] = h * (1.0 + std::cos(M_PI * f / 17.0)) * 0.5;
        }
    }
    const int64_t M = 3 * m / 2;
    std::vector<float> out((size_t) std::max<int64_t>(M, 0));
    for (int64_t k = 0; k < M; k++) {
        const int r = (int) (k % 3);
        const int64_t first = 2 * (k / 3) + (2 * r) / 3 - lo;
        const double * w = weight[r];
        double acc = 0.0;
        // Only outputs with all 32 taps inside the signal take the fast path. At the ends, missing
        // taps count as silence and the remaining weights are not rescaled.
        if (first >= 0 && first + taps <= m) {
            const float * y = samples + first;
#if defined(__AVX2__) && defined(__FMA__)
            __m256d a = _mm256_setzero_pd();
            // taps is a multiple of 4, so the vector loop leaves no remainder.
            for (int64_t d = 0; d < taps; d += 4) {
                a = _mm256_fmadd_pd(_mm256_cvtps_pd(_mm_loadu_ps(y + d)), _mm256_loadu_pd(w + d), a);
            }
            // Adds the upper two lanes to the lower two, then the two sums to each other.
            const __m128d h = _mm_add_pd(_mm256_castpd256_pd128(a), _mm256_extractf128_pd(a, 1));
            acc = _mm_cvtsd_f64(_mm_add_sd(h, _mm_unpackhi_pd(h, h)));
#else
            for (int64_t d = 0; d < taps; d++) {
                acc += (double) y[d] * w[d];
            }
#endif
        } else {
            // near the ends only the taps inside the signal count
            for (int64_t d = std::max<int64_t>(0, -first); d < taps && first + d < m; d++) {
                acc += (double) samples[first + d] * w[d];
            }
        }
        out[(size_t) k] = (float) acc;
    }
    return out;
}

int64_t mtmd_voice_partial_frames(int64_t T) {
    constexpr int64_t window = 160;
    // Rounds 76.9 to a step of 77 frames.
    const int64_t P = (int64_t) std::lround(1000.0 / 13.0);
    const int64_t R = std::max<int64_t>(T + P - window, 0);
    int64_t E = R / P;
    // The fraction is the share of one more window that real frames would cover. For T = 440, R is
    // 357 and E is 4 with remainder 49, so (49 - 77 + 160) / 160 = 0.825 adds a window and the
    // result is 77 * 4 + 160 = 468. For T = 400 the share is 0.575, and the result is 391. E == 0
    // ensures at least one window, so a very short clip gives 160.
    if (E == 0 || ((double) (R % P) - (double) P + (double) window) / (double) window >= 0.8) {
        E++;
    }
    return P * (E - 1) + window;
}

void mtmd_audio_preprocessor_zonos3_spk::initialize() {
    fbank_init(cache, hparams->n_mel_bins, hparams->audio_sample_rate, false);
}

bool mtmd_audio_preprocessor_zonos3_spk::process(const float * samples, int64_t n_samples,
                                                 std::vector<mtmd_audio_mel> & out, bool /*dims_only*/) {
    const int64_t n = std::min<int64_t>(n_samples, 60 * (int64_t) hparams->audio_sample_rate);
    // fbank_compute takes a 32-bit count, so the cast below must not overflow.
    if (n > INT32_MAX) {
        return false;
    }
    mtmd_audio_mel mel;
    if (!fbank_compute(cache, samples, (int32_t) n, hparams->n_mel_bins, 32768.0f, mel)) {
        return false;
    }
    // Cleared only once the features exist, so a failed call leaves out as it was.
    out.clear();
    out.push_back(std::move(mel));
    return true;
}

// Only the filter bank follows hparams; the other three front ends have fixed sizes that process
// relies on, such as the 400-sample voice window and the 80 decoder bands.
void mtmd_audio_preprocessor_chatterbox_ref::initialize() {
    fbank_init(fbank_cache, hparams->n_mel_bins, hparams->audio_sample_rate, true);
    fixed_log_mel_cache(tokenizer_cache, 400, 128, 16000, -1.0f);
    fixed_log_mel_cache(decoder_cache, 1920, 80, 24000, 8000.0f);
    fixed_log_mel_cache(voice_cache, 400, VOICE_BANDS, 16000, 8000.0f);
}

bool mtmd_audio_preprocessor_chatterbox_ref::process(const float * samples, int64_t n_samples,
                                                     std::vector<mtmd_audio_mel> & out, bool /*dims_only*/) {
    out.clear();
    // the feature routines count samples in 32 bits
    if (n_samples <= 0 || n_samples > INT32_MAX) {
        return false;
    }
    const int32_t n = (int32_t) n_samples;
    const int64_t r = hparams->audio_sample_rate;
    // A private copy, because the gain is applied in place and the samples belong to the caller.
    std::vector<float> X(samples, samples + n);
    if (!has_perceiver) {
        const float L = loudness_lufs(X.data(), n, (int32_t) r);
        // An infinite loudness gives no usable gain, so the clip stays unscaled. Otherwise the
        // gain brings it to -27: a measured -7 gives 10^(-20/20) = 0.1. A NaN loudness passes this
        // test but is stopped by isfinite below.
        if (!std::isinf(L)) {
            const double g = std::pow(10.0, (-27.0 - (double) L) / 20.0);
            if (std::isfinite(g) && g > 0.0) {
                for (float & v : X) {
                    v *= (float) g;
                }
            }
        }
    }
    // 1: the speaker embedding's filter bank
    mtmd_audio_mel fbank;
    if (!fbank_compute(fbank_cache, X.data(), n, hparams->n_mel_bins, 1.0f, fbank)) {
        return false;
    }
    out.push_back(std::move(fbank));
    // 2 and 3: the speech tokenizer's spectrograms
    if (!log_mel_whisper_16k_chunk(X, tokenizer_cache, out, 10 * r)) {
        return false;
    }
    if (!log_mel_whisper_16k_chunk(X, tokenizer_cache, out, (has_perceiver ? 6 : 15) * r)) {
        return false;
    }
    // 4: the acoustic decoder's 24 kHz spectrogram of the first 10 seconds
    {
        const int64_t head = std::min<int64_t>(10 * r, n);
        std::vector<float> Y(X.begin(), X.begin() + head);
        // Zero-padded to a multiple of 640, which the upsampler turns into a multiple of 960: 1000
        // samples become 1280 and then 1920.
        Y.resize((size_t) ((head + 639) / 640 * 640), 0.0f);
        const std::vector<float> up = mtmd_audio_upsample_3_2(Y.data(), (int64_t) Y.size());
        if (up.size() > (size_t) INT32_MAX) {
            return false;
        }
        mtmd_audio_mel rec;
        int32_t T = 0;
        if (!log_mel_magnitude_24k(decoder_cache, up.data(), (int32_t) up.size(), rec.data, T)) {
            return false;
        }
        rec.n_len = T;
        rec.n_samples = T;
        rec.n_mel = 80;
        out.push_back(std::move(rec));
    }
    // 5: the voice encoder's mel energies of the trimmed reference, no logarithm
    int64_t start = 0;
    int64_t end = 0;
    // Works on the scaled copy and yields the half-open range [start, end) of samples kept.
    trim_silence(X.data(), n, 20.0f, start, end);
    if (start >= end) {
        return false;
    }
    const int32_t z = (int32_t) (end - start);
    if (z < 2) {
        return false;
    }
    const float * Z = X.data() + start;
    // Frames are centred every 160 samples, the first starting at -200 and filled by reflection.
    // 16000 samples give 101 frames, the last centred on the end of the signal.
    const int64_t T = z / 160 + 1;
    const size_t L = voice_cache.hann_window.size();
    std::vector<float> frame(2 * L);
    std::vector<float> spectrum(8 * L);
    std::vector<double> energies;
    std::vector<float> values((size_t) (T * VOICE_BANDS));
    for (int64_t t = 0; t < T; t++) {
        frame_reflect_window(Z, z, (int32_t) (160 * t - 200), voice_cache.hann_window, frame.data());
        frame_mel_energies(voice_cache, frame.data(), spectrum.data(), false, energies);
        for (int64_t m = 0; m < VOICE_BANDS; m++) {
            values[(size_t) (t * VOICE_BANDS + m)] = (float) energies[(size_t) m];
        }
    }
    const int64_t F = mtmd_voice_partial_frames(T);
    // Values are stored frame by frame, so resizing drops whole frames from the end or appends
    // zero frames: 101 frames become 160 with 59 of zeros.
    values.resize((size_t) (F * VOICE_BANDS), 0.0f);
    mtmd_audio_mel rec;
    rec.n_len = F;
    // As in the fourth record, n_samples holds the frame count and not a number of audio samples.
    rec.n_samples = F;
    rec.n_mel = VOICE_BANDS;
    rec.data = std::move(values);
    out.push_back(std::move(rec));
    return true;
}
