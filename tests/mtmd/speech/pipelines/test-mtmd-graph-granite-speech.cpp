// The granite_speech encoder encoded through a sub-context against a double-precision forward pass:
// attention inside blocks of frames scored by content and by the learned embedding of each
// distance, the CTC branch after the middle layer, chosen layers' outputs joined with the last,
// and the windowed Q-Former; and the inputs the graph declares for partial and whole blocks.
#include "encoders/audio/mtmd-graph-granite-speech.h"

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

const int64_t KC = 15;   // depthwise kernel of the convolution module
const int64_t NC = 16;   // CTC classes
const int64_t G = 15;    // frames per Q-Former window
const int64_t NQ = 3;    // queries per window
const double EPS = 1e-5;
const double QEPS = 1e-12;

// The defaults keep the reference inside the embedding table: two frames of a block are at most
// chunk - 1 apart, so the row distance + max_pos runs from 1 to 31 of the 33 rows. A new setup
// needs max_pos of at least chunk - 1.
struct granite_setup {
    uint32_t n_layer = 2;
    int64_t chunk = 16;     // attention block
    int64_t max_pos = 16;   // distance offset of the embedding table
    // Counts of finished layers whose outputs are collected; 0 means the projected input before
    // the first layer. The last output is joined on regardless, so an empty list leaves it alone.
    std::vector<int32_t> features;
};

// Starts from the shared audio model and changes it into this architecture. The tensor shapes must
// agree with granite_reference, which reads the same weights by name.
projector_file granite_file(const granite_setup & s) {
    projector_file f(83);
    f.add_model(projector_fixture_audio_type("granite_speech"), dims(s.n_layer));
    f.set_u32("clip.audio.chunk_size", (uint32_t) s.chunk);
    f.set_u32("clip.audio.max_pos_emb", (uint32_t) s.max_pos);
    if (!s.features.empty()) {
        f.set_arr_i32("clip.audio.feature_layer", s.features);
    }
    // Width of a joined frame: one E per chosen layer plus one for the last output, so features
    // {3, 6} give 3 * E. It must equal the width that encoder() reports.
    const int64_t width = (int64_t) (s.features.size() + 1) * E;
    for (uint32_t il = 0; il < s.n_layer; ++il) {
        const std::string b = "a.blk." + std::to_string(il) + ".";
        // With these biases gone, linear() finds none under the name and adds nothing, so the
        // reference needs no switch of its own.
        for (const char * n : {"attn_q.bias", "attn_k.bias", "attn_v.bias"}) {
            f.erase_tensor(b + n);
        }
        for (const char * n : {"ffn_norm", "ffn_norm_1", "norm_conv", "conv_norm"}) {
            vec(f, b + n + ".weight", E);
        }
        // One row of DH values per signed distance from -max_pos to max_pos, with distance zero at
        // row max_pos. The heads of a layer share the table.
        f.add_tensor(b + "attn_rel_pos_emb", NABLA_TYPE_F32, {DH, 2 * s.max_pos + 1});
        mat(f, b + "ffn_up_1.weight", E, FF);
        vec(f, b + "ffn_up_1.bias", FF);
        mat(f, b + "ffn_down_1.weight", FF, E);
        mat(f, b + "conv_pw1.weight", E, 2 * E);
        vec(f, b + "conv_pw1.bias", 2 * E);
    }
    for (int g = 0; g < 2; ++g) {
        const std::string b = "a.proj_blk." + std::to_string(g) + ".";
        for (const char * n : {"self_attn_norm", "cross_attn_norm", "ffn_norm"}) {
            vec(f, b + n + ".weight", E);
        }
        // Cross-attention keys and values read the joined frames, so their input is width wide,
        // while the queries stay E wide.
        mat(f, b + "cross_attn_k.weight", width, E);
        mat(f, b + "cross_attn_v.weight", width, E);
        mat(f, b + "ffn_up.weight", E, FF);
        vec(f, b + "ffn_up.bias", FF);
        mat(f, b + "ffn_down.weight", FF, E);
    }
    return f;
}

// Lets a test put the branch in a wrong place on purpose, to show that the comparison would
// notice.
struct reference_opts {
    int ctc_after = -1;   // the layer count after which the CTC branch runs; -1 the middle
};

// Recomputes the encoder with plain loops in double precision. Values lie flat, one row after
// another, so element e of row t sits at t * width + e. W is a reference, so the environment that
// owns the weights must outlive this object.
struct granite_reference {
    const projector_weights & W;
    granite_setup s;
    reference_opts o;

