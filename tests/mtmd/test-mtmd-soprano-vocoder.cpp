// The soprano vocoder graph and its inverse STFT against float64 models of the computation.
#include "gen-graph-run.h"
#include "models/models.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

using vecd = std::vector<double>;

// Sizes of the tiny vocoder.
struct voc_dims {
    // With 9 bins the inverse transform is 2 * 9 - 2 = 16 samples long, so a hop of 4 makes four
    // windows overlap away from the ends. Both kernel widths are odd, which lets a padding of half
    // the width keep the sequence length.
    int64_t c_in = 8, c = 12, f = 20, n_bins = 9, k_in = 3, k_dw = 7;
    int n_layer = 2;
    int hop = 4;
    float eps = 1e-5f;
    bool conv_input = true;
};

// Uniform values within scale of offset, repeatable for a given seed. The norm weights use offset
// 1 and scale 0.1, so they stay between 0.9 and 1.1.
std::vector<float> seeded(size_t n, uint32_t seed, float scale, float offset = 0.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float & x : v) {
        x = offset + scale * d(rng);
    }
    return v;
}

std::string blk(int il, const char * part) { return "a.gen.wav.up.blk." + std::to_string(il) + "." + part; }

// Each tensor takes the next seed, so adding, removing or reordering a tensor changes the values
// of all later ones. Shapes list the fastest-varying dimension first, which is the layout
// vocoder_ref indexes by hand.
void add_weights(gen_graph_model & m, const voc_dims & d) {
    uint32_t s = 11;
    if (d.conv_input) {
        // The scale shrinks with the number of inputs summed per output, here 1 / sqrt(3 * 8),
        // about 0.2, so the sum does not grow with the kernel size.
        m.add("a.gen.wav.input.weight", {d.k_in, d.c_in, d.c},
              seeded((size_t) (d.k_in * d.c_in * d.c), s++, 1.0f / std::sqrt((float) (d.k_in * d.c_in))));
    } else {
        m.add("a.gen.wav.input.weight", {d.c_in, d.c}, seeded((size_t) (d.c_in * d.c), s++, 0.35f));
    }
    m.add("a.gen.wav.input.bias", {d.c}, seeded((size_t) d.c, s++, 0.1f));
    m.add("a.gen.wav.norm.weight", {d.c}, seeded((size_t) d.c, s++, 0.1f, 1.0f));
    m.add("a.gen.wav.norm.bias", {d.c}, seeded((size_t) d.c, s++, 0.1f));
    for (int il = 0; il < d.n_layer; il++) {
        // The middle dimension is 1 because each channel has its own kernel and reads no other
        // channel.
        m.add(blk(il, "dwconv.weight"), {d.k_dw, 1, d.c}, seeded((size_t) (d.k_dw * d.c), s++, 0.4f));
        m.add(blk(il, "dwconv.bias"), {d.c}, seeded((size_t) d.c, s++, 0.1f));
        m.add(blk(il, "norm.weight"), {d.c}, seeded((size_t) d.c, s++, 0.1f, 1.0f));
        m.add(blk(il, "norm.bias"), {d.c}, seeded((size_t) d.c, s++, 0.1f));
        m.add(blk(il, "pw1.weight"), {d.c, d.f}, seeded((size_t) (d.c * d.f), s++, 0.3f));
        m.add(blk(il, "pw1.bias"), {d.f}, seeded((size_t) d.f, s++, 0.1f));
        m.add(blk(il, "pw2.weight"), {d.f, d.c}, seeded((size_t) (d.f * d.c), s++, 0.25f));
        m.add(blk(il, "pw2.bias"), {d.c}, seeded((size_t) d.c, s++, 0.1f));
        m.add(blk(il, "gamma"), {d.c}, seeded((size_t) d.c, s++, 0.3f, 0.5f));
    }
    m.add("a.gen.wav.output_norm.weight", {d.c}, seeded((size_t) d.c, s++, 0.1f, 1.0f));
    m.add("a.gen.wav.output_norm.bias", {d.c}, seeded((size_t) d.c, s++, 0.1f));
    // log-magnitudes up to about 5.5, so some bins reach the clamp at 100
    std::vector<float> head = seeded((size_t) (d.c * 2 * d.n_bins), s++, 0.6f);
    // The first n_bins outputs of the head are log-magnitudes and the next n_bins are phases, so
    // entries 0 and 1 set below are the log-magnitudes of the two lowest bins.
    std::vector<float> head_b = seeded((size_t) (2 * d.n_bins), s++, 1.5f);
    // exp(5.5) is about 245, well over the limit of 100. The weighted sum has to pull the value
    // below ln(100), about 4.6, before this bin escapes the clamp.
    head_b[0] = 5.5f;
    // exp(-30) is about 1e-13, which covers the opposite end, a bin with practically no magnitude.
    head_b[1] = -30.0f;
    m.add("a.gen.wav.output.weight", {d.c, 2 * d.n_bins}, head);
    m.add("a.gen.wav.output.bias", {2 * d.n_bins}, head_b);
    m.model.hparams.n_layer = d.n_layer;
    m.model.hparams.eps = d.eps;
    m.model.hparams.audio_hop_len = d.hop;
    m.model.hparams.projection_dim = (int32_t) d.c_in;
}

