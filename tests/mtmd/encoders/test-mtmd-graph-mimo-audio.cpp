// The mimo_audio encoder encoded through a sub-context against a double-precision forward pass: the
// per-layer choice of the causal or the windowed mask, the skip from layer 2's residual, the
// downsampling, residual vector quantization by brute-force nearest codewords, the codes'
// embeddings and the local transformer inside groups of frames.
#include "encoders/audio/mtmd-graph-mimo-audio.h"

#include "projector-graph-env.h"
#include "projector-vit-reference.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace tarn_test;
using proj_ref::vecd;

namespace {

using namespace small_audio_encoder;

const int64_t F = 40;     // hidden width of the projector
// Sets both the reach of the local transformer and the number of frames merged into one output
// token.
const int64_t G = 4;      // frames per local group
// A distance, not a count: a frame sees itself and up to 16 earlier ones, 17 in total.
const int64_t WIN = 16;   // reach of the windowed mask
const int64_t NQ = 2;     // quantizers
const int64_t ROWS = 8;   // rows of every codebook and code table
// Codewords in use per quantizer. Both tables are stored with ROWS rows, so the second has two
// rows, 6 and 7, that must never be chosen.
const int64_t SIZES[NQ] = {8, 6};
const double EPS = 1e-5;

// The computing shapes: convolution kernels in half precision (their columns are), the stacked
// codebooks and code tables, the projector over groups of G frames.
projector_file mimo_file(const std::vector<int32_t> & modes) {
    projector_file f(61);
    f.add_model(projector_fixture_audio_type("mimo_audio"), dims(4));
    // One entry per layer: -1 selects the plain causal mask, and the reference treats any other
    // value as windowed.
    f.set_arr_i32("clip.audio.wa_pattern_mode", modes);
    f.set_u32("clip.audio.window_size", (uint32_t) WIN);
    f.set_u32("clip.audio.local_group_size", (uint32_t) G);
    f.add_tensor("a.conv1d.1.weight", NABLA_TYPE_F16, {3, M, E});
    f.add_tensor("a.conv1d.2.weight", NABLA_TYPE_F16, {3, E, E});
    f.add_tensor("a.downsample.conv.weight", NABLA_TYPE_F16, {2, E, E});
    // The tables lie one after the other, so codeword j of quantizer i starts at (i * ROWS + j) *
    // E. The reference uses the same offset for the codebooks and the code embeddings.
    f.add_tensor("a.rvq.codebook.weight", NABLA_TYPE_F32, {E, ROWS, NQ});
    f.add_tensor("mm.a.code_embd.weight", NABLA_TYPE_F32, {E, ROWS, NQ});
    // Takes G consecutive frames as one input row, so the frame count must be a multiple of G when
    // it gets here.
    f.add_tensor("mm.a.mlp.1.weight", NABLA_TYPE_F32, {G * E, F});
    f.add_tensor("mm.a.mlp.2.weight", NABLA_TYPE_F32, {F, P});
    return f;
}

// The weight is required, while the bias is added just when the file has one. Layers with and
// without a bias can thus share this helper.
vecd linear(const projector_weights & W, const vecd & x, const std::string & name, int64_t in, int64_t out) {
    const vecd y = proj_ref::mul_mat(W.w(name + ".weight"), in, out, x);
    return W.has(name + ".bias") ? proj_ref::add_rows(y, W.w(name + ".bias")) : y;
}

// Scale and shift are both optional here, unlike in rms(), which always needs its weight and has
// no shift.
vecd ln(const projector_weights & W, const vecd & x, const std::string & n) {
    vecd y = proj_ref::layer_norm(x, E, EPS);
    if (W.has(n + ".weight")) {
        y = proj_ref::mul_rows(y, W.w(n + ".weight"));
    }
    return W.has(n + ".bias") ? proj_ref::add_rows(y, W.w(n + ".bias")) : y;
}

vecd rms(const projector_weights & W, const vecd & x, const std::string & w) {
    return proj_ref::mul_rows(proj_ref::rms_norm(x, E, EPS), W.w(w));
}

vecd gelu_erf(vecd x) { return proj_ref::map(std::move(x), proj_ref::gelu_erf); }

// [L, IC] conv with the per-channel bias: [OL, E].
vecd conv(const projector_weights & W, const vecd & x, int64_t L, int64_t IC, const std::string & name, int64_t K,
          int s, int p) {
    // Input and output are channel planes rather than rows of frames. The input is rounded to half
    // precision first, while the sums run in double.
    vecd y = proj_ref::conv_1d(half_rounded(x), L, IC, W.w(name + ".weight"), K, E, s, p, 1);
    if (W.has(name + ".bias")) {
        const vecd b = W.w(name + ".bias");
        // The output length follows from the result's size, as E planes of equal length. Dividing
        // an index by it gives the channel whose bias applies.
        const size_t OL = y.size() / (size_t) E;
        for (size_t i = 0; i < y.size(); ++i) {
            y[i] += b[i / OL];
        }
    }
    return y;
}

// Counts upwards and restarts after each period. A period of n gives plain positions, while a
// period of 4 gives 0, 1, 2, 3, 0, 1 and so on.
std::vector<int32_t> iota_pos(int64_t n, int64_t period) {
    std::vector<int32_t> pos((size_t) n);
    for (int64_t i = 0; i < n; ++i) {
        pos[(size_t) i] = (int32_t) (i % period);
    }
    return pos;
}

// The defaults describe the computation the encoder has to match. Changing either one makes a
// deliberately different reference, used to show that the comparison would notice.
struct reference_opts {
    bool skip = true;          // add layer 2's residual to the output
    bool swap_masks = false;   // give each layer the other mask
};

// Holds the weights by reference, so it must not outlive the environment that owns them. The tests
// fill it by position, which makes the order of the fields matter.
struct mimo_reference {
    const projector_weights & W;
    // Its length is the number of encoder layers run. At least three are needed while the skip is
    // on, because the residual is captured at index 2.
    std::vector<int32_t> modes;
    reference_opts o;

