// The zonos3 speaker encoder encoded through a sub-context against a float64 pass over the same
// weights: the convolution stages with grouped depthwise layers, optional shortcuts and reductions,
// the per-block transformers at full and half rate with chunked attention, the dense stage sum and
// the attentive statistics pooling; one output row for any clip length.
#include "speech/models/models.h"
#include "image/mtmd-image.h"
#include "loader/mtmd-model.h"

#include "gen-graph-run.h"
#include "mtmd-log-lines.h"
#include "mtmd-quiet-log.h"
#include "projector-encoder-reference.h"
#include "projector-graph-env.h"
#include "projector-vit-reference.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace tarn_test;
using proj_ref::vecd;

namespace {

// Registered during static initialisation, before main runs the tests. GoogleTest takes ownership
// of the environment, so nothing here deletes it.
const ::testing::Environment * const k_quiet = ::testing::AddGlobalTestEnvironment(new tarn_test::mtmd_quiet_log);

const int64_t n_mel = 640;   // x 4 head channels = 2560
const int64_t C0 = 4;        // stage 1 channels; every stage doubles them and halves the bins
const int64_t D = 64;        // transformer width
// Odd, so the kernel has a centre tap with 56 taps on either side.
const int64_t K_pos = 113;   // position kernel taps
const int64_t A = 16;        // pooling attention width
const int64_t E = 8;         // speaker embedding
const int64_t n_out = 12;    // text model embedding
// Frequency bins times channels, the width of the stream shared by all blocks. It stays at 2560
// while the shape changes: 640 x 4, 320 x 8, 160 x 16 and 80 x 32.
const int64_t S = zonos3_spkenc_width;
const double k_pool_scale = 2e-4;   // the pooling attention's input weights, at the stream's size

// One block: the number of convolution sub-blocks, and the frequency and time strides, which apply
// to the first of them alone.
struct block_desc {
    int n_sub, fs, ts;
};
// A frequency stride of 2 stands in the first block of stages 2 to 4. Blocks with a time stride of
// 2 run their transformer at half rate, and their result is spread back to the full rate.
const std::vector<std::vector<block_desc>> k_stages = {
    {{3, 1, 1}, {3, 1, 1}},
    {{3, 2, 1}, {3, 1, 2}, {3, 1, 2}, {3, 1, 2}},
    {{3, 2, 1}, {3, 1, 2}, {3, 1, 2}, {3, 1, 2}, {3, 1, 2}},
    {{3, 2, 1}, {2, 1, 2}, {2, 1, 2}},
};

// Stages are numbered from 1 and blocks from 0 in tensor names, so k = 2 and b = 2 give
// "fe.b3.2.".
std::string block_prefix(size_t k, size_t b) { return "fe.b" + std::to_string(k + 1) + "." + std::to_string(b) + "."; }

// The file's layout: block 1.0 opens with a two-branch depthwise layer, block 1.1 ends in a
// reduction, the first block of stages 2 to 4 doubles the channels through a multiplier, and
// every strided first sub-block has a shortcut convolution; the other sub-blocks add their input.
projector_file spkenc_file(const std::function<void(projector_file &)> & edit = nullptr) {
    projector_file f(5);
    f.add_model(projector_fixture_type("zonos3_spkenc"), projector_dims{});
    for (const std::string & n : f.tensor_names()) {
        // The stock fixture's speaker tensors go first. Some weights are optional and their mere
        // presence changes the network, so a leftover one could alter the layout written below.
        if (n.rfind("a.spk.", 0) == 0) {
            f.erase_tensor(n);
        }
    }
    const auto add = [&](const std::string & n, const std::vector<int64_t> & ne) {
        f.add_tensor("a.spk." + n, NABLA_TYPE_F32, ne);
    };
    // The batch norm is stored in folded form, one multiplier and one offset per channel, with no
    // mean or variance left to apply.
    const auto bn = [&](const std::string & p, int64_t c) {
        add(p + ".scale", {c});
        add(p + ".shift", {c});
    };
    const auto lin = [&](const std::string & p, int64_t in, int64_t out) {
        add(p + ".weight", {in, out});
        add(p + ".bias", {out});
    };
    add("fe.head.conv.weight", {3, 3, 1, C0});
    add("fe.head.conv.bias", {C0});
    bn("fe.head.bn", C0);
    int64_t C = C0;
    for (size_t k = 0; k < k_stages.size(); ++k) {
        for (size_t b = 0; b < k_stages[k].size(); ++b) {
            const block_desc & blk = k_stages[k][b];
            const std::string P = block_prefix(k, b);
            for (int i = 0; i < blk.n_sub; ++i) {
                const std::string Q = P + "cnn." + std::to_string(i) + ".";
                const bool first = i == 0;
                // Channels double exactly where the bins halve, which keeps bins times channels at
                // S for the projections in and out of the transformer.
                const int64_t c_out = first && blk.fs == 2 ? 2 * C : C;
                if (k == 0 && b == 0 && first) {
                    // Two branches, each over half of the channels. Their outputs are summed
                    // rather than joined, so the pointwise kernel after them reads C / 2 channels.
                    add(Q + "conv1.w0", {3, 3, 1, C / 2});
                    add(Q + "conv1.w1", {3, 3, 1, C / 2});
                    add(Q + "pw1.weight", {1, 1, C / 2, c_out});
                } else {
                    // One branch with c_out outputs. When c_out is 2 C, each input channel feeds
                    // two of them.
                    add(Q + "conv1.w0", {3, 3, 1, c_out});
                    add(Q + "pw1.weight", {1, 1, c_out, c_out});
                }
                add(Q + "pw1.bias", {c_out});
                bn(Q + "bn1", c_out);
                add(Q + "conv2.w0", {3, 3, 1, c_out});
                add(Q + "pw2.weight", {1, 1, c_out, c_out});
                add(Q + "pw2.bias", {c_out});
                bn(Q + "bn2", c_out);
                // A stride changes the map's size, so the input cannot be added as it is and needs
                // a strided 1 x 1 convolution to match.
                if (first && (blk.fs > 1 || blk.ts > 1)) {
                    add(Q + "sc.weight", {1, 1, C, c_out});
                    bn(Q + "sc.bn", c_out);
                }
                // Updated inside the loop, so the remaining sub-blocks and the following blocks
                // are sized from the widened count.
                C = c_out;
            }
            if (k == 0 && b == 1) {
                add(P + "reduce.weight", {1, 1, C, C});
                add(P + "reduce.bias", {C});
                bn(P + "reduce.bn", C);
            }
            lin(P + "rproj", S, D);
            add(P + "rproj.ln.weight", {D});
            add(P + "rproj.ln.bias", {D});
            add(P + "pos.dw.weight", {K_pos, D});
            add(P + "pos.dw.bias", {D});
            add(P + "pos.bn.scale", {D});
            add(P + "pos.bn.shift", {D});
            lin(P + "pos.pw", D, D);
            for (const char * n : {"attn.q", "attn.k", "attn.v", "attn.o", "ffn_out"}) {
                lin(P + n, D, D);
            }
            for (const char * n : {"ln1", "ln2"}) {
                add(P + n + ".weight", {D});
                add(P + n + ".bias", {D});
            }
            // The four experts share one matrix with D outputs apiece, and the gate gives one
            // score per expert. Neither has a bias.
            add(P + "moe.gate.weight", {D, 4});
            add(P + "moe.experts.weight", {D, 4 * D});
            lin(P + "eproj", D, S);
        }
    }
    // One column of S weights per stage, used to sum the four stage outputs feature by feature.
    add("fe.dense_w", {S, 4});
    lin("pool.l1", S, A);
    lin("pool.l2", A, S);
    // Twice S because the pooling puts the weighted means and the deviations one after the other.
    bn("bn", 2 * S);
    add("linear.weight", {2 * S, E});
    lin("proj", E, n_out);
    if (edit) {
        // Applied last, so an edit can replace or erase any tensor of the standard layout.
        edit(f);
    }
    return f;
}

bool ends_with(const std::string & s, const std::string & tail) {
    // The size test comes first; without it the unsigned subtraction would wrap for a name shorter
    // than the tail.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Each weight at a scale that keeps the stream's signal through seventeen blocks: kernels at
// their fan-in, norms' scales near 1 and shifts a tenth; the pooling attention is scaled down to
// the stream's size so that its tanh does not saturate.
struct weights {
    std::map<std::string, vecd> v;   // without "a.spk."

    const vecd & operator[](const std::string & n) const { return v.at(n); }
    bool has(const std::string & n) const { return v.count(n) != 0; }

    // the value written for a uniform u in [-1, 1)
    static double value_of(const std::string & n, const nabla_tensor * t, double u) {
        // Tested ahead of the general rule at the end, because the layer norms' gains are also
        // called ".weight" and would otherwise be drawn around zero like a kernel.
        const bool norm_scale = ends_with(n, ".scale") || ends_with(n, "ln.weight") || ends_with(n, "ln1.weight") ||
                                ends_with(n, "ln2.weight");
        if (norm_scale) {
            // For u in [-1, 1) this gives a gain from 0.5 up to 1, positive throughout.
            return 0.75 + 0.25 * u;
        }
        if (ends_with(n, ".shift") || ends_with(n, ".bias")) {
            return 0.1 * u;
        }
        if (n == "fe.dense_w") {
            return 0.5 + 0.5 * u;
        }
        if (n == "pool.l1.weight") {
            return k_pool_scale * u;
        }
        if (ends_with(n, "eproj.weight")) {
            // 0.3 / sqrt(64) = 0.0375, a fifth of the 0.1875 that other matrices with 64 inputs
            // get. Each block then adds a small share to the stream, which would otherwise grow
            // from block to block.
            return 0.3 / std::sqrt((double) D) * u;
        }
        // kernels [KW, KH, C_in, C_out], matrices [in, out]
        const int64_t fan_in = t->ne[3] > 1 ? t->ne[0] * t->ne[1] * t->ne[2] : t->ne[0];
        // A 3 x 3 depthwise kernel has a fan-in of 9 and a bound of 1.5 / 3 = 0.5. The position
        // kernel has no fourth dimension, so its fan-in is its 113 taps.
        return 1.5 / std::sqrt((double) fan_in) * u;
    }

    explicit weights(mtmd_model & model) {
        uint64_t seed = 11;
        for (const auto & kv : model.spk_tensors) {
            // Drops the six characters of "a.spk." so that names match those used by the
            // reference.
            const std::string n = kv.first.substr(6);
            nabla_tensor * t = kv.second;
            // The seed moves on with each tensor, so two tensors of the same shape do not get
            // equal values.
            const std::vector<float> u = random_uniform((size_t) nabla_nelements(t), -1.0f, 1.0f, seed++);
            std::vector<float> f(u.size());
            for (size_t i = 0; i < u.size(); ++i) {
                f[i] = (float) value_of(n, t, u[i]);
            }
            nabla_backend_tensor_set(t, f.data(), 0, f.size() * sizeof(float));
            // Copied from the rounded floats and not from value_of's doubles, so the reference
            // holds exactly what the model holds and rounding of the weights does not count as an
            // error.
            v[n] = vecd(f.begin(), f.end());
        }
    }
};

// A map [W, H, C], time fastest.
struct fmap {
    int64_t W, H, C;
    vecd x;
    // For writing, with no range check; the indices must lie inside the map.
    double & at(int64_t w, int64_t h, int64_t c) { return x[(size_t) ((c * H + h) * W + w)]; }
    double get(int64_t w, int64_t h, int64_t c) const {
        // Steps or bins outside the map read as zero, which is how `conv` gets its padding. The
        // channel is not checked.
        return w < 0 || w >= W || h < 0 || h >= H ? 0.0 : x[(size_t) ((c * H + h) * W + w)];
    }
};

// The float64 encoder.
struct reference {
    // A reference to the shared weights, so the object is cheap to create for each comparison.
    const weights & w;

    // kernel [KW, KH, Cin, Cout]; depthwise: [KW, KH, 1, C] with out channel c reading in channel c
    fmap conv(const fmap & x, const vecd & k, int64_t kw, int64_t kh, int64_t c_out, int ts, int fs, int pad,
              bool depthwise) const {
        // With a stride of 2 the size rounds up: 37 steps with kernel 3 and padding 1 give (37 + 2
        // - 3) / 2 + 1 = 19, and 36 steps give 18.
        fmap y{(x.W + 2 * pad - kw) / ts + 1, (x.H + 2 * pad - kh) / fs + 1, c_out, {}};
        y.x.assign((size_t) (y.W * y.H * y.C), 0.0);
        for (int64_t co = 0; co < c_out; ++co) {
            const int64_t ci0 = depthwise ? co : 0, ci1 = depthwise ? co + 1 : x.C;
            for (int64_t ci = ci0; ci < ci1; ++ci) {
                // A depthwise kernel has one slice per output channel; a full one has x.C slices
                // per output, with the input channel running fastest.
                const int64_t kc = depthwise ? co : co * x.C + ci;
                for (int64_t b = 0; b < kh; ++b) {
                    for (int64_t a = 0; a < kw; ++a) {
                        const double kv = k[(size_t) ((kc * kh + b) * kw + a)];
                        for (int64_t h = 0; h < y.H; ++h) {
                            for (int64_t t = 0; t < y.W; ++t) {
                                y.at(t, h, co) += kv * x.get(t * ts + a - pad, h * fs + b - pad, ci);
                            }
                        }
                    }
                }
            }
        }
        return y;
    }
    fmap conv2d(const fmap & x, const std::string & n, int ts, int fs, bool bias, int pad, int64_t kw,
                int64_t c_out) const {
        // The kernel is square, so kw serves for both directions. c_out is passed in because the
        // weight's bare vector does not carry its shape.
        fmap y = conv(x, w[n + ".weight"], kw, kw, c_out, ts, fs, pad, false);
        if (bias) {
            const vecd & b = w[n + ".bias"];
            for (int64_t c = 0; c < y.C; ++c) {
                for (int64_t i = 0; i < y.W * y.H; ++i) {
                    y.x[(size_t) (c * y.W * y.H + i)] += b[(size_t) c];
                }
            }
        }
        return y;
    }
    // Scale and shift per channel, then ReLU on request. The sub-blocks' two main norms use it;
    // the head, shortcut and reduction norms do not.
    fmap bn(fmap y, const std::string & n, bool relu) const {
        const vecd & scale = w[n + ".scale"];
        const vecd & shift = w[n + ".shift"];
        for (int64_t c = 0; c < y.C; ++c) {
            for (int64_t i = 0; i < y.W * y.H; ++i) {
                double & v = y.x[(size_t) (c * y.W * y.H + i)];
                v = v * scale[(size_t) c] + shift[(size_t) c];
                if (relu) {
                    v = std::max(v, 0.0);
                }
            }
        }
        return y;
    }
    // Reads the output channel count off the bias, so it suits layers with a bias only. The
    // shortcut has none and takes its count from the main path.
    int64_t n_out_of(const std::string & n) const { return (int64_t) w[n + ".bias"].size(); }

    fmap dwconv(const fmap & x, const std::string & n, int ts, int fs) const {
        int64_t nb = 0;
        // Branches are found by probing w0, w1 and so on until a name is missing, so their numbers
        // must have no gaps.
        while (w.has(n + ".w" + std::to_string(nb))) {
            ++nb;
        }
        // The depthwise kernels are 3 x 3 with one input channel, so nine values make one output
        // channel.
        const int64_t d = (int64_t) w[n + ".w0"].size() / 9;
        // f is the number of input channels per branch and m the outputs per input. Two branches
        // of 2 outputs over 4 channels give f = 2, m = 1; one branch of 8 outputs over 4 channels
        // gives f = 4, m = 2.
        const int64_t f = x.C / nb, m = d / f;
        fmap sum;
        for (int64_t b = 0; b < nb; ++b) {
            fmap br{x.W, x.H, d, vecd((size_t) (x.W * x.H * d))};
            for (int64_t j = 0; j < f; ++j) {
                for (int64_t r = 0; r < m; ++r) {
                    for (int64_t h = 0; h < x.H; ++h) {
                        for (int64_t t = 0; t < x.W; ++t) {
                            // Branch b takes channels b, b + nb, b + 2 nb and so on: with two
                            // branches, 0 and 2 go to the first and 1 and 3 to the second. With m
                            // = 2, outputs 0 and 1 both read the branch's first channel.
                            br.at(t, h, m * j + r) = x.get(t, h, b + nb * j);
                        }
                    }
                }
            }
            fmap y = conv(br, w[n + ".w" + std::to_string(b)], 3, 3, d, ts, fs, 1, true);
            // The branch outputs are added, so all of them must have the same d.
            if (b == 0) {
                sum = y;
            } else {
                for (size_t i = 0; i < sum.x.size(); ++i) {
                    sum.x[i] += y.x[i];
                }
            }
        }
        return sum;
    }
    // The strides act on the first depthwise layer and on the shortcut; the second depthwise layer
    // runs at stride 1 on the reduced map.
    fmap cnn_block(const fmap & x, const std::string & Q, int ts, int fs) const {
        fmap y = dwconv(x, Q + "conv1", ts, fs);
        y = bn(conv2d(y, Q + "pw1", 1, 1, true, 0, 1, n_out_of(Q + "pw1")), Q + "bn1", true);
        y = dwconv(y, Q + "conv2", 1, 1);
        y = bn(conv2d(y, Q + "pw2", 1, 1, true, 0, 1, n_out_of(Q + "pw2")), Q + "bn2", true);
        // Kernel 1 without padding gives the same size as kernel 3 with padding 1 at the same
        // stride: 37 steps at stride 2 become 19 on both paths. Without a shortcut weight the
        // input itself is added, which needs equal shapes.
        const fmap z =
            w.has(Q + "sc.weight") ? bn(conv2d(x, Q + "sc", ts, fs, false, 0, 1, y.C), Q + "sc.bn", false) : x;
        for (size_t i = 0; i < y.x.size(); ++i) {
            y.x[i] += z.x[i];
        }
        return y;
    }
    // [H x C, W], feature c + C h
    static vecd flatten(const fmap & x) {
        vecd s((size_t) (x.W * x.H * x.C));
        for (int64_t t = 0; t < x.W; ++t) {
            for (int64_t h = 0; h < x.H; ++h) {
                for (int64_t c = 0; c < x.C; ++c) {
                    // Channels run fastest within a step: with C = 4, channel 1 of bin 2 is
                    // feature 9. `unflatten` must use the same order, or the stream would be
                    // scrambled between blocks.
                    s[(size_t) (t * x.H * x.C + c + x.C * h)] = x.get(t, h, c);
                }
            }
        }
        return s;
    }
    // Here H and C only say how to cut the S features, so a stream written at 640 x 4 can be read
    // back at 320 x 8.
    static fmap unflatten(const vecd & s, int64_t T, int64_t H, int64_t C) {
        fmap x{T, H, C, vecd(s.size())};
        for (int64_t t = 0; t < T; ++t) {
            for (int64_t h = 0; h < H; ++h) {
                for (int64_t c = 0; c < C; ++c) {
                    x.at(t, h, c) = s[(size_t) (t * H * C + c + C * h)];
                }
            }
        }
        return x;
    }
    // The output width is the length of the bias, which is repeated for each step through the
    // modulo.
    vecd linear(const vecd & x, const std::string & n, int64_t in) const {
        const vecd & b = w[n + ".bias"];
        vecd y = proj_ref::mul_mat(w[n + ".weight"], in, (int64_t) b.size(), x);
        for (size_t i = 0; i < y.size(); ++i) {
            y[i] += b[i % b.size()];
        }
        return y;
    }
    vecd layer_norm(vecd x, const std::string & n) const {
        const vecd & g = w[n + ".weight"];
        const vecd & b = w[n + ".bias"];
        const size_t F = g.size();
        for (size_t t = 0; t < x.size() / F; ++t) {
            double m = 0.0, v = 0.0;
            for (size_t i = 0; i < F; ++i) {
                m += x[t * F + i];
            }
            m /= (double) F;
            for (size_t i = 0; i < F; ++i) {
                v += (x[t * F + i] - m) * (x[t * F + i] - m);
            }
            v /= (double) F;
            for (size_t i = 0; i < F; ++i) {
                // The variance is the mean of squares over F, with 1e-6 added under the root so
                // that a constant step does not divide by zero. Mean and variance are complete
                // before this loop overwrites the values they came from.
                x[t * F + i] = (x[t * F + i] - m) / std::sqrt(v + 1e-6) * g[i] + b[i];
            }
        }
        return x;
    }
    static double gelu_erf(double v) { return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))); }
    // The tanh approximation, used in the expert layers, while the position block uses the erf
    // form above. They are close but not equal: at 1 they give about 0.8412 and 0.8413.
    static double gelu_tanh(double v) {
        return 0.5 * v * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (v + 0.044715 * v * v * v)));
    }
    // Depthwise convolution, batch norm, GELU and a pointwise projection, in that order. It
    // returns the position term alone; the caller adds it to the sequence.
    vecd pos_conv(const vecd & x, const std::string & P) const {
        const int64_t T = (int64_t) x.size() / D;
        const vecd & kern = w[P + "pos.dw.weight"];
        const vecd & bias = w[P + "pos.dw.bias"];
        const vecd & scale = w[P + "pos.bn.scale"];
        const vecd & shift = w[P + "pos.bn.shift"];
        vecd y((size_t) (D * T));
        for (int64_t t = 0; t < T; ++t) {
            for (int64_t c = 0; c < D; ++c) {
                double s = bias[(size_t) c];
                for (int64_t k = 0; k < K_pos; ++k) {
                    // 56 is half of the 113 taps, so the kernel is centred on t and looks both
                    // ways. At t = 0 the first 56 taps fall before the clip and count as zero.
                    const int64_t src = t + k - 56;
                    if (src >= 0 && src < T) {
                        s += kern[(size_t) (c * K_pos + k)] * x[(size_t) (src * D + c)];
                    }
                }
                s = s * scale[(size_t) c] + shift[(size_t) c];
                y[(size_t) (t * D + c)] = gelu_erf(s);
            }
        }
        return linear(y, P + "pos.pw", D);
    }
    // whole-clip attention: the chunking of the queries must not show
    vecd self_attn(const vecd & x, const std::string & P) const {
        const int64_t T = (int64_t) x.size() / D;
        vecd q = linear(x, P + "attn.q", D);
        const vecd k = linear(x, P + "attn.k", D);
        const vecd v = linear(x, P + "attn.v", D);
        vecd out((size_t) (D * T), 0.0);
        vecd sc((size_t) T);
        for (int64_t h = 0; h < 4; ++h) {
            for (int64_t i = 0; i < T; ++i) {
                double mx = -1e300;
                for (int64_t j = 0; j < T; ++j) {
                    double s = 0.0;
                    for (int64_t d = 0; d < 16; ++d) {
                        // Four heads of 16 make up D = 64, and 0.25 is 1 / sqrt(16). The range of
                        // j has no mask, so a step attends to later steps as well as earlier ones.
                        s += 0.25 * q[(size_t) (i * D + h * 16 + d)] * k[(size_t) (j * D + h * 16 + d)];
                    }
                    sc[(size_t) j] = s;
                    mx = std::max(mx, s);
                }
                double z = 0.0;
                for (int64_t j = 0; j < T; ++j) {
                    // Relative to the largest score, so the exponentials stay at or below 1. The
                    // buffer is rewritten for the next query.
                    sc[(size_t) j] = std::exp(sc[(size_t) j] - mx);
                    z += sc[(size_t) j];
                }
                for (int64_t j = 0; j < T; ++j) {
                    for (int64_t d = 0; d < 16; ++d) {
                        out[(size_t) (i * D + h * 16 + d)] += sc[(size_t) j] / z * v[(size_t) (j * D + h * 16 + d)];
                    }
                }
            }
        }
        return linear(out, P + "attn.o", D);
    }
    // A soft mixture: all four experts are computed at each step and weighted by the softmax of
    // the gate, with none left out.
    vecd moe_ffn(const vecd & x, const std::string & P) const {
        const int64_t T = (int64_t) x.size() / D;
        const vecd g = proj_ref::mul_mat(w[P + "moe.gate.weight"], D, 4, x);
        const vecd e = proj_ref::mul_mat(w[P + "moe.experts.weight"], D, 4 * D, x);
        vecd y((size_t) (D * T), 0.0);
        for (int64_t t = 0; t < T; ++t) {
            double mx = -1e300, z = 0.0;
            for (int64_t i = 0; i < 4; ++i) {
                mx = std::max(mx, g[(size_t) (t * 4 + i)]);
            }
            double p[4];
            for (int64_t i = 0; i < 4; ++i) {
                p[i] = std::exp(g[(size_t) (t * 4 + i)] - mx);
                z += p[i];
            }
            for (int64_t i = 0; i < 4; ++i) {
                for (int64_t d = 0; d < D; ++d) {
                    // Expert i's outputs sit at offset i * D in a step's 4 D values. Each goes
                    // through GELU before it is weighted.
                    y[(size_t) (t * D + d)] += p[i] / z * gelu_tanh(e[(size_t) (t * 4 * D + i * D + d)]);
                }
            }
        }
        for (double & v : y) {
            // A second GELU, on the mixed sum, ahead of the output projection.
            v = gelu_tanh(v);
        }
        return linear(y, P + "ffn_out", D);
    }

    // Keeps two things side by side: the map x that the convolutions read, and the full-rate
    // stream s that collects each block's result. The stage snapshots of s are then summed, pooled
    // over time and projected.
    vecd operator()(const vecd & mel, int64_t T) const {
        // The mel buffer is time-fastest, so it can be taken as a one-channel map without
        // reordering.
        fmap x{T, n_mel, 1, mel};
        x = bn(conv2d(x, "fe.head.conv", 1, 1, true, 1, 3, C0), "fe.head.bn", false);
        vecd s = flatten(x);
        std::vector<vecd> outs;
        for (size_t k = 0; k < k_stages.size(); ++k) {
            for (size_t b = 0; b < k_stages[k].size(); ++b) {
                const block_desc & blk = k_stages[k][b];
                const std::string P = block_prefix(k, b);
                for (int i = 0; i < blk.n_sub; ++i) {
                    // Strides go to the first sub-block only; repeating them would shrink the map
                    // again in each one.
                    x = cnn_block(x, P + "cnn." + std::to_string(i) + ".", i == 0 ? blk.ts : 1, i == 0 ? blk.fs : 1);
                }
                if (w.has(P + "reduce.weight")) {
                    x = bn(conv2d(x, P + "reduce", 1, 1, true, 0, 1, x.C), P + "reduce.bn", false);
                }
                EXPECT_EQ(x.H * x.C, S);
                // Half rate rounds up, so repeating the steps covers the clip: 19 steps stand for
                // 38, enough for 37.
                EXPECT_GE(blk.ts * x.W, T);
                const vecd f = flatten(x);
                vecd h = layer_norm(linear(f, P + "rproj", S), P + "rproj.ln");
                const vecd pc = pos_conv(h, P);
                for (size_t i = 0; i < h.size(); ++i) {
                    h[i] += pc[i];
                }
                vecd a = self_attn(h, P);
                for (size_t i = 0; i < h.size(); ++i) {
                    a[i] += h[i];
                }
                // Post-norm order: the residual sum is formed first and then normalised, both here
                // and after the expert layer.
                h = layer_norm(a, P + "ln1");
                vecd m = moe_ffn(h, P);
                for (size_t i = 0; i < h.size(); ++i) {
                    m[i] += h[i];
                }
                h = layer_norm(m, P + "ln2");
                vecd r = linear(h, P + "eproj", D);
                for (size_t i = 0; i < r.size(); ++i) {
                    // The flattened convolution output skips the whole transformer, at the block's
                    // own rate and before the result is spread over the stream.
                    r[i] += f[i];
                }
                // step t of the stream reads step t / ts of the block
                for (int64_t t = 0; t < T; ++t) {
                    for (int64_t i = 0; i < S; ++i) {
                        // At ts = 2, stream steps 0 and 1 both read block step 0. With T = 37 the
                        // last step, 36, reads step 18, and the second copy of step 18 goes
                        // unused.
                        s[(size_t) (t * S + i)] += r[(size_t) (t / blk.ts * S + i)];
                    }
                }
                // The next block starts from the full-rate stream, not from this block's half-rate
                // map, so time strides do not build up across blocks.
                x = unflatten(s, T, x.H, x.C);
            }
            // A copy of the stream as it stands after this stage; s itself goes on accumulating.
            outs.push_back(s);
        }
        vecd d((size_t) (S * T), 0.0);
        const vecd & dense = w["fe.dense_w"];
        for (size_t k = 0; k < 4; ++k) {
            for (size_t i = 0; i < d.size(); ++i) {
                // The weights depend on stage and feature but not on time, hence the modulo by S.
                d[i] += outs[k][i] * dense[k * (size_t) S + i % (size_t) S];
            }
        }
        vecd a1 = linear(d, "pool.l1", S);
        for (double & v : a1) {
            v = std::tanh(v);
        }
        const vecd a = linear(a1, "pool.l2", A);
        vecd stats((size_t) (2 * S));
        // Each feature has its own softmax over time, so two features of the same clip may draw on
        // different steps.
        for (int64_t i = 0; i < S; ++i) {
            double mx = -1e300, z = 0.0;
            for (int64_t t = 0; t < T; ++t) {
                mx = std::max(mx, a[(size_t) (t * S + i)]);
            }
            for (int64_t t = 0; t < T; ++t) {
                z += std::exp(a[(size_t) (t * S + i)] - mx);
            }
            double mean = 0.0, second = 0.0;
            for (int64_t t = 0; t < T; ++t) {
                const double wt = std::exp(a[(size_t) (t * S + i)] - mx) / z;
                const double v = d[(size_t) (t * S + i)];
                mean += wt * v;
                second += wt * v * v;
            }
            stats[(size_t) i] = mean;
            // The weighted variance is the second moment minus the squared mean. It is 0 for a
            // clip of one step and can round to just below 0, so the clamp keeps the root real,
            // with a least deviation of about 3.2e-4.
            stats[(size_t) (S + i)] = std::sqrt(std::min(std::max(second - mean * mean, 1e-7), 3e38));
        }
        const vecd & scale = w["bn.scale"];
        const vecd & shift = w["bn.shift"];
        for (size_t i = 0; i < stats.size(); ++i) {
            stats[i] = stats[i] * scale[i] + shift[i];
        }
        // This row is the speaker embedding; the projection after it takes the E values to the
        // text model's n_out.
        const vecd spk = proj_ref::mul_mat(w["linear.weight"], 2 * S, E, stats);
        return linear(spk, "proj", E);
    }
};

