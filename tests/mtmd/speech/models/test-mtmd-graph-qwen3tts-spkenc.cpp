// qwen3tts's speaker encoder against a float64 model of the computation: the attentive statistics
// pooling alone, the whole encoder (reflection-padded dilated convolutions, Res2 blocks with
// squeeze-and-excitation, aggregation, pooling, projection), and clips too short for its padding,
// which fail their encode.
#include "gen-graph-run.h"
#include "speech/models/models.h"
#include "mtmd-log-lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

using vecd = std::vector<double>;

// The pooling over an input "inp_feats" [C, T], named "out_pool".
class pool_graph : public mtmd_graph_qwen3tts_spkenc {
public:
    // The sizes are passed separately because build() takes the input's shape from them and not
    // from the image.
    pool_graph(mtmd_subctx & ctx, const mtmd_image_f32 & img, int64_t c, int64_t t) :
        mtmd_graph_qwen3tts_spkenc(ctx, img), c_(c), t_(t) {}
    nabla_cgraph * build() override {
        nabla_tensor * inp = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, c_, t_);
        // Tensors are found by name: run_pool fills "inp_feats" and reads "out_pool" under exactly
        // these strings.
        nabla_set_name(inp, "inp_feats");
        nabla_set_input(inp);
        // Calls just the inherited pooling step, so the convolutions in front of it and the
        // projection after it play no part in this comparison.
        nabla_tensor * out = asp_pool(inp);
        nabla_set_name(out, "out_pool");
        nabla_set_output(out);
        // Expanding from the output also adds every operation it depends on.
        nabla_graph_expand(gf, out);
        return gf;
    }

private:
    int64_t c_, t_;
};

// Weights of the two layers that score the frames, for c channels and an inner width of a. Both
// are stored output by output: tdnn_w holds a rows of 3c values, attn_w holds c rows of a values.
struct pool_weights {
    int64_t c, a;
    std::vector<float> tdnn_w, tdnn_b, attn_w, attn_b;
};

