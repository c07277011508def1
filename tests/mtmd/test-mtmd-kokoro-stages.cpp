// Kokoro's three stage graphs, built through the factory on a tiny file, against a float64 model
// of the computation.
#include "gen-graph-run.h"
#include "models/models.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

using vecd = std::vector<double>;
using seq = std::vector<vecd>;   // [time][channel]

// Values lie around offset, within scale on either side: a draw of 2147483648 maps to exactly
// offset. The arithmetic is written out because the results of std::uniform_real_distribution may
// differ between standard libraries, while the engine's own sequence may not.
std::vector<float> seeded(size_t n, uint32_t seed, float scale, float offset = 0.0f) {
    std::mt19937 rng(seed);
    std::vector<float> v(n);
    for (float & x : v) {
        x = offset + scale * (float) ((double) rng() / 4294967296.0 * 2.0 - 1.0);
    }
    return v;
}

// Builds indexed tensor names: num("a.gen.text.cnn.", 0, ".1.beta") is "a.gen.text.cnn.0.1.beta".
std::string num(const std::string & a, int i, const char * b = "") { return a + std::to_string(i) + b; }

// Keeps each tensor twice: in m, from which the graph under test is built, and in v and ne, which
// the float64 model reads. Both sides thus see the same weights and shapes. Tests add the tensors,
// call m.upload(), and only then run a graph.
struct kokoro_file {
    gen_graph_model m{PROJECTOR_TYPE_KOKORO, 1024};
    std::map<std::string, std::vector<float>> v;
    std::map<std::string, std::vector<int64_t>> ne;
    // Advances with each tensor, so two tensors of one shape differ. The contents therefore depend
    // on the order of the add calls.
    uint32_t seed = 1;
    // The first dimension of shape varies fastest in the data, which is the layout that the index
    // formulas of the model assume.
    void add(const std::string & name, std::vector<int64_t> shape, float scale, float offset = 0.0f) {
        size_t n = 1;
        for (int64_t d : shape) {
            n *= (size_t) d;
        }
        v[name] = seeded(n, seed++, scale, offset);
        ne[name] = shape;
        m.add(name, shape, v[name]);
    }
    // The weights shrink with the square root of the number of inputs per output, for example 1.2
    // / sqrt(3 * 512) = 0.031. This keeps the signal at a similar level through a long chain of
    // layers, so the tolerances stay meaningful.
    void conv(const std::string & p, int64_t k, int64_t c_in, int64_t c_out, bool bias = true) {
        add(p + ".weight", {k, c_in, c_out}, 1.2f / std::sqrt((float) (k * c_in)));
        if (bias) {
            add(p + ".bias", {c_out}, 0.1f);
        }
    }
    // Maps the 128 style values to 2 * c numbers: the first c scale the channels and the last c
    // shift them.
    void adain(const std::string & p, int64_t c) {
        add(p + ".fc.weight", {128, 2 * c}, 0.05f);
        add(p + ".fc.bias", {2 * c}, 0.2f);
    }
    // Which optional tensors exist decides the variant: the model looks for pool to upsample and
    // for conv1x1 to change the width of the skip path. When c_in differs from c_out, conv1x1 is
    // required, or the two paths could not be added.
    void adain_block(const std::string & p, int64_t c_in, int64_t c_out, bool pool, bool conv1x1) {
        adain(p + ".norm1", c_in);
        if (pool) {
            // Channel first, then the three taps, so tap k of channel c is at k * c_in + c. That
            // differs from the other convolutions, where the tap varies fastest.
            add(p + ".pool.weight", {c_in, 3}, 0.6f);
            add(p + ".pool.bias", {c_in}, 0.1f);
        }
        conv(p + ".conv1", 3, c_in, c_out);
        adain(p + ".norm2", c_out);
        conv(p + ".conv2", 3, c_out, c_out);
        if (conv1x1) {
            conv(p + ".conv1x1", 1, c_in, c_out, false);
        }
    }
    void snake_block(const std::string & p, int64_t c, int64_t k) {
        for (int j = 0; j < 3; ++j) {
            adain(num(p + ".adain1.", j), c);
            adain(num(p + ".adain2.", j), c);
            conv(num(p + ".convs1.", j), k, c, c);
            conv(num(p + ".convs2.", j), k, c, c);
            // Centred on 1 and at least about 0.7, since the snake function divides by alpha.
            add(num(p + ".alpha1.", j), {c}, 0.3f, 1.0f);
            add(num(p + ".alpha2.", j), {c}, 0.3f, 1.0f);
        }
    }
    bool has(const std::string & n) const { return v.count(n) != 0; }
    // Throws std::out_of_range for a name that was not added, so a misspelt name in the model
    // stops the test.
    const std::vector<float> & at(const std::string & n) const { return v.at(n); }
};

