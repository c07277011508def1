/*
 * Turns a clip into per-band log-mel records by way of log_mel_spectrogram, in two families. In
 * the first, the spectrogram routine itself pads, pre-emphasises and normalises, and a derived
 * variant bounds the clip beforehand and trims the result. In the second, a shared log_mel step
 * pads and pre-emphasises, and each process method decides what follows: normalisation or a cut.
 * The initialize methods fill the cache and params that process reads, so they must run first.
 * Records are appended to out, which may already hold others.
 */
#include "mtmd-audio-preproc-conformer.h"

#include "base/mtmd-log.h"

#include "nabla.h"

#include <algorithm>
#include <cmath>

void mtmd_audio_preprocessor_conformer::initialize() {
    mtmd_audio_setup_log_mel(*hparams, cache, params, hparams->n_mel_bins, false, true, false);
    // Set after the shared setup so that these values win over whatever it stored. With
    // per_feature_norm on, the spectrogram routine skips its clamp to the maximum.
    params.zero_padding = true;
    params.preemph = 0.97f;
    params.natural_log = true;
    params.per_feature_norm = true;
    params.log_add_floor = true;
    params.std_add_eps = true;
}

bool mtmd_audio_preprocessor_conformer::process(const float * samples, int64_t n_samples,
                                                std::vector<mtmd_audio_mel> & out, bool dims_only) {
    if (n_samples <= 0) {
        return false;
    }
    mtmd_audio_check_tables(cache);
    // the log-mel routine refuses fewer than two hops: the bands' deviation would divide by zero
    mtmd_audio_mel mel;
    if (!log_mel_spectrogram(samples, n_samples, params, dims_only, mel)) {
        return false;
    }
    out.push_back(std::move(mel));
    return true;
}

bool mtmd_audio_preprocessor_d1omni::process(const float * samples, int64_t n_samples,
                                             std::vector<mtmd_audio_mel> & out, bool dims_only) {
    if (n_samples <= 0) {
        return false;
    }
    const int64_t sr = hparams->audio_sample_rate;
    // Keeps the first 30 seconds and zero-fills up to half a second: at 16000 Hz, 5000 samples
    // become 8000 and 600000 become 480000.
    const int64_t c = std::min(n_samples, 30 * sr);
    const int64_t m = std::max(c, sr / 2);
    std::vector<float> x((size_t) m, 0.0f);
    std::copy(samples, samples + c, x.begin());
    // Records already in out belong to earlier calls and must not be trimmed below.
    const size_t first = out.size();
    if (!mtmd_audio_preprocessor_conformer::process(x.data(), m, out, dims_only)) {
        return false;
    }
    // Centred padding yields m / hop + 1 columns, and the normalisation has zeroed the last one;
    // 8000 samples at hop 160 give 51 columns, of which 50 are kept.
    const int64_t K = m / hparams->audio_hop_len;
    for (size_t i = first; i < out.size(); i++) {
        mtmd_audio_mel & rec = out[i];
        if (rec.n_len > K) {
            // Carried over by hand, so the record keeps the count the spectrogram stored: m, the
            // length after bounding, not the caller's n_samples.
            const int64_t n_kept = rec.n_samples;
            rec = mtmd_audio_mel_columns(rec, 0, K);
            rec.n_samples = n_kept;
        }
    }
    return true;
}

void mtmd_audio_preprocessor_parakeet::initialize() {
    const mtmd_hparams & hp = *hparams;
    // Counts spectrum bins, not samples: a transform of 512 gives 257.
    const int64_t n_fft = hp.audio_n_fft / 2 + 1;
    NABLA_ASSERT(hp.mel_filters.size() == (size_t) hp.n_mel_bins * n_fft);
    NABLA_ASSERT(hp.window.size() == (size_t) hp.audio_window_len);
    NABLA_ASSERT(hp.window.size() <= (size_t) hp.audio_n_fft);
    fill_sin_cos_table(cache, hp.audio_n_fft);
    cache.hann_window = hp.window;
    cache.filters.n_mel = hp.n_mel_bins;
    cache.filters.n_fft = n_fft;
    cache.filters.data = hp.mel_filters;
    params.n_mel = hp.n_mel_bins;
    params.n_fft_bins = n_fft;
    params.window_len = hp.audio_window_len;
    params.hop_length = hp.audio_hop_len;
    params.sample_rate = hp.audio_sample_rate;
    // log_mel adds the padding itself. This flag also turns off the spectrogram's clamp
    // normalisation, and per_feature_norm is not set here because process normalises on its own.
    params.no_padding = true;
    params.natural_log = true;
    params.log_add_floor = true;
    // Points into this object, so params is usable only while the object stays in place.
    params.cache = &cache;
}