std::vector<double> as_d(const std::vector<float> & v) { return std::vector<double>(v.begin(), v.end()); }

// ---- the float64 model; sequences are [time][channel] ----
using seq = std::vector<vecd>;

// Normalizes each time step across its channels, in place. The variance divides by the channel
// count, not the count minus one, and eps is added inside the square root; either choice done
// differently would shift the results away from the graph's.
void layer_norm(seq & x, const vecd & w, const vecd & b, double eps) {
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
vecd linear(const vecd & w, const vecd & b, const vecd & x, size_t n_out) {
    // The length of x serves as the row stride into w, so x must have exactly the input width the
    // weights were made for.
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
std::vector<std::vector<std::complex<double>>> vocoder_ref(const gen_graph_model & m, const voc_dims & d,
                                                           const seq & frames, const std::map<std::string, vecd> & w) {
    (void) m;
    // Three new steps go between each pair of neighbouring frames: 2 frames give 5 steps and 5
    // frames give 17. At least two frames are needed, since with one the division by t_out - 1
    // below would be by zero.
    const size_t t = frames.size(), t_out = 4 * t - 3;
    seq x(t_out, vecd((size_t) d.c_in));
    for (size_t i = 0; i < t_out; i++) {
        // Both end points map onto real frames, so the step is exactly a quarter frame. With 5
        // frames, i = 5 gives 5 * 4 / 16 = 1.25, which is three quarters of frame 1 plus one
        // quarter of frame 2.
        const double pos = (double) i * (double) (t - 1) / (double) (t_out - 1);
        // At the last step pos equals t - 1, so the right neighbour is held at the last frame,
        // where its weight is 0 anyway.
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
                    const int64_t src = (int64_t) i + k - pad;
                    // Positions beyond either end count as zeros, so the output keeps t_out steps.
                    if (src < 0 || src >= (int64_t) t_out) {
                        continue;
                    }
                    for (size_t c = 0; c < (size_t) d.c_in; c++) {
                        // The kernel position varies fastest, then the input channel, then the
                        // output channel, matching the {k_in, c_in, c} shape in add_weights. The
                        // kernel is not flipped.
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
        // The branch is computed in its own buffer because h must stay unchanged, both for the
        // neighbouring steps the convolution still reads and for the residual sum at the end of
        // the block.
        seq r(t_out, vecd((size_t) d.c));
        for (size_t i = 0; i < t_out; i++) {
            for (size_t c = 0; c < (size_t) d.c; c++) {
                double s = dwb[c];
                for (int64_t k = 0; k < d.k_dw; k++) {
                    const int64_t src = (int64_t) i + k - pad;
                    if (src >= 0 && src < (int64_t) t_out) {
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
                // This is the exact GELU through erf; the tanh approximation would give slightly
                // different values.
                v = 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
            }
            vecd o = linear(w.at(blk(il, "pw2.weight")), w.at(blk(il, "pw2.bias")), u, (size_t) d.c);
            for (size_t c = 0; c < (size_t) d.c; c++) {
                // The block adds its output to its input, scaled per channel by gamma.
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
            // The exponential is never negative, so only the upper limit changes a value: a
            // log-magnitude of 5.5 becomes 100 instead of about 245.
            const double mag = std::min(std::max(std::exp(y[b]), 0.0), 100.0);
            // The phase is used directly as an angle in radians, with no wrapping needed because
            // sine and cosine are periodic.
            spectrum[i].push_back(std::polar(mag, y[(size_t) d.n_bins + b]));
        }
    }
    return spectrum;
}

// Inverse STFT by direct sums: each frame's real inverse DFT, periodic Hann overlap-add divided by
// the window power above 1e-8, the centring pad of n_fft / 2 samples dropped (as (n_fft - hop) / 2
// and then hop / 2), hop x (frames - 1) kept.
vecd istft_ref(const std::vector<std::vector<std::complex<double>>> & spectrum, int hop) {
    const size_t n_bins = spectrum.empty() ? 0 : spectrum[0].size();
    const size_t n = 2 * n_bins - 2, n_frames = spectrum.size();
    // The last frame starts at (n_frames - 1) * hop and is n long: 5 frames at hop 4 and n = 16
    // span 32 samples. An empty spectrum would wrap these unsigned sizes, so at least one frame is
    // required.
    const size_t len = (n_frames - 1) * (size_t) hop + n;
    vecd ola(len, 0.0), env(len, 0.0), win(n);
    for (size_t i = 0; i < n; i++) {
        // Dividing by n rather than n - 1 makes the window periodic. Its first value is 0.
        win[i] = 0.5 * (1 - std::cos(2 * M_PI * (double) i / (double) n));
    }
    for (size_t f = 0; f < n_frames; f++) {
        for (size_t j = 0; j < n; j++) {
            // The lowest and highest bins occur once in the full spectrum, so they are not
            // doubled, and their imaginary parts are ignored. cos(pi * j) just alternates the sign
            // of the highest bin.
            double s = spectrum[f][0].real() +
                       ((n_bins - 1) * 2 == n ? spectrum[f][n_bins - 1].real() * std::cos(M_PI * j) : 0);
            for (size_t k = 1; k + 1 < n_bins; k++) {
                const double a = 2 * M_PI * (double) (k * j) / (double) n;
                // Each inner bin also stands for its mirrored conjugate, and the pair adds up to
                // twice the real part.
                s += 2 * (spectrum[f][k].real() * std::cos(a) - spectrum[f][k].imag() * std::sin(a));
            }
            ola[f * (size_t) hop + j] += s / (double) n * win[j];
            // The squared window is accumulated because the division below treats the frames as
            // windowed twice, once in analysis and once here.
            env[f * (size_t) hop + j] += win[j] * win[j];
        }
    }
    vecd out;
    for (size_t i = 0; i < len; i++) {
        // The very first sample is covered only by the window's zero, so its power is 0 and
        // dividing would give NaN.
        out.push_back(env[i] > 1e-8 ? ola[i] / env[i] : ola[i]);
    }
    const size_t pad = ((n - (size_t) hop) / 2 + (size_t) hop / 2);
    out.erase(out.begin(), out.begin() + (std::ptrdiff_t) std::min(pad, out.size()));
    // This also cuts the padding at the end: of 32 samples, 8 go at the front and the first 16 of
    // the remaining 24 are kept.
    out.resize((size_t) hop * (n_frames - 1), 0.0);
    return out;
}

}   // namespace

// Runs both input layer forms at two lengths, checks the graph's spectrum first and then feeds
// that same spectrum to the inverse transform.
TEST(SopranoVocoder, GraphAndInverseStftMatchTheReference) {
    for (const bool conv : {true, false}) {
        for (const int t : {2, 5}) {
            SCOPED_TRACE(testing::Message() << (conv ? "convolution" : "matrix") << " input, T " << t);
            voc_dims d;
            d.conv_input = conv;
            gen_graph_model m(PROJECTOR_TYPE_SOPRANO);
            add_weights(m, d);
            m.upload();
            std::map<std::string, vecd> w;
            // The weights are read back from the model's tensors, so the reference computes with
            // the very values the graph holds. The buffer assumes every tensor is stored as 32-bit
            // floats.
            for (const auto & kv : m.model.named_tensors) {
                std::vector<float> v((size_t) nabla_nelements(kv.second));
                nabla_backend_tensor_get(kv.second, v.data(), 0, v.size() * sizeof(float));
                w[kv.first] = as_d(v);
            }
            const std::vector<float> feats = seeded((size_t) (d.c_in * t), 99 + (uint32_t) t, 1.0f);
            seq frames((size_t) t);
            for (int i = 0; i < t; i++) {
                frames[(size_t) i] =
                    as_d(std::vector<float>(feats.begin() + i * d.c_in, feats.begin() + (i + 1) * d.c_in));
            }

            gen_graph_run run(m.model);
            mtmd_encode_params p;
            p.gen_process = 2;
            p.feats = &feats;
            auto out = run.run(p, {{"inp_feats", feats}}, {"out_audio"});
            ASSERT_EQ(out.count("out_audio"), 1u);
            const int64_t t_out = 4 * t - 3;
            EXPECT_EQ(run.ne("out_audio"), (std::vector<int64_t>{2, d.n_bins, t_out, 1}));
            const auto spectrum = vocoder_ref(m, d, frames, w);
            const std::vector<float> & got = out["out_audio"];
            // Holds the largest error as a multiple of its tolerance, so one check at 1.0 covers
            // all bins. The tolerance is relative above magnitude 1 and absolute below: 0.02 at
            // magnitude 100, 2e-4 for tiny bins.
            double worst = 0;
            bool clamped = false;
            for (size_t i = 0; i < (size_t) t_out; i++) {
                for (size_t b = 0; b < (size_t) d.n_bins; b++) {
                    const std::complex<double> want = spectrum[i][b];
                    clamped = clamped || std::abs(std::abs(want) - 100.0) < 1e-9;
                    const double tol = 2e-4 * std::max(1.0, std::abs(want));
                    worst = std::max(worst, std::abs(got[2 * (b + (size_t) d.n_bins * i)] - want.real()) / tol);
                    worst = std::max(worst, std::abs(got[2 * (b + (size_t) d.n_bins * i) + 1] - want.imag()) / tol);
                }
            }
            EXPECT_LE(worst, 1.0);
            EXPECT_TRUE(clamped);   // the first bin's magnitude reaches the clamp

            std::vector<float> samples;
            // The input here is the graph's float output while the reference uses its own
            // spectrum, so the sample tolerance must also absorb the spectrum's error.
            mtmd_soprano_istft(m.model, got, samples);
            const vecd want = istft_ref(spectrum, d.hop);
            ASSERT_EQ(samples.size(), (size_t) (d.hop * (t_out - 1)));
            ASSERT_EQ(want.size(), samples.size());
            for (size_t i = 0; i < samples.size(); i++) {
                EXPECT_NEAR(samples[i], want[i], 1e-3 * std::max(1.0, std::abs(want[i]))) << i;
            }
        }
    }
}

TEST(SopranoVocoder, TwoFramesAtHop512GiveTwoThousandSamples) {
    // the head's width sets 1025 bins (FFT size 2048); the spectrum is given directly
    gen_graph_model m(PROJECTOR_TYPE_SOPRANO);
    // The width is 2 * 1025, a log-magnitude and a phase per bin. No graph runs in this test, so
    // the zero weights do not enter the expected samples.
    m.add("a.gen.wav.output.weight", {4, 2050}, std::vector<float>(4 * 2050, 0.0f));
    m.model.hparams.audio_hop_len = 512;
    // Two input frames become 4 * 2 - 3 = 5 spectrum frames, which yield 512 * (5 - 1) = 2048
    // samples.
    const size_t t_out = 5;
    const std::vector<float> raw = seeded(2 * 1025 * t_out, 5, 1.0f);
    std::vector<std::vector<std::complex<double>>> spectrum(t_out);
    for (size_t f = 0; f < t_out; f++) {
        for (size_t b = 0; b < 1025; b++) {
            spectrum[f].emplace_back(raw[2 * (b + 1025 * f)], raw[2 * (b + 1025 * f) + 1]);
        }
    }
    std::vector<float> samples;
    mtmd_soprano_istft(m.model, raw, samples);
    ASSERT_EQ(samples.size(), 2048u);
    const vecd want = istft_ref(spectrum, 512);
    for (size_t i = 0; i < samples.size(); i++) {
        // Both sides start from identical spectrum values, so only the inverse transform can
        // differ and the tolerance is much tighter than in the test above.
        ASSERT_NEAR(samples[i], want[i], 1e-5) << i;
    }
}
