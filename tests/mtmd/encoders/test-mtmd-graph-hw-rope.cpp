// The encoders with separate height and width positions (pixtral, lightonocr, minimax_m3) encoded
// through a sub-context, which fills their position inputs, against a double-precision forward pass
// over the patches in the order each encoder keeps them.
#include "encoders/vision/mtmd-graph-hw-rope.h"

#include "encoders/blocks/mtmd-graph-blocks.h"

#include "projector-graph-env.h"
#include "projector-vit-reference.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace tarn_test;
using proj_ref::vecd;

namespace {

const int64_t F = 64;    // layer feed-forward width
const int64_t M = 40;    // projector hidden width
const int64_t D = 48;    // output width
const int64_t P = 8;     // patch size
const int64_t D1 = 24;   // minimax_m3: per-patch MLP width
const int64_t M2 = 36;   // minimax_m3: block MLP hidden width

// One test configuration. `type` picks the fixture and, through is_minimax and has_break, the
// branches of the file builder and the reference. `nx` and `ny` are pixels and should be multiples
// of P, times `n_merge` where patches are merged, because the grid sizes come from integer
// divisions that drop a remainder.
struct encoder_case {
    const char * what;
    const char * type;
    int64_t E;   // encoder width
    int64_t H;   // heads
    int n_layer;
    // The side of a merged block in patches. minimax_m3 uses it although its cases leave `merger`
    // false, while the reference for the other types uses it only when `merger` is set.
    int n_merge;
    bool merger;       // pixtral: the patch merger and its input norm
    bool mlp_biases;   // pixtral: biases of the projector MLP
    int nx, ny;
};

// Both predicates compare the exact type string. lightonocr matches neither, so it takes pixtral's
// path through the builder and the reference but gets no break rows.
bool is_minimax(const encoder_case & c) { return std::string(c.type) == "minimax_m3"; }
bool has_break(const encoder_case & c) { return std::string(c.type) == "pixtral"; }

// Starts from the fixture for the type, then removes and adds tensors until the file holds what
// the case asks for. The presence of a tensor matters as much as its shape, since the reference
// tests for several of them by name.
projector_file encoder_file(const encoder_case & c, uint64_t seed) {
    const int64_t E = c.E;
    projector_dims d;
    d.n_embd = (uint32_t) E;
    d.n_ff = (uint32_t) F;
    d.n_head = (uint32_t) c.H;
    d.n_layer = (uint32_t) c.n_layer;
    d.projection_dim = (uint32_t) D;
    d.patch_size = (uint32_t) P;
    d.wtype = NABLA_TYPE_F32;
    projector_file f(seed);
    f.add_model(projector_fixture_type(c.type), d);
    f.set_u32("clip.vision.spatial_merge_size", (uint32_t) c.n_merge);
    // With no stored position table, position enters the reference through the query and key
    // rotations alone.
    f.erase_tensor("v.position_embd.weight");
    // Dropped unconditionally and added back below only for cases with a merger, so their presence
    // follows `c.merger` and not the fixture.
    f.erase_tensor("mm.patch_merger.weight").erase_tensor("mm.input_norm.weight");
    // minimax_m3 embeds patches with two kernels of the same shape and no bias. Its graph refuses
    // a patch bias, which the refusal test relies on.
    if (is_minimax(c)) {
        f.erase_tensor("v.patch_embd.bias");
        f.add_tensor("v.patch_embd.weight.1", NABLA_TYPE_F32, {P, P, 3, E});
        f.add_tensor("mm.1.weight", NABLA_TYPE_F32, {E, M}).add_tensor("mm.1.bias", NABLA_TYPE_F32, {M});
        f.add_tensor("mm.2.weight", NABLA_TYPE_F32, {M, D1}).add_tensor("mm.2.bias", NABLA_TYPE_F32, {D1});
        // The block MLP reads the outputs of all patches of a block side by side: with a merge of
        // 2 that is 2 * 2 * 24 = 96 inputs.
        const int64_t blk = (int64_t) c.n_merge * c.n_merge * D1;
        f.add_tensor("mm.merger.fc1.weight", NABLA_TYPE_F32, {blk, M2});
        f.add_tensor("mm.merger.fc1.bias", NABLA_TYPE_F32, {M2});
        f.add_tensor("mm.merger.fc2.weight", NABLA_TYPE_F32, {M2, D});
        f.add_tensor("mm.merger.fc2.bias", NABLA_TYPE_F32, {D});
        return f;
    }
    f.add_tensor("mm.1.weight", NABLA_TYPE_F32, {E, M}).add_tensor("mm.2.weight", NABLA_TYPE_F32, {M, D});
    if (c.mlp_biases) {
        f.add_tensor("mm.1.bias", NABLA_TYPE_F32, {M}).add_tensor("mm.2.bias", NABLA_TYPE_F32, {D});
    } else {
        f.erase_tensor("mm.1.bias").erase_tensor("mm.2.bias");
    }
    if (c.merger) {
        f.add_tensor("mm.input_norm.weight", NABLA_TYPE_F32, {E});
        // The merger maps the stacked features of one block back to encoder width, for example 32
        // * 2 * 2 = 128 inputs to 32 outputs, so the MLP after it keeps input width E.
        f.add_tensor("mm.patch_merger.weight", NABLA_TYPE_F32, {E * c.n_merge * c.n_merge, E});
    }
    // The break row has output width D, not E, because it is inserted after the projector MLP.
    if (has_break(c)) {
        f.add_tensor("v.token_embd.img_break", NABLA_TYPE_F32, {D});
    }
    return f;
}

// A position in the patch grid. patch_order fills it by position in braces, so the row must stay
// the first field.
struct patch {
    int64_t y, x;
};

// Row-major patches, or the m*m patches of each block together, row by row inside the block.
std::vector<patch> patch_order(int64_t gx, int64_t gy, int64_t m) {
    std::vector<patch> out;
    if (m <= 1) {
        for (int64_t y = 0; y < gy; ++y) {
            for (int64_t x = 0; x < gx; ++x) {
                out.push_back({y, x});
            }
        }
        return out;
    }
    // For gx = 4 and m = 2, the block by = 0, bx = 1 yields (0,2), (0,3), (1,2), (1,3). A partial
    // block at the right or bottom edge would be left out, making the list shorter than gx * gy,
    // so both sides must be multiples of m.
    for (int64_t by = 0; by < gy / m; ++by) {
        for (int64_t bx = 0; bx < gx / m; ++bx) {
            for (int64_t e = 0; e < m * m; ++e) {
                out.push_back({m * by + e / m, m * bx + e % m});
            }
        }
    }
    return out;
}

// pixtral's rotation: pairs (2k, 2k+1) of the first half by the row, of the second half by the
// column with every angle also scaled by base^(-2 / d_head).
vecd rope_halves(const vecd & x, int64_t Dh, int64_t H, int64_t n, const std::vector<int32_t> & ph,
                 const std::vector<int32_t> & pw, double base) {
    // The second call takes the result of the first, and the two turn disjoint halves. With a head
    // of 8, entries 0..3 follow the row and 4..7 the column. At base 1000 the extra factor on the
    // column angles is 1000^(-2/8), about 0.178.
    const int64_t half = Dh / 2;
    const vecd a = proj_ref::rope(x, Dh, H, n, ph, half, proj_ref::ROPE_NORMAL, base, 1.0);
    return proj_ref::rope(a, Dh, H, n, pw, half, proj_ref::ROPE_NORMAL, base, std::pow(base, -2.0 / (double) Dh), {},
                          half);
}

// minimax_m3's rotation: NEOX pairs of [axd, 2 axd) by the row and of [2 axd, 3 axd) by the column.
vecd rope_three(const vecd & x, int64_t Dh, int64_t H, int64_t n, const std::vector<int32_t> & ph,
                const std::vector<int32_t> & pw, double base) {
    // The integer division keeps the axis width even, so it always holds whole pairs. A head of 64
    // gives 2 * 10 = 20, leaving 0..19 and 60..63 unrotated; a head of 8 gives 2, so 2..3 turn by
    // the row, 4..5 by the column, and 0..1 and 6..7 stay as they are.
    const int64_t axd = 2 * (Dh / 6);
    const vecd a = proj_ref::rope(x, Dh, H, n, ph, axd, proj_ref::ROPE_NEOX, base, 1.0, {}, axd);
    return proj_ref::rope(a, Dh, H, n, pw, axd, proj_ref::ROPE_NEOX, base, 1.0, {}, 2 * axd);
}

// FFN_GELU goes through the table helper to follow the CPU's tabulated GELU; other kinds,
// FFN_GELU_ERF included, are evaluated directly.
double act(ffn_op_type kind, double v) { return kind == FFN_GELU ? gelu_table(v) : activate(kind, v); }

// W2 act(W1 x + b1) + b2 with the biases the file has.
vecd mlp(const projector_weights & W, const vecd & x, const std::string & a, const std::string & b, int64_t in,
         int64_t hidden, int64_t out, ffn_op_type kind) {
    // No row count is passed: it follows from the size of `x` and `in`. Passing an `in` several
    // rows wide therefore joins consecutive rows into one input, which the minimax_m3 block MLP
    // depends on.
    vecd h = proj_ref::mul_mat(W.w(a + ".weight"), in, hidden, x);
    if (W.has(a + ".bias")) {
        h = proj_ref::add_rows(h, W.w(a + ".bias"));
    }
    h = proj_ref::map(h, [kind](double v) { return act(kind, v); });
    vecd y = proj_ref::mul_mat(W.w(b + ".weight"), hidden, out, h);
    return W.has(b + ".bias") ? proj_ref::add_rows(y, W.w(b + ".bias")) : y;
}

// Computes the expected output as rows of width D in token order. It reads eps, the rotation base
// and the activation from the loaded model, so hparams must have their final values before this
// runs.
vecd encoder_reference(const projector_weights & W, const encoder_case & c, const std::vector<float> & raw) {
    const mtmd_model & model = W.model();
    const int64_t E = c.E;
    const int64_t H = c.H;
    const int64_t Dh = E / H;
    const int64_t gx = c.nx / P;
    const int64_t gy = c.ny / P;
    const int64_t n = gx * gy;
    const bool mm3 = is_minimax(c);
    const int64_t m = c.n_merge;
    // minimax_m3 uses the erf form of GELU whatever the hparams say; the other types follow the
    // loaded activation.
    const ffn_op_type ffn = mm3 ? FFN_GELU_ERF : (ffn_op_type) model.hparams.ffn_op;
    const double eps = model.hparams.eps;
    const double base = model.hparams.rope_theta;
    // minimax_m3 normalizes with layer norm, the others with RMS norm. The scale weight is
    // required, while the bias is added only if the file has one.
    const auto norm = [&](const vecd & x, const std::string & w, const std::string & b) {
        vecd y = mm3 ? proj_ref::layer_norm(x, E, eps) : proj_ref::rms_norm(x, E, eps);
        y = proj_ref::mul_rows(y, W.w(w));
        return W.has(b) ? proj_ref::add_rows(y, W.w(b)) : y;
    };

    const vecd f0(raw.begin(), raw.end());
    vecd by_patch = patch_reference(f0, c.nx, c.ny, 1, W.w("v.patch_embd.weight"), P, E);
    if (mm3) {
        // Both kernels run over the same pixels and their outputs are summed patch by patch.
        by_patch = proj_ref::add(by_patch, patch_reference(f0, c.nx, c.ny, 1, W.w("v.patch_embd.weight.1"), P, E));
    } else if (W.has("v.patch_embd.bias")) {
        by_patch = proj_ref::add_rows(by_patch, W.w("v.patch_embd.bias"));
    }
    // pixtral and lightonocr keep row-major order through the layers even with a merger, which
    // gathers its blocks afterwards. minimax_m3 is put in block order here, before the layers.
    const std::vector<patch> order = patch_order(gx, gy, mm3 ? m : 1);
    vecd x;
    std::vector<int32_t> ph, pw;
    // Positions are pushed together with the features, so entry i of `ph` and `pw` always
    // describes row i of `x`, whichever order is used. `by_patch` itself is row-major: on a grid 4
    // patches wide, patch (1,2) is row 6.
    for (const patch & p : order) {
        const auto at = by_patch.begin() + (long) ((p.y * gx + p.x) * E);
        x.insert(x.end(), at, at + (long) E);
        ph.push_back((int32_t) p.y);
        pw.push_back((int32_t) p.x);
    }
    const auto turn = [&](const vecd & v) {
        return mm3 ? rope_three(v, Dh, H, n, ph, pw, base) : rope_halves(v, Dh, H, n, ph, pw, base);
    };

    for (int il = 0; il < c.n_layer; ++il) {
        const std::string b = "v.blk." + std::to_string(il) + ".";
        // The normalized input feeds the query, key and value projections; the residual below adds
        // the unnormalized `x`.
        const vecd h = norm(x, b + "ln1.weight", b + "ln1.bias");
        const auto proj = [&](const char * nm) {
            return proj_ref::add_rows(proj_ref::mul_mat(W.w(b + nm + ".weight"), E, E, h), W.w(b + nm + ".bias"));
        };
        const vecd Q = turn(proj("attn_q"));
        const vecd K = turn(proj("attn_k"));
        // Values are not rotated: positions affect the attention weights but not the content being
        // summed.
        const vecd V = proj("attn_v");
        vecd attn = proj_ref::attention(Q, K, V, Dh, H, H, n, n, {}, 1.0 / std::sqrt((double) Dh), {});
        attn = proj_ref::add_rows(proj_ref::mul_mat(W.w(b + "attn_out.weight"), E, E, attn), W.w(b + "attn_out.bias"));
        const vecd ffn_inp = proj_ref::add(attn, x);
        vecd y = norm(ffn_inp, b + "ln2.weight", b + "ln2.bias");
        y = proj_ref::add_rows(proj_ref::mul_mat(W.w(b + "ffn_up.weight"), E, F, y), W.w(b + "ffn_up.bias"));
        y = proj_ref::map(y, [ffn](double v) { return act(ffn, v); });
        y = proj_ref::add_rows(proj_ref::mul_mat(W.w(b + "ffn_down.weight"), F, E, y), W.w(b + "ffn_down.bias"));
        x = proj_ref::add(ffn_inp, y);
    }
    // The closing norm applies only where the file carries its weight.
    if (W.has("v.post_ln.weight")) {
        x = norm(x, "v.post_ln.weight", "v.post_ln.bias");
    }

    if (mm3) {
        // consecutive rows are the patches of one block: m*m rows make one
        const vecd per_patch = mlp(W, x, "mm.1", "mm.2", E, M, D1, FFN_GELU_ERF);
        // For a 4 x 6 patch grid, 24 rows of width 24 are read as 6 rows of width 96, one per 2 x
        // 2 block. This is right only because `order` already placed the patches of a block next
        // to each other.
        return mlp(W, per_patch, "mm.merger.fc1", "mm.merger.fc2", m * m * D1, M2, D, FFN_GELU_ERF);
    }
    // The token grid, which the break rows need later. It equals the patch grid unless the merger
    // shrinks it below.
    int64_t cols = gx;
    int64_t rows = gy;
    if (c.merger) {
        x = proj_ref::mul_rows(proj_ref::rms_norm(x, E, eps), W.w("mm.input_norm.weight"));
        // each m x m block one row, feature (c, dy, dx) with dx fastest
        cols = gx / m;
        rows = gy / m;
        vecd blocks;
        for (int64_t by = 0; by < rows; ++by) {
            for (int64_t bx = 0; bx < cols; ++bx) {
                for (int64_t e = 0; e < E; ++e) {
                    for (int64_t j = 0; j < m * m; ++j) {
                        // The row-major index of patch j in the block. With gx = 4, m = 2, by = bx
                        // = 1 and j = 2 it is (2 + 1) * 4 + 2 + 0 = 14, which is row 3, column 2.
                        // The feature loop is outside the patch loop, so the m * m values of one
                        // feature are adjacent, unlike the whole-patch concatenation of
                        // minimax_m3.
                        const int64_t p = (m * by + j / m) * gx + m * bx + j % m;
                        blocks.push_back(x[(size_t) (p * E + e)]);
                    }
                }
            }
        }
        x = proj_ref::mul_mat(W.w("mm.patch_merger.weight"), E * m * m, E, blocks);
    }
    const vecd tokens = mlp(W, x, "mm.1", "mm.2", E, M, D, FFN_GELU);
    if (!has_break(c)) {
        return tokens;
    }
    const vecd brk = W.w("v.token_embd.img_break");
    vecd out;
    for (int64_t r = 0; r < rows; ++r) {
        out.insert(out.end(), tokens.begin() + (long) (r * cols * D), tokens.begin() + (long) ((r + 1) * cols * D));
        // Breaks separate token rows and none follows the last, giving rows * cols + rows - 1
        // rows. A 4 x 6 patch grid merged by 2 has 3 rows of 2 tokens and 2 breaks, 8 in total.
        if (r + 1 < rows) {
            out.insert(out.end(), brk.begin(), brk.end());
        }
    }
    return out;
}

// The first string is also the key that case_named looks up, so rewording one means changing the
// tests that name it.
std::vector<encoder_case> cases() {
    return {
        {"pixtral, every patch a token, break rows", "pixtral", 32, 4, 2, 1, false, true, 32, 24},
        {"pixtral, 2x2 merger, break rows, no MLP biases", "pixtral", 32, 4, 2, 2, true, false, 32, 48},
        {"lightonocr, 2x2 merger", "lightonocr", 32, 4, 2, 2, true, true, 48, 32},
        {"lightonocr, every patch a token", "lightonocr", 32, 2, 1, 1, false, true, 24, 40},
        {"minimax_m3, head 64: thirds of 20", "minimax_m3", 64, 1, 2, 2, false, true, 32, 48},
        {"minimax_m3, head 8", "minimax_m3", 32, 4, 2, 2, false, true, 48, 32},
    };
}

// Returns a copy because the vector from cases() is gone once the loop ends. A misspelt name
// throws instead of letting a test run on another configuration.
encoder_case case_named(const std::string & what) {
    for (const encoder_case & c : cases()) {
        if (what == c.what) {
            return c;
        }
    }
    throw std::invalid_argument("no case " + what);
}

// The loaded model with a rotation base that is not the default, so the base is seen to be read.
void prepare(mtmd_model & model) {
    model.hparams.warmup_image_size = 64;   // a small warm-up graph
    model.hparams.rope_theta = 1000.0f;
}

TEST(HwRopeEncoders, EncodeAgreesWithTheReference) {
    for (const encoder_case & c : cases()) {
        SCOPED_TRACE(c.what);
        projector_weights W(encoder_file(c, 51));
        mtmd_model & model = W.model();
        // Has to come before encoder_reference, which reads the rotation base from the model;
        // changed later, it would leave the expected values on a different base from the graph.
        prepare(model);
        std::vector<float> raw = random_uniform((size_t) (c.nx * c.ny * 3), -1.0f, 1.0f, 53);
        for (float & v : raw) {
            v = (float) half(v);   // the convolution reads half-precision columns
        }
        const vecd want = encoder_reference(W, c, raw);
        mtmd_image_f32_batch batch = planar_batch(c.nx, c.ny, raw);
        const int32_t n_rows = mtmd_model_n_output_tokens(model, batch.entries[0]);
        ASSERT_EQ(mtmd_model_n_mmproj_embd(model), D);
        // Ties the reference's length to the model's own token count before values are compared.
        ASSERT_EQ(want.size(), (size_t) n_rows * (size_t) D);
        expect_encode_matches(model, batch, want, {{0, 1e-4}, {1, 1e-3}});
    }
}

// The token counts of full-size grids, from the graph alone.
TEST(HwRopeEncoders, OutputRowsFollowTheGridAndTheBreakRows) {
    // `model` names the case that supplies the weights, while `nx` and `ny` replace that case's
    // image size. A full-size grid can thus be checked with a tiny encoder.
    const struct {
        const char * what;
        const char * model;
        int nx, ny;   // pixels
        int64_t rows;
    } expect[] = {
        // 32 x 24 patches merged 2 x 2: 16 x 12 tokens, a break after each of the first 11 rows
        {"pixtral, merge 2 on 32x24 patches", "pixtral, 2x2 merger, break rows, no MLP biases", 32 * 8, 24 * 8, 203},
        {"lightonocr, merge 2 on 32x24 patches", "lightonocr, 2x2 merger", 32 * 8, 24 * 8, 16 * 12},
        {"pixtral without a merger on 4x3 patches", "pixtral, every patch a token, break rows", 32, 24, 3 * 5 - 1},
        {"minimax_m3 on 6x4 patches", "minimax_m3, head 8", 48, 32, 6},
    };
    for (const auto & e : expect) {
        SCOPED_TRACE(e.what);
        const encoder_case c = case_named(e.model);
        projector_weights W(encoder_file(c, 5));
        prepare(W.model());
        projector_graph_env env(W.model(), 0);
        // The constant pixel value has no bearing on the result, as the checks below look at
        // tensor shapes and names.
        const mtmd_image_f32_batch batch =
            planar_batch(e.nx, e.ny, std::vector<float>((size_t) (e.nx * e.ny * 3), 0.25f));
        std::unique_ptr<mtmd_graph> g;
        // lightonocr is built by the pixtral graph class too, so the choice depends only on
        // whether the type is minimax_m3.
        if (is_minimax(c)) {
            g.reset(new mtmd_graph_minimax_m3(env.subctx(), batch.entries[0]));
        } else {
            g.reset(new mtmd_graph_pixtral(env.subctx(), batch.entries[0]));
        }
        nabla_cgraph * gf = g->build();
        const nabla_tensor * out = nabla_graph_node(gf, -1);
        EXPECT_EQ(out->ne[0], D);
        EXPECT_EQ(out->ne[1], e.rows);
        // The count predicted without a graph must match the graph's own, since the encoding test
        // takes its expected row count from that function.
        EXPECT_EQ(out->ne[1], mtmd_model_n_output_tokens(W.model(), batch.entries[0]));
        // The break input must exist for pixtral and be absent for the others, including
        // lightonocr, which shares pixtral's graph class.
        EXPECT_EQ(nabla_graph_get_tensor(gf, "img_break_rows") != nullptr, has_break(c));
    }
}

// minimax_m3's rotation alone on a head of 64: 0..19 and 60..63 untouched, 20..39 turned by the row
// only and 40..59 by the column only.
TEST(HwRopeEncoders, ThreeAxisRotationTurnsTheHeightAndWidthThirds) {
    const encoder_case c = case_named("minimax_m3, head 64: thirds of 20");
    // The model serves to set up the environment; the rotation runs on the test's own tensor, with
    // 2 heads where the case has 1.
    projector_weights W(encoder_file(c, 7));
    projector_graph_env env(W.model(), 0);
    const int64_t Dh = 64;
    const int64_t H = 2;
    const int64_t n = 6;
    const std::vector<float> x = random_uniform((size_t) (Dh * H * n), -1.0f, 1.0f, 9);
    // The two lists differ in most entries, so swapping the axes would show. Pairs such as (0,3)
    // and (1,0) move one axis while the other stays at zero.
    const std::vector<int32_t> ph = {0, 0, 1, 1, 5, 7};
    const std::vector<int32_t> pw = {0, 3, 0, 2, 4, 1};
    const double base = 10000.0;
    const std::vector<float> got = env.run(
        [&](mtmd_graph & g) {
            nabla_tensor * in = nabla_new_tensor_3d(g.ctx0, NABLA_TYPE_F32, Dh, H, n);
            nabla_set_name(in, "x");
            nabla_set_input(in);
            nabla_tensor * h = mtmd_new_i32_input(g.ctx0, "h", n);
            nabla_tensor * w = mtmd_new_i32_input(g.ctx0, "w", n);
            return mtmd_rope_three_axis(g.ctx0, in, h, w, (float) base);
        },
        {{"x", x}, {"h", std::vector<float>(ph.begin(), ph.end())}, {"w", std::vector<float>(pw.begin(), pw.end())}});
    ASSERT_EQ(got.size(), x.size());
    const vecd want = rope_three(proj_ref::to_double(x), Dh, H, n, ph, pw, base);
    // the row third turned alone and the column third alone, each by its own positions
    const vecd by_row =
        proj_ref::rope(proj_ref::to_double(x), Dh, H, n, ph, 20, proj_ref::ROPE_NEOX, base, 1.0, {}, 20);
    // Like `by_row`, this starts from the original input and not from the other's result, so each
    // is a valid expectation only inside its own third.
    const vecd by_col =
        proj_ref::rope(proj_ref::to_double(x), Dh, H, n, pw, 20, proj_ref::ROPE_NEOX, base, 1.0, {}, 40);
    for (int64_t r = 0; r < H * n; ++r) {
        for (int64_t k = 0; k < Dh; ++k) {
            const size_t i = (size_t) (r * Dh + k);
            SCOPED_TRACE(k);
            EXPECT_NEAR(got[i], want[i], 1e-5);
            if (k < 20 || k >= 60) {
                // Exact equality, not a tolerance: entries outside the two rotated thirds must
                // come through unchanged.
                EXPECT_EQ(got[i], x[i]);
            } else if (k < 40) {
                EXPECT_NEAR(got[i], by_row[i], 1e-5);
            } else {
                EXPECT_NEAR(got[i], by_col[i], 1e-5);
            }
        }
    }
    // a row that moves some pair must differ from the input there
    EXPECT_NE(got[(size_t) (4 * H * Dh + 20)], x[(size_t) (4 * H * Dh + 20)]);
    // Entry 4 * 2 * 64 + 40 = 552 is the start of the column third for the first head at position
    // index 4, where the row is 5 and the column 4. Both are nonzero, so a rotation that did
    // nothing would be caught here.
    EXPECT_NE(got[(size_t) (4 * H * Dh + 40)], x[(size_t) (4 * H * Dh + 40)]);
}

TEST(HwRopeEncoders, RefuseWhatTheyCannotEncode) {
    // The threadsafe style re-runs the test binary for the death check instead of continuing in a
    // plain fork, which matters when the process may hold threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char * what;
        const char * model;
        // `edit` changes the file before it is loaded and `hparams` changes the loaded model.
        // Either may be null, which leaves an empty function that the loop skips.
        std::function<void(projector_file &)> edit;
        std::function<void(mtmd_model &)> hparams;
        int nx, ny;
        // Matched as a regular expression against the error output, so characters such as * or
        // parentheses in a new message need escaping.
        const char * message;
    } refusals[] = {
        {"pixtral's merger with no merge factor", "pixtral, 2x2 merger, break rows, no MLP biases", nullptr,
         [](mtmd_model & m) { m.hparams.n_merge = 0; }, 32, 32, "hparams.n_merge > 0"},
        {"minimax_m3 with a patch bias", "minimax_m3, head 8",
         [](projector_file & f) { f.add_tensor("v.patch_embd.bias", NABLA_TYPE_F32, {32}); }, nullptr, 32, 32,
         "model.patch_bias == nullptr"},
        {"minimax_m3 without its second kernel", "minimax_m3, head 8", nullptr,
         [](mtmd_model & m) { m.patch_embeddings_1 = nullptr; }, 32, 32,
         "model.patch_embeddings_0 && model.patch_embeddings_1"},
        {"minimax_m3 without its block MLP", "minimax_m3, head 8", nullptr,
         [](mtmd_model & m) { m.named_tensors.erase("mm.merger.fc2.weight"); }, 32, 32,
         "model.mm_merger_fc1_w && model.mm_merger_fc2_w"},
        {"minimax_m3 with half a block", "minimax_m3, head 8", nullptr, nullptr, 40, 32,
         "n_patches_x % m == 0 && n_patches_y % m == 0"},
    };
    // Sizes of 32 x 32 give 4 x 4 patches, which divide evenly by 2, so those entries do not trip
    // the block check. The last entry does: 40 pixels make 5 patches across, and 5 % 2 is 1.
    for (const auto & r : refusals) {
        SCOPED_TRACE(r.what);
        const encoder_case c = case_named(r.model);
        projector_file f = encoder_file(c, 3);
        if (r.edit) {
            r.edit(f);
        }
        // The file is moved from here, so edits to it have to be finished by this point.
        projector_weights W(std::move(f));
        prepare(W.model());
        if (r.hparams) {
            r.hparams(W.model());
        }
        projector_graph_env env(W.model(), 0);
        const mtmd_image_f32_batch batch =
            planar_batch(r.nx, r.ny, std::vector<float>((size_t) (r.nx * r.ny * 3), 0.0f));
        // The statement runs in a child process, so the abort ends that child and the loop goes on
        // to the next refusal.
        EXPECT_DEATH(env.run_model(batch, {}), r.message);
    }
}

}   // namespace