// ---- float64 model ----

seq conv1d(const kokoro_file & f, const std::string & p, const seq & x, int s, int pad, int d) {
    const std::vector<float> & w = f.at(p + ".weight");
    const std::vector<int64_t> & sh = f.ne.at(p + ".weight");
    const int64_t K = sh[0], ci = sh[1], co = sh[2];
    const int64_t T = (int64_t) x.size();
    // With T = 4, kernel 3, padding 1 and stride 2 this is (4 + 2 - 2 - 1) / 2 + 1 = 2, using
    // integer division. That is how the decoder's pitch and energy curves go from 2F steps to F.
    const int64_t To = (T + 2 * pad - d * (K - 1) - 1) / s + 1;
    seq y((size_t) To, vecd((size_t) co, 0.0));
    for (int64_t t = 0; t < To; ++t) {
        for (int64_t o = 0; o < co; ++o) {
            double acc = f.has(p + ".bias") ? f.at(p + ".bias")[o] : 0.0;
            for (int64_t i = 0; i < ci; ++i) {
                for (int64_t k = 0; k < K; ++k) {
                    // Positions before the start or past the end are skipped below, which amounts
                    // to padding with zeros.
                    const int64_t src = t * s - pad + k * d;
                    if (src >= 0 && src < T) {
                        acc += w[(size_t) (k + K * (i + ci * o))] * x[src][i];
                    }
                }
            }
            y[t][o] = acc;
        }
    }
    return y;
}

// Takes its input by value and returns the changed copy, so the caller's sequence stays intact for
// a skip path.
seq leaky(seq x, double a) {
    for (vecd & r : x) {
        for (double & v : r) {
            v = v > 0 ? v : a * v;
        }
    }
    return x;
}

// Normalises each channel over time, then applies the scale and shift derived from the style
// vector st. The text encoder test does the opposite and normalises each time step over its
// channels.
seq adain(const kokoro_file & f, const std::string & p, const seq & x, const vecd & st) {
    const size_t C = x[0].size(), T = x.size();
    vecd h(2 * C);
    for (size_t o = 0; o < 2 * C; ++o) {
        h[o] = f.at(p + ".fc.bias")[o];
        for (size_t i = 0; i < 128; ++i) {
            h[o] += f.at(p + ".fc.weight")[o * 128 + i] * st[i];
        }
    }
    seq y = x;
    for (size_t c = 0; c < C; ++c) {
        double mean = 0.0, var = 0.0;
        for (size_t t = 0; t < T; ++t) {
            mean += x[t][c] / T;
        }
        for (size_t t = 0; t < T; ++t) {
            // Divides by T, not T - 1, so a sequence of one step gives 0 instead of a division by
            // zero.
            var += (x[t][c] - mean) * (x[t][c] - mean) / T;
        }
        for (size_t t = 0; t < T; ++t) {
            // The small term under the root keeps a constant channel finite: its deviation is 0,
            // and the output is just the shift.
            const double n = (x[t][c] - mean) / std::sqrt(var + 1e-5);
            y[t][c] = n * (1.0 + h[c]) + h[C + c];
        }
    }
    return y;
}

// Repeats each step once, [a, b] becoming [a, a, b, b], so that the skip path is as long as the
// upsampled main path.
seq twice(const seq & x) {
    seq y;
    for (const vecd & r : x) {
        y.push_back(r);
        y.push_back(r);
    }
    return y;
}

// The factor applies to the sum, not to b alone. The loops follow the size of a, so b must have at
// least as many steps and channels.
seq add(seq a, const seq & b, double scale = 1.0) {
    for (size_t t = 0; t < a.size(); ++t) {
        for (size_t c = 0; c < a[t].size(); ++c) {
            a[t][c] = (a[t][c] + b[t][c]) * scale;
        }
    }
    return a;
}