// Steps go in size_x and bins in size_y, and the buffer must hold T * n_mel values with time
// running fastest.
mtmd_image_f32_batch mel_batch(int64_t T, const std::vector<float> & mel) {
    mtmd_image_f32_batch b;
    b.is_audio = true;
    mtmd_image_f32 e;
    e.size_x = (int) T;
    e.size_y = (int) n_mel;
    e.buf = mel;
    b.entries.push_back(e);
    return b;
}

struct encoder_case {
    const char * what;
    int64_t T;
};

// Runs the rows through encode and the reference; the weights are loaded once.
class Zonos3SpeakerEncoder : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The order matters: `weights` writes its values into the model that W_ has loaded. The
        // whole suite shares that model, so a test that alters it has to put it back.
        W_ = new projector_weights(spkenc_file());
        w_ = new weights(W_->model());
    }
    static void TearDownTestSuite() {
        delete w_;
        delete W_;
    }
    static projector_weights * W_;
    static weights * w_;

    // The random part of the clip is seeded from its length, so each row gets its own input and
    // repeats exactly from run to run.
    static void expect_rows_match(const std::vector<encoder_case> & cases) {
        for (const encoder_case & c : cases) {
            SCOPED_TRACE(c.what);
            std::vector<float> mel = random_uniform((size_t) (c.T * n_mel), -1.0f, 1.0f, 3 + (uint64_t) c.T);
            // a slow swell over time, so that the pooling's weights differ between steps
            for (size_t i = 0; i < mel.size(); ++i) {
                mel[i] += (float) std::sin(0.05 * (double) (i % (size_t) c.T));
            }
            const vecd want = reference{*w_}(vecd(mel.begin(), mel.end()), c.T);
            ASSERT_EQ(want.size(), (size_t) n_out);
            mtmd_image_f32_batch batch = mel_batch(c.T, mel);
            const std::vector<float> got = encode_on_path(W_->model(), batch, want.size(), 0);
            EXPECT_LT(rel_err(got, want), 2e-4);
            // the comparison is only as strong as the row follows its clip
            EXPECT_GT(max_magnitude(want), 0.1);
        }
    }
};
projector_weights * Zonos3SpeakerEncoder::W_ = nullptr;
weights * Zonos3SpeakerEncoder::w_ = nullptr;

