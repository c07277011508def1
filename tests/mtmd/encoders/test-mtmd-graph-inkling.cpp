// The inkling encoders computed on the CPU against double-precision passes: the discrete-mel
// embedding of the audio model and the hierarchical MLP with paired pictures of the vision model.
#include "encoders/vision/mtmd-graph-inkling.h"

#include "projector-graph-env.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace tarn_test;
using proj_ref::vecd;

namespace {

// Widths are kept small and mutually different, so a tensor read along the wrong axis gives a
// wrong shape or wrong values.
const int64_t E = 24;   // output width
const int64_t MELS = 80;
const int64_t LEVELS = 16;
const int64_t WIDTHS[3] = {8, 12, 16};   // the three space-to-depth steps' outputs
// Side lengths of the blocks folded into channels. Their product, 5 * 2 * 4 = 40, equals the
// picture side, so after the third step a 40 x 40 picture is down to a single cell.
const int SCALES[3] = {5, 2, 4};

projector_dims base_dims() {
    projector_dims d;
    d.n_embd = (uint32_t) E;
    d.n_head = 2;
    d.n_ff = 16;
    d.projection_dim = (uint32_t) E;
    d.wtype = NABLA_TYPE_F32;
    return d;
}

projector_file audio_file() {
    projector_dims d = base_dims();
    d.n_layer = 1;
    d.n_mel_bins = (uint32_t) MELS;
    projector_file f(13);
    f.add_model(projector_fixture_audio_type("inkling"), d);
    // One row of E values for each (bin, level) pair, 80 * 16 = 1280 rows, with the 16 levels of a
    // bin next to each other.
    f.add_tensor("a.dmel.embedding.weight", NABLA_TYPE_F32, {E, MELS * LEVELS});
    return f;
}

projector_file vision_file() {
    projector_dims d = base_dims();
    d.n_layer = 4;
    d.image_size = 40;
    d.patch_size = 40;
    projector_file f(19);
    f.add_model(projector_fixture_type("inkling"), d);
    // Channels entering the next step: 3 colours first, then the width of the step before. It is
    // still needed after the loop, to size the pairing layer.
    int64_t in = 3;
    for (int i = 0; i < 3; ++i) {
        const std::string p = "v.hmlp." + std::to_string(i);
        // A step flattens a block of SCALES[i] x SCALES[i] cells with all their channels into one
        // input row: 5 * 5 * 3 = 75, then 2 * 2 * 8 = 32, then 4 * 4 * 12 = 192.
        f.add_tensor(p + ".linear.weight", NABLA_TYPE_F32, {SCALES[i] * SCALES[i] * in, WIDTHS[i]});
        f.add_tensor(p + ".norm.weight", NABLA_TYPE_F32, {WIDTHS[i]});
        in = WIDTHS[i];
    }
    // Two pictures' final vectors lie side by side in one input row, 2 * 16 = 32 values.
    f.add_tensor("v.hmlp.3.linear.weight", NABLA_TYPE_F32, {2 * in, E});
    return f;
}

// Largest absolute difference divided by the largest reference magnitude. The divisor starts at 1,
// so for references below 1 this is a plain absolute error and an all-zero reference divides by 1.
double rel_err(const std::vector<float> & got, const vecd & want) {
    double m = 1.0;
    for (const double v : want) {
        m = std::max(m, std::fabs(v));
    }
    return proj_ref::max_abs_diff(got, want) / m;
}

// The entries carry sizes and no samples. The tests hand the values to run_model() under the
// input's name, and expect_f32_products() builds a graph without computing it.
mtmd_image_f32_batch sized_batch(int nx, int ny, int n, bool audio) {
    mtmd_image_f32_batch b;
    b.is_audio = audio;
    for (int i = 0; i < n; ++i) {
        mtmd_image_f32 e;
        e.size_x = nx;
        e.size_y = ny;
        b.entries.push_back(e);
    }
    return b;
}

// The model's own graph for the batch has n_products matrix products, each computing in 32-bit floats.
void expect_f32_products(mtmd_model & model, const mtmd_image_f32_batch & batch, int n_products) {
    mtmd_backends backends(nullptr, 1, (size_t) model.max_graph_nodes);
    mtmd_subctx sc(model, backends, mtmd_subctx_params());
    std::unique_ptr<mtmd_graph> g = mtmd_build_graph(sc, batch, nullptr);
    nabla_cgraph * gf = g->build();
    // The count is checked along with the precision, because a graph with no matrix products would
    // pass the per-node check without testing anything.
    int n = 0;
    for (int i = 0; i < nabla_graph_n_nodes(gf); ++i) {
        const nabla_tensor * t = nabla_graph_node(gf, i);
        if (t->op == NABLA_OP_MUL_MAT) {
            ++n;
            EXPECT_EQ(nabla_get_op_prec(t), 10) << nabla_get_name(t);
        }
    }
    EXPECT_EQ(n, n_products);
}

TEST(InklingAudioEncoder, SumsOneTableRowPerBinAndLevel) {
    projector_weights W(audio_file());
    const int64_t T = 6;
    // before the environment's stub builder takes the type over; the table is read, not multiplied
    expect_f32_products(W.model(), sized_batch((int) T, (int) MELS, 1, true), 0);
    projector_graph_env env(W.model(), 0);
    // levels 0 .. 15 per (frame, bin), frame 2 all zeros
    std::vector<float> levels((size_t) (T * MELS));
    const std::vector<float> r = random_uniform(levels.size(), 0.0f, 16.0f, 5);
    for (int64_t k = 0; k < MELS; ++k) {
        for (int64_t t = 0; t < T; ++t) {
            const size_t i = (size_t) (k * T + t);
            // The min keeps the level inside the table should the draw land on the upper bound:
            // 16.0 would floor to 16, which is the first row of the next bin. Frames are
            // innermost, so bin k of frame t is at k * T + t.
            levels[i] = t == 2 ? 0.0f : std::min(15.0f, std::floor(r[i]));
        }
    }
    const std::vector<float> got = env.run_model(sized_batch((int) T, (int) MELS, 1, true), {{"inp_raw", levels}});
    EXPECT_EQ(env.out_ne()[0], E);
    EXPECT_EQ(env.out_ne()[1],
              mtmd_model_n_output_tokens(W.model(), sized_batch((int) T, (int) MELS, 1, true).entries[0]));

    const vecd table = W.w("a.dmel.embedding.weight");
    vecd sum((size_t) (E * T), 0.0);
    for (int64_t t = 0; t < T; ++t) {
        for (int64_t k = 0; k < MELS; ++k) {
            // Bin k owns rows 16 * k to 16 * k + 15. Level 5 in bin 2 picks row 37, and the 80
            // picked rows of a frame are summed element by element.
            const int64_t row = LEVELS * k + (int64_t) levels[(size_t) (k * T + t)];
            for (int64_t e = 0; e < E; ++e) {
                sum[(size_t) (t * E + e)] += table[(size_t) (row * E + e)];
            }
        }
    }
    // The sum is normalised per frame over its E values and then scaled by the weight.
    // audio_file() does not add that weight itself, so it has to come with add_model().
    const vecd want =
        proj_ref::mul_rows(proj_ref::rms_norm(sum, E, W.model().hparams.eps), W.w("a.dmel.final_norm.weight"));
    ASSERT_EQ(got.size(), want.size());
    EXPECT_LT(rel_err(got, want), 1e-5);

    // the silent frame is the norm of rows 0, 16, 32, ... alone
    vecd zero_rows((size_t) E, 0.0);
    for (int64_t k = 0; k < MELS; ++k) {
        for (int64_t e = 0; e < E; ++e) {
            zero_rows[(size_t) e] += table[(size_t) (LEVELS * k * E + e)];
        }
    }
    const vecd frame =
        proj_ref::mul_rows(proj_ref::rms_norm(zero_rows, E, W.model().hparams.eps), W.w("a.dmel.final_norm.weight"));
    // Frame 2 covers output elements 48 to 71, E = 24 values per frame.
    const std::vector<float> got_frame(got.begin() + 2 * E, got.begin() + 3 * E);
    EXPECT_LT(rel_err(got_frame, frame), 1e-5);

    // levels beyond either end stay in their own bin: frame 2 at -3 reads as 0, frame 4 at 40 as 15
    std::vector<float> wild = levels;
    // Frame 2 needs no edit here because its levels are already 0, the value that -3 has to be
    // held to.
    std::vector<float> held = levels;
    for (int64_t k = 0; k < MELS; ++k) {
        wild[(size_t) (k * T + 2)] = -3.0f;
        wild[(size_t) (k * T + 4)] = 40.0f;
        held[(size_t) (k * T + 4)] = 15.0f;
    }
    const std::vector<float> got_wild = env.run_model(sized_batch((int) T, (int) MELS, 1, true), {{"inp_raw", wild}});
    const std::vector<float> got_held = env.run_model(sized_batch((int) T, (int) MELS, 1, true), {{"inp_raw", held}});
    // Exact equality is asked for, with no tolerance: once the levels are held in range, both runs
    // select the same rows. Without the hold, level 40 in bin k would reach row 16 * k + 40,
    // inside bin k + 2.
    EXPECT_EQ(got_wild, got_held);
}

// One picture's vector after the three steps, from its planar pixels [40, 40, 3].
vecd hmlp_reference(const projector_weights & W, const vecd & px) {
    const double eps = W.model().hparams.eps;
    int64_t C = 3, Wd = 40, Hd = 40;
    vecd cur((size_t) (C * Wd * Hd));
    for (int64_t c = 0; c < C; ++c) {
        for (int64_t y = 0; y < Hd; ++y) {
            for (int64_t x = 0; x < Wd; ++x) {
                // Reorders from planes to channels innermost, the layout the three steps work in
                // and the one mul_mat() returns, so the loop below can feed its result back in.
                cur[(size_t) (c + C * (x + Wd * y))] = px[(size_t) ((c * Hd + y) * Wd + x)];
            }
        }
    }
    for (int i = 0; i < 3; ++i) {
        const int64_t s = SCALES[i];
        // The grid shrinks from 40 to 8, 4 and 1 cells a side, while the row length K goes 75, 32,
        // 192.
        const int64_t OW = Wd / s, OH = Hd / s, K = s * s * C;
        vecd rows((size_t) (K * OW * OH));
        for (int64_t hy = 0; hy < OH; ++hy) {
            for (int64_t wx = 0; wx < OW; ++wx) {
                for (int64_t dy = 0; dy < s; ++dy) {
                    for (int64_t dx = 0; dx < s; ++dx) {
                        for (int64_t c = 0; c < C; ++c) {
                            const int64_t x = wx * s + dx, y = hy * s + dy;
                            // Inside a row the channel runs fastest, then dx, then dy. With s = 5
                            // and C = 3, the pixel at dy = 1, dx = 2 starts at offset 15 + 6 = 21.
                            // The weights depend on this order.
                            rows[(size_t) ((wx + OW * hy) * K + dy * s * C + dx * C + c)] =
                                cur[(size_t) (c + C * (x + Wd * y))];
                        }
                    }
                }
            }
        }
        const std::string p = "v.hmlp." + std::to_string(i);
        cur = proj_ref::mul_mat(W.w(p + ".linear.weight"), K, WIDTHS[i], rows);
        cur = proj_ref::mul_rows(proj_ref::rms_norm(cur, WIDTHS[i], eps), W.w(p + ".norm.weight"));
        cur = proj_ref::map(cur, proj_ref::gelu_erf);
        // The step's output becomes the next step's input picture, so width, height and channels
        // must be updated together.
        C = WIDTHS[i];
        Wd = OW;
        Hd = OH;
    }
    // The grid is 1 x 1 by now, leaving WIDTHS[2] = 16 values.
    return cur;
}

TEST(InklingVisionEncoder, PairsOfPicturesMatchTheDoubleHierarchy) {
    projector_weights W(vision_file());
    // before the environment's stub builder takes the type over
    expect_f32_products(W.model(), sized_batch(40, 40, 2, false), 4);
    projector_graph_env env(W.model(), 0);
    // Two pictures give one pair and four give two, so the second round also shows that pairs do
    // not mix.
    for (const int n : {2, 4}) {
        SCOPED_TRACE(testing::Message() << n << " pictures");
        const size_t per = 40 * 40 * 3;
        const std::vector<float> px = random_uniform(per * (size_t) n, -1.0f, 1.0f, 31 + (uint64_t) n);
        const mtmd_image_f32_batch batch = sized_batch(40, 40, n, false);
        const std::vector<float> got = env.run_model(batch, {{"inp_raw", px}});
        EXPECT_EQ(env.out_ne()[0], E);
        EXPECT_EQ(env.out_ne()[1], mtmd_model_n_output_tokens(W.model(), batch.entries[0]));
        EXPECT_EQ(env.out_ne()[2], n / 2);

        vecd want;
        for (int t = 0; t < n / 2; ++t) {
            vecd pair;
            for (int k = 0; k < 2; ++k) {
                // Picture k of pair t is number 2 * t + k. Pair 1 starts at picture 2, value 2 *
                // 4800 = 9600.
                const size_t at = per * (size_t) (2 * t + k);
                const vecd v = hmlp_reference(W, vecd(px.begin() + (long) at, px.begin() + (long) (at + per)));
                // The earlier picture fills the first half of the row. Swapping the two would meet
                // different weights and change the result.
                pair.insert(pair.end(), v.begin(), v.end());
            }
            vecd y = proj_ref::mul_mat(W.w("v.hmlp.3.linear.weight"), 2 * WIDTHS[2], E, pair);
            // Unlike the three steps before it, the pairing layer ends with the norm and has no
            // GELU.
            y = proj_ref::mul_rows(proj_ref::rms_norm(y, E, W.model().hparams.eps), W.w("v.hmlp.final_norm.weight"));
            want.insert(want.end(), y.begin(), y.end());
        }
        ASSERT_EQ(got.size(), want.size());
        EXPECT_LT(rel_err(got, want), 1e-4);
    }
}

TEST(InklingVisionEncoderDeath, AnOddPictureCountStops) {
    // The threadsafe style starts the test binary afresh for the death check, which matters once
    // the process may already have worker threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    projector_weights W(vision_file());
    projector_graph_env env(W.model(), 0);
    const std::vector<float> px = random_uniform(40 * 40 * 3 * 3, -1.0f, 1.0f, 3);
    // Three pictures leave one without a partner. The text is matched against what the dying
    // process prints, so rewording the assertion breaks this test.
    EXPECT_DEATH(env.run_model(sized_batch(40, 40, 3, false), {{"inp_raw", px}}),
                 "n_batch > 0 && n_batch % temporal_patch_size == 0");
}

}   // namespace