// Two rounds of normalisation, activation and convolution, added to a skip path that starts from
// the raw input x and not from the normalised signal.
seq adain_block(const kokoro_file & f, const std::string & p, const seq & x, const vecd & st) {
    const bool up = f.has(p + ".pool.weight");
    seq r = leaky(adain(f, p + ".norm1", x, st), 0.2);
    if (up) {
        const size_t T = r.size(), C = r[0].size();
        const std::vector<float> & w = f.at(p + ".pool.weight");
        // A transposed convolution per channel with stride 2 and three taps, written out by output
        // position. Even steps see only the middle tap; odd steps combine the last tap of step t
        // with the first tap of step t + 1, which counts as zero after the end. T steps become
        // exactly 2T.
        seq u(2 * T, vecd(C));
        for (size_t t = 0; t < T; ++t) {
            for (size_t c = 0; c < C; ++c) {
                const double nx = t + 1 < T ? r[t + 1][c] : 0.0;
                u[2 * t][c] = r[t][c] * w[C + c] + f.at(p + ".pool.bias")[c];
                u[2 * t + 1][c] = r[t][c] * w[2 * C + c] + nx * w[c] + f.at(p + ".pool.bias")[c];
            }
        }
        r = u;
    }
    r = conv1d(f, p + ".conv1", r, 1, 1, 1);
    r = leaky(adain(f, p + ".norm2", r, st), 0.2);
    r = conv1d(f, p + ".conv2", r, 1, 1, 1);
    seq s = up ? twice(x) : x;
    if (f.has(p + ".conv1x1.weight")) {
        s = conv1d(f, p + ".conv1x1", s, 1, 0, 1);
    }
    // Multiplying by 1 / sqrt(2) keeps the sum of two paths of similar strength at about the level
    // of one.
    return add(r, s, 0.70710677);
}

// Computes x + sin(alpha * x)^2 / alpha with a separate alpha for each channel, so 0 stays 0.
seq snake(const kokoro_file & f, const std::string & a, seq y) {
    for (vecd & r : y) {
        for (size_t c = 0; c < r.size(); ++c) {
            const double al = f.at(a)[c];
            r[c] += std::pow(std::sin(al * r[c]), 2) / al;
        }
    }
    return y;
}

// Three residual rounds. Each applies a dilated and then a plain convolution, with its own
// normalisation and snake function before each, and adds the result to the input of that round.
seq snake_block(const kokoro_file & f, const std::string & p, seq x, const vecd & st) {
    const int dil[3] = {1, 3, 5};
    for (int j = 0; j < 3; ++j) {
        const int K = (int) f.ne.at(num(p + ".convs1.", j, ".weight"))[0];
        seq y = snake(f, num(p + ".alpha1.", j), adain(f, num(p + ".adain1.", j), x, st));
        // This padding keeps the length for odd kernels, which the residual sum needs. With K = 7
        // and dilation 5 it is 15, and the 30 added steps equal the 5 * 6 that the kernel reaches
        // over.
        y = conv1d(f, num(p + ".convs1.", j), y, 1, dil[j] * (K - 1) / 2, dil[j]);
        y = snake(f, num(p + ".alpha2.", j), adain(f, num(p + ".adain2.", j), y, st));
        y = conv1d(f, num(p + ".convs2.", j), y, 1, (K - 1) / 2, 1);
        x = add(y, x);
    }
    return x;
}

// Joins the channels of each step and leaves the number of steps as it is; b needs at least as
// many steps as a.
seq concat(const seq & a, const seq & b) {
    seq y = a;
    for (size_t t = 0; t < y.size(); ++t) {
        y[t].insert(y[t].end(), b[t].begin(), b[t].end());
    }
    return y;
}

seq conv_transpose(const kokoro_file & f, const std::string & p, const seq & x, int s, int pad) {
    const std::vector<float> & w = f.at(p + ".weight");
    const std::vector<int64_t> & sh = f.ne.at(p + ".weight");
    const int64_t K = sh[0], co = sh[1], ci = sh[2];
    const int64_t T = (int64_t) x.size();
    // With stride K / 2 and padding K / 4, as the decoder uses it, the length is multiplied by the
    // stride: T = 4 and K = 20 give 3 * 10 + 20 - 10 = 40.
    const int64_t To = (T - 1) * s + K - 2 * pad;
    seq y((size_t) To, vecd((size_t) co, 0.0));
    for (int64_t t = 0; t < T; ++t) {
        for (int64_t k = 0; k < K; ++k) {
            // Each input step is spread over K output steps. What falls into the cropped margin on
            // either side is dropped.
            const int64_t o = t * s - pad + k;
            if (o < 0 || o >= To) {
                continue;
            }
            for (int64_t c = 0; c < co; ++c) {
                for (int64_t i = 0; i < ci; ++i) {
                    y[o][c] += w[(size_t) (k + K * (c + co * i))] * x[t][i];
                }
            }
        }
    }
    // The bias is added after all contributions, once per output step. Inside the loops above it
    // would be counted once for each overlapping tap.
    for (vecd & r : y) {
        for (int64_t c = 0; c < co; ++c) {
            r[c] += f.at(p + ".bias")[c];
        }
    }
    return y;
}

