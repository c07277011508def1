// The conformer encoders of lfm2a and d1omni_a encoded through a sub-context against a
// double-precision forward pass that scores every query against its keys directly by their
// distance; the relative-position table's shape and the steps' names.
#include "encoders/audio/mtmd-graph-conformer.h"

#include "projector-graph-env.h"
#include "projector-vit-reference.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace tarn_test;
using proj_ref::vecd;

namespace {

using namespace small_audio_encoder;

// Encodes random mel frames with the two conformer variants and compares the projected rows with
// `conformer_reference`, a forward pass in doubles over the same weights. `conformer_file` builds
// the model, the subsampler reduces the frames to T steps, the layers keep that length, and the
// projector maps the steps to the output width. The reference scores each query and key pair from
// their distance, with no shifting of a table. Its `mirrored` switch reverses that distance, which
// shows that the comparison notices direction. The last test only builds a graph and inspects
// shapes and names.
const int64_t C = 8;      // subsampler channels
const int64_t FQ = 2;     // mel bins left after the subsampler
const int64_t KC = 9;     // depthwise kernel of the convolution module
const int64_t F = 40;     // hidden width of the projector
const int64_t PW = 512;   // width of the relative-position table
const double EPS = 1e-5;

// The computing shapes: the first subsampler kernel in half precision (its columns are), the
// direct convolutions and everything else f32.
projector_file conformer_file(const std::string & type) {
    projector_file f(71);
    f.add_model(projector_fixture_audio_type(type), dims());
    f.add_tensor("a.conv1d.0.weight", NABLA_TYPE_F16, {3, 3, 1, C});
    // One input channel per filter makes kernels 2 and 5 depthwise; the 1 x 1 kernels 3 and 6 mix
    // the channels afterwards.
    f.add_tensor("a.conv1d.2.weight", NABLA_TYPE_F32, {3, 3, 1, C});
    f.add_tensor("a.conv1d.3.weight", NABLA_TYPE_F32, {1, 1, C, C});
    f.add_tensor("a.conv1d.5.weight", NABLA_TYPE_F32, {3, 3, 1, C});
    f.add_tensor("a.conv1d.6.weight", NABLA_TYPE_F32, {1, 1, C, C});
    for (const int i : {0, 2, 3, 5, 6}) {
        vec(f, "a.conv1d." + std::to_string(i) + ".bias", C);
    }
    // Each time step leaves the subsampler as 2 bins times 8 channels, so 16 values are mapped to
    // the encoder width.
    mat(f, "a.pre_encode.out.weight", FQ * C, E);
    // lfm2a's output width is read from the table, which holds half the frames
    mat(f, "a.position_embd.weight", P, 1600);
    vec(f, "mm.a.mlp.0.weight", E);
    vec(f, "mm.a.mlp.0.bias", E);
    mat(f, "mm.a.mlp.1.weight", E, F);
    vec(f, "mm.a.mlp.1.bias", F);
    mat(f, "mm.a.mlp.3.weight", F, P);
    vec(f, "mm.a.mlp.3.bias", P);
    // The second variant has one more norm and a two-matrix MLP that goes from P to F and back to
    // P, so its result can be added to the projector output.
    if (type == "d1omni_a") {
        vec(f, "mm.a.mlp.4.weight", P);
        vec(f, "mm.a.mlp.4.bias", P);
        mat(f, "mm.a.mlp.5.weight", P, F);
        vec(f, "mm.a.mlp.5.bias", F);
        mat(f, "mm.a.mlp.6.weight", F, P);
        vec(f, "mm.a.mlp.6.bias", P);
    }
    for (uint32_t il = 0; il < dims().n_layer; ++il) {
        const std::string b = "a.blk." + std::to_string(il) + ".";
        for (const char * n : {"ffn_norm", "ffn_norm_1", "norm_conv", "conv_norm", "conv_dw", "conv_pw2"}) {
            vec(f, b + n + ".bias", E);
        }
        for (const char * n : {"ffn_norm", "ffn_norm_1", "norm_conv", "conv_norm"}) {
            vec(f, b + n + ".weight", E);
        }
        mat(f, b + "ffn_up_1.weight", E, FF);
        vec(f, b + "ffn_up_1.bias", FF);
        mat(f, b + "ffn_down_1.weight", FF, E);
        // The distance table is 512 wide and is projected to the encoder width in each layer
        // separately.
        mat(f, b + "linear_pos.weight", PW, E);
        mat(f, b + "conv_dw.weight", KC, E);
        // Twice the encoder width: one half carries the values and the other becomes their gate.
        mat(f, b + "conv_pw1.weight", E, 2 * E);
        vec(f, b + "conv_pw1.bias", 2 * E);
    }
    return f;
}

// Holds a reference to the weights, so the environment that owns them must outlive it. The helpers
// are const and keep no state between calls.
struct conformer_reference {
    const projector_weights & W;
    bool mirrored = false;   // score key j with the distance j - i instead of i - j