    vecd linear(const vecd & x, const std::string & name, int64_t in, int64_t out) const {
        const vecd y = proj_ref::mul_mat(W.w(name + ".weight"), in, out, x);
        return W.has(name + ".bias") ? proj_ref::add_rows(y, W.w(name + ".bias")) : y;
    }
    // The epsilon is a parameter because the encoder layers use EPS and the query blocks the much
    // smaller QEPS.
    vecd ln(const vecd & x, const std::string & n, double eps) const {
        return proj_ref::add_rows(proj_ref::mul_rows(proj_ref::layer_norm(x, E, eps), W.w(n + ".weight")),
                                  W.w(n + ".bias"));
    }
    // Returns half of the feed-forward result without the residual, which the caller adds. Each
    // encoder layer runs two of these half steps, one before attention and one after the
    // convolution.
    vecd ffn(const vecd & x, const std::string & norm, const std::string & up, const std::string & down) const {
        const vecd h = proj_ref::map(linear(ln(x, norm, EPS), up, E, FF), proj_ref::silu);
        return proj_ref::map(linear(h, down, FF, E), [](double v) { return 0.5 * v; });
    }

    // Expects input that is already normalised and returns the projected result without the
    // residual. Blocks are handled by limiting the key range, so a short last block needs no
    // padding or mask here.
    vecd attention(const vecd & y, const std::string & b, int64_t T) const {
        const vecd q = linear(y, b + "attn_q", E, E);
        const vecd k = linear(y, b + "attn_k", E, E);
        const vecd v = linear(y, b + "attn_v", E, E);
        const vecd rel = W.w(b + "attn_rel_pos_emb");
        const int64_t c = s.chunk;
        const double scale = 1.0 / std::sqrt((double) DH);
        vecd out((size_t) (T * E), 0.0);
        std::vector<double> sc((size_t) c);
        for (int64_t t = 0; t < T; ++t) {
            // The block that holds frame t: with c = 16 and T = 37, frame 20 sees frames 16 to 31,
            // and frame 36 sees just 32 to 36.
            const int64_t j0 = t / c * c;
            const int64_t j1 = std::min(j0 + c, T);
            for (int64_t hh = 0; hh < H; ++hh) {
                double mx = -std::numeric_limits<double>::infinity();
                for (int64_t j = j0; j < j1; ++j) {
                    // Query position minus key position, shifted to a table row: t = 20, j = 17
                    // and max_pos = 16 give row 19, and a key after the query lands below row 16.
                    // The clamp has no effect inside a block, where distances stay below c.
                    const int64_t dist = std::min(std::max(t - j, -c), c) + s.max_pos;
                    double acc = 0.0;
                    for (int64_t e = 0; e < DH; ++e) {
                        const double qe = q[(size_t) (t * E + hh * DH + e)];
                        // Adding the distance row to the key before the product gives the content
                        // score and the position score in one sum, so both get the same scale.
                        acc += qe * (k[(size_t) (j * E + hh * DH + e)] + rel[(size_t) (dist * DH + e)]);
                    }
                    sc[(size_t) (j - j0)] = acc * scale;
                    mx = std::max(mx, acc * scale);
                }
                double sum = 0.0;
                for (int64_t j = j0; j < j1; ++j) {
                    // Taking off the maximum makes the largest term exp(0) = 1, so the
                    // exponentials cannot overflow and the sum cannot be zero.
                    sc[(size_t) (j - j0)] = std::exp(sc[(size_t) (j - j0)] - mx);
                    sum += sc[(size_t) (j - j0)];
                }
                for (int64_t j = j0; j < j1; ++j) {
                    for (int64_t e = 0; e < DH; ++e) {
                        out[(size_t) (t * E + hh * DH + e)] +=
                            sc[(size_t) (j - j0)] / sum * v[(size_t) (j * E + hh * DH + e)];
                    }
                }
            }
        }
        return linear(out, b + "attn_out", E, E);
    }