bool mtmd_audio_preprocessor_parakeet::log_mel(const float * samples, int64_t n_samples, mtmd_audio_mel & mel,
                                               bool dims_only) {
    mtmd_audio_check_tables(cache);
    // Half a frame on each side makes the column count n_samples / hop + 1.
    const int64_t e = (2 * params.n_fft_bins - 2) / 2;
    std::vector<float> S((size_t) (n_samples + 2 * e), 0.0f);
    float * y = S.data() + e;
    // Differences are taken from the untouched input, so each uses the original predecessor; the
    // first sample has none and is copied. The spectrogram's own pre-emphasis is not switched on
    // in initialize, so the filter is not applied twice.
    for (int64_t i = n_samples - 1; i >= 1; i--) {
        y[i] = samples[i] - 0.97f * samples[i - 1];
    }
    if (n_samples > 0) {
        y[0] = samples[0];
    }
    if (!log_mel_spectrogram(S.data(), (int64_t) S.size(), params, dims_only, mel)) {
        return false;
    }
    mel.n_samples = mel.n_len;
    return true;
}

bool mtmd_audio_preprocessor_parakeet::process(const float * samples, int64_t n_samples,
                                               std::vector<mtmd_audio_mel> & out, bool dims_only) {
    if (n_samples <= 0) {
        return false;
    }
    const int64_t b = n_samples / hparams->audio_hop_len;
    if (b < 2) {
        // the bands' deviation divides by b - 1
        MTMD_LOG_ERROR("%s: too few samples for per-feature normalisation: %lld\n", __func__, (long long) n_samples);
        return false;
    }
    mtmd_audio_mel mel;
    if (!log_mel(samples, n_samples, mel, dims_only)) {
        return false;
    }
    // The spectrogram has b + 1 columns, so the statistics below stay inside each row.
    NABLA_ASSERT(b <= mel.n_len);
    for (int64_t m = 0; m < mel.n_mel; m++) {
        float * row = mel.data.data() + m * mel.n_len;
        double sum = 0.0;
        for (int64_t t = 0; t < b; t++) {
            sum += row[t];
        }
        const double mu = sum / (double) b;
        double var = 0.0;
        for (int64_t t = 0; t < b; t++) {
            const double d = row[t] - mu;
            var += d * d;
        }
        const double sigma = std::sqrt(var / (double) (b - 1));
        // Mean and deviation come from the first b columns but are applied to the whole row,
        // including the column after them. The 1e-5 keeps a constant band from dividing by zero.
        for (int64_t t = 0; t < mel.n_len; t++) {
            row[t] = (float) ((row[t] - mu) / (sigma + 1e-5));
        }
    }
    out.push_back(std::move(mel));
    return true;
}

bool mtmd_audio_preprocessor_nemotron_transcribe::process(const float * samples, int64_t n_samples,
                                                          std::vector<mtmd_audio_mel> & out, bool dims_only) {
    // Refuses, without a log message, a clip shorter than one transform.
    if (n_samples < hparams->audio_n_fft) {
        return false;
    }
    mtmd_audio_mel mel;
    if (!log_mel(samples, n_samples, mel, dims_only)) {
        return false;
    }
    // Drops the extra column that centring adds, so 16000 samples at hop 160 leave 100 of 101; the
    // values stay unnormalised logarithms.
    const int64_t K = n_samples / hparams->audio_hop_len;
    out.push_back(mtmd_audio_mel_columns(mel, 0, K));
    return true;
}
