// qwen3tts's speaker-encoder pieces: the attentive statistics pooling against a float64 model of
// the computation, and the convolution's refusal of inputs no longer than its reflection padding.
#include "gen-graph-run.h"
#include "models/models.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

using vecd = std::vector<double>;

// The pooling over an input "inp_feats" [C, T], named "out_pool".
class pool_graph : public mtmd_graph_qwen3tts_spkenc {
public:
    // The image is only passed on to the base class; the input's shape comes from c and t.
    pool_graph(mtmd_subctx & ctx, const mtmd_image_f32 & img, int64_t c, int64_t t) :
        mtmd_graph_qwen3tts_spkenc(ctx, img), c_(c), t_(t) {}
    // Replaces the encoder's whole graph, so asp_pool runs by itself on a plain input. The two
    // tensor names are the keys run_pool uses to feed the data and fetch the result, and must
    // match them.
    nabla_cgraph * build() override {
        nabla_tensor * inp = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, c_, t_);
        nabla_set_name(inp, "inp_feats");
        nabla_set_input(inp);
        nabla_tensor * out = asp_pool(inp);
        nabla_set_name(out, "out_pool");
        nabla_set_output(out);
        nabla_graph_expand(gf, out);
        return gf;
    }

private:
    int64_t c_, t_;
};

struct pool_weights {
    // c is the channel count and a the width of the attention layer. The weights are flat with the
    // input index fastest: tdnn_w has a rows of 3 * c values, attn_w has c rows of a.
    int64_t c, a;
    std::vector<float> tdnn_w, tdnn_b, attn_w, attn_b;
};

// x holds T columns of C values (channel fastest); returns mu then sigma.
vecd ref_pool(const pool_weights & p, const std::vector<float> & x, int64_t T) {
    const int64_t C = p.c, A = p.a;
    // Plain mean and deviation over time come first, since they are part of the attention's input.
    // The weighted statistics that are returned are computed at the end.
    vecd m((size_t) C, 0.0), s((size_t) C, 0.0);
    for (int64_t c = 0; c < C; ++c) {
        for (int64_t t = 0; t < T; ++t) {
            m[c] += x[t * C + c];
        }
        m[c] /= (double) T;
        for (int64_t t = 0; t < T; ++t) {
            s[c] += (x[t * C + c] - m[c]) * (x[t * C + c] - m[c]);
        }
        // Divides by T, not T - 1, so one frame is valid. The 1e-12 under the root gives a
        // constant channel a deviation of 1e-6 instead of 0.
        s[c] = std::sqrt(s[c] / (double) T + 1e-12);
    }
    // logits[t][c]
    vecd logit((size_t) (T * C));
    for (int64_t t = 0; t < T; ++t) {
        // A frame's own values, followed by the means and deviations, which are the same for every
        // frame. With C = 4 they fill 0 to 3, 4 to 7 and 8 to 11.
        vecd u((size_t) (3 * C));
        for (int64_t c = 0; c < C; ++c) {
            u[c] = x[t * C + c];
            u[C + c] = m[c];
            u[2 * C + c] = s[c];
        }
        vecd h((size_t) A);
        for (int64_t o = 0; o < A; ++o) {
            double v = p.tdnn_b[o];
            for (int64_t i = 0; i < 3 * C; ++i) {
                v += (double) p.tdnn_w[o * 3 * C + i] * u[i];
            }
            // Negative sums are cut to 0 before the tanh, so h is never negative.
            h[o] = std::tanh(std::max(0.0, v));
        }
        for (int64_t c = 0; c < C; ++c) {
            double v = p.attn_b[c];
            for (int64_t i = 0; i < A; ++i) {
                v += (double) p.attn_w[c * A + i] * h[i];
            }
            logit[t * C + c] = v;
        }
    }
    vecd out((size_t) (2 * C));
    for (int64_t c = 0; c < C; ++c) {
        // The softmax runs over time, separately for each channel. Subtracting the largest logit
        // keeps exp from overflowing and cancels out in the division by z: logits 1 and 3 become
        // 0.135 and 1, then weights 0.119 and 0.881.
        double mx = -1e300, z = 0.0;
        for (int64_t t = 0; t < T; ++t) {
            mx = std::max(mx, logit[t * C + c]);
        }
        vecd w((size_t) T);
        for (int64_t t = 0; t < T; ++t) {
            w[t] = std::exp(logit[t * C + c] - mx);
            z += w[t];
        }
        double mu = 0.0;
        for (int64_t t = 0; t < T; ++t) {
            // z is complete by now, so weights can be normalised and summed into the mean in one
            // pass.
            w[t] /= z;
            mu += w[t] * x[t * C + c];
        }
        // The spread is taken around the weighted mean, so mu must be finished before this loop
        // starts.
        double var = 0.0;
        for (int64_t t = 0; t < T; ++t) {
            var += w[t] * (x[t * C + c] - mu) * (x[t * C + c] - mu);
        }
        out[c] = mu;
        out[C + c] = std::sqrt(var + 1e-12);
    }
    return out;
}

