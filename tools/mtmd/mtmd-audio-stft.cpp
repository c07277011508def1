/*
 * Turns spectrogram frames into audio, one hop at a time. A frame is completed to a full spectrum,
 * inverse transformed, windowed and added into a buffer of n_fft samples; the front hop samples
 * are then final and leave, divided by the summed squared window. The overlap and envelope buffers
 * shift together, so index 0 in both is the next sample to emit. Initialise first, feed frames in
 * order, then flush for the tail.
 */
#include "mtmd-audio-stft.h"

#include <cmath>
#include <cstddef>

void fill_hann_window(std::vector<float> & w, int n, bool periodic) {
    w.resize((size_t) n);
    // A periodic window spans n steps instead of n - 1: for n = 4 it is 0, 0.5, 1, 0.5. A
    // symmetric window of one sample has a zero denominator, and the loop then writes 1.
    const double denom = (double) (n + (periodic ? 1 : 0) - 1);
    for (int i = 0; i < n; i++) {
        w[(size_t) i] = denom > 0 ? (float) (0.5 * (1.0 - std::cos(2.0 * M_PI * i / denom))) : 1.0f;
    }
}

void mtmd_ifft(std::vector<std::complex<double>> & x) {
    const size_t n = x.size();
    if (n <= 1) {
        return;
    }
    if ((n & (n - 1)) != 0) {
        // plain DFT for lengths that are not powers of two
        std::vector<std::complex<double>> y(n);
        for (size_t k = 0; k < n; k++) {
            std::complex<double> s = 0;
            for (size_t j = 0; j < n; j++) {
                // Reducing j * k modulo n leaves the root of unity unchanged and keeps the angle
                // below one turn.
                s += x[j] * std::polar(1.0, 2.0 * M_PI * (double) ((j * k) % n) / (double) n);
            }
            y[k] = s / (double) n;
        }
        x = y;
        return;
    }
    // Bit-reversal reordering: j counts with its carry running from the top bit down, so for n =
    // 8, i = 1 pairs with j = 4. Without the i < j test the second visit to a pair would undo its
    // swap.
    for (size_t i = 1, j = 0; i < n; i++) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) {
            j ^= bit;
        }
        j ^= bit;
        if (i < j) {
            std::swap(x[i], x[j]);
        }
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const std::complex<double> wl = std::polar(1.0, 2.0 * M_PI / (double) len);
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> w = 1;
            for (size_t k = 0; k < len / 2; k++) {
                const std::complex<double> u = x[i + k];
                const std::complex<double> v = x[i + k + len / 2] * w;
                // Halving in each of the log2(n) stages multiplies up to the overall 1/n, so no
                // scaling pass follows.
                x[i + k] = (u + v) * 0.5;
                x[i + k + len / 2] = (u - v) * 0.5;
                w *= wl;
            }
        }
    }
}

mtmd_stft mtmd_stft_init(int n_fft, int hop) {
    mtmd_stft st;
    st.n_fft = n_fft;
    st.hop = hop;
    fill_hann_window(st.window, n_fft, true);
    st.ola.assign((size_t) n_fft, 0.0);
    st.env.assign((size_t) n_fft, 0.0);
    return st;
}

namespace {

float normalised(const mtmd_stft & st, size_t i) {
    // The periodic window starts at 0, so a stream's first sample has a zero envelope and takes
    // the undivided sum.
    return (float) (st.env[i] > 1e-8 ? st.ola[i] / st.env[i] : st.ola[i]);
}

}   // namespace

void mtmd_istft_frame(mtmd_stft & st, const float * bins, std::vector<float> & out) {
    const size_t n = (size_t) st.n_fft;
    const size_t n_bins = n / 2 + 1;
    // the full spectrum of a real signal from its Hermitian half
    std::vector<std::complex<double>> x(n);
    for (size_t k = 0; k < n_bins && k < n; k++) {
        x[k] = {bins[2 * k], bins[2 * k + 1]};
    }
    for (size_t k = n_bins; k < n; k++) {
        x[k] = std::conj(x[n - k]);
    }
    // a real signal has real DC and Nyquist bins
    x[0] = x[0].real();
    if (n % 2 == 0 && n / 2 < n) {
        x[n / 2] = x[n / 2].real();
    }
    mtmd_ifft(x);
    for (size_t i = 0; i < n; i++) {
        st.ola[i] += x[i].real() * st.window[i];
        st.env[i] += (double) st.window[i] * st.window[i];
    }
    const size_t hop = (size_t) st.hop;
    out.resize(hop);
    // The next frame starts hop samples further on, so nothing more will be added to these.
    for (size_t i = 0; i < hop; i++) {
        out[i] = normalised(st, i);
    }
    st.ola.erase(st.ola.begin(), st.ola.begin() + (std::ptrdiff_t) hop);
    st.ola.resize(n, 0.0);
    st.env.erase(st.env.begin(), st.env.begin() + (std::ptrdiff_t) hop);
    st.env.resize(n, 0.0);
}

void mtmd_istft_flush(mtmd_stft & st, std::vector<float> & out) {
    const size_t n = (size_t) (st.n_fft - st.hop);
    out.resize(n);
    for (size_t i = 0; i < n; i++) {
        out[i] = normalised(st, i);
    }
    // Clearing both buffers lets the same record start a new stream.
    st.ola.assign((size_t) st.n_fft, 0.0);
    st.env.assign((size_t) st.n_fft, 0.0);
}