    vecd linear(const vecd & x, const std::string & name, int64_t in, int64_t out) const {
        const vecd y = proj_ref::mul_mat(W.w(name + ".weight"), in, out, x);
        return W.has(name + ".bias") ? proj_ref::add_rows(y, W.w(name + ".bias")) : y;
    }
    vecd ln(const vecd & x, const std::string & n, int64_t K = E) const {
        return proj_ref::add_rows(proj_ref::mul_rows(proj_ref::layer_norm(x, K, EPS), W.w(n + ".weight")),
                                  W.w(n + ".bias"));
    }
    // raw [n_frames, M] -> [E, T]
    vecd subsample(const vecd & raw, int64_t n_frames, int64_t & T) const {
        int64_t w = 0;
        const vecd x = conformer_subsample(W, raw, n_frames, M, C, false, T, w);
        EXPECT_EQ(w, FQ);
        return linear(x, "a.pre_encode.out", FQ * C, E);
    }

    // The sinusoid of one distance as the table input holds it (float angles and values).
    static vecd sinusoid(int64_t dist) {
        vecd s((size_t) PW);
        for (int64_t k = 0; k < PW / 2; ++k) {
            const double omega = std::exp(-2.0 * (double) k * std::log(10000.0) / (double) PW);
            // The angle is rounded to float before the sine is taken, so the reference has the
            // same rounding as the table fed to the graph.
            const float a = (float) ((double) dist * omega);
            s[(size_t) (2 * k)] = std::sin(a);
            s[(size_t) (2 * k + 1)] = std::cos(a);
        }
        return s;
    }

    // Attention with relative positions and no mask, so each step looks at the whole clip. The
    // caller passes `y` already normalised and adds the residual itself.
    vecd attention(const vecd & y, const std::string & b, int64_t T) const {
        const vecd q = linear(y, b + "attn_q", E, E);
        const vecd k = linear(y, b + "attn_k", E, E);
        const vecd v = linear(y, b + "attn_v", E, E);
        const vecd u = W.w(b + "pos_bias_u");
        const vecd bv = W.w(b + "pos_bias_v");
        // One projected row per possible distance, stored at `dist` + T - 1 to keep the index from
        // going negative. With T = 13 there are 25 rows: distance -12 is at 0, distance 0 at 12
        // and distance 12 at 24.
        std::vector<vecd> pos((size_t) (2 * T - 1));
        for (int64_t dist = -(T - 1); dist <= T - 1; ++dist) {
            pos[(size_t) (dist + T - 1)] = proj_ref::mul_mat(W.w(b + "linear_pos.weight"), PW, E, sinusoid(dist));
        }
        const double scale = 1.0 / std::sqrt((double) DH);
        vecd out((size_t) (T * E), 0.0);
        std::vector<double> s((size_t) T);
        for (int64_t i = 0; i < T; ++i) {
            for (int64_t hh = 0; hh < H; ++hh) {
                double mx = -std::numeric_limits<double>::infinity();
                for (int64_t j = 0; j < T; ++j) {
                    // Query 2 and key 5 have the distance -3, which for T = 13 is row 9; the
                    // mirrored form would read row 15. Either form stays within the table, since
                    // both steps lie between 0 and T - 1.
                    const vecd & p = pos[(size_t) ((mirrored ? j - i : i - j) + T - 1)];
                    double acc = 0.0;
                    for (int64_t e = 0; e < DH; ++e) {
                        const size_t hi = (size_t) (hh * DH + e);
                        const double qe = q[(size_t) (i * E) + hi];
                        // Two terms share the query: content, with bias `u` added to it against
                        // the key, and position, with the second bias against the distance row.
                        // The biases depend on the head and column but not on the step.
                        acc += (qe + u[hi]) * k[(size_t) (j * E) + hi] + (qe + bv[hi]) * p[hi];
                    }
                    s[(size_t) j] = acc * scale;
                    mx = std::max(mx, s[(size_t) j]);
                }
                double sum = 0.0;
                for (double & x : s) {
                    // The largest score is subtracted before the exponential, so the biggest term
                    // is 1 and nothing overflows. The common factor cancels in the division by the
                    // sum.
                    x = std::exp(x - mx);
                    sum += x;
                }
                for (int64_t j = 0; j < T; ++j) {
                    for (int64_t e = 0; e < DH; ++e) {
                        out[(size_t) (i * E + hh * DH + e)] += s[(size_t) j] / sum * v[(size_t) (j * E + hh * DH + e)];
                    }
                }
            }
        }
        return linear(out, b + "attn_out", E, E);
    }

