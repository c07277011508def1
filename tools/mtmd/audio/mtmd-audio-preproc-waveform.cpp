/*
 * Turns a mono float clip into waveform records that are laid out directly from the samples, with
 * no spectrogram step. The process methods refuse clips they cannot use, round the length up to
 * whole encoder steps or columns, check that the result fits a 32-bit size, and only then allocate
 * a record. Speaker references are cut before they are padded, so the padding follows the cut
 * length. Since values cost little more than shapes here, no method uses dims_only to skip them.
 * The hyper-parameters are read through the base's pointer at each call.
 */
#include "mtmd-audio-preproc-waveform.h"

#include "base/mtmd-log.h"

#include "nabla.h"

#include <algorithm>
#include <cmath>

namespace {

// Integer ceiling to a multiple of step, for n >= 0 and step > 0: 1921 with step 1920 gives 3840,
// an exact multiple stays as it is, and 0 stays 0.
int64_t round_up(int64_t n, int64_t step) { return (n + step - 1) / step * step; }

// A record's columns must fit the 32-bit sizes of the entries built from it.
bool fits_record(int64_t n_len) {
    if (n_len <= INT32_MAX) {
        return true;
    }
    MTMD_LOG_ERROR("%s: clip of %lld samples is too long\n", "process", (long long) n_len);
    return false;
}

// The number of samples of a speaker reference that are used: at most limit_s seconds, logged
// when the reference is cut.
int64_t reference_samples(int64_t n, int32_t sample_rate, int32_t limit_s) {
    // Multiplied in 64 bits, so a long limit at a high rate cannot overflow; 30 s at 24000 Hz
    // allow 720000 samples.
    const int64_t max_n = (int64_t) limit_s * (int64_t) sample_rate;
    if (n <= max_n) {
        return n;
    }
    MTMD_LOG_WARN("%s: speaker reference is %.1f s, truncating to the first %d s\n", "process",
                  (double) n / (double) sample_rate, limit_s);
    return max_n;
}

// One plain waveform record: the samples followed by zeros up to len.
mtmd_audio_mel waveform_record(const float * samples, int64_t n, int64_t len) {
    // The caller must pass n <= len, because the copy writes n values into a buffer of len. n_len
    // holds the padded length and n_samples the length before padding.
    mtmd_audio_mel rec;
    rec.n_len = len;
    rec.n_samples = n;
    rec.n_mel = 1;
    rec.audio_n_ctx = 0;
    rec.data.assign((size_t) len, 0.0f);
    // With n == 0 the pointer is never read, so an empty clip may come with a null one.
    if (n > 0) {
        std::copy(samples, samples + n, rec.data.begin());
    }
    return rec;
}

}   // namespace

bool mtmd_audio_preprocessor_muse_spark_audio::process(const float * samples, int64_t n_samples,
                                                       std::vector<mtmd_audio_mel> & out, bool /*dims_only*/) {
    if (n_samples < 0) {
        return false;
    }
    const int64_t S = mtmd_checked_dims_product(*hparams);
    // With S = 320, a clip of 1000 samples becomes a record of 1280 that ends in 280 zeros.
    const int64_t L = round_up(n_samples, S);
    if (!fits_record(L)) {
        return false;
    }
    out.clear();
    out.push_back(waveform_record(samples, n_samples, L));
    return true;
}

bool mtmd_audio_preprocessor_spk_ref::process(const float * samples, int64_t n_samples,
                                              std::vector<mtmd_audio_mel> & out, bool dims_only) {
    if (n_samples < 0) {
        return false;
    }
    // Only the count is shortened; the samples stay where they are, and the base method pads the
    // cut length to whole steps.
    const int64_t n = reference_samples(n_samples, hparams->audio_sample_rate, limit_s);
    return mtmd_audio_preprocessor_muse_spark_audio::process(samples, n, out, dims_only);
}

bool mtmd_audio_preprocessor_pockettts::process(const float * samples, int64_t n_samples,
                                                std::vector<mtmd_audio_mel> & out, bool /*dims_only*/) {
    if (n_samples <= 0 || hparams->mimi_downsample <= 0) {
        return false;
    }
    const int64_t n = reference_samples(n_samples, hparams->audio_sample_rate, 30);
    // 120 = 4 * 5 * 6, the strides of the codec's encoder before its own downsampling
    const int64_t C = 120 * (int64_t) hparams->mimi_downsample;
    // With mimi_downsample = 16, C is 1920, and 24001 samples are padded to 13 steps, 24960.
    const int64_t L = round_up(n, C);
    if (!fits_record(L)) {
        return false;
    }
    out.push_back(waveform_record(samples, n, L));
    return true;
}

