// The transform kit of the audio front ends: sine and cosine tables, Hann windows, a recursive real
// FFT over the tables (a direct DFT for odd sizes), its normalised complex inverse and the state
// record of a short-time Fourier synthesis. Spectra are interleaved (re, im) float pairs.
#pragma once

#include <cstdint>
#include <vector>

// A mel filter bank: n_mel rows of n_fft/2 + 1 weights, row m = band m.
struct mtmd_mel_filters {
    int64_t n_mel = 0;
    int64_t n_fft = 0;
    std::vector<float> data;
};

// Tables of length T, filled once per front end and only read afterwards. A transform of size N
// steps through them by T/N, so T must be the top-level transform size.
struct mtmd_audio_cache {
    std::vector<float> sin_vals;      // sin(2 pi i / T)
    std::vector<float> cos_vals;      // cos(2 pi i / T)
    std::vector<float> hann_window;   // the framing window
    mtmd_mel_filters filters;
    // The direct transform of the odd part M of T as a matrix: row k (odd_stride floats, zero
    // beyond M) holds the table values at (k n mod M) T/M for n < M. Empty (odd_size 0) when M is
    // 1 or above MTMD_FFT_ODD_MATRIX_MAX; the rows are then built from the tables on the fly.
    int odd_size = 0;
    int odd_stride = 0;
    std::vector<float> odd_cos;
    std::vector<float> odd_sin;
    // The inverse transform's butterfly twiddles of every even size N = T / 2^l, each value twice
    // (for the real and imaginary lane of a pair): cos(2 pi k / N) for k < N/2, then sin, at
    // offset 4 (T - N).
    std::vector<float> twiddles;
};

// The largest odd size kept as a matrix (255 x 256 x 2 floats: 520 KB).
constexpr int MTMD_FFT_ODD_MATRIX_MAX = 255;

void fill_sin_cos_table(mtmd_audio_cache & cache, int n);
// periodic 1: the window of period n; 0: the symmetric one.
void fill_hann_window(mtmd_audio_cache & cache, int n, bool periodic);

// Forward DFT of N real samples into N complex values, unscaled. The transforms never allocate:
// `in` holds 2N floats (its first N are the input, kept intact; the rest is scratch) and `out` 6N
// floats (the result is in its first 2N).
void fft_real(const mtmd_audio_cache & cache, float * in, int N, float * out);
// Inverse DFT of N complex values, scaled by 1/N. `in` holds 4N floats (the first 2N are the
// input, kept intact), `out` 6N floats (the result is in its first 2N).
void ifft_complex(const mtmd_audio_cache & cache, float * in, int N, float * out);

// The public entry points of the two transforms, with the same contracts.
void mtmd_audio_fft(const mtmd_audio_cache & cache, float * in, int N, float * out);
void mtmd_audio_ifft(const mtmd_audio_cache & cache, float * in, int N, float * out);

// The state of one short-time Fourier synthesis stream.
struct mtmd_stft {
    int32_t n_fft = 0;
    int32_t hop_length = 0;
    int32_t n_bins = 0;           // n_fft / 2 + 1
    mtmd_audio_cache cache;       // tables of n_fft, a periodic Hann window; no filters
    std::vector<float> ola_buf;   // overlap-add accumulator, n_fft
    std::vector<float> win_sum;   // accumulated squared window, n_fft
    int32_t n_trim = 0;           // output samples still to drop at the start
    std::vector<float> fft_in;    // 8 n_fft floats of transform input and scratch
    std::vector<float> fft_out;   // 8 n_fft floats of transform output and scratch
};

// Sizes and zeroes the buffers, then fills the tables. Fatal unless 0 < hop_length <= n_fft.
void mtmd_stft_init(mtmd_stft & state, int n_fft, int hop_length);

// Streaming inverse STFT over that state. A frame of n_bins complex values (interleaved pairs)
// goes through the inverse FFT, the synthesis window and the overlap-add, and yields its finished
// samples, divided by the accumulated squared window where that exceeds 1e-8: hop_length of them,
// fewer while the first n_trim samples are dropped. The flush yields the n_fft - hop_length
// samples still held and leaves the accumulators zero; it does not trim.
std::vector<float> mtmd_istft_frame(mtmd_stft & state, const float * spectrum);
std::vector<float> mtmd_istft_flush(mtmd_stft & state);
