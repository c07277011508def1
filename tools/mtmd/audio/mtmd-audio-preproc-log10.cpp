/*
 * Prepares clips for several audio encoders that share one spectrogram routine but differ in
 * padding, scaling and record layout. Each process method here pads the clip itself, and its
 * initialize sets no_padding so that log_mel_spectrogram neither pads again nor applies its own
 * clamp. Scaling then happens on the finished matrix: relative to its maximum, by a fixed formula,
 * or by rounding to a level index. The result is appended to out whole, cut into chunks, or with
 * frames stacked in pairs. initialize must run before process, which reads the params and cache it
 * sets.
 */
#include "mtmd-audio-preproc-log10.h"

#include "base/mtmd-log.h"

#include "nabla.h"

#include <algorithm>
#include <cmath>

// Mirrors around the end samples without repeating them: a b c d with p = 2 becomes c b a b c d c
// b. Where a short clip has nothing left to mirror, zeros remain: a b with p = 3 becomes 0 0 b a b
// a 0 0.
std::vector<float> mtmd_audio_reflect_pad(const float * x, int64_t n, int64_t p) {
    std::vector<float> S((size_t) (n + 2 * p), 0.0f);
    std::copy(x, x + n, S.begin() + p);
    for (int64_t j = 0; j < p; j++) {
        const int64_t l = p - j;
        if (l < n) {
            S[(size_t) j] = x[l];
        }
        const int64_t r = n - 2 - j;
        if (r >= 0) {
            S[(size_t) (p + n + j)] = x[r];
        }
    }
    return S;
}

// Takes the maximum over the first n_cols columns of all bands and rewrites only those columns;
// later ones neither influence the maximum nor change. With a maximum of -1, values below -9 rise
// to -9, and the range becomes -1.25 to 0.75.
void mtmd_audio_clamp_normalise(mtmd_audio_mel & mel, int64_t n_cols) {
    NABLA_ASSERT(n_cols <= mel.n_len);
    double top = -1e20;
    for (int64_t m = 0; m < mel.n_mel; m++) {
        const float * row = mel.data.data() + m * mel.n_len;
        for (int64_t t = 0; t < n_cols; t++) {
            top = std::max(top, (double) row[t]);
        }
    }
    for (int64_t m = 0; m < mel.n_mel; m++) {
        float * row = mel.data.data() + m * mel.n_len;
        for (int64_t t = 0; t < n_cols; t++) {
            row[t] = (float) ((std::max((double) row[t], top - 8.0) + 4.0) * 0.25);
        }
    }
}

void mtmd_audio_preprocessor_qwen3a::initialize() {
    mtmd_audio_setup_log_mel(*hparams, cache, params, hparams->n_mel_bins, true, true, false);
    params.no_padding = true;
}

bool mtmd_audio_preprocessor_qwen3a::process(const float * samples, int64_t n_samples,
                                             std::vector<mtmd_audio_mel> & out, bool dims_only) {
    if (n_samples <= 0) {
        return false;
    }
    mtmd_audio_check_tables(cache);
    const int64_t e = hparams->audio_n_fft / 2;
    const int64_t hop = hparams->audio_hop_len;
    const std::vector<float> S = mtmd_audio_reflect_pad(samples, n_samples, e);
    mtmd_audio_mel mel;
    if (!log_mel_spectrogram(S.data(), (int64_t) S.size(), params, dims_only, mel)) {
        return false;
    }
    // Done before the cut, so all chunks share the maximum of the whole clip.
    mtmd_audio_clamp_normalise(mel, mel.n_len);
    constexpr int64_t chunk = 800;
    constexpr int64_t grid = 100;
    const int64_t f = std::min(n_samples / hop + 1, mel.n_len);
    // Cuts the frames into chunks of 800 and rounds each width up to a multiple of 100: 1650
    // frames give widths 800, 800 and 100, the last with 50 real frames. n_samples of a record
    // holds its real frame count, not a number of samples.
    for (int64_t off = 0; off < f; off += chunk) {
        const int64_t c = std::min(f - off, chunk);
        const int64_t g = (c + grid - 1) / grid * grid;
        mtmd_audio_mel rec;
        rec.n_len = g;
        rec.n_samples = c;
        rec.n_mel = mel.n_mel;
        // the columns past the chunk's frames stay 0, not the normalised floor
        rec.data.assign((size_t) (g * rec.n_mel), 0.0f);
        for (int64_t m = 0; m < mel.n_mel; m++) {
            const float * src = mel.data.data() + m * mel.n_len + off;
            std::copy(src, src + c, rec.data.begin() + m * g);
        }
        out.push_back(std::move(rec));
    }
    return true;
}

void mtmd_audio_preprocessor_dots3note::initialize() {
    mtmd_audio_setup_log_mel(*hparams, cache, params, hparams->n_mel_bins, true, true, false);
    params.no_padding = true;
}