// Runs the pooling graph over x [C, T] with the weights installed in a fresh model.
std::vector<float> run_pool(const pool_weights & p, const std::vector<float> & x, int64_t T) {
    gen_graph_model m(PROJECTOR_TYPE_QWEN3TTS_SPKENC);
    m.add("a.asp_tdnn.weight", {1, 3 * p.c, p.a}, p.tdnn_w);
    m.add("a.asp_tdnn.bias", {p.a}, p.tdnn_b);
    m.add("a.asp_attn.weight", {1, p.a, p.c}, p.attn_w);
    m.add("a.asp_attn.bias", {p.c}, p.attn_b);
    m.upload();
    // The model's pooling fields are pointed at the named tensors by hand, before the graph is
    // built.
    m.model.asp_tdnn_w = m.model.named_tensors.at("a.asp_tdnn.weight");
    m.model.asp_tdnn_b = m.model.named_tensors.at("a.asp_tdnn.bias");
    m.model.asp_attn_w = m.model.named_tensors.at("a.asp_attn.weight");
    m.model.asp_attn_b = m.model.named_tensors.at("a.asp_attn.bias");
    const int64_t C = p.c;
    // The maker is registered per projector type, outside this function's own objects, so it is
    // set before the run and cleared after it. C and T are captured by value.
    mtmd_graph_set_test_maker(PROJECTOR_TYPE_QWEN3TTS_SPKENC,
                              [C, T](mtmd_subctx & ctx, const mtmd_image_f32 & img, const mtmd_graph_args &) {
                                  return std::unique_ptr<mtmd_graph>(new pool_graph(ctx, img, C, T));
                              });
    gen_graph_run run(m.model);
    auto out = run.run(mtmd_encode_params(), {{"inp_feats", x}}, {"out_pool"});
    mtmd_graph_set_test_maker(PROJECTOR_TYPE_QWEN3TTS_SPKENC, nullptr);
    // One column of 2 * C values, the means followed by the deviations, in the same order as
    // ref_pool's result.
    EXPECT_EQ(run.ne("out_pool"), (std::vector<int64_t>{2 * C, 1, 1, 1}));
    return out["out_pool"];
}

// The values follow the field order of pool_weights, and each table has its own seed. For c = 4
// and a = 3 the sizes are 36, 3, 12 and 4.
pool_weights random_weights(int64_t c, int64_t a, uint32_t seed) {
    return {c,
            a,
            seeded_uniform((size_t) (3 * c * a), seed, 0.6f),
            seeded_uniform((size_t) a, seed + 1, 0.3f),
            seeded_uniform((size_t) (a * c), seed + 2, 1.2f),
            seeded_uniform((size_t) c, seed + 3, 0.3f)};
}

TEST(AttentivePooling, WeightedStatisticsMatchTheReference) {
    // The sizes include C above and below A, and T from 2 to 40, so mixed-up dimensions are
    // unlikely to go unnoticed.
    const struct { int64_t c, a, t; } cases[] = {{4, 3, 5}, {8, 6, 17}, {3, 5, 2}, {16, 8, 40}};
    for (const auto & k : cases) {
        SCOPED_TRACE(testing::Message() << "C " << k.c << " A " << k.a << " T " << k.t);
        const pool_weights p = random_weights(k.c, k.a, (uint32_t) (k.c * 7 + k.t));
        const std::vector<float> x = seeded_uniform((size_t) (k.c * k.t), (uint32_t) k.t, 2.0f, 0.5f);
        const std::vector<float> got = run_pool(p, x, k.t);
        const vecd want = ref_pool(p, x, k.t);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            // The tolerance is absolute near zero and grows with the value: 2e-5 at 0, 4e-5 at 1.
            // The graph works in float, the reference in double.
            EXPECT_NEAR(got[i], want[i], 2e-5 * (1.0 + std::fabs(want[i]))) << i;
        }
    }
}

TEST(AttentivePooling, ConstantLogitsGiveThePlainStatisticsAndOneFrameTheGuard) {
    const int64_t C = 5, A = 4;
    pool_weights p = random_weights(C, A, 3);
    // With equal logits over time the softmax gives each frame 1 / T. The biases differ between
    // channels, but that doesn't matter because each channel is normalised by itself.
    std::fill(p.attn_w.begin(), p.attn_w.end(), 0.0f);   // logits = bias for every frame
    for (const int64_t T : {1, 6}) {
        SCOPED_TRACE(testing::Message() << T << " frames");
        const std::vector<float> x = seeded_uniform((size_t) (C * T), 9, 1.5f);
        const std::vector<float> got = run_pool(p, x, T);
        ASSERT_EQ(got.size(), (size_t) (2 * C));
        for (int64_t c = 0; c < C; ++c) {
            double mean = 0.0, var = 0.0;
            for (int64_t t = 0; t < T; ++t) {
                mean += x[t * C + c];
            }
            mean /= (double) T;
            for (int64_t t = 0; t < T; ++t) {
                var += (x[t * C + c] - mean) * (x[t * C + c] - mean);
            }
            var /= (double) T;
            EXPECT_NEAR(got[c], mean, 1e-5);
            if (T == 1) {
                // A single frame has weight 1, so the mean is the frame itself.
                EXPECT_FLOAT_EQ(got[c], x[c]);
                // The variance is 0 here, which leaves just the guard: sqrt(1e-12) = 1e-6.
                EXPECT_NEAR(got[C + c], 1e-6, 1e-9);
            } else {
                EXPECT_NEAR(got[C + c], std::sqrt(var + 1e-12), 1e-5);
            }
        }
    }
}

}   // namespace