bool mtmd_audio_preprocessor_gemma4ua::process(const float * samples, int64_t n_samples,
                                               std::vector<mtmd_audio_mel> & out, bool /*dims_only*/) {
    const int64_t F = hparams->n_mel_bins;
    if (n_samples <= 0 || F <= 0) {
        return false;
    }
    // Columns rounded up: 1500 samples with F = 640 give K = 3, the last column holding 220
    // samples and 420 zeros.
    const int64_t K = (n_samples + F - 1) / F;
    if (!fits_record(K)) {
        return false;
    }
    mtmd_audio_mel rec;
    rec.n_len = K;
    rec.n_samples = K;
    rec.n_mel = F;
    rec.audio_n_ctx = 0;
    rec.data.assign((size_t) (F * K), 0.0f);
    for (int64_t i = 0; i < K; i++) {
        // F for every column but possibly the last, where it stops the read at the end of the
        // clip.
        const int64_t m = std::min(F, n_samples - F * i);
        for (int64_t j = 0; j < m; j++) {
            // Stored row by row: place j of column i is at j * K + i, so with F = 4 and K = 3
            // sample 5 (column 1, place 1) lands at index 4.
            rec.data[(size_t) (j * K + i)] = samples[F * i + j];
        }
    }
    out.push_back(std::move(rec));
    return true;
}

bool mtmd_audio_preprocessor_vibevoice_asr::process(const float * samples, int64_t n_samples,
                                                    std::vector<mtmd_audio_mel> & out, bool /*dims_only*/) {
    if (n_samples <= 0) {
        return false;
    }
    const mtmd_hparams & hp = *hparams;
    const int64_t hop = mtmd_checked_dims_product(hp);
    const int64_t n_ctx = hp.audio_receptive_field;
    // Rounded down to whole encoder steps: one second at 24000 Hz with a hop of 3200 gives 7
    // steps, 22400 samples.
    const int64_t n_chunk = (int64_t) hp.audio_sample_rate * (int64_t) hp.audio_chunk_len / hop * hop;
    // A zero chunk would keep the loop below from advancing, and a context that is not whole steps
    // would start a chunk in the middle of one.
    NABLA_ASSERT(n_chunk > 0 && n_ctx % hop == 0);
    NABLA_ASSERT(n_ctx >= 0);
    // to -25 dBFS RMS, an RMS below -50 dBFS taken as -50, without letting the peak reach full scale
    double sum_sq = 0.0;
    double peak = 0.0;
    for (int64_t i = 0; i < n_samples; i++) {
        const double v = samples[i];
        sum_sq += v * v;
        peak = std::max(peak, std::fabs(v));
    }
    const double rms = std::sqrt(sum_sq / (double) n_samples);
    // The floor of 10^-2.5 limits the gain to about 17.8, so silence is neither divided by zero
    // nor are faint clips boosted without bound.
    double g = std::pow(10.0, -1.25) / (std::max(std::pow(10.0, -2.5), rms) + 1e-6);
    // An RMS of 0.01 gives a gain of about 5.62; with a peak of 0.5 that would reach 2.81, so the
    // gain drops to about 2 and the peak ends just below 1.
    if (g * peak > 1.0) {
        g = g / (g * peak + 1e-6);
    }
    const int64_t D = round_up(n_samples, hop);
    std::vector<float> B((size_t) D, 0.0f);
    for (int64_t i = 0; i < n_samples; i++) {
        B[(size_t) i] = (float) ((double) samples[i] * g);
    }
    out.clear();
    // o is where a chunk's new samples begin. With D = 10, n_chunk = 4 and n_ctx = 2 the records
    // cover [0, 4), [2, 8) and [6, 10), with audio_n_ctx 0, 2 and 2.
    for (int64_t o = 0;; o += n_chunk) {
        const int64_t start = std::max<int64_t>(0, o - n_ctx);
        const int64_t end = std::min(o + n_chunk, D);
        if (!fits_record(end - start)) {
            return false;
        }
        mtmd_audio_mel rec;
        rec.n_len = end - start;
        rec.n_samples = end - start;
        rec.n_mel = 1;
        rec.audio_n_ctx = (int32_t) (o - start);
        rec.data.assign(B.begin() + start, B.begin() + end);
        out.push_back(std::move(rec));
        // Tested after the push, so a clip of exactly two chunks gives two records and no empty
        // third one.
        if (o + n_chunk >= D) {
            break;
        }
    }
    return true;
}
