// The minicpmv encoders, encoded through a sub-context against double-precision forward passes: the
// resampler (the layer loop over bucketed positions, then one cross-attention from the learned
// queries to the patch features with the 2-D sine/cosine table on the keys) and minicpmv4_6 (two
// layer ranges around a window-attention merger, then a 2 x 2 gather merger).
#include "encoders/vision/mtmd-graph-minicpmv.h"

#include "context/mtmd-chunks.h"

#include "projector-encoder-reference.h"
#include "projector-graph-env.h"
#include "projector-vit-reference.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace tarn_test;
using proj_ref::vecd;

namespace {

// The layer loop's four heads divide this evenly into heads of 8 features, and the merger block in
// merger_reference does the same. Keep it a multiple of 4 when changing it.
const int64_t E = 32;            // encoder width
// Two constraints meet here: it must be a multiple of HD, giving 256 / 128 = 2 heads, and a
// multiple of 4, because the position table on the keys splits a row into four blocks of 64.
const int64_t W = 256;           // resampler width: two heads of 128
const int64_t P = 8;             // patch size
const int64_t HD = 128;          // resampler head width
// The rows form a 70 x 70 square stored row by row, so bucket (bx, by) sits at row by * 70 + bx.
// The fixtures store the full table whatever the image size.
const int64_t TABLE = 70 * 70;   // learned position rows

// Both encoders start from these sizes. merger_dims overrides the layer count and the projection
// width, while the resampler uses them as they are, so its projection width is W.
projector_dims dims(nabla_type wtype) {
    projector_dims d;
    d.n_embd = (uint32_t) E;
    d.n_ff = 64;
    d.n_head = 4;
    d.n_layer = 2;
    d.projection_dim = (uint32_t) W;
    d.patch_size = (uint32_t) P;
    d.wtype = wtype;
    return d;
}

// n_query has to agree with the two fields before it: 96 or 64 where the version decides, or
// query_num itself where that is set. nx and ny must be multiples of P, since the reference
// divides by it without a remainder.
struct resampler_case {
    const char * what;
    int32_t version;     // 0 leaves the key out
    int32_t query_num;   // 0 leaves the key out
    int64_t n_query;     // rows of the stored queries, the expected output rows
    int nx, ny;          // image size in pixels
    nabla_type wtype;
    double tolerance;
};

// Matrices take c.wtype, while norms, biases, the queries and the position table stay in single
// precision. The same file feeds the model and, through Wt, the reference, so both read identical
// weights.
projector_file resampler_file(const resampler_case & c, uint64_t seed) {
    projector_file f(seed);
    f.add_model(projector_fixture_type("resampler"), dims(c.wtype));
    f.set_bool("clip.use_silu", true);
    // Writing a zero would not be the same as leaving the key out: the second case relies on the
    // key being absent to reach the default of 96 queries.
    if (c.version != 0) {
        f.set_i32("clip.minicpmv_version", c.version);
    }
    if (c.query_num != 0) {
        f.set_u32("clip.minicpmv_query_num", (uint32_t) c.query_num);
    }
    f.add_tensor("v.position_embd.weight", NABLA_TYPE_F32, {E, TABLE});
    f.add_tensor("resampler.query", NABLA_TYPE_F32, {W, c.n_query});
    // Dimensions run input first, so this maps 32 encoder features to 256. The reference passes E
    // and W to mul_mat in the same order.
    f.add_tensor("resampler.kv.weight", c.wtype, {E, W});
    for (const char * p : {"q", "k", "v", "out"}) {
        f.add_tensor(std::string("resampler.attn.") + p + ".weight", c.wtype, {W, W});
        f.add_tensor(std::string("resampler.attn.") + p + ".bias", NABLA_TYPE_F32, {W});
    }
    for (const char * p : {"q", "kv", "post"}) {
        f.add_tensor(std::string("resampler.ln_") + p + ".weight", NABLA_TYPE_F32, {W});
        f.add_tensor(std::string("resampler.ln_") + p + ".bias", NABLA_TYPE_F32, {W});
    }
    f.add_tensor("resampler.proj.weight", c.wtype, {W, W});
    return f;
}

// The row width is fixed to W, so this fits the resampler's three norms. norm_of does the same for
// the merger's other widths.
vecd norm_affine(const projector_weights & Wt, const vecd & x, const std::string & p, double eps) {
    return proj_ref::add_rows(proj_ref::mul_rows(proj_ref::layer_norm(x, W, eps), Wt.w(p + ".weight")),
                              Wt.w(p + ".bias"));
}

vecd linear(const projector_weights & Wt, const vecd & x, const std::string & p) {
    return proj_ref::add_rows(proj_ref::mul_mat(Wt.w(p + ".weight"), W, W, x), Wt.w(p + ".bias"));
}

// The bucketed learned positions of a gx x gy patch grid added to its rows [E, gx * gy].
vecd add_bucket_positions(const projector_weights & Wt, vecd x, int64_t gx, int64_t gy) {
    const vecd table = Wt.w("v.position_embd.weight");
    for (int64_t i = 0; i < gx * gy; ++i) {
        // Scales the patch row to the table's 70 rows and rounds down. With gy = 4 the rows 0 to 3
        // land on 0, 17, 35 and 52. Since i / gx stays below gy, the result stays below 70 and the
        // lookup inside the table.
        const int64_t by = (int64_t) std::floor(70.0 * (double) (i / gx) / (double) gy);
        const int64_t bx = (int64_t) std::floor(70.0 * (double) (i % gx) / (double) gx);
        for (int64_t e = 0; e < E; ++e) {
            // In a 4 x 4 grid, patch 6 is row 1, column 2, so by = 17, bx = 35 and it takes table
            // row 17 * 70 + 35 = 1225.
            x[(size_t) (i * E + e)] += table[(size_t) ((by * 70 + bx) * E + e)];
        }
    }
    return x;
}

// Returns c.n_query rows of W values. The number of patches affects how many keys each query sees
// but not the output size, so a 48 x 24 image with its 6 x 3 = 18 patches still yields 16 rows in
// the fourth case.
vecd resampler_reference(const projector_weights & Wt, const resampler_case & c, const vecd & raw) {
    const int64_t gx = c.nx / P;
    const int64_t gy = c.ny / P;
    const int64_t n = gx * gy;
    const double eps = Wt.model().hparams.eps;
    const vecd x =
        add_bucket_positions(Wt,
                             proj_ref::add_rows(patch_reference(raw, c.nx, c.ny, 1, Wt.w("v.patch_embd.weight"), P, E),
                                                Wt.w("v.patch_embd.bias")),
                             gx, gy);
    const vit_case vc = {"resampler", "resampler", false, 4, 0, false, NORM_TYPE_NORMAL, FFN_SILU, false};
    // The learned positions are already in x at this point, as they have to be added before the
    // first layer. What comes back is one row of E values per patch.
    const vecd h = vit_reference(Wt, vc, dims(c.wtype), x, n);

    const vecd q = norm_affine(Wt, Wt.w("resampler.query"), "resampler.ln_q", eps);
    const vecd kv = norm_affine(Wt, proj_ref::mul_mat(Wt.w("resampler.kv.weight"), E, W, h), "resampler.ln_kv", eps);
    // A separate copy, because the sine/cosine table goes on the keys alone. The values below are
    // projected from kv, so adding the table in place there would leak positions into the output.
    vecd keyed = kv;
    const int64_t quarter = W / 4;
    for (int64_t i = 0; i < n; ++i) {
        // These are plain patch indices, not the 70-step buckets used for the learned positions.
        // Patch 5 of a 4-wide grid gives px = 1 and py = 1.
        const double px = (double) (i % gx);
        const double py = (double) (i / gx);
        for (int64_t k = 0; k < quarter; ++k) {
            // The frequency falls geometrically over the 64 entries of a block: 1 at k = 0, 0.01
            // at k = 32 and about 0.000115 at k = 63.
            const double omega = 1.0 / std::pow(10000.0, (double) k / (double) quarter);
            double * row = keyed.data() + i * W;
            // A row is laid out as four blocks of 64: sine then cosine of the column, followed by
            // sine then cosine of the row. Swapping the column and row halves would go unnoticed
            // only in grids that look alike both ways, which is where the wide grid case helps.
            row[k] += std::sin(px * omega);
            row[quarter + k] += std::cos(px * omega);
            row[2 * quarter + k] += std::sin(py * omega);
            row[3 * quarter + k] += std::cos(py * omega);
        }
    }
    const vecd Q = linear(Wt, q, "resampler.attn.q");
    const vecd K = linear(Wt, keyed, "resampler.attn.k");
    const vecd V = linear(Wt, kv, "resampler.attn.v");
    // Cross-attention of n_query queries over n patches with 256 / 128 = 2 heads and the usual 1 /
    // sqrt(128) scale. The empty argument after n is where merger_reference passes its mask; here
    // every query sees all patches.
    vecd attn = proj_ref::attention(Q, K, V, HD, W / HD, W / HD, c.n_query, n, {}, 1.0 / std::sqrt((double) HD), {});
    attn = norm_affine(Wt, linear(Wt, attn, "resampler.attn.out"), "resampler.ln_post", eps);
    return proj_ref::mul_mat(Wt.w("resampler.proj.weight"), W, W, attn);
}

TEST(MinicpmvResampler, EncodeAgreesWithTheReference) {
    // Patch grids range from 4 x 4 to the uneven 6 x 3, 8 x 2 and 4 x 3, so a mix-up of width and
    // height shows. The half-precision case is given ten times the tolerance of the others.
    const resampler_case cases[] = {
        {"version 2 without a query count: 96 queries", 2, 0, 96, 32, 32, NABLA_TYPE_F32, 1e-4},
        {"no version key counts as version 2", 0, 0, 96, 32, 32, NABLA_TYPE_F32, 1e-4},
        {"version 4 without a query count: 64 queries", 4, 0, 64, 32, 32, NABLA_TYPE_F32, 1e-4},
        {"a stored query count wins over the version", 2, 16, 16, 48, 24, NABLA_TYPE_F32, 1e-4},
        {"wide grid", 4, 0, 64, 64, 16, NABLA_TYPE_F32, 1e-4},
        {"half-precision matrices", 4, 0, 64, 32, 24, NABLA_TYPE_F16, 1e-3},
    };
    for (const resampler_case & c : cases) {
        SCOPED_TRACE(c.what);
        projector_weights Wt(resampler_file(c, 23));
        mtmd_model & model = Wt.model();
        model.hparams.warmup_image_size = 32;
        const std::vector<float> raw = pixels((size_t) (c.nx * c.ny * 3), 29);
        const vecd want = resampler_reference(Wt, c, vecd(raw.begin(), raw.end()));
        mtmd_image_f32_batch batch = planar_batch(c.nx, c.ny, raw);
        // The count is asserted before the encode because the expected rows are only comparable
        // when both sides agree on their number. A failed ASSERT leaves the test, so the cases
        // after it do not run.
        const int32_t n_rows = mtmd_model_n_output_tokens(model, batch.entries[0]);
        ASSERT_EQ(n_rows, c.n_query);
        ASSERT_EQ(want.size(), (size_t) (n_rows * W));
        expect_encode_matches(model, batch, want, {{0, c.tolerance}});
    }
}

const int64_t FM = 40;   // merger block hidden width
const int64_t FU = 56;   // final merger hidden width
const int64_t DO = 48;   // minicpmv4_6 output width

// n_merge is the reduction per side over the whole encoder: 2 leaves it to the final merger, and 4
// adds the window-attention block for the other halving. The reference takes any value but 2 to
// mean that the block is present.
struct merger_case {
    const char * what;
    int n_merge;
    uint32_t n_layer;
    int32_t merger_layer;   // the merger block's position; -1 leaves the key out
    int nx, ny;
    nabla_type wtype;
    double tolerance;
};

// The layer count is a parameter and not read from c, because merger_reference also needs
// dimensions for a model that stops right after the merger position.
projector_dims merger_dims(const merger_case & c, uint32_t n_layer) {
    projector_dims d = dims(c.wtype);
    d.n_layer = n_layer;
    d.projection_dim = (uint32_t) DO;
    return d;
}

// The type argument lets the separator test reuse these tensors for minicpmv4_7, which adds only
// its separator rows on top.
projector_file merger_file(const merger_case & c, uint64_t seed, const char * type = "minicpmv4_6") {
    projector_file f(seed);
    f.add_model(projector_fixture_type(type), merger_dims(c, c.n_layer));
    f.set_bool("clip.use_silu", true);
    f.set_u32("clip.vision.projector.scale_factor", (uint32_t) c.n_merge);
    if (c.merger_layer >= 0) {
        f.set_arr_i32("clip.vision.wa_layer_indexes", {c.merger_layer});
    }
    f.add_tensor("v.position_embd.weight", NABLA_TYPE_F32, {E, TABLE});
    const auto pair = [&](const std::string & p, int64_t in, int64_t out) {
        f.add_tensor(p + ".weight", c.wtype, {in, out}).add_tensor(p + ".bias", NABLA_TYPE_F32, {out});
    };
    const auto norm = [&](const std::string & p, int64_t w) {
        f.add_tensor(p + ".weight", NABLA_TYPE_F32, {w}).add_tensor(p + ".bias", NABLA_TYPE_F32, {w});
    };
    // Clears the merger block first so that its presence depends on n_merge alone. A merge-2 file
    // ends up without these tensors, and a merge-4 file gets them back at the test's own widths.
    for (const char * part : {"ln1", "attn_q", "attn_k", "attn_v", "attn_out", "ds_ln", "ds_ffn_up", "ds_ffn_down"}) {
        f.erase_tensor(std::string("v.vit_merger.") + part + ".weight");
        f.erase_tensor(std::string("v.vit_merger.") + part + ".bias");
    }
    if (c.n_merge != 2) {
        norm("v.vit_merger.ln1", E);
        for (const char * part : {"attn_q", "attn_k", "attn_v", "attn_out"}) {
            pair(std::string("v.vit_merger.") + part, E, E);
        }
        // The norm and the first linear step see the four patches of a group joined into one row,
        // hence 4 * 32 = 128 features. The second step returns to E so that the remaining layers
        // can take the result.
        norm("v.vit_merger.ds_ln", 4 * E);
        pair("v.vit_merger.ds_ffn_up", 4 * E, FM);
        pair("v.vit_merger.ds_ffn_down", FM, E);
    }
    norm("mm.input_norm", 4 * E);
    pair("mm.up", 4 * E, FU);
    pair("mm.down", FU, DO);
    return f;
}

vecd linear_of(const projector_weights & Wt, const vecd & x, const std::string & p, int64_t in, int64_t out) {
    return proj_ref::add_rows(proj_ref::mul_mat(Wt.w(p + ".weight"), in, out, x), Wt.w(p + ".bias"));
}

vecd norm_of(const projector_weights & Wt, const vecd & x, const std::string & p, int64_t w, double eps) {
    return proj_ref::add_rows(proj_ref::mul_rows(proj_ref::layer_norm(x, w, eps), Wt.w(p + ".weight")),
                              Wt.w(p + ".bias"));
}

// The four members of each 2 x 2 group of a gx x gy grid of rows [E], side by side, groups row by row.
vecd join_groups(const vecd & rows, int64_t gx, int64_t gy) {
    vecd out;
    for (int64_t r = 0; r < gy / 2; ++r) {
        for (int64_t c = 0; c < gx / 2; ++c) {
            for (const int64_t m :
                 {2 * r * gx + 2 * c, 2 * r * gx + 2 * c + 1, (2 * r + 1) * gx + 2 * c, (2 * r + 1) * gx + 2 * c + 1}) {
                out.insert(out.end(), rows.begin() + m * E, rows.begin() + (m + 1) * E);
            }
        }
    }
    return out;
}

// With merge 2 the input goes through the layers in one run and then the final merger. Otherwise
// the layers are split in two runs around the merger block, which quarters the rows and hands them
// on through x, mx, my and il_begin.
vecd merger_reference(const projector_weights & Wt, const merger_case & c, const vecd & raw) {
    const int64_t gx = c.nx / P;
    const int64_t gy = c.ny / P;
    const int64_t n = gx * gy;
    const double eps = Wt.model().hparams.eps;
    vecd x =
        add_bucket_positions(Wt,
                             proj_ref::add_rows(patch_reference(raw, c.nx, c.ny, 1, Wt.w("v.patch_embd.weight"), P, E),
                                                Wt.w("v.patch_embd.bias")),
                             gx, gy);
    vit_case vc = {"minicpmv4_6", "minicpmv4_6", false, 4, 0, false, NORM_TYPE_NORMAL, FFN_SILU, false};
    int64_t mx = gx;
    int64_t my = gy;
    if (c.n_merge != 2) {
        // A missing position (-1) counts as layer 0. The first run covers layers 0 to M, which is
        // M + 1 layers, and that count is also where the second run begins.
        const uint32_t M = (uint32_t) std::max(c.merger_layer, 0);
        // The post norm belongs after the last layer of the whole encoder. The first run therefore
        // goes without it, and the flag is cleared again before the second.
        vc.skip_post_ln = true;
        const vecd h = vit_reference(Wt, vc, merger_dims(c, M + 1), x, n);
        // each patch attends to the members of its 2 x 2 group, in the patches' own order
        const vecd xn = norm_of(Wt, h, "v.vit_merger.ln1", E, eps);
        // The mask is added to the attention scores, so -1e30 drives a pair's softmax weight to
        // zero and 0.0 leaves it alone. In a 4 x 4 grid, patch 5 is left with patches 0, 1, 4 and
        // 5.
        vecd mask((size_t) (n * n), -1e30);
        for (int64_t i = 0; i < n; ++i) {
            for (int64_t j = 0; j < n; ++j) {
                const bool same = (i / gx) / 2 == (j / gx) / 2 && (i % gx) / 2 == (j % gx) / 2;
                if (same) {
                    mask[(size_t) (i * n + j)] = 0.0;
                }
            }
        }
        const int64_t H = 4;
        vecd attn = proj_ref::attention(linear_of(Wt, xn, "v.vit_merger.attn_q", E, E),
                                        linear_of(Wt, xn, "v.vit_merger.attn_k", E, E),
                                        linear_of(Wt, xn, "v.vit_merger.attn_v", E, E), E / H, H, H, n, n, mask,
                                        1.0 / std::sqrt((double) (E / H)), {});
        // The residual is h, the rows from before ln1, and not the normalised xn.
        const vecd res = proj_ref::add(linear_of(Wt, attn, "v.vit_merger.attn_out", E, E), h);
        const vecd groups = join_groups(res, gx, gy);
        const int64_t D = (gx / 2) * (gy / 2);
        vecd mean((size_t) (D * E), 0.0);
        for (int64_t t = 0; t < D; ++t) {
            for (int64_t k = 0; k < 4; ++k) {
                for (int64_t e = 0; e < E; ++e) {
                    // Averages the four members of a group feature by feature. This mean is the
                    // shortcut around the down-sampling step below, which could not add its
                    // 128-wide input to a 32-wide output.
                    mean[(size_t) (t * E + e)] += 0.25 * groups[(size_t) (t * 4 * E + k * E + e)];
                }
            }
        }
        vecd y =
            linear_of(Wt, norm_of(Wt, groups, "v.vit_merger.ds_ln", 4 * E, eps), "v.vit_merger.ds_ffn_up", 4 * E, FM);
        // This block applies gelu_table where the final merger applies gelu_erf, so the two calls
        // are not interchangeable.
        y = linear_of(Wt, proj_ref::map(y, gelu_table), "v.vit_merger.ds_ffn_down", FM, E);
        x = proj_ref::add(y, mean);
        // When the merger sits at the last layer, M + 1 equals n_layer and the second run has no
        // layers left. The call below is still needed then, as skip_post_ln is cleared for it.
        vc.il_begin = M + 1;
        mx = gx / 2;
        my = gy / 2;
    }
    vc.skip_post_ln = false;
    const vecd h = vit_reference(Wt, vc, merger_dims(c, c.n_layer), x, mx * my);
    // The second 2 x 2 gather. A 64 x 64 image with merge 4 goes from 8 x 8 patches to 4 x 4 in
    // the merger block and to 2 x 2 here, so 4 rows come out.
    vecd y = linear_of(Wt, norm_of(Wt, join_groups(h, mx, my), "mm.input_norm", 4 * E, eps), "mm.up", 4 * E, FU);
    return linear_of(Wt, proj_ref::map(y, proj_ref::gelu_erf), "mm.down", FU, DO);
}

TEST(Minicpmv46Encoder, EncodeAgreesWithTheReference) {
    const merger_case cases[] = {
        {"merge 2: no merger block, n_patches / 4", 2, 2, -1, 32, 32, NABLA_TYPE_F32, 1e-4},
        {"merge 2 on a wide grid", 2, 2, -1, 64, 32, NABLA_TYPE_F32, 1e-4},
        {"merge 4: the merger after layer 0, n_patches / 16", 4, 3, 0, 64, 64, NABLA_TYPE_F32, 1e-4},
        {"merge 4 without a merger position: after layer 0", 4, 2, -1, 64, 32, NABLA_TYPE_F32, 1e-4},
        {"merge 4 at the last layer: the second range is empty", 4, 3, 2, 32, 64, NABLA_TYPE_F32, 1e-4},
        {"merge 4, half-precision matrices", 4, 3, 1, 64, 64, NABLA_TYPE_F16, 1e-3},
    };
    for (const merger_case & c : cases) {
        SCOPED_TRACE(c.what);
        projector_weights Wt(merger_file(c, 31));
        mtmd_model & model = Wt.model();
        model.hparams.warmup_image_size = 64;
        const std::vector<float> raw = pixels((size_t) (c.nx * c.ny * 3), 37);
        const vecd want = merger_reference(Wt, c, vecd(raw.begin(), raw.end()));
        mtmd_image_f32_batch batch = planar_batch(c.nx, c.ny, raw);
        const int32_t n_rows = mtmd_model_n_output_tokens(model, batch.entries[0]);
        const int64_t n = (int64_t) (c.nx / P) * (c.ny / P);
        // 64 x 64 pixels are 64 patches: merge 4 gives 64 / 16 = 4 rows. The 64 x 32 image with
        // merge 2 has 32 patches and gives 32 / 4 = 8.
        ASSERT_EQ(n_rows, n / (c.n_merge * c.n_merge));
        ASSERT_EQ(want.size(), (size_t) (n_rows * DO));
        expect_encode_matches(model, batch, want, {{0, c.tolerance}});
    }
}

// minicpmv4_7 ends each image with the separator rows of its kind, after the merged tokens.
TEST(Minicpmv46Encoder, AppendsTheSeparatorsOfTheImageKind) {
    const struct {
        int32_t suffix_kind;
        std::vector<int64_t> rows;   // rows of the stored separators, in order
    } kinds[] = {
        {MTMD_SUFFIX_NONE, {}},
        {MTMD_SUFFIX_OVERVIEW, {0, 1}},
        {MTMD_SUFFIX_ROW_END, {2, 3, 1}},
        {MTMD_SUFFIX_LAST, {2}},
    };
    // 4 x 8 patches with merge 4 leave 32 / 16 = 2 merged tokens, which is the 2 in the row count
    // checked below.
    const merger_case c = {"", 4, 2, 0, 32, 64, NABLA_TYPE_F32, 1e-4};
    projector_file f = merger_file(c, 41, "minicpmv4_7");
    f.add_tensor("v.tok_embd_sep", NABLA_TYPE_F32, {DO, 4});
    projector_weights Wt(f);
    mtmd_model & model = Wt.model();
    model.hparams.warmup_image_size = 64;
    const std::vector<float> raw = pixels((size_t) (c.nx * c.ny * 3), 43);
    // Computed once, since the weights and pixels are the same for each kind; the loop only
    // appends different separator rows to a copy.
    const vecd merged = merger_reference(Wt, c, vecd(raw.begin(), raw.end()));
    const vecd sep = Wt.w("v.tok_embd_sep");
    for (const auto & k : kinds) {
        SCOPED_TRACE(testing::Message() << "suffix kind " << k.suffix_kind);
        vecd want = merged;
        for (const int64_t r : k.rows) {
            want.insert(want.end(), sep.begin() + r * DO, sep.begin() + (r + 1) * DO);
        }
        mtmd_image_f32_batch batch = planar_batch(c.nx, c.ny, raw);
        // Has to be set before the token count is asked for, because the separators count as
        // output tokens: a row end gives 2 + 3 = 5 rows.
        batch.entries[0].suffix_kind = k.suffix_kind;
        const int32_t n_rows = mtmd_model_n_output_tokens(model, batch.entries[0]);
        ASSERT_EQ(n_rows, 2 + (int32_t) k.rows.size());
        ASSERT_EQ(want.size(), (size_t) (n_rows * DO));
        expect_encode_matches(model, batch, want, {{0, c.tolerance}});
    }
}

// Each layer's token count: the patches up to the merger position, a quarter of them after it.
TEST(Minicpmv46Encoder, SplitsItsLayersAtTheMergerPosition) {
    const struct {
        merger_case c;
        std::vector<int64_t> layer_rows;
        bool merger_block;
    } expect[] = {
        {{"", 2, 3, -1, 32, 32, NABLA_TYPE_F32, 0}, {16, 16, 16}, false},
        {{"", 4, 3, 0, 32, 32, NABLA_TYPE_F32, 0}, {16, 4, 4}, true},
        {{"", 4, 3, 1, 32, 32, NABLA_TYPE_F32, 0}, {16, 16, 4}, true},
        {{"", 4, 3, 2, 32, 32, NABLA_TYPE_F32, 0}, {16, 16, 16}, true},
    };
    for (const auto & e : expect) {
        SCOPED_TRACE(testing::Message() << "merge " << e.c.n_merge << " at " << e.c.merger_layer);
        projector_weights Wt(merger_file(e.c, 5));
        Wt.model().hparams.warmup_image_size = 32;
        projector_graph_env env(Wt.model(), 0);
        // The graph is built and its shapes are read, but nothing is computed, so blank pixels and
        // a tolerance of 0 are enough. 32 x 32 pixels give the 16 patches that layer_rows starts
        // from.
        const mtmd_image_f32_batch batch = planar_batch(32, 32, std::vector<float>(32 * 32 * 3, 0.0f));
        mtmd_graph_minicpmv4_6 g(env.subctx(), batch.entries[0]);
        nabla_cgraph * gf = g.build();
        for (size_t il = 0; il < e.layer_rows.size(); ++il) {
            // Layers are looked up by the name they get in the graph. The ASSERT guards the read
            // of ne in the next check, which a missing layer would turn into a null access.
            nabla_tensor * out = nabla_graph_get_tensor(gf, ("layer_out-" + std::to_string(il)).c_str());
            ASSERT_NE(out, nullptr) << "layer " << il;
            EXPECT_EQ(out->ne[1], e.layer_rows[il]) << "layer " << il;
        }
        EXPECT_EQ(nabla_graph_get_tensor(gf, "vit_merger_ds_out") != nullptr, e.merger_block);
        nabla_tensor * last = nabla_graph_node(gf, -1);
        EXPECT_EQ(last->ne[0], DO);
        // Of the 16 patches, merge 2 leaves 16 / 4 = 4 rows and merge 4 leaves 16 / 16 = 1.
        EXPECT_EQ(last->ne[1], e.c.n_merge == 2 ? 4 : 1);
    }
}

TEST(MinicpmvEncoders, RefuseWhatTheyCannotEncode) {
    // Runs each death test in a freshly started copy of the test program, not in a bare fork,
    // which matters once threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    {
        SCOPED_TRACE("a grid the merge factor does not divide");
        const merger_case c = {"", 4, 2, 0, 32, 32, NABLA_TYPE_F32, 0};
        projector_weights Wt(merger_file(c, 3));
        Wt.model().hparams.warmup_image_size = 32;
        projector_graph_env env(Wt.model(), 0);
        // 40 pixels are 5 patches across, and 5 % 4 is 1. The height of 4 patches divides evenly,
        // so the width is what trips the check.
        EXPECT_DEATH(env.run_model(planar_batch(40, 32, std::vector<float>(40 * 32 * 3, 0.0f)), {}),
                     "n_patches_x % n_merge == 0");
    }
    {
        SCOPED_TRACE("stored queries of another count than the file's");
        // The file announces 16 queries while the tensor holds 20 rows.
        const resampler_case c = {"", 2, 16, 20, 32, 32, NABLA_TYPE_F32, 0};
        projector_weights Wt(resampler_file(c, 3));
        Wt.model().hparams.warmup_image_size = 32;
        projector_graph_env env(Wt.model(), 0);
        EXPECT_DEATH(env.run_model(planar_batch(32, 32, std::vector<float>(32 * 32 * 3, 0.0f)), {}),
                     "n_query == hparams.minicpmv_query_num");
    }
}

}   // namespace