    // Normalises, widens to 2 * E, gates, filters each channel over time, then scales, activates
    // and projects back. The residual is left to the caller. Unlike attention, the filter reaches
    // across block borders, since it is bounded by the clip alone.
    vecd conv_module(const vecd & x, const std::string & b, int64_t T) const {
        const vecd g2 = linear(ln(x, b + "norm_conv", EPS), b + "conv_pw1", E, 2 * E);
        const vecd kw = W.w(b + "conv_dw.weight");
        // conv_norm is applied as a fixed scale and shift per channel; no mean or variance is
        // taken from the clip.
        const vecd nw = W.w(b + "conv_norm.weight");
        const vecd nb = W.w(b + "conv_norm.bias");
        vecd y((size_t) (T * E));
        for (int64_t t = 0; t < T; ++t) {
            for (int64_t e = 0; e < E; ++e) {
                double acc = 0.0;
                for (int64_t j = 0; j < KC; ++j) {
                    // The kernel is centred, with 7 frames on each side. Taps outside the clip are
                    // skipped, which equals zero padding: at t = 3 the taps j = 0 to 3 fall before
                    // the start and j = 4 reads frame 0.
                    const int64_t st = t + j - KC / 2;
                    if (st >= 0 && st < T) {
                        const double a = g2[(size_t) (st * 2 * E + e)];
                        // The first E values of a row are the signal and the next E their gates,
                        // so channel e is gated by the value E places further on.
                        acc += kw[(size_t) (e * KC + j)] * a * proj_ref::sigmoid(g2[(size_t) (st * 2 * E + E + e)]);
                    }
                }
                y[(size_t) (t * E + e)] = proj_ref::silu(acc * nw[(size_t) e] + nb[(size_t) e]);
            }
        }
        return linear(y, b + "conv_pw2", E, E);
    }

    // rows of a [E, n] and b [E, n] joined into [2E, n]
    static vecd join(const vecd & a, int64_t wa, const vecd & b, int64_t wb) {
        // The row count comes from a alone, so b must have as many rows. The widths may differ: a
        // third output of width E is joined to rows already 2 * E wide.
        const int64_t n = (int64_t) a.size() / wa;
        vecd out;
        for (int64_t t = 0; t < n; ++t) {
            out.insert(out.end(), a.begin() + t * wa, a.begin() + (t + 1) * wa);
            out.insert(out.end(), b.begin() + t * wb, b.begin() + (t + 1) * wb);
        }
        return out;
    }

    // Returns one row per frame and sets width to the row length, which the caller needs to cut
    // the flat result. The input is transposed first because linear() takes a row of M values per
    // frame.
    vecd encoder(const vecd & raw, int64_t T, int64_t & width) const {
        vecd x = linear(transpose(raw, T, M), "a.input_projection", M, E);
        vecd collected;
        int64_t cw = 0;
        const auto wanted = [&](int f) {
            return std::find(s.features.begin(), s.features.end(), f) != s.features.end();
        };
        if (wanted(0)) {
            collected = x;
            cw = E;
        }
        // Integer division picks the middle: 2 layers give 1, 4 give 2 and 10 give 5.
        const int ctc_after = o.ctc_after >= 0 ? o.ctc_after : (int) s.n_layer / 2;
        for (uint32_t il = 0; il < s.n_layer; ++il) {
            const std::string b = "a.blk." + std::to_string(il) + ".";
            // The order of a layer matters: half feed-forward, attention, convolution, half
            // feed-forward, each added to its input, and one closing norm over the sum.
            vecd h = proj_ref::add(x, ffn(x, b + "ffn_norm", b + "ffn_up", b + "ffn_down"));
            h = proj_ref::add(h, attention(ln(h, b + "ln1", EPS), b, T));
            h = proj_ref::add(h, conv_module(h, b, T));
            h = proj_ref::add(h, ffn(h, b + "ffn_norm_1", b + "ffn_up_1", b + "ffn_down_1"));
            x = ln(h, b + "ln2", EPS);
            const int f = (int) il + 1;
            // Collected before the CTC branch is added, so a chosen layer that is also the middle
            // one contributes its output without the branch. cw == 0 marks that nothing has been
            // collected yet.
            if (wanted(f)) {
                collected = cw == 0 ? x : join(collected, cw, x, E);
                cw += E;
            }
            // The class scores become probabilities per frame, are projected back to E and added
            // to x, so the branch changes what the later layers see.
            if (f == ctc_after) {
                vecd z = linear(x, "a.enc_ctc_out", E, NC);
                for (int64_t t = 0; t < T; ++t) {
                    double mx = -std::numeric_limits<double>::infinity();
                    for (int64_t i = 0; i < NC; ++i) {
                        mx = std::max(mx, z[(size_t) (t * NC + i)]);
                    }
                    double sum = 0.0;
                    for (int64_t i = 0; i < NC; ++i) {
                        z[(size_t) (t * NC + i)] = std::exp(z[(size_t) (t * NC + i)] - mx);
                        sum += z[(size_t) (t * NC + i)];
                    }
                    for (int64_t i = 0; i < NC; ++i) {
                        z[(size_t) (t * NC + i)] /= sum;
                    }
                }
                x = proj_ref::add(x, linear(z, "a.enc_ctc_out_mid", NC, E));
            }
        }
        // The last output goes at the end of each row. If the last layer were also listed in
        // features, its output would appear twice and still match the width granite_file computes.
        width = cw + E;
        return cw == 0 ? x : join(collected, cw, x, E);
    }