seq as_seq(const std::vector<float> & v, size_t C) {   // channel-major data [C, T] -> [T][C]
    seq y(v.size() / C, vecd(C));
    for (size_t t = 0; t < y.size(); ++t) {
        for (size_t c = 0; c < C; ++c) {
            y[t][c] = v[t * C + c];
        }
    }
    return y;
}

// Compares data stored channel by channel within each time step to the model. The tolerance grows
// with the largest expected magnitude: a peak of 9 and tol 2e-5 allow 2e-4, also for values near
// zero. At least one time step is required, as want[0] gives the width.
void expect_close(const std::vector<float> & got, const seq & want, double tol, const char * what) {
    ASSERT_EQ(got.size(), want.size() * want[0].size()) << what;
    double peak = 0.0;
    for (const vecd & r : want) {
        for (double v : r) {
            peak = std::max(peak, std::fabs(v));
        }
    }
    const size_t C = want[0].size();
    for (size_t t = 0; t < want.size(); ++t) {
        for (size_t c = 0; c < C; ++c) {
            ASSERT_NEAR(got[t * C + c], want[t][c], tol * (1.0 + peak)) << what << " t " << t << " c " << c;
        }
    }
}

// Keeps a pointer to st, which must outlive the parameters. As the tests fill them, the four sizes
// are the stage (0 text, 1 predictor, 2 decoder), the token count, the frame count F and the
// number of harmonic frames.
mtmd_encode_params stage_params(mtmd_kokoro_stage & st) {
    mtmd_encode_params p;
    p.gen_process = MTMD_SUBCTX_GEN_PROCESS_GEN_WAV;
    p.kokoro_stage = &st;
    return p;
}

// The predictor: block 0 changes the width (conv1x1), block 1 upsamples without conv1x1, block 2
// keeps both.
void add_predictor(kokoro_file & f, int64_t c) {
    // The two branches have the same structure but separate weights, and so need separate checks.
    for (const char * b : {"F0", "N"}) {
        const std::string p = std::string("a.gen.pred.") + b + ".";
        f.adain_block(p + "0", 512, c, false, true);
        f.adain_block(p + "1", c, c, true, false);
        f.adain_block(p + "2", c, c, false, false);
        f.conv(std::string("a.gen.pred.") + b + "_proj", 1, c, 1);
    }
}

// The decoder and a two-stage generator of strides 10 and 6 (2F x 60 = 120F).
void add_decoder(kokoro_file & f, int64_t c) {
    const std::string d = "a.gen.dec.";
    f.conv(d + "F0_conv", 3, 1, 1);
    f.conv(d + "N_conv", 3, 1, 1);
    // 514 channels are the 512 of the aligned text plus one each from F0_conv and N_conv.
    f.adain_block(d + "encode", 514, c, false, true);
    f.conv(d + "asr_res.0", 1, 512, 4);
    // Each decode block sees the c channels of the previous block plus 4 from asr_res and one from
    // each curve, hence c + 6.
    f.adain_block(d + "decode.0", c + 6, c, false, true);
    f.adain_block(d + "decode.1", c + 6, c, true, true);
    const std::string g = d + "generator.";
    const int64_t ch[3] = {c, 4, 2};
    // The model takes half the kernel as the stride, so 20 and 12 stand for the strides 10 and 6.
    const int64_t k_up[2] = {20, 12};
    const int64_t k_n[2] = {12, 1};
    for (int u = 0; u < 2; ++u) {
        // Added directly rather than through conv, because a transposed convolution stores its
        // output width before its input width.
        f.add(num(g + "ups.", u, ".weight"), {k_up[u], ch[u + 1], ch[u]}, 0.5f);
        f.add(num(g + "ups.", u, ".bias"), {ch[u + 1]}, 0.1f);
        f.conv(num(g + "noise_convs.", u), k_n[u], 22, ch[u + 1]);
        f.snake_block(num(g + "noise_res.", u), ch[u + 1], u == 0 ? 7 : 11);
        // Three blocks per stage with kernels 3, 5 and 7, numbered on across the stages: 0 to 2,
        // then 3 to 5.
        for (int k = 3 * u; k < 3 * u + 3; ++k) {
            f.snake_block(num(g + "resblocks.", k), ch[u + 1], 3 + 2 * (k % 3));
        }
    }
    f.conv(g + "conv_post", 7, 2, 22);
}