// x holds T columns of C values (channel fastest); returns mu then sigma.
vecd ref_pool(const pool_weights & p, const vecd & x, int64_t T) {
    const int64_t C = p.c, A = p.a;
    vecd m((size_t) C, 0.0), s((size_t) C, 0.0);
    for (int64_t c = 0; c < C; ++c) {
        for (int64_t t = 0; t < T; ++t) {
            m[c] += x[t * C + c];
        }
        m[c] /= (double) T;
        for (int64_t t = 0; t < T; ++t) {
            s[c] += (x[t * C + c] - m[c]) * (x[t * C + c] - m[c]);
        }
        // The 1e-12 sits inside the root, so a channel that never changes gets a deviation of 1e-6
        // and not 0.
        s[c] = std::sqrt(s[c] / (double) T + 1e-12);
    }
    // logits[t][c]
    vecd logit((size_t) (T * C));
    for (int64_t t = 0; t < T; ++t) {
        // Each frame is scored together with the mean and deviation of the whole clip, so the
        // input has 3C values: the frame, then the means, then the deviations.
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
            // ReLU first, then tanh, so the hidden values lie between 0 and 1 and are never
            // negative.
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
        // keeps exp from overflowing and does not change the weights: logits 1000 and 1001 become
        // -1 and 0, giving weights of about 0.27 and 0.73.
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
            w[t] /= z;
            mu += w[t] * x[t * C + c];
        }
        double var = 0.0;
        for (int64_t t = 0; t < T; ++t) {
            // The spread is measured around the weighted mean just computed, not around the plain
            // mean m used for scoring.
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
    // A convolution of kernel 1 with the kernel dimension first, so the flat order equals the row
    // order that ref_pool reads.
    m.add("a.asp_tdnn.weight", {1, 3 * p.c, p.a}, p.tdnn_w);
    m.add("a.asp_tdnn.bias", {p.a}, p.tdnn_b);
    m.add("a.asp_attn.weight", {1, p.a, p.c}, p.attn_w);
    m.add("a.asp_attn.bias", {p.c}, p.attn_b);
    m.upload();
    // The tensors have to be installed in the model's own fields as well; adding them by name does
    // not set these pointers.
    m.model.asp_tdnn_w = m.model.named_tensors.at("a.asp_tdnn.weight");
    m.model.asp_tdnn_b = m.model.named_tensors.at("a.asp_tdnn.bias");
    m.model.asp_attn_w = m.model.named_tensors.at("a.asp_attn.weight");
    m.model.asp_attn_b = m.model.named_tensors.at("a.asp_attn.bias");
    const int64_t C = p.c;
    // From here on, graphs of this projector type are built by this maker, which yields the
    // pooling-only graph. Sizes are captured by value, so the maker does not depend on this
    // function's locals.
    mtmd_graph_set_test_maker(PROJECTOR_TYPE_QWEN3TTS_SPKENC,
                              [C, T](mtmd_subctx & ctx, const mtmd_image_f32 & img, const mtmd_graph_args &) {
                                  return std::unique_ptr<mtmd_graph>(new pool_graph(ctx, img, C, T));
                              });
    gen_graph_run run(m.model);
    auto out = run.run(mtmd_encode_params(), {{"inp_feats", x}}, {"out_pool"});
    // The maker is set per projector type, not per run. Left in place, it would also give the
    // whole-encoder tests below a pooling-only graph.
    mtmd_graph_set_test_maker(PROJECTOR_TYPE_QWEN3TTS_SPKENC, nullptr);
    // 2C values in one column: the means followed by the deviations.
    EXPECT_EQ(run.ne("out_pool"), (std::vector<int64_t>{2 * C, 1, 1, 1}));
    return out["out_pool"];
}

// Consecutive seeds keep the four arrays from repeating one another's values.
pool_weights random_weights(int64_t c, int64_t a, uint32_t seed) {
    return {c,
            a,
            seeded_uniform((size_t) (3 * c * a), seed, 0.6f),
            seeded_uniform((size_t) a, seed + 1, 0.3f),
            seeded_uniform((size_t) (a * c), seed + 2, 1.2f),
            seeded_uniform((size_t) c, seed + 3, 0.3f)};
}

TEST(AttentivePooling, WeightedStatisticsMatchTheReference) {
    // Includes more inner units than channels (3 and 5), a clip of just two frames, and a longer
    // one of 40.
    const struct { int64_t c, a, t; } cases[] = {{4, 3, 5}, {8, 6, 17}, {3, 5, 2}, {16, 8, 40}};
    for (const auto & k : cases) {
        SCOPED_TRACE(testing::Message() << "C " << k.c << " A " << k.a << " T " << k.t);
        const pool_weights p = random_weights(k.c, k.a, (uint32_t) (k.c * 7 + k.t));
        const std::vector<float> x = seeded_uniform((size_t) (k.c * k.t), (uint32_t) k.t, 2.0f, 0.5f);
        const std::vector<float> got = run_pool(p, x, k.t);
        const vecd want = ref_pool(p, vecd(x.begin(), x.end()), k.t);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            // The tolerance grows with the expected value and never falls below 2e-5; for an
            // expected 10 it is 2.2e-4.
            EXPECT_NEAR(got[i], want[i], 2e-5 * (1.0 + std::fabs(want[i]))) << i;
        }
    }
}

TEST(AttentivePooling, ConstantLogitsGiveThePlainStatisticsAndOneFrameTheGuard) {
    const int64_t C = 5, A = 4;
    pool_weights p = random_weights(C, A, 3);
    std::fill(p.attn_w.begin(), p.attn_w.end(), 0.0f);   // logits = bias for every frame
    // Equal logits give each frame the weight 1/T, so the result must be the ordinary mean and
    // deviation, here computed without any attention.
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
                EXPECT_FLOAT_EQ(got[c], x[c]);
                // A single frame has weight 1 and no variance, which leaves the guard alone:
                // sqrt(1e-12) = 1e-6.
                EXPECT_NEAR(got[C + c], 1e-6, 1e-9);
            } else {
                EXPECT_NEAR(got[C + c], std::sqrt(var + 1e-12), 1e-5);
            }
        }
    }
}

//
// The whole encoder
//

// A convolution's weights [K, C_in, C_out] (kernel fastest) and bias [C_out].
struct conv_weights {
    int64_t k, cin, cout;
    std::vector<float> w, b;
};

conv_weights random_conv(int64_t k, int64_t cin, int64_t cout, uint32_t seed) {
    // The range shrinks with the number of inputs per output, which keeps the sums at a similar
    // size for all layers: 5 * 5 inputs give 0.3, 1 * 16 give 0.375.
    const float scale = 1.5f / std::sqrt((float) (k * cin));
    return {k, cin, cout, seeded_uniform((size_t) (k * cin * cout), seed, scale),
            seeded_uniform((size_t) cout, seed + 1, 0.2f)};
}