bool mtmd_audio_preprocessor_dots3note::process(const float * samples, int64_t n_samples,
                                                std::vector<mtmd_audio_mel> & out, bool dims_only) {
    if (n_samples <= 0) {
        return false;
    }
    mtmd_audio_check_tables(cache);
    // Widened before multiplying, so the product is formed in 64 bits.
    const int64_t W = (int64_t) hparams->audio_sample_rate * (int64_t) hparams->audio_chunk_len;
    if (W <= 0) {
        // without a window length the clip cannot be cut
        MTMD_LOG_ERROR("%s: invalid audio chunk length %d\n", __func__, (int) hparams->audio_chunk_len);
        return false;
    }
    const int64_t e = hparams->audio_n_fft / 2;
    const int64_t hop = hparams->audio_hop_len;
    bool any = false;
    // Each window is padded, transformed and normalised alone, so its maximum does not affect the
    // others.
    for (int64_t start = 0; start < n_samples; start += W) {
        const int64_t c = std::min(n_samples - start, W);
        const int64_t n_valid = c / hop;
        // A remainder shorter than one hop has no whole frame and is skipped; if that leaves no
        // record at all, the result is false.
        if (n_valid == 0) {
            continue;
        }
        std::vector<float> S = mtmd_audio_reflect_pad(samples + start, c, e);
        if (c < W) {
            // only full windows get reflected right padding
            std::fill(S.begin() + e + c, S.end(), 0.0f);
        }
        mtmd_audio_mel mel_full;
        // A failure here leaves the records of earlier windows in out.
        if (!log_mel_spectrogram(S.data(), (int64_t) S.size(), params, dims_only, mel_full)) {
            return false;
        }
        NABLA_ASSERT(mel_full.n_len >= n_valid);
        // Only whole hops count: 480000 samples at hop 160 give 3000 columns, and the extra one
        // from centring is kept out of both the maximum and the record.
        mtmd_audio_clamp_normalise(mel_full, n_valid);
        out.push_back(mtmd_audio_mel_columns(mel_full, 0, n_valid));
        any = true;
    }
    return any;
}

bool mtmd_audio_preprocessor_higgs_audio::process(const float * samples, int64_t n_samples,
                                                  std::vector<mtmd_audio_mel> & out, bool dims_only) {
    if (!mtmd_audio_preprocessor_dots3note::process(samples, n_samples, out, dims_only)) {
        return false;
    }
    // Only the last window can be this short next to full ones, so one removal is enough. A lone
    // record is not removed; with fewer than 3 frames it makes the call return false.
    if (out.size() > 1 && out.back().n_len < 3) {
        out.pop_back();
    }
    return !out.empty() && out.back().n_len > 2;
}

void mtmd_audio_preprocessor_granite_speech::initialize() {
    // Half the bands, because process stacks two frames into one column and so restores the full
    // count.
    mtmd_audio_setup_log_mel(*hparams, cache, params, hparams->n_mel_bins / 2, true, false, true);
    params.no_padding = true;
    params.log_floor = 1e-10f;
}

bool mtmd_audio_preprocessor_granite_speech::process(const float * samples, int64_t n_samples,
                                                     std::vector<mtmd_audio_mel> & out, bool dims_only) {
    if (n_samples <= 0) {
        return false;
    }
    mtmd_audio_check_tables(cache);
    const int64_t e = hparams->audio_n_fft / 2;
    const int64_t n = n_samples;
    // reflection with indices clamped into the clip
    std::vector<float> S((size_t) (n + 2 * e));
    std::copy(samples, samples + n, S.begin() + e);
    // Unlike mtmd_audio_reflect_pad, a short clip repeats its end samples instead of leaving
    // zeros: a b c with e = 4 becomes c c c b a b c b a a a. A single sample fills everything.
    for (int64_t k = 0; k < e; k++) {
        S[(size_t) (e - 1 - k)] = samples[std::min(k + 1, n - 1)];
        S[(size_t) (e + n + k)] = samples[std::max<int64_t>(n - 2 - k, 0)];
    }
    mtmd_audio_mel mel;
    if (!log_mel_spectrogram(S.data(), (int64_t) S.size(), params, dims_only, mel)) {
        return false;
    }
    mtmd_audio_clamp_normalise(mel, mel.n_len);
    const int64_t B = mel.n_mel;
    // An odd last frame is dropped, though it took part in the maximum above: 101 frames give 50
    // pairs.
    const int64_t T = mel.n_len / 2;
    if (T < 1) {
        // a single frame makes no pair: an empty record would reach the encoder
        MTMD_LOG_ERROR("%s: too few samples for a frame pair: %lld\n", __func__, (long long) n);
        return false;
    }
    mtmd_audio_mel rec;
    rec.n_len = T;
    rec.n_samples = n;
    rec.n_mel = 2 * B;
    rec.data.resize((size_t) (2 * B * T));
    // Rows 0 to B - 1 take the even frames and rows B to 2B - 1 the odd ones, so column t holds
    // frames 2t and 2t + 1.
    for (int64_t m = 0; m < B; m++) {
        const float * src = mel.data.data() + m * mel.n_len;
        for (int64_t t = 0; t < T; t++) {
            rec.data[(size_t) (m * T + t)] = src[2 * t];
            rec.data[(size_t) ((B + m) * T + t)] = src[2 * t + 1];
        }
    }
    out.push_back(std::move(rec));
    return true;
}

