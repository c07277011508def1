/*
 * Runs a preprocessor over a clip and turns its records into image entries, in two stages when the
 * preprocessor has tables. mtmd_audio_preprocess then asks for shapes only and keeps the clip;
 * mtmd_audio_materialize later runs the same process on those samples and swaps in entries with
 * values. A set params.cache is what selects the two stages, and it is set by
 * mtmd_audio_setup_log_mel, so initialize has to run before a log-mel preprocessor is used. The
 * whisper class shows the pattern: set up tables, compute one spectrogram, cut it into fixed
 * windows.
 */
#include "mtmd-audio-preproc.h"

#include "nabla.h"

#include <algorithm>
#include <cstdint>

namespace {

// Without with_data the entry keeps its shape but an empty buf, which is how
// mtmd_audio_materialize recognises that values are still pending.
mtmd_image_f32 to_entry(const mtmd_audio_mel & mel, bool with_data) {
    NABLA_ASSERT(mel.n_len <= INT32_MAX && mel.n_len >= 0);
    NABLA_ASSERT(mel.n_mel <= INT32_MAX && mel.n_mel >= 0);
    mtmd_image_f32 e;
    e.size_x = (int32_t) mel.n_len;
    e.size_y = (int32_t) mel.n_mel;
    e.audio_n_ctx = mel.audio_n_ctx;
    if (with_data && !mel.data.empty()) {
        const size_t n = (size_t) (mel.n_len * mel.n_mel);
        NABLA_ASSERT(mel.data.size() == n);
        e.buf = mel.data;
    }
    return e;
}

}   // namespace

void mtmd_audio_check_tables(const mtmd_audio_cache & cache) {
    NABLA_ASSERT(!cache.sin_vals.empty());
    NABLA_ASSERT(!cache.cos_vals.empty());
    NABLA_ASSERT(!cache.filters.data.empty());
}

// Rows are bands and columns are frames, so the copy goes band by band from one stride to another.
// With n_len = 10, a = 2 and b = 5, band 1 is read from index 12 and written at index 3. a == b
// gives a record without columns.
mtmd_audio_mel mtmd_audio_mel_columns(const mtmd_audio_mel & mel, int64_t a, int64_t b) {
    NABLA_ASSERT(0 <= a && a <= b && b <= mel.n_len);
    mtmd_audio_mel rec;
    rec.n_len = b - a;
    rec.n_samples = b - a;
    rec.n_mel = mel.n_mel;
    rec.data.resize((size_t) (rec.n_len * rec.n_mel));
    for (int64_t m = 0; m < mel.n_mel; m++) {
        const float * src = mel.data.data() + m * mel.n_len + a;
        std::copy(src, src + rec.n_len, rec.data.begin() + m * rec.n_len);
    }
    return rec;
}

void mtmd_audio_setup_log_mel(const mtmd_hparams & hp, mtmd_audio_cache & cache, mtmd_log_mel_params & params,
                              int64_t bands, bool periodic, bool area_norm, bool htk) {
    fill_sin_cos_table(cache, hp.audio_n_fft);
    fill_hann_window(cache, hp.audio_window_len, periodic);
    mtmd_mel_filters_init(cache, bands, hp.audio_n_fft, hp.audio_sample_rate, 0.0f, -1.0f, area_norm, 1.0f, htk);
    params.n_mel = bands;
    // A real transform of n_fft points has n_fft / 2 + 1 distinct bins: 201 for 400.
    params.n_fft_bins = hp.audio_n_fft / 2 + 1;
    params.window_len = hp.audio_window_len;
    params.hop_length = hp.audio_hop_len;
    params.sample_rate = hp.audio_sample_rate;
    // params only points at the tables, so cache must stay in place for as long as params is used.
    params.cache = &cache;
}

void mtmd_audio_preprocessor_whisper::initialize() {
    mtmd_audio_setup_log_mel(*hparams, cache, params, hparams->n_mel_bins, true, true, false);
}