// One building block of the first block over a sequence "inp_seq" [64, T], named "out_seq".
enum class probe_kind {
    attention,
    position
};
// Derives from the encoder's graph so that its own building blocks can be called on a sequence of
// any length, without the convolutions in front. The image passed in sets no size here.
class block_probe : public mtmd_graph_zonos3_spkenc {
public:
    block_probe(mtmd_subctx & ctx, const mtmd_image_f32 & img, probe_kind kind, int64_t t) :
        mtmd_graph_zonos3_spkenc(ctx, img), kind_(kind), t_(t) {}
    nabla_cgraph * build() override {
        nabla_tensor * x = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, D, t_);
        nabla_set_name(x, "inp_seq");
        nabla_set_input(x);
        // The weights are those of stage 1, block 0, the same prefix that the references are
        // given.
        nabla_tensor * y = kind_ == probe_kind::attention ? self_attn(x, "fe.b1.0.") : pos_conv(x, "fe.b1.0.");
        nabla_set_name(y, "out_seq");
        nabla_set_output(y);
        nabla_graph_expand(gf, y);
        return gf;
    }

private:
    probe_kind kind_;
    int64_t t_;
};

TEST_F(Zonos3SpeakerEncoder, BlocksOverLongSequencesMatchWholeClipReferences) {
    const struct {
        const char * what;
        probe_kind kind;
        int64_t T;
    } cases[] = {
        {"attention, 512 steps: one chunk", probe_kind::attention, 512},
        {"attention, 513 steps: chunks of 512 and 1", probe_kind::attention, 513},
        {"attention, 1025 steps: chunks of 512, 512 and 1", probe_kind::attention, 1025},
        {"position block, 3 steps: the kernel reaches past both ends", probe_kind::position, 3},
        {"position block, 300 steps", probe_kind::position, 300},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<float> x = random_uniform((size_t) (D * c.T), -2.0f, 2.0f, 40 + (uint64_t) c.T);
        const probe_kind kind = c.kind;
        const int64_t T = c.T;
        // Replaces the encoder's graph for this projector type. Kind and length are captured by
        // value, so the maker does not depend on the row being read.
        mtmd_graph_set_test_maker(PROJECTOR_TYPE_ZONOS3_SPKENC,
                                  [kind, T](mtmd_subctx & ctx, const mtmd_image_f32 & img, const mtmd_graph_args &) {
                                      return std::unique_ptr<mtmd_graph>(new block_probe(ctx, img, kind, T));
                                  });
        std::map<std::string, std::vector<float>> out;
        {
            gen_graph_run run(W_->model());
            out = run.run(mtmd_encode_params(), {{"inp_seq", x}}, {"out_seq"});
        }
        // Withdrawn inside the loop, so the next row installs its own and the other tests of the
        // suite get the complete encoder.
        mtmd_graph_set_test_maker(PROJECTOR_TYPE_ZONOS3_SPKENC, nullptr);
        const reference ref{*w_};
        const vecd xd(x.begin(), x.end());
        const vecd want = kind == probe_kind::attention ? ref.self_attn(xd, "fe.b1.0.") : ref.pos_conv(xd, "fe.b1.0.");
        ASSERT_EQ(out["out_seq"].size(), want.size());
        // A single block is held to 1e-5, twenty times tighter than the whole encoder's 2e-4.
        EXPECT_LT(rel_err(out["out_seq"], want), 1e-5);
        EXPECT_GT(max_magnitude(want), 0.1);
    }
}