// Chains the blocks above into the whole decoder: encode, the decode blocks at frame rate, then
// two generator stages that each mix in a branch computed from the harmonic frames har.
seq ref_decoder(const kokoro_file & f, const seq & asr, const vecd & f0v, const vecd & nv, const seq & har,
                const vecd & st) {
    const std::string d = "a.gen.dec.";
    auto col = [](const vecd & v) {
        seq s;
        for (double x : v) {
            s.push_back({x});
        }
        return s;
    };
    // Stride 2 brings the curves from 2F steps down to F, the rate of the text features they are
    // joined to.
    const seq f0 = conv1d(f, d + "F0_conv", col(f0v), 2, 1, 1);
    const seq n = conv1d(f, d + "N_conv", col(nv), 2, 1, 1);
    seq x = adain_block(f, d + "encode", concat(concat(asr, f0), n), st);
    const seq asr_res = conv1d(f, d + "asr_res.0", asr, 1, 0, 1);
    // Stops at the first index without a weight. The side inputs stay at F steps, so only the last
    // block may upsample; here decode.1 leaves 2F steps.
    for (int i = 0; f.has(num(d + "decode.", i, ".conv1.weight")); ++i) {
        x = adain_block(f, num(d + "decode.", i), concat(concat(concat(x, asr_res), f0), n), st);
    }
    const std::string g = d + "generator.";
    for (int u = 0; u < 2; ++u) {
        const int K = (int) f.ne.at(num(g + "ups.", u, ".weight"))[0];
        x = leaky(x, 0.1);
        const int kn = (int) f.ne.at(num(g + "noise_convs.", u, ".weight"))[0];
        // Kernel 12 gives stride 6 and padding 3, kernel 1 gives stride 1 without padding. For F =
        // 2 the 241 harmonic frames become 40 steps in the first stage and stay 241 in the second,
        // matching the upsampled signal each time.
        const int sn = kn >= 2 ? kn / 2 : 1, pn = kn >= 2 ? (sn + 1) / 2 : 0;
        const seq src =
            snake_block(f, num(g + "noise_res.", u), conv1d(f, num(g + "noise_convs.", u), har, sn, pn, 1), st);
        x = conv_transpose(f, num(g + "ups.", u), x, K / 2, K / 4);
        if (u == 1) {
            // Mirrors one step at the front, outside the edge value itself. It turns the 120F
            // steps into 120F + 1, the length of the harmonic branch added next.
            x.insert(x.begin(), x[1]);
        }
        x = add(x, src);
        seq sum = snake_block(f, num(g + "resblocks.", 3 * u), x, st);
        sum = add(sum, snake_block(f, num(g + "resblocks.", 3 * u + 1), x, st));
        sum = add(sum, snake_block(f, num(g + "resblocks.", 3 * u + 2), x, st));
        // Averages the three blocks, which all started from the same x. Adding a sequence of zeros
        // is just a way to apply the factor.
        x = add(sum, seq(sum.size(), vecd(sum[0].size(), 0.0)), 0.33333334);
    }
    return conv1d(f, g + "conv_post", leaky(x, 0.01), 1, 3, 1);
}

}   // namespace

TEST(KokoroStages, TextEncoderMatchesTheReference) {
    // The number of blocks is not passed to the graph, so both counts check that it follows the
    // tensors present.
    for (const int n_blocks : {1, 3}) {
        SCOPED_TRACE(n_blocks);
        const int64_t C = 16, V = 12;
        kokoro_file f;
        f.add("a.gen.text.embedding.weight", {C, V}, 1.0f);
        for (int i = 0; i < n_blocks; ++i) {
            f.conv(num("a.gen.text.cnn.", i, ".0"), 5, C, C);
            f.add(num("a.gen.text.cnn.", i, ".1.gamma"), {C}, 0.2f, 1.0f);
            f.add(num("a.gen.text.cnn.", i, ".1.beta"), {C}, 0.2f);
        }
        f.m.upload();
        // Covers the first and the last row of the 12 entry vocabulary and a token repeated in a
        // row.
        const std::vector<int32_t> ids = {0, 5, 11, 3, 3, 7, 0};
        mtmd_kokoro_stage st;
        st.sizes = {0, (int32_t) ids.size(), 0, 0};
        gen_graph_run run(f.m.model);
        mtmd_encode_params p = stage_params(st);
        seq x;
        for (int32_t id : ids) {
            x.push_back(vecd(f.at("a.gen.text.embedding.weight").begin() + id * C,
                             f.at("a.gen.text.embedding.weight").begin() + (id + 1) * C));
        }
        for (int i = 0; i < n_blocks; ++i) {
            x = conv1d(f, num("a.gen.text.cnn.", i, ".0"), x, 1, 2, 1);
            // Mean and variance run over the 16 channels of one time step, so the steps do not
            // influence each other here.
            for (vecd & r : x) {
                double mean = 0.0, var = 0.0;
                for (double v : r) {
                    mean += v / C;
                }
                for (double v : r) {
                    var += (v - mean) * (v - mean) / C;
                }
                for (int64_t c = 0; c < C; ++c) {
                    r[c] = (r[c] - mean) / std::sqrt(var + 1e-5) * f.at(num("a.gen.text.cnn.", i, ".1.gamma"))[c] +
                           f.at(num("a.gen.text.cnn.", i, ".1.beta"))[c];
                }
            }
            x = leaky(x, 0.2);
        }
        const auto out = run.run(p, {}, {"out_text"}, {{"inp_tokens", ids}});
        ASSERT_EQ(out.count("out_text"), 1u);
        expect_close(out.at("out_text"), x, 2e-5, "out_text");
    }
}

