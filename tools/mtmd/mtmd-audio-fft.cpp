/*
 * Computes discrete Fourier transforms of mixed even and odd sizes, forward for real input and
 * inverse for complex input, and builds a streaming inverse STFT on the inverse one. Both
 * transforms split even sizes into even- and odd-indexed halves and finish an odd remainder with a
 * direct sum, reading sines and cosines from one shared table that must be filled beforehand. A
 * stream starts with mtmd_stft_init, calls mtmd_istft_frame once per frame and ends with
 * mtmd_istft_flush. Between calls, overlapping frames meet in two accumulators, one of windowed
 * samples and one of squared window weights.
 */
#include "mtmd-audio-fft.h"

#include "nabla.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// Each angle is formed in double from its own index, so rounding error does not build up along the
// table. A zero or negative n leaves both tables empty.
void fill_sin_cos_table(mtmd_audio_cache & cache, int n) {
    const size_t count = n > 0 ? (size_t) n : 0;
    cache.sin_vals.resize(count);
    cache.cos_vals.resize(count);
    for (size_t i = 0; i < count; i++) {
        const float theta = (float) ((double) i * 2.0 * M_PI / (double) n);
        cache.sin_vals[i] = sinf(theta);
        cache.cos_vals[i] = cosf(theta);
    }
}

void fill_hann_window(mtmd_audio_cache & cache, int n, bool periodic) {
    const size_t count = n > 0 ? (size_t) n : 0;
    cache.hann_window.resize(count);
    // The periodic window divides by n, the symmetric one by n - 1: for n = 4 the values are 0,
    // 0.5, 1, 0.5 and 0, 0.75, 0.75, 0.
    const int d = n + (periodic ? 1 : 0) - 1;
    for (size_t i = 0; i < count; i++) {
        // a symmetric window of one value has D = 0: its only value is 0, as the formula's limit
        const float theta = d > 0 ? (float) ((double) i * 2.0 * M_PI / (double) d) : 0.0f;
        const float c = cosf(theta);
        cache.hann_window[i] = (float) ((1.0 - (double) c) * 0.5);
    }
}

namespace {

// The twiddle step of a size-N transform over tables of T; T must be a multiple of N.
int table_step(const mtmd_audio_cache & cache, int N) {
    const int T = (int) cache.sin_vals.size();
    // With a table of 400 entries, a 25-point transform takes every 16th one. A size that does not
    // divide the table would need angles between its entries.
    NABLA_ASSERT(T > 0 && (int) cache.cos_vals.size() == T && T % N == 0);
    return T / N;
}

// The direct sum, quadratic in N, for odd sizes. All N bins are written as re, im pairs;
// subtracting the sine term gives the forward kernel.
void dft_real(const mtmd_audio_cache & cache, const float * in, int N, float * out) {
    const int s = table_step(cache, N);
    const int64_t T = (int64_t) cache.sin_vals.size();
    for (int k = 0; k < N; k++) {
        float re = 0.0f;
        float im = 0.0f;
        // the index product in 64 bits: k n s can pass 2^31 for large odd sizes
        for (int n = 0; n < N; n++) {
            const int64_t idx = ((int64_t) k * n * s) % T;
            re += in[n] * cache.cos_vals[(size_t) idx];
            im -= in[n] * cache.sin_vals[(size_t) idx];
        }
        out[2 * k + 0] = re;
        out[2 * k + 1] = im;
    }
}

// The same sum with the opposite sine sign, over interleaved complex input. It applies its own
// 1/N, because the halvings in ifft_complex account only for the factors of two.
void idft_complex(const mtmd_audio_cache & cache, const float * in, int N, float * out) {
    const int s = table_step(cache, N);
    const int64_t T = (int64_t) cache.sin_vals.size();
    const float inv_n = 1.0f / (float) N;
    for (int k = 0; k < N; k++) {
        float re = 0.0f;
        float im = 0.0f;
        for (int n = 0; n < N; n++) {
            const int64_t idx = ((int64_t) k * n * s) % T;
            const float c = cache.cos_vals[(size_t) idx];
            const float d = cache.sin_vals[(size_t) idx];
            re += in[2 * n] * c - in[2 * n + 1] * d;
            im += in[2 * n] * d + in[2 * n + 1] * c;
        }
        out[2 * k + 0] = re * inv_n;
        out[2 * k + 1] = im * inv_n;
    }
}

}   // namespace

