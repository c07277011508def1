/*
 * Turns frames of log-magnitudes and phases for two bands into one resampled signal, piece by
 * piece. Each band goes through its own inverse STFT with overlap-add, then a pair of FIR filters
 * sums the bands and a block-wise matrix product changes the sample rate. Every stage keeps
 * absolute sample counters beside buffers whose consumed front is erased, so an index is a
 * position minus that buffer's base. push_frames may be called repeatedly and emits what is
 * already complete; finish comes last and releases the rest.
 */
#include "mtmd-audio-resample-fir.h"

#include "models/models.h"
#include "nabla.h"

#include <algorithm>
#include <cmath>

void mtmd_fir_crossover(const float * mixer, int32_t taps, const float * band0, const float * band1, int64_t n,
                        float * out) {
    // The filter rows are applied without reversal, and output t reads taps values from t on, so
    // each band must hold n + taps - 1 values.
    for (int64_t t = 0; t < n; ++t) {
        float part[2];
        kokoro_matvec(mixer, band0 + t, 1, taps, &part[0]);
        kokoro_matvec(mixer + taps, band1 + t, 1, taps, &part[1]);
        out[t] = part[0] + part[1];
    }
}

mtmd_audio_resample_fir::mtmd_audio_resample_fir(const std::vector<float> & mixer, const std::vector<float> & resample,
                                                 int32_t n_fft0, int32_t n_fft1, int32_t hop_length, int32_t rs_orig,
                                                 int32_t rs_new) :
    mixer(mixer),
    fir_kernel((int32_t) (mixer.size() / 2)), hop_length(hop_length), resample(resample), rs_orig(rs_orig),
    rs_new(rs_new) {
    // The two filters lie one after the other in mixer; an odd length gives them a middle tap and
    // a whole-sample delay.
    NABLA_ASSERT(mixer.size() % 2 == 0 && fir_kernel % 2 == 1);
    NABLA_ASSERT(rs_new > 0 && rs_orig > 0 && hop_length > 0);
    NABLA_ASSERT(resample.size() % (size_t) rs_new == 0);
    // resample holds rs_new rows, one per output sample of a block. Each row spans rs_orig input
    // samples plus equal context on both sides.
    const int32_t rs_len = (int32_t) (resample.size() / (size_t) rs_new);
    NABLA_ASSERT(rs_len >= rs_orig && (rs_len - rs_orig) % 2 == 0);
    rs_pad = (rs_len - rs_orig) / 2;
    window.resize((size_t) rs_len);
    const int32_t sizes[2] = {n_fft0, n_fft1};
    for (int b = 0; b < 2; ++b) {
        mtmd_istft_band & band = bands[b];
        NABLA_ASSERT(sizes[b] > 1);
        band.n_fft = sizes[b];
        fill_sin_cos_table(band.cache, band.n_fft);
        fill_hann_window(band.cache, band.n_fft, true);
        band.fft_in.assign((size_t) band.n_fft * 8, 0.0f);
        band.fft_out.assign((size_t) band.n_fft * 8, 0.0f);
        // Leading zeros of half the filter length centre the first mixed sample on signal sample
        // 0. They count in n_out like real samples.
        band.out.assign((size_t) (fir_kernel - 1) / 2, 0.0f);
        band.n_out = (fir_kernel - 1) / 2;
    }
}

void mtmd_audio_resample_fir::push_frames(const float * rows, int64_t count, std::vector<float> & output) {
    if (count <= 0) {
        return;
    }
    const float log_cap = std::log(100.0f);
    const size_t stride = (size_t) row_size();
    for (int b = 0; b < 2; ++b) {
        mtmd_istft_band & band = bands[b];
        const int32_t n = band.n_fft;
        const int32_t h = n / 2;
        // A row holds the first band's magnitudes and phases, n_fft + 2 values for an even size,
        // and then the second band's.
        const size_t offset = b == 0 ? 0 : (size_t) bands[0].n_fft + 2;
        float * X = band.fft_in.data();
        const float * w = band.cache.hann_window.data();
        for (int64_t r = 0; r < count; ++r) {
            const float * logmag = rows + (size_t) r * stride + offset;
            const float * phase = logmag + h + 1;
            for (int32_t k = 0; k <= h; ++k) {
                // Capping the logarithm limits the magnitude to 100 and keeps the exponential from
                // overflowing.
                const float a = std::exp(std::min(logmag[k], log_cap));
                X[2 * k] = a * std::cos(phase[k]);
                // For an even size, the first and middle bins of a real signal's spectrum have no
                // imaginary part, so their phase contributes only through the cosine.
                X[2 * k + 1] = k == 0 || k == h ? 0.0f : a * std::sin(phase[k]);
            }
            for (int32_t k = 1; k <= n - h - 1; ++k) {
                X[2 * (n - k)] = X[2 * k];
                X[2 * (n - k) + 1] = -X[2 * k + 1];
            }
            ifft_complex(band.cache, X, n, band.fft_out.data());
            const float * y = band.fft_out.data();
            // The frame's absolute start, made relative to the samples already drained from this
            // band.
            const int64_t at = (int64_t) hop_length * (n_frames + r) - band.base;
            const size_t need = (size_t) (at + n);
            if (band.ola_buf.size() < need) {
                band.ola_buf.resize(need, 0.0f);
                band.win_sum.resize(need, 0.0f);
            }
            float * ola = band.ola_buf.data() + at;
            float * ws = band.win_sum.data() + at;
            for (int32_t k = 0; k < n; ++k) {
                ola[k] += y[2 * k] * w[k];
                ws[k] += w[k] * w[k];
            }
        }
    }
    n_frames += count;
    // no later frame reaches below the next frame's start
    for (mtmd_istft_band & band : bands) {
        drain_band(band, (int64_t) hop_length * n_frames);
    }
    mix_bands(output);
}