    // Causal, or causal within WIN frames back.
    static vecd mask(int64_t T, bool windowed) {
        // Everything starts blocked at minus infinity, and allowed pairs are set to zero. Row i is
        // the frame that looks and column j the frame it looks at, so j never exceeds i.
        vecd m((size_t) (T * T), -std::numeric_limits<double>::infinity());
        for (int64_t i = 0; i < T; ++i) {
            for (int64_t j = 0; j <= i; ++j) {
                // Frame 20 sees frames 4 to 20. Up to 17 frames the two masks are identical, so a
                // clip must be longer than that to tell them apart.
                if (!windowed || i - j <= WIN) {
                    m[(size_t) (i * T + j)] = 0.0;
                }
            }
        }
        return m;
    }

    vecd encoder(const vecd & inp, int64_t T) const {
        const std::vector<int32_t> pos = iota_pos(T, T);
        vecd x = inp;
        vecd skip;
        for (int il = 0; il < (int) modes.size(); ++il) {
            const std::string b = "a.blk." + std::to_string(il) + ".";
            const vecd cur = ln(W, x, b + "ln1");
            vecd q = linear(W, cur, b + "attn_q", E, E);
            vecd k = linear(W, cur, b + "attn_k", E, E);
            const vecd v = linear(W, cur, b + "attn_v", E, E);
            q = proj_ref::rope(q, DH, H, T, pos, DH, proj_ref::ROPE_NEOX, 10000.0, 1.0);
            k = proj_ref::rope(k, DH, H, T, pos, DH, proj_ref::ROPE_NEOX, 10000.0, 1.0);
            // The second comparison flips the choice when swap_masks is set: a mode of -1 then
            // gets the windowed mask and any other mode the plain one.
            const bool windowed = (modes[(size_t) il] != -1) != o.swap_masks;
            vecd a = proj_ref::attention(q, k, v, DH, H, H, T, T, mask(T, windowed), 1.0 / std::sqrt((double) DH), {});
            const vecd ffn_inp = proj_ref::add(linear(W, a, b + "attn_out", E, E), x);
            if (il == 2) {
                // Captured after the attention has been added but before the feed-forward part, so
                // it is not the layer's final output.
                skip = ffn_inp;
            }
            vecd h = gelu_erf(linear(W, ln(W, ffn_inp, b + "ln2"), b + "ffn_up", E, FF));
            x = proj_ref::add(ffn_inp, linear(W, h, b + "ffn_down", FF, E));
        }
        if (o.skip) {
            // Has to come before the final normalization, which acts on the sum.
            x = proj_ref::add(x, skip);
        }
        return ln(W, x, "a.post_ln");
    }