TEST(KokoroStages, PredictorMatchesTheReference) {
    for (const int F : {2, 5}) {
        SCOPED_TRACE(F);
        kokoro_file f;
        add_predictor(f, 8);
        f.m.upload();
        // F steps of 512 channels, the channels of one step lying together as as_seq expects.
        const std::vector<float> x = seeded((size_t) F * 512, 3, 1.0f);
        const std::vector<float> style = seeded(128, 4, 1.0f);
        mtmd_kokoro_stage st;
        st.sizes = {1, 0, F, 0};
        gen_graph_run run(f.m.model);
        const auto out = run.run(stage_params(st), {{"inp_x", x}, {"inp_style", style}}, {"out_f0", "out_n"});
        const vecd sv(style.begin(), style.end());
        for (const char * b : {"F0", "N"}) {
            seq y = as_seq(x, 512);
            for (int i = 0; i < 3; ++i) {
                y = adain_block(f, num(std::string("a.gen.pred.") + b + ".", i), y, sv);
            }
            y = conv1d(f, std::string("a.gen.pred.") + b + "_proj", y, 1, 0, 1);
            // Block 1 doubles the steps, so both curves have two values per frame.
            ASSERT_EQ(y.size(), (size_t) (2 * F));
            expect_close(out.at(std::string(b) == "F0" ? "out_f0" : "out_n"), y, 2e-5, b);
        }
    }
}

TEST(KokoroStages, DecoderMatchesTheReference) {
    for (const int F : {2, 3}) {
        SCOPED_TRACE(F);
        kokoro_file f;
        add_decoder(f, 8);
        f.m.upload();
        // The generator multiplies 2F steps by 10 * 6 and mirrors one more in front: F = 3 gives
        // 361.
        const int n_har = 120 * F + 1;
        const std::vector<float> asr = seeded((size_t) F * 512, 3, 1.0f);
        const std::vector<float> f0 = seeded((size_t) 2 * F, 4, 1.0f);
        const std::vector<float> nn = seeded((size_t) 2 * F, 5, 1.0f);
        const std::vector<float> har = seeded((size_t) n_har * 22, 6, 1.0f);
        const std::vector<float> style = seeded(128, 7, 1.0f);
        mtmd_kokoro_stage st;
        st.sizes = {2, 0, F, n_har};
        gen_graph_run run(f.m.model);
        const auto out = run.run(
            stage_params(st), {{"inp_asr", asr}, {"inp_f0", f0}, {"inp_n", nn}, {"inp_har", har}, {"inp_style", style}},
            {"out_spec"});
        const seq want = ref_decoder(f, as_seq(asr, 512), vecd(f0.begin(), f0.end()), vecd(nn.begin(), nn.end()),
                                     as_seq(har, 22), vecd(style.begin(), style.end()));
        ASSERT_EQ(want.size(), (size_t) n_har);
        // A wider tolerance than in the other stages, as rounding errors add up over a much longer
        // chain.
        expect_close(out.at("out_spec"), want, 1e-4, "out_spec");
    }
}