// An odd length is the case where rounding up matters: 37 frames become 19 half-rate steps, which
// repeat to 38. With one frame the pooling weight is 1 and the variance is 0, so the deviation
// comes from the clamp alone.
TEST_F(Zonos3SpeakerEncoder, ShortClipsAgreeWithTheReference) {
    expect_rows_match({
        {"37 frames: odd, the strided blocks repeat their last step once too often and drop it", 37},
        {"36 frames: even", 36},
        {"1 frame: every block at one step, the variance clamped", 1},
    });
}

// At a stride of 2, 1025 frames become 513 steps, one more than a chunk, so both rates end in a
// chunk of a single query.
TEST_F(Zonos3SpeakerEncoder, LongClipsSplitTheirQueriesIntoChunks) {
    expect_rows_match({
        {"1025 frames: chunks of 512, 512 and 1 at full rate, 512 and 1 at half rate", 1025},
    });
}

TEST_F(Zonos3SpeakerEncoder, GivesOneNamedRowWhateverTheLength) {
    projector_graph_env env(W_->model(), 0);
    // Covers a clip that half rate reduces to one step, an odd one, and one of 600 whose queries
    // need two chunks at full rate but just one at half rate.
    for (const int64_t T : {2, 37, 600}) {
        SCOPED_TRACE(T);
        const std::vector<float> mel = random_uniform((size_t) (T * n_mel), -1.0f, 1.0f, 17);
        const std::vector<float> out = env.run_model(mel_batch(T, mel), {{"inp_raw", mel}});
        EXPECT_EQ(env.out_ne(), (std::vector<int64_t>{n_out, 1, 1, 1}));
        EXPECT_EQ(out.size(), (size_t) n_out);
        // the speaker embedding is named on its way but the projected row is the result
        const std::vector<std::string> & names = env.node_names();
        EXPECT_NE(std::find(names.begin(), names.end(), "spk_embd"), names.end());
    }
}