// Each level keeps its working space behind its data, so in needs room for up to 2N floats and out
// for up to 6N. The first N values of in are left unchanged.
void fft_real(const mtmd_audio_cache & cache, float * in, int N, float * out) {
    NABLA_ASSERT(N > 0);
    if (N == 1) {
        out[0] = in[0];
        out[1] = 0.0f;
        return;
    }
    if (N % 2 == 1) {
        dft_real(cache, in, N, out);
        return;
    }
    const int h = N / 2;
    float * scratch = in + N;
    for (int i = 0; i < h; i++) {
        scratch[i] = in[2 * i];
    }
    // The even half ends up in out[2N .. 3N), while its recursion may work from out + 3N on, where
    // the odd half goes next. The even call must therefore finish before the odd one starts;
    // scratch is then free to be refilled.
    float * even = out + 2 * N;
    fft_real(cache, scratch, h, even);
    for (int i = 0; i < h; i++) {
        scratch[i] = in[2 * i + 1];
    }
    float * odd = out + 3 * N;
    fft_real(cache, scratch, h, odd);
    const int s = table_step(cache, N);
    for (int k = 0; k < h; k++) {
        const float c = cache.cos_vals[(size_t) k * s];
        const float d = -cache.sin_vals[(size_t) k * s];
        const float e_re = even[2 * k];
        const float e_im = even[2 * k + 1];
        const float o_re = odd[2 * k];
        const float o_im = odd[2 * k + 1];
        // The twiddle only changes sign half a turn later, so one product serves bins k and k + h.
        // For N = 2 and input 3, 1 this gives 3 + 1 = 4 and 3 - 1 = 2.
        const float t_re = o_re * c - o_im * d;
        const float t_im = o_im * c + o_re * d;
        out[2 * k + 0] = e_re + t_re;
        out[2 * k + 1] = e_im + t_im;
        out[2 * (k + h) + 0] = e_re - t_re;
        out[2 * (k + h) + 1] = e_im - t_im;
    }
}

// The recursion of fft_real on complex pairs, with the same order of calls: in needs room for up
// to 4N floats, out for up to 6N.
void ifft_complex(const mtmd_audio_cache & cache, float * in, int N, float * out) {
    NABLA_ASSERT(N > 0);
    if (N == 1) {
        out[0] = in[0];
        out[1] = in[1];
        return;
    }
    if (N % 2 == 1) {
        idft_complex(cache, in, N, out);
        return;
    }
    const int h = N / 2;
    float * scratch = in + 2 * N;
    for (int i = 0; i < h; i++) {
        // Complex sample 2i starts at float 4i, and sample 2i + 1 at float 4i + 2.
        scratch[2 * i + 0] = in[4 * i + 0];
        scratch[2 * i + 1] = in[4 * i + 1];
    }
    float * even = out + 2 * N;
    ifft_complex(cache, scratch, h, even);
    for (int i = 0; i < h; i++) {
        scratch[2 * i + 0] = in[4 * i + 2];
        scratch[2 * i + 1] = in[4 * i + 3];
    }
    float * odd = out + 3 * N;
    ifft_complex(cache, scratch, h, odd);
    const int s = table_step(cache, N);
    for (int k = 0; k < h; k++) {
        const float c = cache.cos_vals[(size_t) k * s];
        const float d = cache.sin_vals[(size_t) k * s];
        const float e_re = even[2 * k];
        const float e_im = even[2 * k + 1];
        const float o_re = odd[2 * k];
        const float o_im = odd[2 * k + 1];
        const float t_re = o_re * c - o_im * d;
        const float t_im = o_im * c + o_re * d;
        // A factor of one half per split builds up the 1/N scale: N = 12 splits twice down to 3,
        // giving 1/2 x 1/2 x 1/3.
        out[2 * k + 0] = (e_re + t_re) * 0.5f;
        out[2 * k + 1] = (e_im + t_im) * 0.5f;
        out[2 * (k + h) + 0] = (e_re - t_re) * 0.5f;
        out[2 * (k + h) + 1] = (e_im - t_im) * 0.5f;
    }
}

void mtmd_audio_fft(const mtmd_audio_cache & cache, float * in, int N, float * out) { fft_real(cache, in, N, out); }