    // Brute-force nearest codeword of every frame, quantizer by quantizer on the residual.
    std::vector<std::vector<int>> codes(const vecd & x, int64_t T) const {
        const vecd book = W.w("a.rvq.codebook.weight");
        std::vector<std::vector<int>> out((size_t) NQ, std::vector<int>((size_t) T));
        for (int64_t t = 0; t < T; ++t) {
            // A working copy of the frame, which shrinks to the residual as each quantizer takes
            // its codeword away.
            vecd r(x.begin() + t * E, x.begin() + (t + 1) * E);
            for (int64_t i = 0; i < NQ; ++i) {
                double best = std::numeric_limits<double>::infinity();
                int arg = -1;
                // Stops at the quantizer's own size, not at ROWS, so the unused rows of a smaller
                // codebook cannot win.
                for (int64_t j = 0; j < SIZES[i]; ++j) {
                    double dist = 0.0;
                    for (int64_t e = 0; e < E; ++e) {
                        const double dv = r[(size_t) e] - book[(size_t) ((i * ROWS + j) * E + e)];
                        dist += dv * dv;
                    }
                    // The strict comparison keeps the lowest index when two codewords are equally
                    // near.
                    if (dist < best) {
                        best = dist;
                        arg = (int) j;
                    }
                }
                out[(size_t) i][(size_t) t] = arg;
                for (int64_t e = 0; e < E; ++e) {
                    // The next quantizer searches for what this one left over, so the order of the
                    // quantizers is part of the result.
                    r[(size_t) e] -= book[(size_t) ((i * ROWS + arg) * E + e)];
                }
            }
        }
        return out;
    }

    vecd local(vecd e, int64_t Tp) const {
        // Positions restart in each group, so a group is encoded the same way wherever it lies in
        // the clip.
        const std::vector<int32_t> pos = iota_pos(Tp, G);
        vecd m((size_t) (Tp * Tp), -std::numeric_limits<double>::infinity());
        for (int64_t i = 0; i < Tp; ++i) {
            for (int64_t j = 0; j < Tp; ++j) {
                // Integer division gives the group number: frame 5 sees frames 4 to 7, later ones
                // included. Unlike the encoder's masks this one is not causal.
                if (i / G == j / G) {
                    m[(size_t) (i * Tp + j)] = 0.0;
                }
            }
        }
        const std::string b = "mm.a.local_blk.0.";
        const vecd h = rms(W, e, b + "ln1.weight");
        vecd q = linear(W, h, b + "attn_q", E, E);
        vecd k = linear(W, h, b + "attn_k", E, E);
        const vecd v = linear(W, h, b + "attn_v", E, E);
        // The rotation base differs from the 10000 used in the encoder layers, so the two calls
        // cannot share a constant.
        q = proj_ref::rope(q, DH, H, Tp, pos, DH, proj_ref::ROPE_NEOX, 640000.0, 1.0);
        k = proj_ref::rope(k, DH, H, Tp, pos, DH, proj_ref::ROPE_NEOX, 640000.0, 1.0);
        const vecd a = proj_ref::attention(q, k, v, DH, H, H, Tp, Tp, m, 1.0 / std::sqrt((double) DH), {});
        const vecd o = proj_ref::add(e, linear(W, a, b + "attn_out", E, E));
        const vecd h2 = rms(W, o, b + "ln2.weight");
        vecd gate = proj_ref::map(linear(W, h2, b + "ffn_gate", E, 2 * E), proj_ref::silu);
        const vecd up = linear(W, h2, b + "ffn_up", E, 2 * E);
        for (size_t i = 0; i < gate.size(); ++i) {
            gate[i] *= up[i];
        }
        return proj_ref::add(o, linear(W, gate, b + "ffn_down", 2 * E, E));
    }

