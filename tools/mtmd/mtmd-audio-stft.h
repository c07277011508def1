// Short-time Fourier transforms of the audio side: a Hann window and the inverse transform with
// overlap-add, for vocoders that predict spectrogram frames.
#pragma once

#include <complex>
#include <vector>

// w[i] = 0.5 (1 - cos(2 pi i / (n + periodic - 1))).
void fill_hann_window(std::vector<float> & w, int n, bool periodic);

// The inverse DFT of n complex values, 1/n overall (an FFT for powers of two).
void mtmd_ifft(std::vector<std::complex<double>> & x);

struct mtmd_stft {
    int n_fft = 0;
    int hop = 0;
    std::vector<float> window;   // periodic Hann of n_fft
    std::vector<double> ola;     // overlap-add of the windowed frames
    std::vector<double> env;     // overlap-add of the squared window
};

// n_fft > 0 and 0 < hop <= n_fft.
mtmd_stft mtmd_stft_init(int n_fft, int hop);
// One frame of n_fft / 2 + 1 bins as real/imaginary pairs into the overlap-add; out gets the next
// hop finished samples, each divided by the window-power envelope where that exceeds 1e-8.
void mtmd_istft_frame(mtmd_stft & st, const float * bins, std::vector<float> & out);
// The remaining n_fft - hop samples, divided the same way.
void mtmd_istft_flush(mtmd_stft & st, std::vector<float> & out);
