/*
 * Computes the vocoder's output in plain double loops from weights looked up by tensor name.
 * vocoder_ref turns backbone frames into a complex spectrogram and istft_ref turns that into
 * samples; the caller joins the two and passes the hop itself, since vocoder_ref does not read it.
 * No state is kept between calls, and a name absent from the weight map throws. From t frames come
 * 4t - 3 spectrogram rows and hop x (4t - 4) samples, so 3 frames at hop 4 give 9 rows and 32
 * samples.
 */
#pragma once
// A float64 model of the soprano vocoder: the frames stretched four times in time, the input
// projection (convolution or matrix), the ConvNeXt blocks, the head's log-magnitudes and phases,
// and the inverse STFT by direct sums. Header-only.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tarn_test {
namespace soprano_ref {

using vecd = std::vector<double>;

// Sizes of the tiny vocoder.
struct voc_dims {
    // n_bins also fixes the transform size, 2 x n_bins - 2: 9 bins mean 16 samples per frame.
    int64_t c_in = 8, c = 12, f = 20, n_bins = 9, k_in = 3, k_dw = 7;
    int n_layer = 2;
    int hop = 4;
    float eps = 1e-5f;
    // Chooses how input.weight is read: as (k_in, c_in, c) when true, as a (c_in, c) matrix when
    // false.
    bool conv_input = true;
};

inline std::string blk(int il, const char * part) { return "a.gen.wav.up.blk." + std::to_string(il) + "." + part; }

// ---- the float64 model; sequences are [time][channel] ----
using seq = std::vector<vecd>;

// Normalizes each time step over its channels, in place. The variance divides by the channel
// count, not the count less one, and eps sits inside the root, so a constant row gives b rather
// than a division by zero.
inline void layer_norm(seq & x, const vecd & w, const vecd & b, double eps) {
    for (vecd & r : x) {
        double mean = 0, var = 0;
        for (double v : r) {
            mean += v;
        }
        mean /= (double) r.size();
        for (double v : r) {
            var += (v - mean) * (v - mean);
        }
        var /= (double) r.size();
        for (size_t i = 0; i < r.size(); i++) {
            r[i] = (r[i] - mean) / std::sqrt(var + eps) * w[i] + b[i];
        }
    }
}

// out[o] = sum_i w[i + n_in * o] x[i] + b[o]
inline vecd linear(const vecd & w, const vecd & b, const vecd & x, size_t n_out) {
    vecd y(n_out);
    for (size_t o = 0; o < n_out; o++) {
        double s = b[o];
        for (size_t i = 0; i < x.size(); i++) {
            s += w[i + x.size() * o] * x[i];
        }
        y[o] = s;
    }
    return y;
}

// The spectrogram [t'][bin] as (re, im) pairs of the vocoder over frames [t][c_in].
inline std::vector<std::vector<std::complex<double>>> vocoder_ref(const voc_dims & d, const seq & frames,
                                                                  const std::map<std::string, vecd> & w) {
    // Three new steps go between each pair of neighbours and both end frames are kept. At least
    // two frames are needed, because t_out - 1 is a divisor below.
    const size_t t = frames.size(), t_out = 4 * t - 3;
    seq x(t_out, vecd((size_t) d.c_in));
    for (size_t i = 0; i < t_out; i++) {
        const double pos = (double) i * (double) (t - 1) / (double) (t_out - 1);
        // With t = 3 and t_out = 9, step 5 lies at 1.25 and mixes 0.75 of frame 1 with 0.25 of
        // frame 2. The last step lies at 2, where i1 is held at the last frame.
        const size_t i0 = std::min((size_t) pos, t - 1), i1 = std::min(i0 + 1, t - 1);
        const double fr = pos - (double) i0;
        for (size_t c = 0; c < (size_t) d.c_in; c++) {
            x[i][c] = frames[i0][c] * (1 - fr) + frames[i1][c] * fr;
        }
    }
    seq h(t_out, vecd((size_t) d.c));
    const vecd & in_w = w.at("a.gen.wav.input.weight");
    const vecd & in_b = w.at("a.gen.wav.input.bias");
    for (size_t i = 0; i < t_out; i++) {
        if (d.conv_input) {
            const int64_t pad = d.k_in / 2;
            for (size_t o = 0; o < (size_t) d.c; o++) {
                double s = in_b[o];
                for (int64_t k = 0; k < d.k_in; k++) {
                    // Signed, because the first steps reach before the start; skipping those taps
                    // equals zero padding.
                    const int64_t src = (int64_t) i + k - pad;
                    if (src < 0 || src >= (int64_t) t_out) {
                        continue;
                    }
                    for (size_t c = 0; c < (size_t) d.c_in; c++) {
                        s += in_w[(size_t) k + (size_t) d.k_in * (c + (size_t) d.c_in * o)] * x[(size_t) src][c];
                    }
                }
                h[i][o] = s;
            }
        } else {
            h[i] = linear(in_w, in_b, x[i], (size_t) d.c);
        }
    }
    layer_norm(h, w.at("a.gen.wav.norm.weight"), w.at("a.gen.wav.norm.bias"), d.eps);
    for (int il = 0; il < d.n_layer; il++) {
        const vecd & dw = w.at(blk(il, "dwconv.weight"));
        const vecd & dwb = w.at(blk(il, "dwconv.bias"));
        const int64_t pad = d.k_dw / 2;
        // The convolution writes to its own buffer, as later steps still read h and the residual
        // is added to it.
        seq r(t_out, vecd((size_t) d.c));
        for (size_t i = 0; i < t_out; i++) {
            for (size_t c = 0; c < (size_t) d.c; c++) {
                double s = dwb[c];
                for (int64_t k = 0; k < d.k_dw; k++) {
                    const int64_t src = (int64_t) i + k - pad;
                    if (src >= 0 && src < (int64_t) t_out) {
                        // Depthwise: channel c has its own k_dw taps and reads only channel c.
                        s += dw[(size_t) k + (size_t) d.k_dw * c] * h[(size_t) src][c];
                    }
                }
                r[i][c] = s;
            }
        }
        layer_norm(r, w.at(blk(il, "norm.weight")), w.at(blk(il, "norm.bias")), d.eps);
        for (size_t i = 0; i < t_out; i++) {
            vecd u = linear(w.at(blk(il, "pw1.weight")), w.at(blk(il, "pw1.bias")), r[i], (size_t) d.f);
            for (double & v : u) {
                // GELU in its exact erf form; the tanh approximation would give slightly different
                // values.
                v = 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
            }
            vecd o = linear(w.at(blk(il, "pw2.weight")), w.at(blk(il, "pw2.bias")), u, (size_t) d.c);
            for (size_t c = 0; c < (size_t) d.c; c++) {
                h[i][c] += o[c] * w.at(blk(il, "gamma"))[c];
            }
        }
    }
    layer_norm(h, w.at("a.gen.wav.output_norm.weight"), w.at("a.gen.wav.output_norm.bias"), d.eps);
    std::vector<std::vector<std::complex<double>>> spectrum(t_out);
    for (size_t i = 0; i < t_out; i++) {
        const vecd y =
            linear(w.at("a.gen.wav.output.weight"), w.at("a.gen.wav.output.bias"), h[i], (size_t) (2 * d.n_bins));
        for (size_t b = 0; b < (size_t) d.n_bins; b++) {
            // The first n_bins outputs are log-magnitudes, the next n_bins phases in radians. The
            // cap acts on logs above about 4.6, the log of 100.
            const double mag = std::min(std::max(std::exp(y[b]), 0.0), 100.0);
            spectrum[i].push_back(std::polar(mag, y[(size_t) d.n_bins + b]));
        }
    }
    return spectrum;
}

// Inverse STFT by direct sums: each frame's real inverse DFT, periodic Hann overlap-add divided by
// the window power above 1e-8, the centring pad of n_fft / 2 samples dropped (as (n_fft - hop) / 2
// and then hop / 2), hop x (frames - 1) kept.
inline vecd istft_ref(const std::vector<std::vector<std::complex<double>>> & spectrum, int hop) {
    const size_t n_bins = spectrum.empty() ? 0 : spectrum[0].size();
    const size_t n = 2 * n_bins - 2, n_frames = spectrum.size();
    const size_t len = (n_frames - 1) * (size_t) hop + n;
    vecd ola(len, 0.0), env(len, 0.0), win(n);
    for (size_t i = 0; i < n; i++) {
        win[i] = 0.5 * (1 - std::cos(2 * M_PI * (double) i / (double) n));
    }
    for (size_t f = 0; f < n_frames; f++) {
        for (size_t j = 0; j < n; j++) {
            // The first and last bins have no mirror image, so they count once and only by their
            // real parts; the bins between are doubled for their conjugates.
            double s = spectrum[f][0].real() +
                       ((n_bins - 1) * 2 == n ? spectrum[f][n_bins - 1].real() * std::cos(M_PI * j) : 0);
            for (size_t k = 1; k + 1 < n_bins; k++) {
                const double a = 2 * M_PI * (double) (k * j) / (double) n;
                s += 2 * (spectrum[f][k].real() * std::cos(a) - spectrum[f][k].imag() * std::sin(a));
            }
            ola[f * (size_t) hop + j] += s / (double) n * win[j];
            env[f * (size_t) hop + j] += win[j] * win[j];
        }
    }
    vecd out;
    for (size_t i = 0; i < len; i++) {
        // The window starts at zero, so the first sample has no window power and is left
        // undivided.
        out.push_back(env[i] > 1e-8 ? ola[i] / env[i] : ola[i]);
    }
    // For n = 16 and hop 4 this is 6 + 2 = 8; the resize then cuts the tail.
    const size_t pad = ((n - (size_t) hop) / 2 + (size_t) hop / 2);
    out.erase(out.begin(), out.begin() + (std::ptrdiff_t) std::min(pad, out.size()));
    out.resize((size_t) hop * (n_frames - 1), 0.0);
    return out;
}

}   // namespace soprano_ref
}   // namespace tarn_test