// x holds T frames of cin values (channel fastest); the convolution keeps T frames by reflecting
// d (K - 1) / 2 frames on each side.
vecd ref_conv(const conv_weights & c, const vecd & x, int64_t T, int d) {
    // Half the dilated kernel's reach, for odd kernels: kernel 3 with dilation 4 gives 4, kernel 5
    // with dilation 1 gives 2, and kernel 1 gives 0.
    const int64_t p = d * ((c.k - 1) / 2);
    // Mirrors around the edge frame without repeating it. For T = 5, frame -1 reads frame 1 and
    // frame 5 reads frame 3. It reflects once only, so the padding must be smaller than T: with
    // padding 4, frame -4 still lands on frame 4.
    const auto reflect = [T](int64_t j) { return j < 0 ? -j : j >= T ? 2 * (T - 1) - j : j; };
    vecd y((size_t) (T * c.cout));
    for (int64_t t = 0; t < T; ++t) {
        for (int64_t o = 0; o < c.cout; ++o) {
            double v = c.b[(size_t) o];
            for (int64_t i = 0; i < c.cin; ++i) {
                for (int64_t k = 0; k < c.k; ++k) {
                    // Weights are indexed kernel first, then input channel, then output channel,
                    // the same flat order that install() hands to the graph's tensors.
                    v += (double) c.w[(size_t) (k + c.k * (i + c.cin * o))] *
                         x[(size_t) (reflect(t + k * d - p) * c.cin + i)];
                }
            }
            y[(size_t) (t * c.cout + o)] = v;
        }
    }
    return y;
}

vecd relu(vecd v) {
    for (double & x : v) {
        x = std::max(0.0, x);
    }
    return v;
}

// Channels [from, from + n) of T frames of `width` channels.
vecd channels(const vecd & x, int64_t width, int64_t from, int64_t n, int64_t T) {
    vecd out((size_t) (n * T));
    for (int64_t t = 0; t < T; ++t) {
        std::copy_n(x.begin() + t * width + from, n, out.begin() + t * n);
    }
    return out;
}

// Frames of a (wa channels) and b (wb channels) side by side.
vecd concat(const vecd & a, int64_t wa, const vecd & b, int64_t wb, int64_t T) {
    vecd out;
    for (int64_t t = 0; t < T; ++t) {
        out.insert(out.end(), a.begin() + t * wa, a.begin() + (t + 1) * wa);
        out.insert(out.end(), b.begin() + t * wb, b.begin() + (t + 1) * wb);
    }
    return out;
}

// Two pointwise convolutions around the Res2 part, and the two of the squeeze-and-excitation.
// There are seven Res2 convolutions for eight groups because the first group passes through
// without one.
struct block_weights {
    conv_weights pw1, pw2, se1, se2;
    std::vector<conv_weights> res2;   // 7
};

// Mel bins B, channels C (eight Res2 groups of two), squeeze width S, aggregation width M,
// attention width A, embedding width E; input kernel 5 and Res2 kernel 3, so the widest reflection
// (dilation 4) pads 4 frames.
struct spkenc_weights {
    static constexpr int64_t B = 5, C = 16, S = 4, M = 12, A = 6, E = 7;
    conv_weights in = random_conv(5, B, C, 100);
    std::vector<block_weights> blocks;
    conv_weights out = random_conv(1, 3 * C, M, 200);
    pool_weights pool = random_weights(M, A, 300);
    conv_weights fc = random_conv(1, 2 * M, E, 400);

    spkenc_weights() {
        for (uint32_t i = 0; i < 3; ++i) {
            // The last member starts empty and is filled by the loop below. Seeds go up in twos,
            // since random_conv uses the given seed for the weights and the next one for the bias.
            block_weights b{random_conv(1, C, C, 10 + 40 * i),
                            random_conv(1, C, C, 12 + 40 * i),
                            random_conv(1, C, S, 14 + 40 * i),
                            random_conv(1, S, C, 16 + 40 * i),
                            {}};
            for (uint32_t j = 0; j < 7; ++j) {
                b.res2.push_back(random_conv(3, C / 8, C / 8, 20 + 40 * i + 2 * j));
            }
            blocks.push_back(b);
        }
    }

