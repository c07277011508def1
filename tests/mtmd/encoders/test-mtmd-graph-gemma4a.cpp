// The streaming gemma4a encoder computed on the CPU through a sub-context's encode against a
// double-precision pass over the whole clip (each frame attending to itself and the 11 before it,
// with relative logits and the soft-cap): one step with zero states, and a clip fed in steps whose
// stem frames, key/value caches and convolution histories travel in the carried state.
#include "encoders/audio/mtmd-graph-gemma4a.h"

#include "projector-fixtures-stream.h"
#include "projector-stream-env.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tarn_test;
using proj_ref::vecd;

namespace {

// E has to equal H * D, since attention() cuts each row of E values into H heads at offsets h * D
// and repeats the per-dimension scales with i % D. C1 times the 2 bins left after the stem gives
// 6, the width the input projection reads.
const int64_t E = 16;     // encoder width
const int64_t H = 2;      // heads
const int64_t D = 8;      // head width
const int64_t FF = 24;    // feed-forward width
const int64_t C0 = 4;     // channels of the first stem convolution
const int64_t C1 = 3;     // channels of the second
const int64_t K = 5;      // depthwise kernel of the convolution modules
const int64_t P = 12;     // output width
const int64_t NMEL = 8;   // mel bins: 4 after the first stem convolution, 2 after the second

using stream_fixture::blk;

// Layer 0 normalises the attention input with ln1, layer 1 with its own attention pre-norm.
projector_file g4a_file(bool rel, int64_t n_mel = NMEL) {
    stream_fixture::gemma4a_shape s;
    s.n_mel = n_mel;
    s.n_out = P;
    s.rel = rel;
    s.attn_pre_norm_1 = true;
    projector_file f(31);
    stream_fixture::gemma4a(f, s);
    return f;
}

// The value goes through float and then half precision. stem_conv() applies this to its inputs
// only; kernel and bias stay as stored.
double half(double x) { return nabla_fp16_to_fp32(nabla_fp32_to_fp16((float) x)); }

// x [rows of n] -> rms norm times w (when given)
vecd rms(const vecd & x, const vecd & w, int64_t n) {
    // The divisor is the root mean square over each row of n values, with 1e-6 against a row of
    // zeros. An empty w leaves the rows at unit scale.
    vecd y = proj_ref::rms_norm(x, n, 1e-6);
    return w.empty() ? y : proj_ref::mul_rows(y, w);
}

vecd mm(const projector_weights & W, const std::string & n, const vecd & x, int64_t in, int64_t out) {
    return proj_ref::mul_mat(W.w(n), in, out, x);
}

// One stem convolution over planes [C][T][Wd] after one zero frame, with one zero frame behind:
// stride 2 both ways, one zero bin on both sides of the mel axis; then bias, channel norm, ReLU.
vecd stem_conv(const projector_weights & W, int b, const vecd & x, int64_t IC, int64_t T, int64_t Wd, int64_t OC,
               int64_t & T_out, int64_t & W_out) {
    const std::string n = "a.conv1d." + std::to_string(b);
    const vecd k = W.w(n + ".weight");
    const vecd bias = W.w(n + ".bias");
    const vecd nw = W.w(n + ".norm.weight");
    // Halving rounds up, so an odd length keeps its last frame: 96 gives 48 and 13 gives 7. Bins
    // follow the same rule, 8 to 4 and 129 to 65.
    T_out = (T - 1) / 2 + 1;
    W_out = (Wd - 1) / 2 + 1;
    vecd y((size_t) (OC * T_out * W_out));
    for (int64_t o = 0; o < T_out; ++o) {
        for (int64_t ow = 0; ow < W_out; ++ow) {
            vecd col((size_t) OC);
            for (int64_t oc = 0; oc < OC; ++oc) {
                double s = bias[(size_t) oc];
                for (int64_t ic = 0; ic < IC; ++ic) {
                    for (int64_t kh = 0; kh < 3; ++kh) {
                        for (int64_t kw = 0; kw < 3; ++kw) {
                            // Output frame o reads input frames 2o - 1 to 2o + 1. Frame 0
                            // therefore reaches the zero frame at -1, while the zero frame behind
                            // the clip is reached only for odd T: with T = 13, o = 6 reads 11, 12
                            // and 13.
                            const int64_t t = 2 * o + kh - 1;
                            const int64_t w = 2 * ow + kw - 1;
                            // Skipping a position outside the plane is the same as multiplying by
                            // a zero pad, so no padded copy is needed.
                            if (t < 0 || t >= T || w < 0 || w >= Wd) {
                                continue;
                            }
                            // The kernel is stored as [OC][IC][3][3], with the time offset kh
                            // outside the mel offset kw.
                            s += k[(size_t) (((oc * IC + ic) * 3 + kh) * 3 + kw)] *
                                 half(x[(size_t) ((ic * T + t) * Wd + w)]);
                        }
                    }
                }
                col[(size_t) oc] = s;
            }
            // The norm runs over the channels of one time and mel position, which is why a whole
            // column is gathered before anything is written to the planar output. It has a scale
            // but no shift.
            col = proj_ref::mul_rows(proj_ref::layer_norm(col, OC, 1e-6), nw);
            for (int64_t oc = 0; oc < OC; ++oc) {
                y[(size_t) ((oc * T_out + o) * W_out + ow)] = std::max(0.0, col[(size_t) oc]);
            }
        }
    }
    return y;
}

// The relative-position table the sub-context fills: row d holds distance d.
vecd distance_embedding(int64_t d) {
    const int64_t h = E / 2;
    // The rates fall geometrically from 1 at k = 0 to 1/10000 at k = h - 1; the division by h - 1
    // needs E of at least 4. Distance 0 gives eight zeros (the sines) followed by eight ones (the
    // cosines).
    const double s = std::log(10000.0) / (double) (h - 1);
    vecd row((size_t) E);
    for (int64_t k = 0; k < h; ++k) {
        const double a = (double) d * std::exp(-s * (double) k);
        row[(size_t) k] = std::sin(a);
        row[(size_t) (h + k)] = std::cos(a);
    }
    return row;
}

vecd half_ffn(const projector_weights & W, int il, const vecd & x, const char * norm, const char * up,
              const char * down, const char * post) {
    // The tensor names come without their ".weight" suffix, which is added here, so the same code
    // serves the feed-forward before attention and the one after the convolution.
    vecd h = rms(x, W.w(blk(il, norm) + ".weight"), E);
    h = proj_ref::map(mm(W, blk(il, up) + ".weight", h, E, FF), proj_ref::silu);
    h = rms(mm(W, blk(il, down) + ".weight", h, FF, E), W.w(blk(il, post) + ".weight"), E);
    vecd y = x;
    for (size_t i = 0; i < y.size(); ++i) {
        // Only half of the branch is added to x. The residual is already included in the result,
        // unlike in attention() and conv_module(), whose callers add it.
        y[i] += 0.5 * h[i];
    }
    return y;
}

// Every frame sees itself and the 11 frames before it.
vecd attention(const projector_weights & W, int il, const vecd & x, int64_t T) {
    // The file decides which norm is used: a layer with its own pre-norm takes that, the others
    // fall back to ln1. g4a_file() builds one layer of each kind so that both paths are covered.
    const std::string pre = W.has(blk(il, "attn_pre_norm.weight")) ? "attn_pre_norm" : "ln1";
    const vecd y = rms(x, W.w(blk(il, pre) + ".weight"), E);
    vecd q = mm(W, blk(il, "attn_q.weight"), y, E, E);
    vecd k = mm(W, blk(il, "attn_k.weight"), y, E, E);
    const vecd v = mm(W, blk(il, "attn_v.weight"), y, E, E);
    const vecd pds = W.w(blk(il, "per_dim_scale.weight"));
    const vecd pdk = W.w(blk(il, "per_dim_k_scale.weight"));
    const double ln2 = std::log(2.0);
    for (size_t i = 0; i < q.size(); ++i) {
        // Both scales hold D values shared by the heads, hence i % D. With D = 8 the fixed query
        // factor is 1 / (2.828 * 0.693), about 0.510, and the key factor is ln(1 + e) / ln 2,
        // about 1.895.
        q[i] *= pds[i % D] / (std::sqrt((double) D) * ln2);
        k[i] *= pdk[i % D] * std::log1p(std::exp(1.0)) / ln2;
    }
    const bool rel = W.has(blk(il, "attn_k_rel.weight"));
    // Without the relative projection these rows stay empty, so the sum below must test rel before
    // it indexes them.
    std::vector<vecd> r(13);
    for (int64_t d = 0; d < 13 && rel; ++d) {
        r[(size_t) d] = mm(W, blk(il, "attn_k_rel.weight"), distance_embedding(d), E, E);
    }
    vecd out((size_t) (E * T), 0.0);
    for (int64_t t = 0; t < T; ++t) {
        for (int64_t h = 0; h < H; ++h) {
            const double * qt = q.data() + t * E + h * D;
            std::vector<double> logit;
            // The window holds at most 12 frames: t = 5 sees frames 0 to 5, t = 30 sees 19 to 30.
            // Near the start it is simply shorter, and no weight goes to frames that do not exist.
            const int64_t p0 = std::max<int64_t>(0, t - 11);
            double mx = -1e300;
            for (int64_t p = p0; p <= t; ++p) {
                double s = 0.0;
                for (int64_t i = 0; i < D; ++i) {
                    // Adding the distance row to the key gives the same logit as a separate
                    // query-times-distance term. The row is taken after the key scaling, so the
                    // per-dimension key scale does not touch it.
                    s += qt[i] *
                         (k[(size_t) (p * E + h * D + i)] + (rel ? r[(size_t) (t - p)][(size_t) (h * D + i)] : 0.0));
                }
                // The cap keeps logits within -50 and 50 and leaves small ones almost unchanged:
                // 50 becomes about 38.1. It has to come before the softmax, and mx must be taken
                // from the capped values.
                s = 50.0 * std::tanh(s / 50.0);
                logit.push_back(s);
                mx = std::max(mx, s);
            }
            double z = 0.0;
            for (double & l : logit) {
                // Subtracting the maximum cancels in the quotient l / z and makes the largest term
                // exactly 1, so z is at least 1.
                l = std::exp(l - mx);
                z += l;
            }
            for (int64_t p = p0; p <= t; ++p) {
                for (int64_t i = 0; i < D; ++i) {
                    out[(size_t) (t * E + h * D + i)] += logit[(size_t) (p - p0)] / z * v[(size_t) (p * E + h * D + i)];
                }
            }
        }
    }
    // The bias is added before the post norm. The result carries no residual.
    out = proj_ref::add_rows(mm(W, blk(il, "attn_out.weight"), out, E, E), W.w(blk(il, "attn_out.bias")));
    return rms(out, W.w(blk(il, "attn_post_norm.weight")), E);
}

// Causal depthwise convolution module from a zero history.
vecd conv_module(const projector_weights & W, int il, const vecd & x, int64_t T) {
    const vecd p = mm(W, blk(il, "conv_pw1.weight"), rms(x, W.w(blk(il, "conv_norm.weight")), E), E, 2 * E);
    vecd g((size_t) (E * T));
    for (int64_t t = 0; t < T; ++t) {
        for (int64_t c = 0; c < E; ++c) {
            // A gated linear unit: the first E of the 2E values are the signal, the last E pass
            // through a sigmoid and scale it.
            g[(size_t) (t * E + c)] = p[(size_t) (t * 2 * E + c)] * proj_ref::sigmoid(p[(size_t) (t * 2 * E + E + c)]);
        }
    }
    const vecd dw = W.w(blk(il, "conv_dw.weight"));
    const vecd dwb = W.w(blk(il, "conv_dw.bias"));
    vecd y((size_t) (E * T));
    for (int64_t t = 0; t < T; ++t) {
        for (int64_t c = 0; c < E; ++c) {
            double s = dwb[(size_t) c];
            for (int64_t j = 0; j < K; ++j) {
                // The last kernel tap falls on the current frame and the other K - 1 = 4 on
                // earlier ones. At t = 2 the indexes run from -2 to 2, and the two negative ones
                // count as zero history. A streamed step needs those 4 gated frames from the step
                // before, which is the conv_ slot of the state.
                const int64_t i = t - (K - 1) + j;
                if (i >= 0) {
                    s += dw[(size_t) (c * K + j)] * g[(size_t) (i * E + c)];
                }
            }
            y[(size_t) (t * E + c)] = s;
        }
    }
    y = proj_ref::map(rms(y, W.w(blk(il, "norm_conv.weight")), E), proj_ref::silu);
    return mm(W, blk(il, "conv_pw2.weight"), y, E, E);
}

// The embeddings of a whole clip from zero states: [P, T_mel / 4].
vecd clip_reference(const projector_weights & W, const std::vector<float> & mel, int64_t n_frames) {
    vecd x((size_t) (n_frames * NMEL));   // one plane [T][n_mel]
    for (int64_t t = 0; t < n_frames; ++t) {
        for (int64_t m = 0; m < NMEL; ++m) {
            // The mel input stores all frames of one bin together; the stem wants all bins of one
            // frame together, so the two axes are swapped.
            x[(size_t) (t * NMEL + m)] = mel[(size_t) (m * n_frames + t)];
        }
    }
    int64_t T1 = 0, W1 = 0, T2 = 0, W2 = 0;
    const vecd s1 = stem_conv(W, 0, x, 1, n_frames, NMEL, C0, T1, W1);
    const vecd s2 = stem_conv(W, 1, s1, C0, T1, W1, C1, T2, W2);
    const int64_t T = T2;
    vecd f((size_t) (T * W2 * C1));
    for (int64_t t = 0; t < T; ++t) {
        for (int64_t w = 0; w < W2; ++w) {
            for (int64_t c = 0; c < C1; ++c) {
                // Within a frame the channel index runs fastest, then the bin: bin 1, channel 2
                // lands at 1 * 3 + 2 = 5. The input projection's columns rely on this order.
                f[(size_t) ((t * W2 + w) * C1 + c)] = s2[(size_t) ((c * T + t) * W2 + w)];
            }
        }
    }
    vecd h = proj_ref::add_rows(mm(W, "a.input_projection.weight", f, W2 * C1, E), W.w("a.input_projection.bias"));
    for (int il = 0; il < 2; ++il) {
        // Each layer runs half feed-forward, attention, convolution, second half feed-forward and
        // a closing norm. Every step reads the h updated by the one before, so the order matters.
        h = half_ffn(W, il, h, "ffn_norm", "ffn_up", "ffn_down", "ffn_post_norm");
        h = proj_ref::add(h, attention(W, il, h, T));
        h = proj_ref::add(h, conv_module(W, il, h, T));
        h = half_ffn(W, il, h, "ffn_norm_1", "ffn_up_1", "ffn_down_1", "ffn_post_norm_1");
        h = rms(h, W.w(blk(il, "ln2.weight")), E);
    }
    h = proj_ref::add_rows(mm(W, "a.pre_encode.out.weight", h, E, E), W.w("a.pre_encode.out.bias"));
    h = rms(h, W.w("mm.a.soft_emb_norm.weight"), E);
    return mm(W, "mm.a.input_projection.weight", h, E, P);
}

struct g4a_case {
    // The flag only shapes the weight file; attention() finds out by looking for the attn_k_rel
    // tensor.
    const char * name;
    bool rel;
};
const g4a_case k_cases[] = {{"relative logits", true}, {"no relative logits", false}};

TEST(Gemma4aEncoder, TheStateLayoutFollowsTheStemAndTheLayers) {
    struct bins {
        int64_t n_mel;
        int64_t sscp_1;
    };
    // The odd bin count checks that the second stem slot rounds up, 129 to 65, as stem_conv()
    // does.
    for (const bins b : {bins{128, 64}, bins{129, 65}, bins{NMEL, 4}}) {
        SCOPED_TRACE(b.n_mel);
        projector_weights W(g4a_file(true, b.n_mel));
        const std::vector<mtmd_state_slot> slots = mtmd_enc_state_layout(W.model().hparams, W.model());
        // Slots are compared by position, so their order is part of what is checked. Each stem
        // convolution carries one frame, each key/value cache 12 frames, and each convolution
        // history K - 1 frames.
        const std::vector<mtmd_state_slot> want = {
            {"pos", 1, 1, false},  {"sscp_0", b.n_mel, 1, false}, {"sscp_1", b.sscp_1, C0, false},
            {"k_0", E, 12, false}, {"v_0", E, 12, false},         {"conv_0", K - 1, E, false},
            {"k_1", E, 12, false}, {"v_1", E, 12, false},         {"conv_1", K - 1, E, false},
        };
        ASSERT_EQ(slots.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(slots[i].name, want[i].name) << i;
            EXPECT_EQ(slots[i].ne0, want[i].ne0) << want[i].name;
            EXPECT_EQ(slots[i].ne1, want[i].ne1) << want[i].name;
            EXPECT_FALSE(slots[i].tower);
        }
    }
}

TEST(Gemma4aEncoder, OneStepFromZeroStatesMatchesTheReference) {
    struct step {
        int64_t n_mel_frames;
        int64_t n_tok;   // 24: two whole chunks; 13: two chunks, the second padded by 11
    };
    for (const g4a_case & c : k_cases) {
        projector_stream_env env(g4a_file(c.rel));
        for (const step s : {step{96, 24}, step{52, 13}}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << s.n_mel_frames << " frames");
            const std::vector<float> mel = random_uniform((size_t) (s.n_mel_frames * NMEL), -1.0f, 1.0f, 5);
            std::vector<float> out;
            ASSERT_TRUE(env.encode(mel, (int32_t) s.n_mel_frames, nullptr, out));
            // Four mel frames make one output row: 52 give 13. The rows that pad the second chunk
            // must not appear in the output.
            ASSERT_EQ(out.size(), (size_t) (P * s.n_tok));
            const vecd want = clip_reference(env.W, mel, s.n_mel_frames);
            EXPECT_LT(rel_diff(out, want), 2e-3);
        }
    }
}