    // queries [E, nq] attending to keys/values of frames [width, nk]
    vecd attend(const vecd & qin, const vecd & kvin, int64_t width, const std::string & b, const char * q,
                const char * k, const char * v, const char * out) const {
        // Both counts are derived from the vector sizes, so zero rows added to fill a window count
        // as keys too. Self-attention passes the queries as both inputs with width E.
        const int64_t nq = (int64_t) qin.size() / E;
        const int64_t nk = (int64_t) kvin.size() / width;
        const vecd qq = linear(qin, b + q, E, E);
        const vecd kk = linear(kvin, b + k, width, E);
        const vecd vv = linear(kvin, b + v, width, E);
        const vecd a = proj_ref::attention(qq, kk, vv, DH, H, H, nq, nk, {}, 1.0 / std::sqrt((double) DH), {});
        return linear(a, b + out, E, E);
    }

    vecd forward(const vecd & raw, int64_t T) const {
        int64_t width = 0;
        vecd x = encoder(raw, T, width);
        // Rounds up to whole windows: 37 frames give 3 windows, so the resize below appends 8 zero
        // rows to reach 45. Without them the last window would read past the end of x.
        const int64_t m = (T + G - 1) / G;
        x.resize((size_t) (width * G * m), 0.0);
        // The learned queries are normalised once, and each window starts again from this copy, so
        // no window depends on another.
        const vecd queries = proj_ref::add_rows(
            proj_ref::mul_rows(proj_ref::layer_norm(W.w("a.proj_query"), E, QEPS), W.w("a.proj_norm.weight")),
            W.w("a.proj_norm.bias"));
        vecd out;
        for (int64_t w = 0; w < m; ++w) {
            const vecd frames(x.begin() + w * G * width, x.begin() + (w + 1) * G * width);
            vecd h = queries;
            for (int g = 0; g < 2; ++g) {
                const std::string b = "a.proj_blk." + std::to_string(g) + ".";
                // The query blocks normalise after adding the residual, whereas the encoder's
                // steps normalise their input first. Self-attention comes before cross-attention
                // in both blocks.
                h = ln(
                    proj_ref::add(attend(h, h, E, b, "self_attn_q", "self_attn_k", "self_attn_v", "self_attn_out"), h),
                    b + "self_attn_norm", QEPS);
                h = ln(proj_ref::add(attend(h, frames, width, b, "cross_attn_q", "cross_attn_k", "cross_attn_v",
                                            "cross_attn_out"),
                                     h),
                       b + "cross_attn_norm", QEPS);
                const vecd t = linear(proj_ref::map(linear(h, b + "ffn_up", E, FF), gelu_table), b + "ffn_down", FF, E);
                h = ln(proj_ref::add(t, h), b + "ffn_norm", QEPS);
            }
            // Each window yields NQ rows of P values, appended in time order; 37 frames give 9
            // rows.
            const vecd y = linear(h, "a.proj_linear", E, P);
            out.insert(out.end(), y.begin(), y.end());
        }
        return out;
    }
};

TEST(GraniteSpeechEncoder, MatchesTheDoubleForwardPass) {
    struct clip_case {
        int64_t T;
        granite_setup s;
    };
    // The middle of 10 layers is 5, so layer 3 is collected before the CTC branch and layer 6
    // after it.
    granite_setup wide;
    wide.n_layer = 10;
    wide.features = {3, 6};
    granite_setup long_blocks;
    // Blocks of 200 with an offset of 512 use rows 313 to 711 of the 1025, so this case checks an
    // offset that differs from the block size.
    long_blocks.chunk = 200;
    long_blocks.max_pos = 512;
    // partial and whole blocks; T 300 in blocks of 200 keeps 300 rows; 10 layers with two feature
    // layers join three outputs
    const clip_case cases[] = {{37, {}}, {48, {}}, {300, long_blocks}, {40, wide}};
    for (const clip_case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.T << " frames, blocks of " << c.s.chunk << ", " << c.s.n_layer
                                        << " layers");
        projector_encode_env env(granite_file(c.s));
        const std::vector<float> raw = random_uniform((size_t) (c.T * M), -1.0f, 1.0f, 23);
        mtmd_image_f32_batch batch = mel_clip_batch(raw, c.T, M);
        std::vector<float> got;
        ASSERT_TRUE(env.encode(batch, got));
        // three queries per window of 15 frames
        EXPECT_EQ(got.size(), (size_t) (P * NQ * ((c.T + G - 1) / G)));
        const granite_reference ref{env.W, c.s, {}};
        const vecd want = ref.forward(proj_ref::to_double(raw), c.T);
        ASSERT_EQ(got.size(), want.size());
        // A reference close to zero would make the relative error below say little, so its size is
        // checked first.
        EXPECT_GT(max_magnitude(want), 0.1);
        // the reference reads the Q-Former's GELU from the same half-precision table
        EXPECT_LT(rel_err(got, want), 1e-4);
    }
}