void mtmd_audio_preprocessor_lfm3a::initialize() {
    mtmd_audio_setup_log_mel(*hparams, cache, params, hparams->n_mel_bins, true, true, false);
    params.no_padding = true;
    params.log_floor = 1e-12f;
}

bool mtmd_audio_preprocessor_lfm3a::process(const float * samples, int64_t n_samples, std::vector<mtmd_audio_mel> & out,
                                            bool dims_only) {
    if (n_samples <= 0) {
        return false;
    }
    const int64_t win = hparams->audio_window_len;
    const int64_t hop = hparams->audio_hop_len;
    NABLA_ASSERT(hop > 0);
    // Pads at the end only, so that whole hops follow the first window: with win = 400 and hop =
    // 160, 1000 samples become 1040. The outer remainder keeps a clip that already fits from
    // gaining a full hop.
    int64_t L = win;
    if (n_samples > win) {
        L = n_samples + (hop - (n_samples - win) % hop) % hop;
    }
    std::vector<float> S((size_t) L, 0.0f);
    std::copy(samples, samples + n_samples, S.begin());
    mtmd_audio_check_tables(cache);
    mtmd_audio_mel mel;
    if (!log_mel_spectrogram(S.data(), L, params, dims_only, mel)) {
        return false;
    }
    // A fixed mapping with no maximum involved, so a frame's values do not depend on the rest of
    // the clip.
    for (float & v : mel.data) {
        v = (v + 4.0f) * 0.25f;
    }
    out.push_back(std::move(mel));
    return true;
}

void mtmd_audio_preprocessor_inkling::initialize() {
    NABLA_ASSERT(hparams->n_mel_bins == 80);
    NABLA_ASSERT(hparams->audio_n_fft == 1600);
    mtmd_audio_setup_log_mel(*hparams, cache, params, hparams->n_mel_bins, true, true, false);
    params.no_padding = true;
    params.magnitude = true;
    // This floor acts on the power before the square root, so magnitudes start at 1e-5; log_floor
    // acts later, on the mel bands.
    params.spec_floor = 1e-10f;
    params.log_floor = 1e-10f;
}

bool mtmd_audio_preprocessor_inkling::process(const float * samples, int64_t n_samples,
                                              std::vector<mtmd_audio_mel> & out, bool dims_only) {
    if (n_samples <= 0) {
        return false;
    }
    const mtmd_hparams & hp = *hparams;
    NABLA_ASSERT(hp.audio_hop_len == 800);
    NABLA_ASSERT(hp.audio_window_len == 1600);
    NABLA_ASSERT(!cache.filters.data.empty());
    constexpr int64_t hop = 800;
    // The 800 leading zeros and the rounded length give one 1600-sample frame per hop, each ending
    // with its own hop: 1000 samples round up to 1600, S holds 2400, and two frames result.
    const int64_t lead = hp.audio_n_fft - hop;
    const int64_t R = (n_samples + hop - 1) / hop * hop;
    std::vector<float> S((size_t) (R + lead), 0.0f);
    std::copy(samples, samples + n_samples, S.begin() + lead);
    mtmd_audio_mel mel;
    if (!log_mel_spectrogram(S.data(), (int64_t) S.size(), params, dims_only, mel)) {
        return false;
    }
    if (!dims_only) {
        for (float & v : mel.data) {
            // Replaces each value by the index of the nearest of 16 levels, from -7 to 2 in steps
            // of 0.6: -5 lies nearest to -5.2 and becomes 3. NaN is mapped to 2 first, giving 15,
            // because it would pass through the comparisons unchanged.
            double d = std::isnan(v) ? 2.0 : std::min((double) v, 2.0);
            d = std::max(d, -7.0);
            int best = 0;
            double best_dist = INFINITY;
            for (int k = 0; k < 16; k++) {
                const double dist = std::fabs(d - ((double) k * 9.0 / 15.0 - 7.0));
                if (dist < best_dist) {
                    best_dist = dist;
                    best = k;
                }
            }
            v = (float) best;
        }
    }
    // Replaces the padded length that the spectrogram stored with the clip's own.
    mel.n_samples = n_samples;
    out.push_back(std::move(mel));
    return true;
}