    // Norm, widening with a gate, depthwise convolution over time, scale and shift, SiLU, then a
    // pointwise projection. It normalises its own input, and the caller adds the residual.
    vecd conv_module(const vecd & x, const std::string & b, int64_t T) const {
        const vecd g2 = linear(ln(x, b + "norm_conv"), b + "conv_pw1", E, 2 * E);
        vecd g((size_t) (T * E));
        for (int64_t t = 0; t < T; ++t) {
            for (int64_t e = 0; e < E; ++e) {
                // The first half of the widened row is multiplied by the sigmoid of the second
                // half, which brings the width back to E.
                g[(size_t) (t * E + e)] =
                    g2[(size_t) (t * 2 * E + e)] * proj_ref::sigmoid(g2[(size_t) (t * 2 * E + E + e)]);
            }
        }
        const vecd kw = W.w(b + "conv_dw.weight");
        const vecd kb = W.w(b + "conv_dw.bias");
        const vecd nw = W.w(b + "conv_norm.weight");
        const vecd nb = W.w(b + "conv_norm.bias");
        vecd y((size_t) (T * E));
        for (int64_t t = 0; t < T; ++t) {
            for (int64_t e = 0; e < E; ++e) {
                double acc = kb[(size_t) e];
                for (int64_t j = 0; j < KC; ++j) {
                    // Centres the kernel of 9 on step `t`, reaching four steps to either side.
                    // Steps outside the clip count as zero: at t = 0 the taps 0 to 3 are skipped
                    // and 4 to 8 read steps 0 to 4. A clip of one step uses the middle tap alone.
                    const int64_t s = t + j - (KC - 1) / 2;
                    if (s >= 0 && s < T) {
                        acc += kw[(size_t) (e * KC + j)] * g[(size_t) (s * E + e)];
                    }
                }
                // `conv_norm` acts as a fixed scale and shift per channel; no mean or variance is
                // computed from the clip.
                y[(size_t) (t * E + e)] = proj_ref::silu(acc * nw[(size_t) e] + nb[(size_t) e]);
            }
        }
        return linear(y, b + "conv_pw2", E, E);
    }

    // The result is halved because a layer has two of these, one before the attention and one
    // after the convolution, each adding half a step. The norm is inside, the residual is left to
    // the caller.
    vecd ffn(const vecd & x, const std::string & norm, const std::string & up, const std::string & down) const {
        const vecd h = proj_ref::map(linear(ln(x, norm), up, E, FF), proj_ref::silu);
        return proj_ref::map(linear(h, down, FF, E), [](double v) { return 0.5 * v; });
    }

    vecd forward(const vecd & raw, int64_t n_frames, bool d1omni) const {
        int64_t T = 0;
        vecd x = subsample(raw, n_frames, T);
        for (uint32_t il = 0; il < dims().n_layer; ++il) {
            const std::string b = "a.blk." + std::to_string(il) + ".";
            // The order within a layer is fixed: half feed-forward, attention, convolution, half
            // feed-forward, then the closing `ln2`. Each part reads the sum left by the one
            // before, so exchanging two of them changes the result.
            vecd h = proj_ref::add(x, ffn(x, b + "ffn_norm", b + "ffn_up", b + "ffn_down"));
            h = proj_ref::add(h, attention(ln(h, b + "ln1"), b, T));
            h = proj_ref::add(h, conv_module(h, b, T));
            h = proj_ref::add(h, ffn(h, b + "ffn_norm_1", b + "ffn_up_1", b + "ffn_down_1"));
            x = ln(h, b + "ln2");
        }
        x = ln(x, "mm.a.mlp.0");
        vecd g = linear(proj_ref::map(linear(x, "mm.a.mlp.1", E, F), proj_ref::gelu_erf), "mm.a.mlp.3", F, P);
        if (d1omni) {
            // The extra stage of d1omni_a reads the projector output, and its result is added to
            // that output, not put in its place.
            const vecd r = proj_ref::map(linear(ln(g, "mm.a.mlp.4", P), "mm.a.mlp.5", P, F), proj_ref::gelu_erf);
            g = proj_ref::add(g, linear(r, "mm.a.mlp.6", F, P));
        }
        return g;
    }
};

// The frame counts cover rounding and both ends of the range: 8 frames shrink to a single step,
// which has only the distance 0, while 97 and 61 are odd and need rounding up.
TEST(ConformerEncoder, BothTypesMatchTheDoubleForwardPass) {
    struct clip_case {
        const char * type;
        int64_t n_frames;
    };
    // 3000 frames: 375 after the subsampler
    const clip_case cases[] = {{"lfm2a", 8}, {"lfm2a", 97}, {"lfm2a", 3000}, {"d1omni_a", 61}, {"d1omni_a", 200}};
    for (const clip_case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << ", " << c.n_frames << " frames");
        projector_encode_env env(conformer_file(c.type));
        const std::vector<float> raw = random_uniform((size_t) (c.n_frames * M), -1.0f, 1.0f, 17);
        mtmd_image_f32_batch batch = mel_clip_batch(raw, c.n_frames, M);
        std::vector<float> got;
        ASSERT_TRUE(env.encode(batch, got));
        // Three halvings, each rounded up: 97 becomes 49, 25 and then 13 steps.
        const int64_t T = (((c.n_frames + 1) / 2 + 1) / 2 + 1) / 2;
        EXPECT_EQ(got.size(), (size_t) (P * T));
        const conformer_reference ref{env.W};
        const bool d1omni = std::string(c.type) == "d1omni_a";
        const vecd want = ref.forward(proj_ref::to_double(raw), c.n_frames, d1omni);
        ASSERT_EQ(got.size(), want.size());
        // Keeps the relative error meaningful, as an output close to zero could hide a real
        // difference or blow up a harmless one.
        EXPECT_GT(max_magnitude(want), 0.1);
        EXPECT_LT(rel_err(got, want), 1e-4);
        if (d1omni) {
            // without the residual MLP the output is far off
            EXPECT_GT(rel_err(got, ref.forward(proj_ref::to_double(raw), c.n_frames, false)), 1e-2);
        }
    }
}