TEST(KokoroStages, TheReservationGraphBuilds) {
    kokoro_file f;
    add_decoder(f, 8);
    f.m.upload();
    gen_graph_run run(f.m.model);
    // no stage record: the factory's reservation sizes, F = 2 and 241 harmonic frames
    mtmd_encode_params p;
    p.gen_process = MTMD_SUBCTX_GEN_PROCESS_GEN_WAV;
    // The inputs follow those sizes: 2 frames of 512 channels, 2F = 4 curve values and 241 = 120 *
    // 2 + 1 harmonic frames. Only the output's size is checked.
    const auto out = run.run(p,
                             {{"inp_asr", std::vector<float>(2 * 512, 0.1f)},
                              {"inp_f0", std::vector<float>(4, 100.0f)},
                              {"inp_n", std::vector<float>(4, 0.0f)},
                              {"inp_har", std::vector<float>(241 * 22, 0.0f)},
                              {"inp_style", std::vector<float>(128, 0.0f)}},
                             {"out_spec"});
    ASSERT_EQ(out.count("out_spec"), 1u);
    EXPECT_EQ(out.at("out_spec").size(), 241u * 22);
}

// Each case removes one tensor that its stage needs and expects the error to give exactly that
// name, from all three stages and from plain as well as deeply nested blocks.
TEST(KokoroStages, AMissingWeightThrowsWithItsName) {
    struct tcase {
        int stage;
        const char * drop;
    };
    for (const tcase c : {tcase{1, "a.gen.pred.N.2.norm2.fc.bias"}, tcase{1, "a.gen.pred.F0_proj.weight"},
                          tcase{2, "a.gen.dec.generator.resblocks.4.alpha2.1"}, tcase{2, "a.gen.dec.asr_res.0.weight"},
                          tcase{0, "a.gen.text.embedding.weight"}}) {
        SCOPED_TRACE(c.drop);
        kokoro_file f;
        f.add("a.gen.text.embedding.weight", {8, 4}, 1.0f);
        // The tensors of all stages are present, so the dropped one is the only reason a stage can
        // fail.
        add_predictor(f, 4);
        add_decoder(f, 4);
        f.m.upload();
        // Removes the tensor from the lookup by name after the upload, leaving the rest of the
        // model in place.
        f.m.model.named_tensors.erase(c.drop);
        gen_graph_run run(f.m.model);
        mtmd_kokoro_stage st;
        st.sizes = {c.stage, 3, 2, 241};
        mtmd_encode_params p = stage_params(st);
        mtmd_image_f32_batch batch;
        batch.entries.emplace_back();
        try {
            // Creating the graph and building it are both inside the try block, so the error may
            // come from either.
            std::unique_ptr<mtmd_graph> b = mtmd_build_graph(run.subctx(), batch, &p);
            b->build();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error & e) {
            EXPECT_EQ(std::string(e.what()), std::string("kokoro: missing tensor ") + c.drop);
        }
    }
}

namespace {

// One bidirectional layer of 256 units per direction. The 1024 rows are four gates of 256, and the
// "_reverse" tensors hold the second direction, so the joined output is 512 wide.
void add_lstm(kokoro_file & f, const std::string & p, int64_t n_in) {
    for (const char * s : {"", "_reverse"}) {
        f.add(p + ".weight_ih_l0" + s, {n_in, 1024}, 1.5f / std::sqrt((float) n_in));
        f.add(p + ".weight_hh_l0" + s, {256, 1024}, 1.5f / 16.0f);
        f.add(p + ".bias_l0" + s, {1024}, 0.3f);
    }
}

// A whole tiny kokoro generator: a 512-wide text encoder, the duration model, predictor, decoder
// and harmonic source.
void add_generator(kokoro_file & f, int64_t n_embd, int64_t n_vocab) {
    // 512 wide, unlike the 16 in the encoder test, because the output feeds an LSTM with 512
    // inputs.
    f.add("a.gen.text.embedding.weight", {512, n_vocab}, 1.0f);
    f.conv("a.gen.text.cnn.0.0", 5, 512, 512);
    f.add("a.gen.text.cnn.0.1.gamma", {512}, 0.2f, 1.0f);
    f.add("a.gen.text.cnn.0.1.beta", {512}, 0.2f);
    f.add("a.gen.bert_enc.weight", {n_embd, 512}, 1.0f);
    f.add("a.gen.bert_enc.bias", {512}, 0.2f);
    // 640 inputs are 512 features plus the 128 style values.
    add_lstm(f, "a.gen.pred.text_encoder.lstms.0", 640);
    f.adain("a.gen.pred.text_encoder.lstms.1", 512);   // its ".fc": 1024 x 128
    add_lstm(f, "a.gen.pred.lstm", 640);
    f.add("a.gen.pred.duration_proj.linear_layer.weight", {512, 8}, 0.05f);
    f.add("a.gen.pred.duration_proj.linear_layer.bias", {8}, 0.3f);
    add_lstm(f, "a.gen.pred.shared", 640);
    add_lstm(f, "a.gen.text.lstm", 512);
    add_predictor(f, 8);
    add_decoder(f, 8);
    f.add("a.gen.dec.generator.m_source.l_linear.weight", {9}, 0.5f);
    f.add("a.gen.dec.generator.m_source.l_linear.bias", {1}, 0.05f);
}

}   // namespace