namespace {

// One speaker-encoder convolution over "inp_feats" [C, T], named "out_conv".
class conv_graph : public mtmd_graph_qwen3tts_spkenc {
public:
    // Like pool_graph, it takes its input shape from c and t; the dilation is handed on to the
    // convolution.
    conv_graph(mtmd_subctx & ctx, const mtmd_image_f32 & img, int64_t c, int64_t t, int dilation) :
        mtmd_graph_qwen3tts_spkenc(ctx, img), c_(c), t_(t), dilation_(dilation) {}
    nabla_cgraph * build() override {
        nabla_tensor * inp = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, c_, t_);
        nabla_set_name(inp, "inp_feats");
        nabla_set_input(inp);
        // The weights are looked up by name in the model, so the test has to add c.weight and
        // c.bias before a graph is built.
        nabla_tensor * out =
            spkenc_conv1d(inp, model.named_tensors.at("c.weight"), model.named_tensors.at("c.bias"), dilation_);
        nabla_set_name(out, "out_conv");
        nabla_set_output(out);
        nabla_graph_expand(gf, out);
        return gf;
    }

private:
    int64_t c_, t_;
    int dilation_;
};

}   // namespace

TEST(SpeakerEncoderConv, InputsNoLongerThanTheReflectionPaddingAreRefused) {
    // kernel 3: dilation d pads d frames on each side, which reflection can do from d + 1 frames on
    const struct {
        int64_t t;
        int dilation;
        // Each dilation d is tried with d frames, which must be refused, and with d + 1, the
        // shortest input that passes.
        bool refused;
    } cases[] = {{4, 4, true}, {5, 4, false}, {2, 2, true}, {3, 2, false}, {1, 1, true}, {2, 1, false}};
    const int64_t C = 2;
    gen_graph_model m(PROJECTOR_TYPE_QWEN3TTS_SPKENC);
    // Kernel 3 with 2 channels in and 2 out, 12 weights. The model is shared by the cases, since
    // only the input length and the dilation change.
    m.add("c.weight", {3, C, C}, seeded_uniform(3 * C * C, 5, 0.5f));
    m.add("c.bias", {C}, seeded_uniform(C, 6, 0.2f));
    m.upload();
    for (const auto & c : cases) {
        SCOPED_TRACE(testing::Message() << c.t << " frames, dilation " << c.dilation);
        const int64_t t = c.t;
        const int d = c.dilation;
        // The maker has to be in place before gen_graph_run is created. It is replaced for each
        // case because t and d are fixed in the lambda.
        mtmd_graph_set_test_maker(PROJECTOR_TYPE_QWEN3TTS_SPKENC,
                                  [t, d](mtmd_subctx & ctx, const mtmd_image_f32 & img, const mtmd_graph_args &) {
                                      return std::unique_ptr<mtmd_graph>(new conv_graph(ctx, img, C, t, d));
                                  });
        gen_graph_run run(m.model);
        const std::vector<float> x = seeded_uniform((size_t) (C * t), 7, 1.0f);
        if (c.refused) {
            try {
                run.run(mtmd_encode_params(), {{"inp_feats", x}}, {"out_conv"});
                // Reached only if run returned normally. The failure is not fatal, so the maker is
                // still cleared and the remaining cases run.
                ADD_FAILURE() << "the short input was not refused";
            } catch (const std::runtime_error & e) {
                EXPECT_EQ(std::string(e.what()), "qwen3tts: the mel input of " + std::to_string(t) +
                                                     " frames is shorter than the speaker encoder's padding of " +
                                                     std::to_string(d));
            }
        } else {
            run.run(mtmd_encode_params(), {{"inp_feats", x}}, {"out_conv"});
            // The length is kept: the padding adds 2 * d frames and the dilated kernel takes away
            // as many. For 5 frames and dilation 4 that is 5 + 8 - 8 = 5.
            EXPECT_EQ(run.ne("out_conv"), (std::vector<int64_t>{C, t, 1, 1}));
        }
        mtmd_graph_set_test_maker(PROJECTOR_TYPE_QWEN3TTS_SPKENC, nullptr);
    }
}