    // The frames the quantizers read: [E, T2].
    vecd downsampled(const vecd & raw, int64_t n_frames, int64_t & T2) const {
        // The convolutions work on channel planes and the encoder on rows of frames, which is why
        // the data is transposed around each step below.
        vecd x = gelu_erf(conv(W, raw, n_frames, M, "a.conv1d.1", 3, 1, 1));
        // The length after a kernel of 3 at stride 2 with padding 1: 80 frames give 40, 86 give 43
        // and 403 give 202.
        const int64_t T = (n_frames - 1) / 2 + 1;
        x = gelu_erf(conv(W, x, n_frames, E, "a.conv1d.2", 3, 2, 1));
        x = encoder(transpose(x, T, E), T);
        x = gelu_erf(conv(W, transpose(x, E, T), T, E, "a.downsample.conv", 2, 2, 0));
        // A kernel of 2 at stride 2 without padding drops an odd last frame, so 43 become 21. The
        // length is handed back because the caller needs it to split the rows.
        T2 = (T - 2) / 2 + 1;
        return ln(W, transpose(x, T2, E), "a.downsample.norm");
    }

    vecd forward(const vecd & raw, int64_t n_frames, int64_t & T2) const {
        const vecd x = downsampled(raw, n_frames, T2);
        const std::vector<std::vector<int>> c = codes(x, T2);
        const vecd table = W.w("mm.a.code_embd.weight");
        // Rounds up to whole groups: 20 stays 20, 21 becomes 24 and 101 becomes 104.
        const int64_t Tp = (T2 + G - 1) / G * G;
        // Frames past T2 stay zero but are not masked. In the local transformer the real frames of
        // the last group attend to them, so the padding must come before that step.
        vecd e((size_t) (Tp * E), 0.0);
        for (int64_t t = 0; t < T2; ++t) {
            for (int64_t i = 0; i < NQ; ++i) {
                for (int64_t k = 0; k < E; ++k) {
                    // A frame's embedding is the sum of one row from each quantizer's table.
                    e[(size_t) (t * E + k)] += table[(size_t) ((i * ROWS + c[(size_t) i][(size_t) t]) * E + k)];
                }
            }
        }
        e = rms(W, local(e, Tp), "mm.a.local_norm.weight");
        // The rows are contiguous, so reading G * E values at a time merges each group without
        // moving data: 104 frames become 26 rows.
        e = gelu_erf(linear(W, e, "mm.a.mlp.1", G * E, F));
        return linear(W, e, "mm.a.mlp.2", F, P);
    }
};

TEST(MimoAudioEncoder, MatchesTheDoubleForwardPass) {
    const std::vector<int32_t> modes = {-1, -1, 0, 0};
    projector_encode_env env(mimo_file(modes));
    struct clip_case {
        int64_t n_frames;
        int64_t T2;       // frames after the downsampling
        int64_t tokens;   // groups of G
    };
    // 101 downsampled frames pad to 104: 26 tokens
    const clip_case cases[] = {{80, 20, 5}, {86, 21, 6}, {403, 101, 26}};
    for (const clip_case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.n_frames << " frames");
        const std::vector<float> raw = random_uniform((size_t) (c.n_frames * M), -1.0f, 1.0f, 11);
        mtmd_image_f32_batch batch = mel_clip_batch(raw, c.n_frames, M);
        std::vector<float> got;
        ASSERT_TRUE(env.encode(batch, got));
        EXPECT_EQ(got.size(), (size_t) (P * c.tokens));
        const mimo_reference ref{env.W, modes, {}};
        int64_t T2 = 0;
        const vecd want = ref.forward(proj_ref::to_double(raw), c.n_frames, T2);
        EXPECT_EQ(T2, c.T2);
        ASSERT_EQ(got.size(), want.size());
        // A reference of almost zero would prove little, so its size is checked before the
        // relative error.
        EXPECT_GT(max_magnitude(want), 0.1);
        EXPECT_LT(rel_err(got, want), 1e-4);
    }
}