// The same output is held against both directions of the distance. It must agree with one and
// clearly disagree with the other; the first check alone would not show that the clip and weights
// are sensitive to direction.
TEST(ConformerEncoder, TheRelativeShiftScoresKeyJByTheDistanceIMinusJ) {
    projector_encode_env env(conformer_file("lfm2a"));
    const int64_t n_frames = 97;
    const std::vector<float> raw = random_uniform((size_t) (n_frames * M), -1.0f, 1.0f, 19);
    mtmd_image_f32_batch batch = mel_clip_batch(raw, n_frames, M);
    std::vector<float> got;
    ASSERT_TRUE(env.encode(batch, got));
    EXPECT_LT(rel_err(got, conformer_reference{env.W}.forward(proj_ref::to_double(raw), n_frames, false)), 1e-4);
    conformer_reference mirrored{env.W};
    // Only the position term changes with this switch; the content term and the rest of the pass
    // stay the same.
    mirrored.mirrored = true;
    EXPECT_GT(rel_err(got, mirrored.forward(proj_ref::to_double(raw), n_frames, false)), 1e-2);
}

// Builds the graph without running it, so the clip needs its dimensions but no samples.
TEST(ConformerEncoder, TheGraphDeclaresTheTableOfEveryDistanceAndNamesItsSteps) {
    projector_encode_env env(conformer_file("lfm2a"));
    mtmd_image_f32_batch batch = mel_clip_batch({}, 3000, M);
    std::unique_ptr<mtmd_graph> b = mtmd_build_graph(*env.sc, batch, nullptr);
    nabla_cgraph * gf = b->build();
    const nabla_tensor * pos = nabla_graph_get_tensor(gf, "pos_emb");
    ASSERT_NE(pos, nullptr);
    EXPECT_EQ(pos->ne[0], PW);
    // 3000 frames give 375 steps, whose distances run from -374 to 374: 2 * 375 - 1 = 749 rows.
    EXPECT_EQ(pos->ne[1], 749);
    // A negative index counts from the end, so this is the last node, which has to be the
    // encoder's output.
    const nabla_tensor * out = nabla_graph_node(gf, -1);
    EXPECT_STREQ(nabla_get_name(out), "projected");
    EXPECT_EQ(out->ne[0], P);
    EXPECT_EQ(out->ne[1], 375);
    // A step that was renamed or is no longer part of the graph comes back as null here, and the
    // streamed name tells which one it was.
    for (const char * name :
         {"conformer.pre_encode.out", "conformer.pre_encode.conv.6", "conformer.layers.1.self_attn.id3",
          "conformer.layers.1.self_attn.linear_pos", "conformer.layers.1.self_attn.id0",
          "conformer.layers.1.conv.pointwise_conv1", "conformer.layers.1.norm_out", "audio_adapter.model.0"}) {
        EXPECT_NE(nabla_graph_get_tensor(gf, name), nullptr) << name;
    }
}

}   // namespace