    // mel: T frames of B bins, frame-major.
    vecd reference(const vecd & mel, int64_t T) const {
        // With kernel 3 the blocks pad 2, 3 and 4 frames, so the third block sets the shortest
        // clip this model can process: 5 frames.
        static const int dilation[3] = {2, 3, 4};
        vecd x = relu(ref_conv(in, mel, T, 1));
        std::vector<vecd> outs;
        for (size_t i = 0; i < 3; ++i) {
            const block_weights & b = blocks[i];
            const vecd y0 = relu(ref_conv(b.pw1, x, T, 1));
            const int64_t g = C / 8;
            // Group 0 goes into the output as it is.
            vecd y = channels(y0, C, 0, g, T);
            vecd prev;
            for (int64_t j = 1; j < 8; ++j) {
                vecd xj = channels(y0, C, j * g, g, T);
                // From group 2 on, the previous group's output is added before the convolution, so
                // later groups see a wider stretch of time. Group 1 has nothing to add, because
                // group 0 has no convolution.
                if (j >= 2) {
                    for (size_t k = 0; k < xj.size(); ++k) {
                        xj[k] += prev[k];
                    }
                }
                prev = relu(ref_conv(b.res2[(size_t) j - 1], xj, T, dilation[i]));
                // Before this step y holds j groups: at j = 7 it joins 14 channels with 2 and is
                // back at all 16.
                y = concat(y, j * g, prev, g, T);
            }
            y = relu(ref_conv(b.pw2, y, T, 1));
            vecd e((size_t) C, 0.0);
            for (int64_t t = 0; t < T; ++t) {
                for (int64_t c = 0; c < C; ++c) {
                    // The squeeze: one mean per channel over the whole clip.
                    e[(size_t) c] += y[(size_t) (t * C + c)] / (double) T;
                }
            }
            // The channel means are treated as a clip of one frame. That works with the reflection
            // because these kernels have size 1 and need no padding.
            e = ref_conv(b.se2, relu(ref_conv(b.se1, e, 1, 1)), 1, 1);
            for (int64_t t = 0; t < T; ++t) {
                for (int64_t c = 0; c < C; ++c) {
                    double & v = y[(size_t) (t * C + c)];
                    // The sigmoid of e scales a channel equally in all frames, and the block's
                    // input is added after that scaling, so the gate does not dampen the residual
                    // path.
                    v = v / (1.0 + std::exp(-e[(size_t) c])) + x[(size_t) (t * C + c)];
                }
            }
            x = y;
            outs.push_back(y);
        }
        // The aggregation takes the outputs of all three blocks, 3 * 16 = 48 channels per frame,
        // not just the last one.
        const vecd cat = concat(concat(outs[0], C, outs[1], C, T), 2 * C, outs[2], C, T);
        const vecd m = relu(ref_conv(out, cat, T, 1));
        // Pooling turns T frames of 12 channels into 24 values, which the projection treats as one
        // frame and maps to 7. The embedding's size therefore does not depend on the clip's
        // length.
        return ref_conv(fc, ref_pool(pool, m, T), 1, 1);
    }

    // The model of these weights, as the loader lays it out.
    void install(gen_graph_model & g) const {
        // Adds the weight and bias under the given name and stores both tensors in the model's
        // fields, which are passed as references to pointers.
        const auto add = [&](const std::string & name, const conv_weights & c, nabla_tensor *& w,
                             nabla_tensor *& bias) {
            g.add(name + ".weight", {c.k, c.cin, c.cout}, c.w);
            g.add(name + ".bias", {c.cout}, c.b);
            w = g.model.named_tensors.at(name + ".weight");
            bias = g.model.named_tensors.at(name + ".bias");
        };
        mtmd_model & m = g.model;
        add("a.conv1d.0", in, m.conv1d_1_w, m.conv1d_1_b);
        m.layers.assign(3, mtmd_layer());
        for (size_t i = 0; i < 3; ++i) {
            mtmd_layer & l = m.layers[i];
            // Tensor names count the blocks from 1, while the layers and these weights count from
            // 0: layer 0 is "a.blk.1".
            const std::string p = "a.blk." + std::to_string(i + 1) + ".";
            add(p + "conv_pw1", blocks[i].pw1, l.conv_pw1_w, l.conv_pw1_b);
            add(p + "conv_pw2", blocks[i].pw2, l.conv_pw2_w, l.conv_pw2_b);
            add(p + "se_conv1", blocks[i].se1, l.se_conv1_w, l.se_conv1_b);
            add(p + "se_conv2", blocks[i].se2, l.se_conv2_w, l.se_conv2_b);
            // Sized before the loop, because add() writes through references to the elements.
            l.res2_w.assign(7, nullptr);
            l.res2_b.assign(7, nullptr);
            for (size_t j = 0; j < 7; ++j) {
                add(p + "res2." + std::to_string(j), blocks[i].res2[j], l.res2_w[j], l.res2_b[j]);
            }
        }
        add("a.conv_out", out, m.conv_out_w, m.conv_out_b);
        g.add("a.asp_tdnn.weight", {1, 3 * M, A}, pool.tdnn_w);
        g.add("a.asp_tdnn.bias", {A}, pool.tdnn_b);
        g.add("a.asp_attn.weight", {1, A, M}, pool.attn_w);
        g.add("a.asp_attn.bias", {M}, pool.attn_b);
        m.asp_tdnn_w = m.named_tensors.at("a.asp_tdnn.weight");
        m.asp_tdnn_b = m.named_tensors.at("a.asp_tdnn.bias");
        m.asp_attn_w = m.named_tensors.at("a.asp_attn.weight");
        m.asp_attn_b = m.named_tensors.at("a.asp_attn.bias");
        add("mm.a.fc", fc, m.mm_fc_w, m.mm_fc_b);
        // Comes last, once every tensor has been added.
        g.upload();
    }
};