void mtmd_audio_ifft(const mtmd_audio_cache & cache, float * in, int N, float * out) {
    ifft_complex(cache, in, N, out);
}

void mtmd_stft_init(mtmd_stft & state, int n_fft, int hop_length) {
    // A hop longer than the frame would make istft_take move past the end of the n_fft-value
    // accumulators.
    NABLA_ASSERT(n_fft > 0 && hop_length > 0 && hop_length <= n_fft);
    state.n_fft = n_fft;
    state.hop_length = hop_length;
    state.n_bins = n_fft / 2 + 1;
    state.ola_buf.assign((size_t) n_fft, 0.0f);
    state.win_sum.assign((size_t) n_fft, 0.0f);
    // Samples still to be dropped from the start of the stream; mtmd_istft_frame counts this down.
    state.n_trim = (n_fft - hop_length) / 2;
    state.fft_in.assign((size_t) n_fft * 8, 0.0f);
    state.fft_out.assign((size_t) n_fft * 8, 0.0f);
    fill_sin_cos_table(state.cache, n_fft);
    fill_hann_window(state.cache, n_fft, true);
}

namespace {

// The next c finished samples of the accumulators, which then move on by c.
void istft_take(mtmd_stft & st, int c, std::vector<float> & out) {
    const size_t n = (size_t) st.n_fft;
    for (int i = 0; i < c; i++) {
        const float w = st.win_sum[(size_t) i];
        // Dividing by the summed squared window undoes the weighting. The periodic Hann window
        // starts at 0, so the very first sample has no weight and is passed on undivided.
        out.push_back(w > 1e-8f ? st.ola_buf[(size_t) i] / w : st.ola_buf[(size_t) i]);
    }
    std::copy(st.ola_buf.begin() + c, st.ola_buf.end(), st.ola_buf.begin());
    std::copy(st.win_sum.begin() + c, st.win_sum.end(), st.win_sum.begin());
    // The vacated tail must be zero, since the next frame adds to it.
    std::fill(st.ola_buf.begin() + (std::ptrdiff_t)(n - (size_t) c), st.ola_buf.end(), 0.0f);
    std::fill(st.win_sum.begin() + (std::ptrdiff_t)(n - (size_t) c), st.win_sum.end(), 0.0f);
}

}   // namespace

std::vector<float> mtmd_istft_frame(mtmd_stft & st, const float * spectrum) {
    const int n = st.n_fft;
    float * in = st.fft_in.data();
    // a real signal's spectrum is Hermitian: the upper bins mirror the lower ones
    std::copy(spectrum, spectrum + 2 * (size_t) st.n_bins, in);
    // For n = 8 there are 5 given bins, and bins 5, 6, 7 become the conjugates of 3, 2, 1.
    for (int p = st.n_bins; p < n; p++) {
        in[2 * p] = in[2 * (n - p)];
        in[2 * p + 1] = -in[2 * (n - p) + 1];
    }
    ifft_complex(st.cache, in, n, st.fft_out.data());
    const float * y = st.fft_out.data();
    const std::vector<float> & win = st.cache.hann_window;
    for (int i = 0; i < n; i++) {
        const float w = win[(size_t) i];
        // The window is applied again on synthesis, so the weight to divide out later is its
        // square.
        st.win_sum[(size_t) i] += w * w;
        st.ola_buf[(size_t) i] += y[2 * i] * w;
    }
    std::vector<float> out;
    out.reserve((size_t) st.hop_length);
    // The next frame starts one hop later, so the first hop_length samples can receive nothing
    // more.
    istft_take(st, st.hop_length, out);
    // The trim may span several frames: with n_fft 1280 and hop 320 it is 480, so the first frame
    // returns nothing, the second 160 samples and later ones 320.
    const int k = std::min(st.n_trim, (int) out.size());
    st.n_trim -= k;
    out.erase(out.begin(), out.begin() + k);
    return out;
}

std::vector<float> mtmd_istft_flush(mtmd_stft & st) {
    std::vector<float> out;
    out.reserve((size_t) (st.n_fft - st.hop_length));
    // After the last frame n_fft - hop_length samples are still pending; they are taken at most
    // one hop at a time, which leaves both accumulators zero.
    for (int r = st.n_fft - st.hop_length; r > 0;) {
        const int c = std::min(st.hop_length, r);
        istft_take(st, c, out);
        r -= c;
    }
    return out;
}