TEST(Gemma4aEncoder, StepsWithACarriedStateEqualOnePassOverTheClip) {
    for (const g4a_case & c : k_cases) {
        SCOPED_TRACE(c.name);
        projector_stream_env env(g4a_file(c.rel));
        const int64_t n = 200;   // 50 encoder frames
        const std::vector<float> mel = random_uniform((size_t) (n * NMEL), -1.0f, 1.0f, 9);
        const vecd want = clip_reference(env.W, mel, n);
        // The single pass serves twice: it is checked against the double-precision reference, then
        // stands as a tighter yardstick for the stepped run.
        std::vector<float> whole;
        ASSERT_TRUE(env.encode(mel, (int32_t) n, nullptr, whole));
        ASSERT_EQ(whole.size(), want.size());
        EXPECT_LT(rel_diff(whole, want), 2e-3);

        // steps shorter than a chunk, longer than two, and one encoder frame
        const std::vector<float> got = encode_in_steps(env, mel, n, {8, 100, 4, 40, 48}, 4, P);
        // The five steps add up to the 200 mel frames and give 2, 25, 1, 10 and 12 encoder frames,
        // so chunk borders fall at different places than in the single pass.
        ASSERT_EQ(got.size(), want.size());
        EXPECT_LT(rel_diff(got, want), 2e-3);
        // both float passes round alike: the carried state stands for the frames before exactly
        EXPECT_LT(rel_diff(got, proj_ref::to_double(whole)), 1e-5);
    }
}