TEST(MimoAudioEncoder, LayersPickTheirMaskAndTheOutputAddsLayer2sResidual) {
    const std::vector<int32_t> modes = {-1, -1, 0, 0};
    projector_encode_env env(mimo_file(modes));
    // Gives 40 frames inside the encoder, more than the 17 up to which both masks agree, so
    // swapping them has an effect.
    const int64_t n_frames = 80;
    const std::vector<float> raw = random_uniform((size_t) (n_frames * M), -1.0f, 1.0f, 13);
    mtmd_image_f32_batch batch = mel_clip_batch(raw, n_frames, M);
    std::vector<float> got;
    ASSERT_TRUE(env.encode(batch, got));
    int64_t T2 = 0;
    EXPECT_LT(rel_err(got, mimo_reference{env.W, modes, {}}.forward(proj_ref::to_double(raw), n_frames, T2)), 1e-4);
    // the other mask in every layer, or no skip, is far off: the comparison sees both
    reference_opts swapped;
    swapped.swap_masks = true;
    EXPECT_GT(rel_err(got, mimo_reference{env.W, modes, swapped}.forward(proj_ref::to_double(raw), n_frames, T2)),
              1e-3);
    reference_opts no_skip;
    no_skip.skip = false;
    EXPECT_GT(rel_err(got, mimo_reference{env.W, modes, no_skip}.forward(proj_ref::to_double(raw), n_frames, T2)),
              1e-3);
}

TEST(MimoAudioEncoder, EveryFramesCodesAreItsNearestCodewords) {
    const std::vector<int32_t> modes = {-1, -1, 0, 0};
    projector_encode_env env(mimo_file(modes));
    const int64_t n_frames = 80;
    const int64_t T2 = 20;
    // the encoder's graph with its codes, as floats, for output: encode still fills its inputs
    stub_builder_for codes_out(PROJECTOR_TYPE_MIMO_AUDIO, [](mtmd_graph & g) {
        // Builds the real encoder into g first, so that the codes can then be fetched from its
        // graph by name.
        mtmd_graph_mimo_audio(g).build();
        nabla_context * ctx0 = g.ctx0;
        // A lookup table of the numbers 0 to 7, one per row. Fetching row 5 yields 5.0, which
        // turns the integer codes into floats that can be output.
        nabla_tensor * values = nabla_reshape_2d(ctx0, nabla_arange(ctx0, 0.0f, (float) ROWS, 1.0f), 1, ROWS);
        nabla_tensor * c0 = nabla_get_rows(ctx0, values, nabla_graph_get_tensor(g.gf, "rvq_code-0"));
        nabla_tensor * c1 = nabla_get_rows(ctx0, values, nabla_graph_get_tensor(g.gf, "rvq_code-1"));
        // Joining along the first dimension puts a frame's two codes next to each other, so
        // quantizer i of frame t ends up at t * NQ + i.
        nabla_tensor * c = nabla_reshape_1d(ctx0, nabla_cont(ctx0, nabla_concat(ctx0, c0, c1, 0)), NQ * T2);
        // shaped as the encoder's output, which encode checks
        c = nabla_pad(ctx0, c, (int) (P * (T2 / G) - NQ * T2), 0, 0, 0);
        return nabla_reshape_2d(ctx0, c, P, T2 / G);
    });
    const std::vector<float> raw = random_uniform((size_t) (n_frames * M), -1.0f, 1.0f, 11);
    mtmd_image_f32_batch batch = mel_clip_batch(raw, n_frames, M);
    std::vector<float> got;
    ASSERT_TRUE(env.encode(batch, got));

    // the reference's frames before quantization, then its brute-force search
    const mimo_reference ref{env.W, modes, {}};
    int64_t T2_ref = 0;
    const std::vector<std::vector<int>> want =
        ref.codes(ref.downsampled(proj_ref::to_double(raw), n_frames, T2_ref), T2);
    ASSERT_EQ(T2_ref, T2);
    int second_used = 0;
    for (int64_t t = 0; t < T2; ++t) {
        for (int64_t i = 0; i < NQ; ++i) {
            // Codes are small whole numbers that floats hold exactly, so exact equality is the
            // right test here.
            EXPECT_EQ(got[(size_t) (t * NQ + i)], (float) want[(size_t) i][(size_t) t])
                << "frame " << t << ", quantizer " << i;
        }
        // the second quantizer reads the first's residual over its first 6 rows only
        EXPECT_LT(want[1][(size_t) t], SIZES[1]);
        // Sets one bit per codeword chosen by the second quantizer over all frames.
        second_used |= 1 << want[1][(size_t) t];
    }
    // more than one codeword is chosen, so the comparison is not of a constant
    EXPECT_NE(second_used & (second_used - 1), 0);
}