// Matching at layer 2 is not enough by itself. The same output must also differ clearly from
// references with the branch after layers 1 and 3, by a hundred times the tolerance used for the
// match.
TEST(GraniteSpeechEncoder, TheCtcBranchRunsAfterTheMiddleLayer) {
    granite_setup s;
    s.n_layer = 4;
    projector_encode_env env(granite_file(s));
    const int64_t T = 40;
    const std::vector<float> raw = random_uniform((size_t) (T * M), -1.0f, 1.0f, 29);
    mtmd_image_f32_batch batch = mel_clip_batch(raw, T, M);
    std::vector<float> got;
    ASSERT_TRUE(env.encode(batch, got));
    EXPECT_LT(rel_err(got, granite_reference{env.W, s, {}}.forward(proj_ref::to_double(raw), T)), 1e-4);
    for (const int after : {1, 3}) {
        reference_opts o;
        o.ctc_after = after;
        EXPECT_GT(rel_err(got, granite_reference{env.W, s, o}.forward(proj_ref::to_double(raw), T)), 1e-2) << after;
    }
}

// Builds the graph without running it and looks at tensor shapes, so the batch is made without
// sample values.
TEST(GraniteSpeechEncoder, OnlyAPartialBlockDeclaresAMask) {
    granite_setup s;
    s.chunk = 200;
    s.max_pos = 512;
    s.n_layer = 10;
    s.features = {3, 6};
    projector_encode_env env(granite_file(s));
    // 300 frames fill one block of 200 and half of a second; 400 fill two exactly.
    for (const int64_t T : {300, 400}) {
        SCOPED_TRACE(testing::Message() << T << " frames");
        mtmd_image_f32_batch batch = mel_clip_batch({}, T, M);
        std::unique_ptr<mtmd_graph> b = mtmd_build_graph(*env.sc, batch, nullptr);
        nabla_cgraph * gf = b->build();
        const nabla_tensor * mask = nabla_graph_get_tensor(gf, "attn_mask");
        if (T == 300) {
            ASSERT_NE(mask, nullptr);
            // Query by key inside a block, a single plane in the third dimension, and one entry
            // for each of the two blocks.
            EXPECT_EQ((std::vector<int64_t>{mask->ne[0], mask->ne[1], mask->ne[2], mask->ne[3]}),
                      (std::vector<int64_t>{200, 200, 1, 2}));
        } else {
            EXPECT_EQ(mask, nullptr);
        }
        const nabla_tensor * dists = nabla_graph_get_tensor(gf, "attn_dists");
        ASSERT_NE(dists, nullptr);
        // One distance for each pair of positions in a block. The count is the same for both
        // lengths because it depends on the block size, not on the clip.
        EXPECT_EQ(dists->ne[0], 200 * 200);
        const nabla_tensor * enc = nabla_graph_get_tensor(gf, "encoder_out");
        ASSERT_NE(enc, nullptr);
        // Layers 3 and 6 joined with the last output. The row count that follows is T itself, so
        // the 100 positions that fill up the second block at T = 300 are no longer there.
        EXPECT_EQ(enc->ne[0], 3 * E);
        EXPECT_EQ(enc->ne[1], T);
        EXPECT_NE(nabla_graph_get_tensor(gf, "ctc_branch"), nullptr);
        const nabla_tensor * out = nabla_graph_node(gf, -1);
        EXPECT_STREQ(nabla_get_name(out), "projector_out");
        // 300 frames make 20 windows and 60 rows; 400 make 27 windows, the last one partial, and
        // 81 rows.
        EXPECT_EQ(out->ne[1], NQ * ((T + G - 1) / G));
    }
}

}   // namespace
