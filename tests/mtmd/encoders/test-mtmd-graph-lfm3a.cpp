// The streaming lfm3a encoder computed on the CPU through a sub-context's encode against a
// double-precision pass over the whole clip (a causal stride-2 subsampler from zero history, short
// convolutions from zero history, rotary attention over the last window frames): its state
// layout, single steps, and a clip fed in steps with the state carried between them. The
// sub-context's flash attention keeps keys and values in half precision.
#include "speech/models/mtmd-graph-lfm3a-gen.h"
#include "encoders/audio/mtmd-graph-lfm3a.h"

#include "projector-fixtures-stream.h"
#include "projector-stream-env.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace tarn_test;
using proj_ref::vecd;

namespace {

const int64_t E = 16;     // encoder width
const int64_t H = 2;      // heads
// Must stay E / H, since the references step through a frame's E values as H heads of D.
const int64_t D = 8;      // head width
const int64_t FF = 24;    // feed-forward width
const int64_t C = 4;      // subsampler channels
const int64_t KC = 3;     // short-convolution kernel
const int64_t WIN = 6;    // attention window, the frame itself included
const int64_t PH = 20;    // projector hidden width
const int64_t P = 12;     // output width
const int64_t NMEL = 8;   // mel bins: 4, 2 and 1 after the strided convolutions

using stream_fixture::blk;

struct lfm3a_model {
    const char * name;
    std::vector<bool> conv;   // per layer: a short convolution, else attention
};
// Between them the two models cover both mixers. Lfm3aGen takes entry 0 and runs its layers 1 and
// 2 as attention, so the order and the layer kinds of that entry matter.
const std::vector<lfm3a_model> & models() {
    static const std::vector<lfm3a_model> m = {
        {"convolution, attention, attention", {true, false, false}},
        {"all convolution", {true, true}},
    };
    return m;
}

// The bin count is a parameter because the state layout test also tries 128 and 130 bins.
// clip_reference() assumes NMEL, so a file with another count cannot be checked against it.
projector_file lfm3a_file(const lfm3a_model & m, int64_t n_mel = NMEL) {
    stream_fixture::lfm3a_shape s;
    s.E = E;
    s.H = H;
    s.FF = FF;
    s.C = C;
    s.KC = KC;
    s.PH = PH;
    s.n_out = P;
    s.n_mel = n_mel;
    s.window = (uint32_t) WIN;
    s.conv = m.conv;
    projector_file f(37);
    stream_fixture::lfm3a(f, s);
    return f;
}

// Multiplies rows of width in by the named weight and gives rows of width out. A bias, where there
// is one, is added by the caller.
vecd mm(const projector_weights & W, const std::string & n, const vecd & x, int64_t in, int64_t out) {
    return proj_ref::mul_mat(W.w(n), in, out, x);
}

// Planes [C][F][T]: one stride-2 convolution after a zero frame with a zero frame behind,
// depthwise or over all channels, one zero bin on both sides of the frequency axis.
vecd strided_conv(const projector_weights & W, int i, const vecd & x, int64_t IC, int64_t F, int64_t T, bool dw,
                  int64_t & F_out, int64_t & T_out) {
    const vecd w = W.w("a.conv1d." + std::to_string(i) + ".weight");
    const vecd b = W.w("a.conv1d." + std::to_string(i) + ".bias");
    // Halves and rounds up: 8 gives 4, 3 gives 2, 1 gives 1.
    F_out = (F - 1) / 2 + 1;
    T_out = (T - 1) / 2 + 1;
    vecd y((size_t) (C * F_out * T_out));
    for (int64_t oc = 0; oc < C; ++oc) {
        for (int64_t fo = 0; fo < F_out; ++fo) {
            for (int64_t to = 0; to < T_out; ++to) {
                double s = b[(size_t) oc];
                for (int64_t ic = dw ? oc : 0; ic < (dw ? oc + 1 : IC); ++ic) {
                    for (int64_t kf = 0; kf < 3; ++kf) {
                        for (int64_t kt = 0; kt < 3; ++kt) {
                            // Output position fo is centred on input 2 * fo and reaches one to
                            // either side. In time, output 0 reads frames -1, 0 and 1, and output
                            // 1 reads 1, 2 and 3. With an even frame count the last output ends
                            // exactly on the last frame, so a following step needs just one
                            // remembered frame; with an odd count it runs one past the end.
                            const int64_t f = 2 * fo + kf - 1;
                            const int64_t t = 2 * to + kt - 1;
                            if (f < 0 || f >= F || t < 0 || t >= T) {
                                // Skipping a tap outside the planes is the same as reading a zero
                                // there.
                                continue;
                            }
                            // A depthwise kernel is one 3 x 3 plane per channel. The full one has
                            // IC planes per output channel, time innermost in both.
                            const int64_t wi = dw ? (oc * 3 + kf) * 3 + kt : ((oc * IC + ic) * 3 + kf) * 3 + kt;
                            s += w[(size_t) wi] * x[(size_t) ((ic * F + f) * T + t)];
                        }
                    }
                }
                y[(size_t) ((oc * F_out + fo) * T_out + to)] = s;
            }
        }
    }
    return y;
}

// A 1 x 1 convolution over planes [C][F][T], then SiLU.
vecd pointwise_silu(const projector_weights & W, int i, const vecd & x, int64_t FT) {
    const vecd w = W.w("a.conv1d." + std::to_string(i) + ".weight");
    const vecd b = W.w("a.conv1d." + std::to_string(i) + ".bias");
    vecd y((size_t) (C * FT));
    for (int64_t oc = 0; oc < C; ++oc) {
        for (int64_t p = 0; p < FT; ++p) {
            double s = b[(size_t) oc];
            for (int64_t ic = 0; ic < C; ++ic) {
                s += w[(size_t) (oc * C + ic)] * x[(size_t) (ic * FT + p)];
            }
            y[(size_t) (oc * FT + p)] = proj_ref::silu(s);
        }
    }
    return y;
}

// n is the length of the normalised run: E normalises a whole frame, D normalises each head by
// itself.
vecd rms(const vecd & x, const vecd & w, int64_t n, double eps) {
    return proj_ref::mul_rows(proj_ref::rms_norm(x, n, eps), w);
}

// The projection triples the width. Its first and last thirds are multiplied and convolved over
// time per channel, and the middle third then gates the result before the second projection.
vecd short_conv(const projector_weights & W, int il, const vecd & y, int64_t T) {
    const vecd p = mm(W, blk(il, "conv_pw1.weight"), y, E, 3 * E);
    const vecd dw = W.w(blk(il, "conv_dw.weight"));
    vecd out((size_t) (E * T));
    for (int64_t t = 0; t < T; ++t) {
        for (int64_t c = 0; c < E; ++c) {
            double s = 0.0;
            for (int64_t j = 0; j < KC; ++j) {
                // The kernel ends on the current frame and looks KC - 1 = 2 frames back. At t = 1
                // it asks for frames -1, 0 and 1, and the missing one counts as zero. This reach
                // is what the "conv_" state has to hold.
                const int64_t i = t - (KC - 1) + j;
                if (i >= 0) {
                    s += dw[(size_t) (c * KC + j)] * p[(size_t) (i * 3 * E + c)] * p[(size_t) (i * 3 * E + 2 * E + c)];
                }
            }
            out[(size_t) (t * E + c)] = p[(size_t) (t * 3 * E + E + c)] * s;
        }
    }
    return mm(W, blk(il, "conv_pw2.weight"), out, E, E);
}

// Runs in plain loops over heads and frames. A positive window is causal; a window of 0 lets a
// frame see the whole input, later frames included.
vecd window_attention(const projector_weights & W, int il, const vecd & y, int64_t T, double eps, int64_t window) {
    std::vector<int32_t> pos((size_t) T);
    for (int64_t t = 0; t < T; ++t) {
        // Positions count from the start of the clip. A run in steps has to continue this count,
        // which is why the state layout has a "pos" slot.
        pos[(size_t) t] = (int32_t) t;
    }
    const double theta = W.model().hparams.rope_theta;
    // Queries and keys are normalised per head, before the rotation. Values get neither norm nor
    // rotation.
    vecd q = rms(mm(W, blk(il, "attn_q.weight"), y, E, E), W.w(blk(il, "attn_q_norm.weight")), D, eps);
    vecd k = rms(mm(W, blk(il, "attn_k.weight"), y, E, E), W.w(blk(il, "attn_k_norm.weight")), D, eps);
    q = proj_ref::rope(q, D, H, T, pos, D, proj_ref::ROPE_NEOX, theta, 1.0);
    k = proj_ref::rope(k, D, H, T, pos, D, proj_ref::ROPE_NEOX, theta, 1.0);
    const vecd v = mm(W, blk(il, "attn_v.weight"), y, E, E);
    vecd out((size_t) (E * T), 0.0);
    for (int64_t t = 0; t < T; ++t) {
        // The window includes the frame itself: with a window of 6, frame 7 sees frames 2 to 7,
        // and frame 3 sees 0 to 3.
        const int64_t p0 = window > 0 ? std::max<int64_t>(0, t - window + 1) : 0;
        const int64_t p1 = window > 0 ? t : T - 1;
        for (int64_t h = 0; h < H; ++h) {
            std::vector<double> l;
            // Lower than any score that can occur here, so the first score replaces it.
            double mx = -1e300;
            for (int64_t p = p0; p <= p1; ++p) {
                double s = 0.0;
                for (int64_t i = 0; i < D; ++i) {
                    s += q[(size_t) (t * E + h * D + i)] * k[(size_t) (p * E + h * D + i)];
                }
                l.push_back(s / std::sqrt((double) D));
                mx = std::max(mx, l.back());
            }
            double z = 0.0;
            for (double & e : l) {
                // Taking the largest score off first keeps exp() from overflowing. The common
                // factor cancels when dividing by z, so the weights are unchanged.
                e = std::exp(e - mx);
                z += e;
            }
            for (int64_t p = p0; p <= p1; ++p) {
                for (int64_t i = 0; i < D; ++i) {
                    // l is indexed from the window's first frame, hence p - p0.
                    out[(size_t) (t * E + h * D + i)] += l[(size_t) (p - p0)] / z * v[(size_t) (p * E + h * D + i)];
                }
            }
        }
    }
    return mm(W, blk(il, "attn_out.weight"), out, E, E);
}

// One layer from zero history: the mixer (a short convolution, or attention over the last window
// frames, or over every frame for a window of 0) and the gated feed-forward, each behind its RMS
// norm and residual.
vecd layer_reference(const projector_weights & W, bool conv, int il, const vecd & h, int64_t T, double eps,
                     int64_t window) {
    // Pre-norm layout: the mixer and the feed-forward read normalised input, while the residuals
    // add the values from before the norm.
    const vecd y = rms(h, W.w(blk(il, "ln1.weight")), E, eps);
    const vecd r = proj_ref::add(h, conv ? short_conv(W, il, y, T) : window_attention(W, il, y, T, eps, window));
    const vecd z = rms(r, W.w(blk(il, "ln2.weight")), E, eps);
    vecd g = proj_ref::map(mm(W, blk(il, "ffn_gate.weight"), z, E, FF), proj_ref::silu);
    const vecd u = mm(W, blk(il, "ffn_up.weight"), z, E, FF);
    // The activated gate scales the up projection element by element, so both must have the same
    // FF width.
    for (size_t i = 0; i < g.size(); ++i) {
        g[i] *= u[i];
    }
    return proj_ref::add(r, mm(W, blk(il, "ffn_down.weight"), g, FF, E));
}

// The embeddings of a whole clip from zero states: [P, T / 8].
vecd clip_reference(const projector_weights & W, const lfm3a_model & m, const std::vector<float> & mel, int64_t T) {
    const double eps = W.model().hparams.eps;
    // F and T shrink with every strided convolution. The sizes come back through F1 and T1 because
    // the old ones are still being passed in as inputs.
    int64_t F = NMEL, F1 = 0, T1 = 0;
    vecd x = proj_ref::to_double(mel);   // [1][F][T]: the spectrogram is stored frames innermost
    x = proj_ref::map(strided_conv(W, 0, x, 1, F, T, false, F1, T1), proj_ref::silu);
    F = F1;
    T = T1;
    // Indices 2 and 5 are depthwise and strided, and 3 and 6 the pointwise convolutions after
    // them. SiLU follows the pointwise one, with no activation in between.
    for (const int i : {2, 5}) {
        x = strided_conv(W, i, x, C, F, T, true, F1, T1);
        F = F1;
        T = T1;
        x = pointwise_silu(W, i + 1, x, F * T);
    }
    vecd h((size_t) (C * F * T));
    for (int64_t t = 0; t < T; ++t) {
        for (int64_t i = 0; i < C * F; ++i) {
            // Turns planes with time innermost into one row per frame. With 8 mel bins F is 1
            // here, so a row holds C * F = 4 values.
            h[(size_t) (t * C * F + i)] = x[(size_t) (i * T + t)];
        }
    }
    h = proj_ref::add_rows(mm(W, "a.pre_encode.out.weight", h, C * F, E), W.w("a.pre_encode.out.bias"));
    for (int il = 0; il < (int) m.conv.size(); ++il) {
        // The whole clip is at hand, so the layers start from zero history and need no carried
        // state.
        h = layer_reference(W, m.conv[(size_t) il], il, h, T, eps, WIN);
    }
    h = rms(h, W.w("a.post_ln.weight"), E, eps);
    // This is a layer norm with its own fixed epsilon of 1e-5, unlike the RMS norms, which take
    // the model's.
    h = proj_ref::add_rows(proj_ref::mul_rows(proj_ref::layer_norm(h, E, 1e-5), W.w("mm.a.mlp.0.weight")),
                           W.w("mm.a.mlp.0.bias"));
    h = proj_ref::map(proj_ref::add_rows(mm(W, "mm.a.mlp.1.weight", h, E, PH), W.w("mm.a.mlp.1.bias")),
                      proj_ref::gelu_erf);
    return proj_ref::add_rows(mm(W, "mm.a.mlp.3.weight", h, PH, P), W.w("mm.a.mlp.3.bias"));
}

TEST(Lfm3aEncoder, TheStateLayoutHoldsWhatEachStageMustRemember) {
    struct bins {
        int64_t n_mel;
        int64_t ds1;   // bins after the first strided convolution
        int64_t ds2;   // after the second: a bin count rounded up at every halving
    };
    for (const lfm3a_model & m : models()) {
        // 130 bins test the rounding: 130 gives 65, and 65 gives 33, not 32.
        for (const bins b : {bins{130, 65, 33}, bins{128, 64, 32}, bins{NMEL, 4, 2}}) {
            SCOPED_TRACE(testing::Message() << m.name << ", " << b.n_mel << " bins");
            projector_weights W(lfm3a_file(m, b.n_mel));
            const std::vector<mtmd_state_slot> slots = mtmd_enc_state_layout(W.model().hparams, W.model());
            // Slots are compared by index, so their order is part of what is checked: the
            // position, the three strided stages, then the layers in turn. A strided stage
            // remembers one input frame, sized by its bins and, after the first stage, by its C
            // channels.
            std::vector<mtmd_state_slot> want = {{"pos", 1, 1, false},
                                                 {"ds0", 1, b.n_mel, false},
                                                 {"ds1", 1, C * b.ds1, false},
                                                 {"ds2", 1, C * b.ds2, false}};
            for (size_t il = 0; il < m.conv.size(); ++il) {
                const std::string n = std::to_string(il);
                if (m.conv[il]) {
                    // Two past frames per channel, the reach of a kernel of 3 behind the current
                    // frame. Frames are the inner dimension here, whereas the key and value slots
                    // have the width innermost.
                    want.push_back({"conv_" + n, KC - 1, E, false});
                } else {
                    // Five frames are enough for a window of 6, as the sixth is the current one.
                    want.push_back({"k_" + n, E, WIN - 1, false});
                    want.push_back({"v_" + n, E, WIN - 1, false});
                }
            }
            // Must stop the test on a mismatch, since the loop below indexes slots by the size of
            // want.
            ASSERT_EQ(slots.size(), want.size());
            for (size_t i = 0; i < want.size(); ++i) {
                EXPECT_EQ(slots[i].name, want[i].name) << i;
                EXPECT_EQ(slots[i].ne0, want[i].ne0) << want[i].name;
                EXPECT_EQ(slots[i].ne1, want[i].ne1) << want[i].name;
                EXPECT_FALSE(slots[i].tower);
            }
        }
    }
}

TEST(Lfm3aEncoder, EachStridedStageHalvesTheFramesOfAStep) {
    for (const lfm3a_model & m : models()) {
        projector_stream_env env(lfm3a_file(m));
        // 8 frames become 4, 2 and 1; 12 become 6, 3 and 2
        for (const int64_t n : {8, 12, 24}) {
            SCOPED_TRACE(testing::Message() << m.name << ", " << n << " frames");
            const std::vector<float> mel = random_uniform((size_t) (n * NMEL), -1.0f, 1.0f, 3);
            std::vector<float> out;
            // Passing null here goes with a reference that starts from zero history.
            ASSERT_TRUE(env.encode(mel, (int32_t) n, nullptr, out));
            const vecd want = clip_reference(env.W, m, mel, n);
            EXPECT_EQ(want.size(), (size_t) (P * ((n + 7) / 8)));
            ASSERT_EQ(out.size(), want.size());
            EXPECT_LT(rel_diff(out, want), 2e-3);
        }
    }
}

TEST(Lfm3aEncoder, StepsWithACarriedStateEqualOnePassOverTheClip) {
    for (const lfm3a_model & m : models()) {
        SCOPED_TRACE(m.name);
        projector_stream_env env(lfm3a_file(m));
        const int64_t n = 160;   // 20 encoder frames, more than three windows
        const std::vector<float> mel = random_uniform((size_t) (n * NMEL), -1.0f, 1.0f, 11);
        const vecd want = clip_reference(env.W, m, mel, n);
        std::vector<float> whole;
        ASSERT_TRUE(env.encode(mel, (int32_t) n, nullptr, whole));
        ASSERT_EQ(whole.size(), want.size());
        EXPECT_LT(rel_diff(whole, want), 2e-3);

        // The steps add up to 160 and are multiples of 8, so each strided stage gets an even frame
        // count until the last and no step pads in the middle of the clip. They yield 1, 7, 1, 2
        // and 9 encoder frames: some fewer than the 5 remembered ones, some more than a whole
        // window.
        const std::vector<float> got = encode_in_steps(env, mel, n, {8, 56, 8, 16, 72}, 8, P);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_LT(rel_diff(got, want), 2e-3);
        // Held tighter than the reference check, because both runs go through the same encoder and
        // share its rounding, which leaves mainly what the carried state contributes.
        EXPECT_LT(rel_diff(got, proj_ref::to_double(whole)), 1e-4);
    }
}

TEST(Lfm3aGen, TheFirstStageMixerAttendsToEveryPosition) {
    projector_weights W(lfm3a_file(models()[0]));
    projector_graph_env env(W.model(), 0);
    const int64_t n_pos = 9;   // beyond the encoder's window: every position sees every other
    const std::vector<float> x = random_uniform((size_t) (E * n_pos), -1.0f, 1.0f, 21);
    // Layers 1 and 2 are the attention layers of the first model; layer 0 is a convolution and has
    // no attention weights to test.
    for (const int il : {1, 2}) {
        SCOPED_TRACE(il);
        const std::vector<float> got = env.run(
            [&](mtmd_graph & g) {
                nabla_tensor * inp = nabla_new_tensor_2d(g.ctx0, NABLA_TYPE_F32, E, n_pos);
                // The name has to match the key in the input map below, which is how the values
                // find this tensor.
                nabla_set_name(inp, "inp_x");
                nabla_set_input(inp);
                const mtmd_layer & l = g.model.layers[(size_t) il];
                return build_gen_layer(g, inp, l, g.eps, il,
                                       stage1_mixer{g, l, il, lfm3a_gen_stage1_positions(g.ctx0, n_pos)});
            },
            {{"inp_x", x}});
        // The same layer reference as for the encoder, forced to attention and with window 0. A
        // mixer that kept the encoder's causal window would differ already at frame 0, which here
        // sees eight later positions.
        const vecd want = layer_reference(W, false, il, proj_ref::to_double(x), n_pos, W.model().hparams.eps, 0);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_LT(rel_diff(got, want), 1e-4);
    }
}

}   // namespace