void mtmd_audio_resample_fir::drain_band(mtmd_istft_band & band, int64_t limit) {
    // Takes only positions below limit that the buffer really holds.
    const int64_t c = std::min((int64_t) band.ola_buf.size(), limit - band.base);
    if (c <= 0) {
        return;
    }
    // the first n_fft/2 samples of every band are the centre padding
    const int64_t skip = std::min(c, std::max<int64_t>(0, band.n_fft / 2 - band.base));
    for (int64_t i = skip; i < c; ++i) {
        const float ws = band.win_sum[(size_t) i];
        // Skipped samples are erased below but never reach out. As each band drops half of its own
        // n_fft, bands of different sizes line up at the same signal time.
        band.out.push_back(ws > 1e-11f ? band.ola_buf[(size_t) i] / ws : 0.0f);
    }
    band.n_out += c - skip;
    band.ola_buf.erase(band.ola_buf.begin(), band.ola_buf.begin() + c);
    band.win_sum.erase(band.win_sum.begin(), band.win_sum.begin() + c);
    band.base += c;
}

void mtmd_audio_resample_fir::mix_bands(std::vector<float> & output) {
    // Counts the positions where the whole filter fits in both bands. With 5 taps, 2 leading zeros
    // and 100 signal samples n_out is 102, so 98 samples can be mixed.
    const int64_t limit = std::min(bands[0].n_out, bands[1].n_out) - fir_kernel + 1;
    if (limit <= n_mixed) {
        return;
    }
    const size_t first = mixed.size();
    mixed.resize(first + (size_t) (limit - n_mixed));
    mtmd_fir_crossover(mixer.data(), fir_kernel, bands[0].out.data() + (n_mixed - mix_base),
                       bands[1].out.data() + (n_mixed - mix_base), limit - n_mixed, mixed.data() + first);
    mixed_total += limit - n_mixed;
    n_mixed = limit;
    for (mtmd_istft_band & band : bands) {
        // The last fir_kernel - 1 values of the shorter band stay, as the next mixed sample still
        // needs them.
        band.out.erase(band.out.begin(), band.out.begin() + (limit - mix_base));
    }
    mix_base = limit;
    resample_blocks(false, output);
}

void mtmd_audio_resample_fir::resample_blocks(bool final, std::vector<float> & output) {
    const int64_t rs_len = (int64_t) rs_orig + 2 * rs_pad;
    // The final length is rounded up: 100 samples at rs_orig 3 and rs_new 2 give 67, that is 33
    // full blocks of 2 and one block cut to 1.
    const int64_t target = final ? (rs_new * mixed_total + rs_orig - 1) / rs_orig : 0;
    int64_t l = 0;
    for (;;) {
        l = (int64_t) rs_orig * n_blocks - rs_pad;
        if (!final && mixed_total < l + rs_len) {
            break;   // the block's right-hand context has not arrived yet
        }
        if (final && target <= (int64_t) rs_new * n_blocks) {
            break;
        }
        for (int64_t k = 0; k < rs_len; ++k) {
            const int64_t at = l + k;
            // Context before the start of the signal, or past its end in the final pass, reads as
            // zero.
            window[(size_t) k] = at >= 0 && at < mixed_total ? mixed[(size_t) (at - mixed_base)] : 0.0f;
        }
        const int64_t n_out = final ? std::min<int64_t>(rs_new, target - (int64_t) rs_new * n_blocks) : rs_new;
        const size_t first = output.size();
        output.resize(first + (size_t) n_out);
        // A shortened last block simply uses the first n_out rows of the matrix.
        kokoro_matvec(resample.data(), window.data(), (int) n_out, (int) rs_len, output.data() + first);
        n_blocks += 1;
    }
    // l is now the start of the first block not yet produced, so nothing before it is read again.
    // The clamps keep the erase within the buffer when l is negative or past the end.
    const int64_t keep_from = std::min(std::max<int64_t>(l, 0), mixed_total);
    mixed.erase(mixed.begin(), mixed.begin() + (keep_from - mixed_base));
    mixed_base = keep_from;
}

void mtmd_audio_resample_fir::finish(std::vector<float> & output) {
    // A second call, or a call without any frames, adds nothing.
    if (finished || n_frames == 0) {
        return;
    }
    finished = true;
    const int64_t T = (int64_t) hop_length * n_frames;
    const int64_t d = (fir_kernel - 1) / 2;
    for (mtmd_istft_band & band : bands) {
        // No more frames will overlap the tail, so everything left in the band is final.
        drain_band(band, band.base + (int64_t) band.ola_buf.size());
        // exactly T signal samples after the d leading zeros, then d trailing zeros
        band.out.resize((size_t) (T + d - mix_base), 0.0f);
        band.out.resize(band.out.size() + (size_t) d, 0.0f);
        // With d = (fir_kernel - 1) / 2 zeros at each end, the limit in mix_bands comes to exactly
        // T, one mixed sample per signal sample.
        band.n_out = T + 2 * d;
    }
    mix_bands(output);
    // mix_bands resamples only blocks with full context and may return early, so the remaining
    // blocks need this final pass.
    resample_blocks(true, output);
}