TEST(KokoroStages, TheEncodeChainsTheStagesIntoSamples) {
    const int64_t n_embd = 16;
    kokoro_file f;
    add_generator(f, n_embd, 10);
    f.m.upload();
    const std::vector<int32_t> ids = {0, 4, 7, 2, 0};
    const int T = (int) ids.size();
    // Laid out as 128 decoder style values, 128 predictor style values, then n_embd values for
    // each token: 256 + 16 * 5 = 336 in all.
    std::vector<float> feats = seeded(256 + (size_t) (n_embd * T), 9, 1.0f);
    const float speed = 1.2f;

    // the stages one by one, as tested above
    gen_graph_run run(f.m.model);
    mtmd_kokoro_stage st;
    st.sizes = {0, T, 0, 0};
    const auto text = run.run(stage_params(st), {}, {"out_text"}, {{"inp_tokens", ids}}).at("out_text");
    std::vector<float> x, asr;
    // Returns the frame count F, which sizes the two later stages, and fills x for the predictor
    // and asr for the decoder.
    const int F = kokoro_predict_durations(f.m.model, feats.data() + 256, (int) n_embd, text.data(), T,
                                           feats.data() + 128, speed, x, asr);
    const std::vector<float> pred(feats.begin() + 128, feats.begin() + 256), dec(feats.begin(), feats.begin() + 128);
    st.sizes = {1, T, F, 0};
    auto curves = run.run(stage_params(st), {{"inp_x", x}, {"inp_style", pred}}, {"out_f0", "out_n"});
    // a voiced curve, so that both the harmonics and the noise take part
    std::vector<float> f0 = curves.at("out_f0");
    // Has to match the seed given to mtmd_gen_state_new below, or the noise in the harmonic source
    // would differ and so would the samples.
    std::mt19937 rng(31);
    std::vector<float> har;
    const int n_har = kokoro_harmonic_source(f.m.model, f0, rng, har);
    st.sizes = {2, T, F, n_har};
    const auto spec =
        run.run(stage_params(st),
                {{"inp_asr", asr}, {"inp_style", dec}, {"inp_f0", f0}, {"inp_n", curves.at("out_n")}, {"inp_har", har}},
                {"out_spec"})
            .at("out_spec");
    std::vector<float> want;
    kokoro_istft(spec, want);
    // 600 samples per frame, that is 5 for each of the 120F steps between the spectrum's 120F + 1
    // frames.
    ASSERT_EQ(want.size(), (size_t) 600 * F);

    struct tcase {
        const char * what;
        std::vector<int32_t> ids;
        size_t n_feats;
        bool ok;
    };
    // Each refused case breaks one condition. The single token comes with features of the right
    // size (272), so its count is the reason; the last case uses id 10 where a vocabulary of 10
    // ends at 9.
    for (const tcase & c :
         {tcase{"the segment", ids, feats.size(), true}, tcase{"one token", {0}, 256 + (size_t) n_embd, false},
          tcase{"features of another size", ids, feats.size() - 1, false},
          tcase{"a token past the vocabulary", {0, 10, 0, 1, 2}, feats.size(), false}}) {
        SCOPED_TRACE(c.what);
        // A new state for each case, so the random sequence starts from the seed again and does
        // not depend on the cases before it.
        std::unique_ptr<mtmd_subctx_gen_state> gs = mtmd_gen_state_new(nullptr, 31, {});
        const std::vector<float> fe(feats.begin(), feats.begin() + (ptrdiff_t) c.n_feats);
        std::vector<float> samples;
        mtmd_encode_params ep;
        // The parameters only point to the tokens, features, state and output, so these must live
        // until the encode call returns.
        ep.codes = &c.ids;
        ep.feats = &fe;
        ep.speed = speed;
        ep.gen_state = gs.get();
        ep.out_audio = &samples;
        // Bad input is expected to be reported by the return value, not by an exception.
        ASSERT_EQ(run.subctx().encode_kokoro(ep), c.ok);
        if (c.ok) {
            ASSERT_EQ(samples.size(), want.size());
            for (size_t i = 0; i < want.size(); ++i) {
                ASSERT_NEAR(samples[i], want[i], 1e-5 * (1.0 + std::fabs(want[i]))) << i;
            }
        }
    }
}