TEST_F(Zonos3SpeakerEncoder, AMissingWeightFailsTheEncode) {
    mtmd_model & model = W_->model();
    const std::string name = "a.spk.fe.b3.2.attn.o.weight";
    // The pointer is kept because erasing removes the map entry alone; the same tensor is put back
    // at the end.
    nabla_tensor * t = model.spk_tensors.at(name);
    model.spk_tensors.erase(name);
    const std::vector<float> mel((size_t) (8 * n_mel), 0.5f);
    mtmd_image_f32_batch batch = mel_batch(8, mel);
    mtmd_backends backends(nullptr, 1, (size_t) model.max_graph_nodes);
    // Creating the sub-context succeeds without the weight. The lookup fails when the graph is
    // built for the encode, which reports it as an error and returns false.
    mtmd_subctx sc(model, backends, mtmd_subctx_params());
    std::vector<float> out((size_t) n_out, 0.0f);
    {
        mtmd_log_lines log;
        EXPECT_FALSE(sc.encode_simple(1, batch, out));
        EXPECT_TRUE(log.has("encode: invalid map<K, T> key\n", NABLA_LOG_LEVEL_ERROR));
    }
    // The model belongs to the whole suite, so the tests that follow need this entry again.
    model.spk_tensors[name] = t;
}

