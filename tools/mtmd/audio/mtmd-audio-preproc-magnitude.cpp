/*
 * Turns a clip into natural-log mel records of its magnitude spectrum, for three front ends that
 * share one spectrogram routine and differ in padding and log floor. Each initialize fills cache
 * and params through mtmd_audio_setup_log_mel and then overrides part of them, so it has to run
 * before process. Each process lays the clip into a padded buffer S and hands that to
 * log_mel_spectrogram. Records are appended to out, which is not cleared.
 */
#include "mtmd-audio-preproc-magnitude.h"
#include "mtmd-audio-preproc-log10.h"

#include "base/mtmd-log.h"

#include "nabla.h"

#include <algorithm>

namespace {

// Applied after mtmd_audio_setup_log_mel, which is handed the same params, so that these settings
// are the ones that hold. With no_padding set, the callers put their own padding into the signal.
void set_magnitude_log(mtmd_log_mel_params & params, float floor) {
    params.no_padding = true;
    params.natural_log = true;
    params.magnitude = true;
    params.log_floor = floor;
}

}   // namespace

void mtmd_audio_preprocessor_gemma4a::initialize() {
    const mtmd_hparams & hp = *hparams;
    mtmd_audio_setup_log_mel(hp, cache, params, hp.n_mel_bins, true, false, true);
    // a frame of audio_n_fft samples weighted over its first audio_window_len only
    NABLA_ASSERT(hp.audio_window_len <= hp.audio_n_fft);
    // Zeros are added behind the window; a window longer than audio_n_fft would be cut here
    // instead, hence the assert.
    cache.hann_window.resize((size_t) hp.audio_n_fft, 0.0f);
    params.window_len = hp.audio_n_fft;
    set_magnitude_log(params, 0.001f);
}

bool mtmd_audio_preprocessor_gemma4a::process(const float * samples, int64_t n_samples,
                                              std::vector<mtmd_audio_mel> & out, bool dims_only) {
    if (n_samples <= 0) {
        return false;
    }
    mtmd_audio_check_tables(cache);
    const mtmd_hparams & hp = *hparams;
    const int64_t W = 30 * (int64_t) hp.audio_sample_rate;
    const int64_t w = hp.audio_window_len;
    const int64_t hop = hp.audio_hop_len;
    NABLA_ASSERT(W > 0 && hop > 0);
    const size_t first = out.size();
    // Each 30-second window is padded and framed by itself, so no frame spans two of them. A
    // failure in a later window leaves the earlier records in out.
    for (int64_t start = 0; start < n_samples; start += W) {
        const int64_t c = std::min(n_samples - start, W);
        // frame t covers [t hop - w/2, t hop + w/2): the frames whose window lies inside the clip
        const int64_t T = (c + w / 2 - w - 1) / hop + 1;
        if (T <= 0) {
            if (out.size() > first) {
                // a tail too short for a frame adds nothing to the earlier records
                return true;
            }
            MTMD_LOG_ERROR("%s: too few samples for one frame: %lld\n", __func__, (long long) c);
            return false;
        }
        // Long enough for T whole frames of audio_n_fft samples and for the clip behind its w/2
        // leading zeros. With c = 16000, w = 320, hop = 160 and audio_n_fft = 512, T is 99 and len
        // is 16000 + max(192, 160) = 16192, just where frame 98 ends.
        const int64_t len = c + std::max((T - 1) * hop + hp.audio_n_fft - c, w / 2);
        std::vector<float> S((size_t) len, 0.0f);
        std::copy(samples + start, samples + start + c, S.begin() + w / 2);
        mtmd_audio_mel mel;
        if (!log_mel_spectrogram(S.data(), len, params, dims_only, mel)) {
            return false;
        }
        // Taken before the cut, so the record keeps the n_samples of the whole spectrogram.
        const int64_t n_samples_mel = mel.n_samples;
        out.push_back(mtmd_audio_mel_columns(mel, 0, std::min(T, mel.n_len)));
        out.back().n_samples = n_samples_mel;
    }
    return true;
}

void mtmd_audio_preprocessor_mimo_audio::initialize() {
    mtmd_audio_setup_log_mel(*hparams, cache, params, hparams->n_mel_bins, true, false, true);
    set_magnitude_log(params, 1e-7f);
}

bool mtmd_audio_preprocessor_mimo_audio::process(const float * samples, int64_t n_samples,
                                                 std::vector<mtmd_audio_mel> & out, bool dims_only) {
    if (n_samples <= 0) {
        return false;
    }
    mtmd_audio_check_tables(cache);
    // Half a frame of reflection on each side centres frame t on sample t hop.
    const std::vector<float> S = mtmd_audio_reflect_pad(samples, n_samples, hparams->audio_n_fft / 2);
    mtmd_audio_mel mel;
    if (!log_mel_spectrogram(S.data(), (int64_t) S.size(), params, dims_only, mel)) {
        return false;
    }
    out.push_back(std::move(mel));
    return true;
}

void mtmd_audio_preprocessor_qwen3tts_spk::initialize() {
    mtmd_audio_setup_log_mel(*hparams, cache, params, hparams->n_mel_bins, true, true, false);
    set_magnitude_log(params, 1e-5f);
}

bool mtmd_audio_preprocessor_qwen3tts_spk::process(const float * samples, int64_t n_samples,
                                                   std::vector<mtmd_audio_mel> & out, bool dims_only) {
    if (n_samples <= 0) {
        return false;
    }
    mtmd_audio_check_tables(cache);
    // With this padding the whole frames number n_samples / hop: for audio_n_fft = 1024 and hop =
    // 256, p is 384 and 25600 samples give 100.
    const int64_t p = (hparams->audio_n_fft - hparams->audio_hop_len) / 2;
    // Reflecting p samples without repeating the edge reads up to index p, so p + 1 samples are
    // needed.
    if (n_samples < p + 1) {
        return false;
    }
    const std::vector<float> S = mtmd_audio_reflect_pad(samples, n_samples, p);
    mtmd_audio_mel mel;
    if (!log_mel_spectrogram(S.data(), (int64_t) S.size(), params, dims_only, mel)) {
        return false;
    }
    out.push_back(std::move(mel));
    return true;
}