TEST(Gemma4aEncoder, RelativeLogitsChangeTheOutput) {
    projector_stream_env with(g4a_file(true));
    const std::vector<float> mel = random_uniform((size_t) (48 * NMEL), -1.0f, 1.0f, 5);
    std::vector<float> out;
    ASSERT_TRUE(with.encode(mel, 48, nullptr, out));
    // the same weights without the relative projection: its reference differs from the output
    projector_weights without(g4a_file(false));
    // The bound is five times the 2e-3 allowed in the comparisons above, so those could not pass
    // if the relative term were ignored.
    EXPECT_GT(rel_diff(out, clip_reference(without, mel, 48)), 1e-2);
}

TEST(Gemma4aEncoder, AStateTheLayoutLacksIsRefusedByName) {
    projector_weights W(g4a_file(true));
    // The context holds tensor headers only, without data; 16 are enough for the nine slots of
    // this layout. It is declared before the states and so destroyed after them.
    std::unique_ptr<nabla_context, mtmd_nabla_context_deleter> ctx(
        nabla_init({16 * nabla_tensor_overhead(), nullptr, true}));
    mtmd_stream_states states;
    states.declare(ctx.get(), mtmd_enc_state_layout(W.model().hparams, W.model()));
    // A name that exists is looked up first, so the failures below come from the names and not
    // from an empty set of states.
    EXPECT_NE(states.in("conv_1"), nullptr);
    // These are near misses: k_2 is one past the last layer, sscp_2 one past the last stem slot,
    // and "conv" is only a prefix of real names.
    for (const char * name : {"k_2", "conv", "sscp_2", ""}) {
        SCOPED_TRACE(name);
        try {
            states.in(name);
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range & e) {
            // The whole text is compared, so an exception of the right type with other wording
            // fails too.
            EXPECT_STREQ(e.what(), "invalid map<K, T> key");
        }
    }
}

}   // namespace