// Files whose widths break the fixed sizes are refused by the encode instead of stopping the process.
TEST(Zonos3SpeakerEncoderLayout, WidthsOtherThanTheFixedOnesFailTheEncode) {
    const auto resize = [](const std::string & n, std::vector<int64_t> ne) {
        // Captures the name and shape by value, since the edit runs later, when the case's file is
        // made.
        return [n, ne](projector_file & f) { f.add_tensor("a.spk." + n, NABLA_TYPE_F32, ne); };
    };
    const struct {
        const char * what;
        std::function<void(projector_file &)> edit;
        const char * reason;
    } cases[] = {
        {"a head of 3 channels: 1920 features",
         [](projector_file & f) {
             // The four head tensors change together, so the head is consistent in itself; what
             // fails is 640 x 3 = 1920 against the fixed 2560.
             f.add_tensor("a.spk.fe.head.conv.weight", NABLA_TYPE_F32, {3, 3, 1, 3});
             f.add_tensor("a.spk.fe.head.conv.bias", NABLA_TYPE_F32, {3});
             f.add_tensor("a.spk.fe.head.bn.scale", NABLA_TYPE_F32, {3});
             f.add_tensor("a.spk.fe.head.bn.shift", NABLA_TYPE_F32, {3});
         },
         "head bins times channels"},
        {"a position kernel of 111 taps", resize("fe.b2.1.pos.dw.weight", {111, D}), "fe.b2.1.pos.dw.weight taps"},
        {"a strided first sub-block without its shortcut",
         [](projector_file & f) {
             // This sub-block halves the time, so without a shortcut its input has twice the steps
             // of its output and the two cannot be added.
             f.erase_tensor("a.spk.fe.b3.1.cnn.0.sc.weight");
             f.erase_tensor("a.spk.fe.b3.1.cnn.0.sc.bn.scale");
             f.erase_tensor("a.spk.fe.b3.1.cnn.0.sc.bn.shift");
         },
         "fe.b3.1.cnn.0.shortcut"},
        {"three dense columns", resize("fe.dense_w", {S, 3}), "fe.dense_w columns"},
        {"pooled statistics of 4096",
         [](projector_file & f) {
             // Norm and projection agree on 4096, but mean and deviation of 2560 features make
             // 5120.
             f.add_tensor("a.spk.bn.scale", NABLA_TYPE_F32, {4096});
             f.add_tensor("a.spk.bn.shift", NABLA_TYPE_F32, {4096});
             f.add_tensor("a.spk.linear.weight", NABLA_TYPE_F32, {4096, E});
         },
         "pooled statistics width"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        // A model of its own for each case, since the shapes differ. Its values are left as
        // loaded, because the encode is expected to stop at the layout.
        projector_weights W(spkenc_file(c.edit));
        mtmd_model & model = W.model();
        const std::vector<float> mel((size_t) (8 * n_mel), 0.5f);
        mtmd_image_f32_batch batch = mel_batch(8, mel);
        mtmd_backends backends(nullptr, 1, (size_t) model.max_graph_nodes);
        mtmd_subctx sc(model, backends, mtmd_subctx_params());
        std::vector<float> out((size_t) n_out, 0.0f);
        mtmd_log_lines log;
        EXPECT_FALSE(sc.encode_simple(1, batch, out));
        EXPECT_TRUE(log.has(std::string("encode: zonos3: unexpected speaker encoder layout: ") + c.reason + "\n",
                            NABLA_LOG_LEVEL_ERROR));
    }
}

}   // namespace