TEST(MimoAudioEncoder, TheGraphDeclaresEveryMaskAndNamesEveryCode) {
    projector_encode_env env(mimo_file({-1, -1, 0, 0}));
    // An empty clip is enough, because the graph is built for its shapes and never computed.
    mtmd_image_f32_batch batch = mel_clip_batch({}, 403, M);
    std::unique_ptr<mtmd_graph> b = mtmd_build_graph(*env.sc, batch, nullptr);
    nabla_cgraph * gf = b->build();
    const auto ne = [gf](const char * name) {
        const nabla_tensor * t = nabla_graph_get_tensor(gf, name);
        // A missing tensor yields an empty shape, so the comparison reports it as a mismatch and
        // no null pointer is read.
        return t ? std::vector<int64_t>{t->ne[0], t->ne[1]} : std::vector<int64_t>{};
    };
    // 403 input frames become 202 in the encoder, 101 after the downsampling and 104 once padded
    // to whole groups, which gives the 26 tokens below.
    EXPECT_EQ(ne("attn_mask"), (std::vector<int64_t>{202, 202}));
    EXPECT_EQ(ne("attn_mask_1"), (std::vector<int64_t>{202, 202}));
    EXPECT_EQ(ne("attn_mask_2"), (std::vector<int64_t>{104, 104}));
    EXPECT_EQ(ne("mimo_audio_local_positions"), (std::vector<int64_t>{104, 1}));
    EXPECT_EQ(ne("rvq_code-0"), (std::vector<int64_t>{101, 1}));
    EXPECT_EQ(ne("rvq_code-1"), (std::vector<int64_t>{101, 1}));
    EXPECT_EQ(ne("after_projection"), (std::vector<int64_t>{P, 26}));
}

TEST(MimoAudioEncoderDeath, ASizeListShorterThanTheCodebooksStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    projector_encode_env env(mimo_file({-1, -1, 0, 0}));
    // Leaves one size for two codebooks. The change is made after loading, so it is the graph's
    // own check that has to notice it.
    env.W.model().hparams.rvq_codebook_size.pop_back();
    mtmd_image_f32_batch batch = mel_clip_batch({}, 80, M);
    // Creating and building the graph both sit inside the statement, so the abort may come from
    // either and still happens in the child process.
    EXPECT_DEATH(
        {
            std::unique_ptr<mtmd_graph> b = mtmd_build_graph(*env.sc, batch, nullptr);
            b->build();
        },
        "rvq_codebook_size.size\\(\\) == model.rvq_codebook_w->ne\\[2\\]");
}

}   // namespace