TEST(Qwen3ttsSpeakerEncoder, EmbeddingMatchesTheReference) {
    const spkenc_weights W;
    gen_graph_model g(PROJECTOR_TYPE_QWEN3TTS_SPKENC);
    W.install(g);
    gen_graph_run run(g.model);
    // 5 frames: one more than the widest padding; 9 and 40: reflections well inside the clip
    for (const int64_t T : {5, 9, 40}) {
        SCOPED_TRACE(testing::Message() << T << " frames");
        // "inp_raw" holds frames fastest, then bins
        const std::vector<float> raw = seeded_uniform((size_t) (T * spkenc_weights::B), (uint32_t) T, 1.0f);
        vecd mel((size_t) (T * spkenc_weights::B));
        for (int64_t t = 0; t < T; ++t) {
            for (int64_t b = 0; b < spkenc_weights::B; ++b) {
                // Transposes the graph's input for reference(), which reads frame by frame. With T
                // = 5, frame 3 of bin 2 sits at 3 + 5 * 2 = 13 in raw and at 3 * 5 + 2 = 17 in
                // mel.
                mel[(size_t) (t * spkenc_weights::B + b)] = raw[(size_t) (t + T * b)];
            }
        }
        // The same run serves all lengths, so the image size has to be set again before each one.
        run.set_image((int) T, (int) spkenc_weights::B);
        auto out = run.run(mtmd_encode_params(), {{"inp_raw", raw}}, {"spk_embedding"});
        const vecd want = W.reference(mel, T);
        const std::vector<float> & got = out["spk_embedding"];
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(run.ne("spk_embedding"), (std::vector<int64_t>{spkenc_weights::E, 1, 1, 1}));
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i], want[i], 1e-4 * (1.0 + std::fabs(want[i]))) << i;
        }
    }
}

TEST(Qwen3ttsSpeakerEncoder, AClipNoLongerThanThePaddingFailsItsEncode) {
    const spkenc_weights W;
    gen_graph_model g(PROJECTOR_TYPE_QWEN3TTS_SPKENC);
    W.install(g);
    gen_graph_run run(g.model);
    // 4 frames is the longest clip that must fail and 5 the shortest that must pass. The passing
    // clip comes last, so it also shows that the sub-context still encodes after two failures.
    for (const int64_t T : {1, 4, 5}) {
        SCOPED_TRACE(testing::Message() << T << " frames");
        mtmd_image_f32_batch batch;
        batch.is_audio = true;
        mtmd_image_f32 e;
        e.size_x = (int) T;
        e.size_y = (int) spkenc_weights::B;
        e.buf = seeded_uniform((size_t) (T * spkenc_weights::B), 7, 1.0f);
        batch.entries.push_back(e);
        std::vector<float> emb((size_t) spkenc_weights::E);
        mtmd_encode_params p;
        p.imgs = &batch;
        p.out_embd = &emb;
        // Created anew for each length, just before the encode, so a message from an earlier clip
        // cannot satisfy the check below.
        mtmd_log_lines log;
        const bool ok = run.subctx().encode(p);
        EXPECT_EQ(ok, T > 4);
        if (!ok) {
            // The whole line is compared, including the clip's length, the padding and the error
            // level, so rewording the message means changing it here too.
            EXPECT_TRUE(log.has("encode: qwen3tts_spkenc: a speaker reference of " + std::to_string(T) +
                                    " mel frames is too short for the encoder's padding of 4 frames\n",
                                NABLA_LOG_LEVEL_ERROR))
                << (log.lines.empty() ? "" : log.lines.back());
        }
    }
}

}   // namespace
