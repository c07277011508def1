// Kokoro's three stage graphs, built through the factory on a tiny file, against a float64 model
// of the computation.
#include "gen-graph-run.h"
#include "kokoro-generator-fixture.h"
#include "speech/models/models.h"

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

// The generator's weights, also placed in a hand-made generation model as they are made.
struct kokoro_file : kokoro_weights {
    gen_graph_model m{PROJECTOR_TYPE_KOKORO, 1024};
    kokoro_file() {
        // The sink captures this, so a copied kokoro_file would still write into the model of the
        // object it was copied from. The tests build f in place and hand it on by const reference.
        sink = [this](const std::string & name, const std::vector<int64_t> & shape, const std::vector<float> & values) {
            m.add(name, shape, values);
        };
    }
};

// ---- float64 model ----

seq conv1d(const kokoro_file & f, const std::string & p, const seq & x, int s, int pad, int d) {
    const std::vector<float> & w = f.at(p + ".weight");
    // Shapes list the fastest-varying dimension first. A {K, ci, co} weight therefore has tap k of
    // input i and output o at k + K * (i + ci * o).
    const std::vector<int64_t> & sh = f.ne.at(p + ".weight");
    const int64_t K = sh[0], ci = sh[1], co = sh[2];
    const int64_t T = (int64_t) x.size();
    // Usual convolution length, with the division rounding down. A kernel of 3 with stride 2 and
    // padding 1 takes 4 frames to (4 + 2 - 2 - 1) / 2 + 1 = 2.
    const int64_t To = (T + 2 * pad - d * (K - 1) - 1) / s + 1;
    seq y((size_t) To, vecd((size_t) co, 0.0));
    for (int64_t t = 0; t < To; ++t) {
        for (int64_t o = 0; o < co; ++o) {
            // The bias is optional: a layer stored without one starts its sum at zero.
            double acc = f.has(p + ".bias") ? f.at(p + ".bias")[o] : 0.0;
            for (int64_t i = 0; i < ci; ++i) {
                for (int64_t k = 0; k < K; ++k) {
                    const int64_t src = t * s - pad + k * d;
                    // Positions outside the input are skipped, which amounts to zero padding on
                    // both sides.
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

seq leaky(seq x, double a) {
    for (vecd & r : x) {
        for (double & v : r) {
            v = v > 0 ? v : a * v;
        }
    }
    return x;
}

// Normalises each channel over time, then scales and shifts it with values projected from the
// 128-wide style vector. It reads x[0], so x needs at least one frame.
seq adain(const kokoro_file & f, const std::string & p, const seq & x, const vecd & st) {
    const size_t C = x[0].size(), T = x.size();
    // The projection yields 2 * C values: the first C are scales, the last C are shifts.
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
            // The variance divides by T, not T - 1, so a single frame gives zero instead of a
            // division by zero. The 1e-5 below then keeps a constant channel finite.
            var += (x[t][c] - mean) * (x[t][c] - mean) / T;
        }
        for (size_t t = 0; t < T; ++t) {
            const double n = (x[t][c] - mean) / std::sqrt(var + 1e-5);
            // The scale is an offset from one, so a projection of zeros leaves the plain
            // normalised signal.
            y[t][c] = n * (1.0 + h[c]) + h[C + c];
        }
    }
    return y;
}

// Doubles the frame rate by repeating frames, with no learned weights. It gives the shortcut in
// adain_block the same length as the pooled path.
seq twice(const seq & x) {
    seq y;
    for (const vecd & r : x) {
        y.push_back(r);
        y.push_back(r);
    }
    return y;
}

// Computes (a + b) * scale over the extent of a. b must have at least as many frames and channels,
// since its own size is not checked.
seq add(seq a, const seq & b, double scale = 1.0) {
    for (size_t t = 0; t < a.size(); ++t) {
        for (size_t c = 0; c < a[t].size(); ++c) {
            a[t][c] = (a[t][c] + b[t][c]) * scale;
        }
    }
    return a;
}

seq adain_block(const kokoro_file & f, const std::string & p, const seq & x, const vecd & st) {
    // The presence of a pool weight is what marks a block as upsampling. Such a block returns
    // twice the frames it was given.
    const bool up = f.has(p + ".pool.weight");
    seq r = leaky(adain(f, p + ".norm1", x, st), 0.2);
    if (up) {
        const size_t T = r.size(), C = r[0].size();
        const std::vector<float> & w = f.at(p + ".pool.weight");
        // A per-channel transposed convolution with kernel 3 and stride 2, written out by output
        // position. Tap k of channel c sits at w[k * C + c]. Even outputs see the middle tap only;
        // odd ones combine the last tap of frame t with the first tap of frame t + 1.
        seq u(2 * T, vecd(C));
        for (size_t t = 0; t < T; ++t) {
            for (size_t c = 0; c < C; ++c) {
                // The last frame has no successor, so the final odd output gets its contribution
                // from r[T - 1] alone.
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
    // The shortcut starts from the raw input, before normalisation and activation, and must reach
    // the length of r before the two are added.
    seq s = up ? twice(x) : x;
    // A 1x1 convolution is present where the channel count changes. Without it the shortcut keeps
    // the input's channels, which must then cover those of r.
    if (f.has(p + ".conv1x1.weight")) {
        s = conv1d(f, p + ".conv1x1", s, 1, 0, 1);
    }
    // The factor is 1 / sqrt(2), which keeps the variance level when two independent signals of
    // equal variance are summed.
    return add(r, s, 0.70710677);
}

// Adds sin(al * v)^2 / al to each value, with one al per channel. The division requires every
// alpha to be nonzero.
seq snake(const kokoro_file & f, const std::string & a, seq y) {
    for (vecd & r : y) {
        for (size_t c = 0; c < r.size(); ++c) {
            const double al = f.at(a)[c];
            r[c] += std::pow(std::sin(al * r[c]), 2) / al;
        }
    }
    return y;
}

seq snake_block(const kokoro_file & f, const std::string & p, seq x, const vecd & st) {
    const int dil[3] = {1, 3, 5};
    for (int j = 0; j < 3; ++j) {
        // The kernel size is read from the weight's shape, so the same model serves blocks with
        // different kernels.
        const int K = (int) f.ne.at(num(p + ".convs1.", j, ".weight"))[0];
        seq y = snake(f, num(p + ".alpha1.", j), adain(f, num(p + ".adain1.", j), x, st));
        // This padding preserves the length for odd kernels. With K = 3 and dilation 5 it is 5,
        // and T + 10 - 5 * 2 - 1 + 1 gives T again. The residual sum below relies on that.
        y = conv1d(f, num(p + ".convs1.", j), y, 1, dil[j] * (K - 1) / 2, dil[j]);
        y = snake(f, num(p + ".alpha2.", j), adain(f, num(p + ".adain2.", j), y, st));
        y = conv1d(f, num(p + ".convs2.", j), y, 1, (K - 1) / 2, 1);
        // The residual is added once per dilation, so the next round starts from the updated x,
        // not from the block's input.
        x = add(y, x);
    }
    return x;
}

// Joins along channels, frame by frame. b must have at least as many frames as a, because the loop
// runs over a's length and does not check b.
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
    // The channel order is swapped compared with conv1d: the shape here is {K, co, ci}.
    const int64_t K = sh[0], co = sh[1], ci = sh[2];
    const int64_t T = (int64_t) x.size();
    // With stride K / 2 and padding K / 4, as ref_decoder calls it, a K divisible by 4 multiplies
    // the length by exactly K / 2. K = 20 gives (T - 1) * 10 + 20 - 10 = 10 * T.
    const int64_t To = (T - 1) * s + K - 2 * pad;
    seq y((size_t) To, vecd((size_t) co, 0.0));
    for (int64_t t = 0; t < T; ++t) {
        for (int64_t k = 0; k < K; ++k) {
            const int64_t o = t * s - pad + k;
            // Each input frame is spread over K outputs; those falling in the trimmed padding at
            // either end are dropped.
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
    // The bias is added once per output after the overlaps are summed. Inside the loop above it
    // would be counted once per contributing frame.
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

// The tolerance scales with the largest reference value, not with each element, so small values
// beside a large peak are held to the peak's precision. With tol 2e-5 and a peak of 4 the limit is
// 1e-4. A failed ASSERT leaves this helper but does not stop the calling test.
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

mtmd_encode_params stage_params(mtmd_kokoro_stage & st) {
    mtmd_encode_params p;
    p.gen_process = MTMD_SUBCTX_GEN_PROCESS_GEN_WAV;
    // The parameters keep a pointer to the stage record, so st must outlive every use of the
    // returned value.
    p.kokoro_stage = &st;
    return p;
}

seq ref_decoder(const kokoro_file & f, const seq & asr, const vecd & f0v, const vecd & nv, const seq & har,
                const vecd & st) {
    const std::string d = "a.gen.dec.";
    // Turns a plain curve into a sequence with one channel, the form conv1d takes.
    auto col = [](const vecd & v) {
        seq s;
        for (double x : v) {
            s.push_back({x});
        }
        return s;
    };
    // The pitch and noise curves hold two values per frame of asr. Stride 2 brings them to its
    // length, so that the three can be joined along channels.
    const seq f0 = conv1d(f, d + "F0_conv", col(f0v), 2, 1, 1);
    const seq n = conv1d(f, d + "N_conv", col(nv), 2, 1, 1);
    seq x = adain_block(f, d + "encode", concat(concat(asr, f0), n), st);
    const seq asr_res = conv1d(f, d + "asr_res.0", asr, 1, 0, 1);
    // Block count comes from the tensors found. Each block is fed the reduced asr, f0 and n again
    // at their original length, so only the last block may upsample; otherwise concat would read
    // past their end.
    for (int i = 0; f.has(num(d + "decode.", i, ".conv1.weight")); ++i) {
        x = adain_block(f, num(d + "decode.", i), concat(concat(concat(x, asr_res), f0), n), st);
    }
    const std::string g = d + "generator.";
    for (int u = 0; u < 2; ++u) {
        const int K = (int) f.ne.at(num(g + "ups.", u, ".weight"))[0];
        x = leaky(x, 0.1);
        const int kn = (int) f.ne.at(num(g + "noise_convs.", u, ".weight"))[0];
        // Stride and padding follow from the noise kernel and bring har to the length of the
        // upsampled x. A kernel of 12 gives stride 6 and padding 3, so 241 frames become 235 / 6 +
        // 1 = 40. A kernel of 1 leaves the length alone.
        const int sn = kn >= 2 ? kn / 2 : 1, pn = kn >= 2 ? (sn + 1) / 2 : 0;
        const seq src =
            snake_block(f, num(g + "noise_res.", u), conv1d(f, num(g + "noise_convs.", u), har, sn, pn, 1), st);
        x = conv_transpose(f, num(g + "ups.", u), x, K / 2, K / 4);
        // The harmonic input has one frame more than the upsampled signal, 120 * F + 1 against 120
        // * F. Repeating the second frame in front, a reflection by one, makes the lengths agree
        // before src is added.
        if (u == 1) {
            x.insert(x.begin(), x[1]);
        }
        x = add(x, src);
        // Three blocks per upsampling step run side by side on the same x and are averaged, unlike
        // the rounds inside snake_block, which run in sequence.
        seq sum = snake_block(f, num(g + "resblocks.", 3 * u), x, st);
        sum = add(sum, snake_block(f, num(g + "resblocks.", 3 * u + 1), x, st));
        sum = add(sum, snake_block(f, num(g + "resblocks.", 3 * u + 2), x, st));
        // Adding zeros is just a way to apply the 1/3 scale through add.
        x = add(sum, seq(sum.size(), vecd(sum[0].size(), 0.0)), 0.33333334);
    }
    // The last activation uses a slope of 0.01, not the 0.1 of the upsampling steps. The result
    // stays raw: kokoro_istft takes the exponential and the sine itself.
    return conv1d(f, g + "conv_post", leaky(x, 0.01), 1, 3, 1);
}

}   // namespace

TEST(KokoroStages, TextEncoderMatchesTheReference) {
    // The block count is given by nothing but the tensors added here, so two counts check that the
    // graph follows the file.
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
        // The ids include a repeated token and the first row of the table, and stay below V = 12.
        const std::vector<int32_t> ids = {0, 5, 11, 3, 3, 7, 0};
        mtmd_kokoro_stage st;
        // The sizes are stage number, tokens, frames and harmonic frames. Entries a stage does not
        // use are left at zero here.
        st.sizes = {0, (int32_t) ids.size(), 0, 0};
        gen_graph_run run(f.m.model);
        mtmd_encode_params p = stage_params(st);
        seq x;
        for (int32_t id : ids) {
            // Row id of the table is C consecutive floats starting at id * C.
            x.push_back(vecd(f.at("a.gen.text.embedding.weight").begin() + id * C,
                             f.at("a.gen.text.embedding.weight").begin() + (id + 1) * C));
        }
        for (int i = 0; i < n_blocks; ++i) {
            // Padding 2 with a kernel of 5 keeps the seven frames at seven.
            x = conv1d(f, num("a.gen.text.cnn.", i, ".0"), x, 1, 2, 1);
            // This normalisation runs over the channels of one frame, whereas adain runs over the
            // frames of one channel. Mixing up the axes would still give the right shape.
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
        kokoro_add_predictor(f, 8);
        f.m.upload();
        // Two short lengths are run, with 512 channels per frame laid out frame after frame, as
        // as_seq reads them.
        const std::vector<float> x = seeded((size_t) F * 512, 3, 1.0f);
        const std::vector<float> style = seeded(128, 4, 1.0f);
        mtmd_kokoro_stage st;
        st.sizes = {1, 0, F, 0};
        gen_graph_run run(f.m.model);
        const auto out = run.run(stage_params(st), {{"inp_x", x}, {"inp_style", style}}, {"out_f0", "out_n"});
        const vecd sv(style.begin(), style.end());
        // Both curves come from one run and share input and style; just the weight prefix differs
        // between the branches.
        for (const char * b : {"F0", "N"}) {
            seq y = as_seq(x, 512);
            for (int i = 0; i < 3; ++i) {
                y = adain_block(f, num(std::string("a.gen.pred.") + b + ".", i), y, sv);
            }
            y = conv1d(f, std::string("a.gen.pred.") + b + "_proj", y, 1, 0, 1);
            // One of the three blocks must upsample, so F frames give 2 * F curve values. Checking
            // this separately catches a wrong fixture before the graph is blamed.
            ASSERT_EQ(y.size(), (size_t) (2 * F));
            expect_close(out.at(std::string(b) == "F0" ? "out_f0" : "out_n"), y, 2e-5, b);
        }
    }
}

TEST(KokoroStages, DecoderMatchesTheReference) {
    for (const int F : {2, 3}) {
        SCOPED_TRACE(F);
        kokoro_file f;
        kokoro_add_decoder(f, 8);
        f.m.upload();
        // Each frame stands for 600 samples and a spectrum frame is taken every 5, plus one: 600 *
        // F / 5 + 1, or 241 for F = 2.
        const int n_har = 120 * F + 1;
        const std::vector<float> asr = seeded((size_t) F * 512, 3, 1.0f);
        const std::vector<float> f0 = seeded((size_t) 2 * F, 4, 1.0f);
        const std::vector<float> nn = seeded((size_t) 2 * F, 5, 1.0f);
        // The 22 channels are arbitrary numbers here, not real magnitudes and phases. The
        // comparison concerns the arithmetic alone.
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
        expect_close(out.at("out_spec"), want, 1e-4, "out_spec");
    }
}

TEST(KokoroStages, TheReservationGraphBuilds) {
    kokoro_file f;
    kokoro_add_decoder(f, 8);
    f.m.upload();
    gen_graph_run run(f.m.model);
    // no stage record: the factory's reservation sizes, F = 2 and 241 harmonic frames
    mtmd_encode_params p;
    p.gen_process = MTMD_SUBCTX_GEN_PROCESS_GEN_WAV;
    // Input sizes must fit the reservation for F = 2: two curve values per frame make 4. The
    // values are plain constants because the output's size is checked, not its content.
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
        // The weights of the three stages are present together, so the dropped tensor is the one
        // thing that can be missing.
        f.add("a.gen.text.embedding.weight", {8, 4}, 1.0f);
        kokoro_add_predictor(f, 4);
        kokoro_add_decoder(f, 4);
        f.m.upload();
        // Erasing after the upload removes the name from the lookup while the other tensors stay
        // in place.
        f.m.model.named_tensors.erase(c.drop);
        gen_graph_run run(f.m.model);
        mtmd_kokoro_stage st;
        st.sizes = {c.stage, 3, 2, 241};
        mtmd_encode_params p = stage_params(st);
        mtmd_image_f32_batch batch;
        batch.entries.emplace_back();
        try {
            // Construction and build() share the try block, so the test accepts the exception from
            // either step. Another exception type would escape and fail it.
            std::unique_ptr<mtmd_graph> b = mtmd_build_graph(run.subctx(), batch, &p);
            b->build();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error & e) {
            EXPECT_EQ(std::string(e.what()), std::string("kokoro: missing tensor ") + c.drop);
        }
    }
}

TEST(KokoroStages, TheEncodeChainsTheStagesIntoSamples) {
    const int64_t n_embd = 16;
    kokoro_file f;
    kokoro_add_generator(f, n_embd, 10);
    f.m.upload();
    const std::vector<int32_t> ids = {0, 4, 7, 2, 0};
    const int T = (int) ids.size();
    // The layout is 128 style values for the decoder, 128 for the predictor, then n_embd values
    // for each token: 256 + 16 * 5 = 336 floats.
    std::vector<float> feats = seeded(256 + (size_t) (n_embd * T), 9, 1.0f);
    const float speed = 1.2f;

    // the stages one by one, as tested above
    gen_graph_run run(f.m.model);
    mtmd_kokoro_stage st;
    st.sizes = {0, T, 0, 0};
    const auto text = run.run(stage_params(st), {}, {"out_text"}, {{"inp_tokens", ids}}).at("out_text");
    std::vector<float> x, asr;
    // The frame count F is a result of the predicted durations, so the sizes of the later stages
    // are not known before this call. It also fills x for the predictor and asr for the decoder.
    const int F = kokoro_predict_durations(f.m.model, feats.data() + 256, (int) n_embd, text.data(), T,
                                           feats.data() + 128, speed, x, asr);
    const std::vector<float> pred(feats.begin() + 128, feats.begin() + 256), dec(feats.begin(), feats.begin() + 128);
    st.sizes = {1, T, F, 0};
    auto curves = run.run(stage_params(st), {{"inp_x", x}, {"inp_style", pred}}, {"out_f0", "out_n"});
    // a voiced curve, so that both the harmonics and the noise take part
    std::vector<float> f0 = curves.at("out_f0");
    // The seed must equal the one given to mtmd_gen_state_new below, or the noise in the two
    // harmonic sources would differ and the samples with it.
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
    // F frames give 2 * F curve values of 300 samples each.
    ASSERT_EQ(want.size(), (size_t) 600 * F);

    struct tcase {
        const char * what;
        std::vector<int32_t> ids;
        size_t n_feats;
        bool ok;
    };
    // The rejected cases each break one thing. The single token comes with features of the right
    // size for one token, and the five ids containing 10 keep the right count, so neither can be
    // refused for a size mismatch.
    for (const tcase & c :
         {tcase{"the segment", ids, feats.size(), true}, tcase{"one token", {0}, 256 + (size_t) n_embd, false},
          tcase{"features of another size", ids, feats.size() - 1, false},
          tcase{"a token past the vocabulary", {0, 10, 0, 1, 2}, feats.size(), false}}) {
        SCOPED_TRACE(c.what);
        // A fresh state per case starts the random sequence from the seed again, whatever earlier
        // cases drew.
        std::unique_ptr<mtmd_subctx_gen_state> gs = mtmd_gen_state_new(nullptr, 31, {});
        const std::vector<float> fe(feats.begin(), feats.begin() + (ptrdiff_t) c.n_feats);
        std::vector<float> samples;
        mtmd_encode_params ep;
        // ids, features and samples are passed by address and must stay alive until encode_kokoro
        // returns.
        ep.codes = &c.ids;
        ep.feats = &fe;
        ep.speed = speed;
        ep.gen_state = gs.get();
        ep.out_audio = &samples;
        ASSERT_EQ(run.subctx().encode_kokoro(ep), c.ok);
        // For a refused input the return value is the whole check; the samples are not inspected.
        if (c.ok) {
            ASSERT_EQ(samples.size(), want.size());
            for (size_t i = 0; i < want.size(); ++i) {
                ASSERT_NEAR(samples[i], want[i], 1e-5 * (1.0 + std::fabs(want[i]))) << i;
            }
        }
    }
}