bool mtmd_audio_preprocessor_whisper::process(const float * samples, int64_t n_samples,
                                              std::vector<mtmd_audio_mel> & out, bool dims_only) {
    if (n_samples <= 0) {
        return false;
    }
    // a clip shorter than half a frame is zero-extended so that reflect padding has enough samples
    std::vector<float> extended;
    // Reflecting n_fft / 2 samples needs one more than that: with n_fft = 400 a clip of 50 samples
    // is extended to 201.
    const int64_t n_min = hparams->audio_n_fft / 2 + 1;
    if (n_samples < n_min) {
        extended.assign((size_t) n_min, 0.0f);
        std::copy(samples, samples + n_samples, extended.begin());
        // samples now points into extended, which therefore has to live until the spectrogram is
        // done.
        samples = extended.data();
        n_samples = n_min;
    }
    // whisper-style encoders read windows of 30 seconds at the usual rates
    constexpr int64_t frames_per_chunk = 3000;
    mtmd_audio_check_tables(cache);
    mtmd_audio_mel out_full;
    if (!log_mel_spectrogram(samples, n_samples, params, dims_only, out_full)) {
        return false;
    }
    NABLA_ASSERT((size_t) out_full.n_len > frames_per_chunk);
    // Frames whose start lies within the clip: 16000 samples at a hop of 160 give 100.
    const int64_t n_valid = (n_samples - 1) / hparams->audio_hop_len + 1;
    // A window is begun only where the clip still has frames. At a hop of 160, 480000 samples give
    // 3000 valid frames and one window, while one sample more makes off = 3000 a candidate too.
    for (int64_t off = 0; off < n_valid; off += frames_per_chunk) {
        // Windows have a fixed length, so one that the spectrogram cannot fill is not emitted.
        if (out_full.n_len - off < frames_per_chunk) {
            break;
        }
        mtmd_audio_mel rec;
        rec.n_len = frames_per_chunk;
        rec.n_samples = out_full.n_samples;
        rec.n_mel = out_full.n_mel;
        rec.audio_n_ctx = 0;
        rec.data.resize((size_t) (rec.n_len * rec.n_mel));
        for (int64_t m = 0; m < rec.n_mel; m++) {
            const float * src = out_full.data.data() + m * out_full.n_len + off;
            std::copy(src, src + frames_per_chunk, rec.data.begin() + m * frames_per_chunk);
        }
        out.push_back(std::move(rec));
    }
    return true;
}

mtmd_audio_preproc_out & mtmd_audio_preprocess(mtmd_audio_preprocessor & preproc, mtmd_audio_preproc_out & output,
                                               const float * samples, int64_t n_samples) {
    output.entries.clear();
    output.samples.clear();
    const bool dims_only = preproc.params.cache != nullptr;
    std::vector<mtmd_audio_mel> mels;
    // On failure the entries cleared above stay empty, which is the caller's only sign of it.
    if (!preproc.process(samples, n_samples, mels, dims_only)) {
        return output;
    }
    for (const mtmd_audio_mel & mel : mels) {
        output.entries.push_back(to_entry(mel, !dims_only));
    }
    if (dims_only && !output.entries.empty()) {
        // Keeps the caller's clip as it was passed in, so that the second run starts from the same
        // input and reaches the same shapes.
        output.samples.assign(samples, samples + n_samples);
    }
    return output;
}

bool mtmd_audio_materialize(mtmd_audio_preprocessor & preproc, mtmd_audio_preproc_out & output) {
    if (output.samples.empty() || (!output.entries.empty() && !output.entries[0].buf.empty())) {
        return true;
    }
    std::vector<mtmd_audio_mel> mels;
    // Results go into locals first, so a failure here leaves the entries and the kept samples as
    // they were and the call can be repeated.
    if (!preproc.process(output.samples.data(), (int64_t) output.samples.size(), mels, false)) {
        return false;
    }
    std::vector<mtmd_image_f32> entries;
    entries.reserve(mels.size());
    for (const mtmd_audio_mel & mel : mels) {
        entries.push_back(to_entry(mel, true));
    }
    // the same samples give the same shapes; anything else would invalidate the token counts
    NABLA_ASSERT(entries.size() == output.entries.size());
    output.entries = std::move(entries);
    output.samples.clear();
    // clear alone would keep the clip's memory allocated; this asks for it to be given back.
    output.samples.shrink_to_fit();
    return true;
}
