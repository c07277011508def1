// The minicpmv resampler encoder, encoded through a sub-context against a double-precision forward
// pass: the layer loop over bucketed positions, then one cross-attention from the learned queries
// to the patch features with the 2-D sine/cosine table on the keys.
#include "mtmd-graph-minicpmv.h"

#include "projector-encoder-reference.h"
#include "projector-graph-env.h"
#include "projector-vit-reference.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace tarn_test;
using proj_ref::vecd;

namespace {

// These sizes shape both the stored tensors and the reference pass, so a change here reaches both
// sides of the comparison.
const int64_t E = 32;            // encoder width
const int64_t W = 256;           // resampler width: two heads of 128
const int64_t P = 8;             // patch size
// W / HD gives the two heads handed to the reference attention, so W has to stay a multiple of HD.
const int64_t HD = 128;          // resampler head width
const int64_t TABLE = 70 * 70;   // learned position rows

// Used for writing the model file and again for the reference layer loop, which keeps the two on
// the same layer count, head count and matrix type.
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

struct resampler_case {
    const char * what;
    int32_t version;     // 0 leaves the key out
    int32_t query_num;   // 0 leaves the key out
    // Stated by hand in each case, so it checks the count the model derives from the version or
    // the stored key.
    int64_t n_query;     // rows of the stored queries, the expected output rows
    // Both are multiples of P in the cases below, because the reference gets its grid by integer
    // division.
    int nx, ny;          // image size in pixels
    nabla_type wtype;
    double tolerance;
};

// Writes a small random model for one case. Only the matrices take c.wtype; the position table,
// queries, biases and norm weights stay F32 even in the half-precision case.
projector_file resampler_file(const resampler_case & c, uint64_t seed) {
    projector_file f(seed);
    f.add_model(projector_fixture_type("resampler"), dims(c.wtype));
    f.set_bool("clip.use_silu", true);
    // A zero leaves the key unwritten instead of storing 0, so the model has to fall back on its
    // own default.
    if (c.version != 0) {
        f.set_i32("clip.minicpmv_version", c.version);
    }
    if (c.query_num != 0) {
        f.set_u32("clip.minicpmv_query_num", (uint32_t) c.query_num);
    }
    f.add_tensor("v.position_embd.weight", NABLA_TYPE_F32, {E, TABLE});
    f.add_tensor("resampler.query", NABLA_TYPE_F32, {W, c.n_query});
    // Shapes are given input width first: this matrix takes rows of E to rows of W.
    f.add_tensor("resampler.kv.weight", c.wtype, {E, W});
    for (const char * p : {"q", "k", "v", "out"}) {
        f.add_tensor(std::string("resampler.attn.") + p + ".weight", c.wtype, {W, W});
        f.add_tensor(std::string("resampler.attn.") + p + ".bias", NABLA_TYPE_F32, {W});
    }
    for (const char * p : {"q", "kv", "post"}) {
        f.add_tensor(std::string("resampler.ln_") + p + ".weight", NABLA_TYPE_F32, {W});
        f.add_tensor(std::string("resampler.ln_") + p + ".bias", NABLA_TYPE_F32, {W});
    }
    // Has no bias tensor, which is why the reference ends in a bare mul_mat and not in linear().
    f.add_tensor("resampler.proj.weight", c.wtype, {W, W});
    return f;
}

// Normalises each row of width W, then scales and shifts it by the weight and bias stored under
// prefix p.
vecd norm_affine(const projector_weights & Wt, const vecd & x, const std::string & p, double eps) {
    return proj_ref::add_rows(proj_ref::mul_rows(proj_ref::layer_norm(x, W, eps), Wt.w(p + ".weight")),
                              Wt.w(p + ".bias"));
}

// Fits only the W-to-W projections that carry a bias, namely the four under resampler.attn.
vecd linear(const projector_weights & Wt, const vecd & x, const std::string & p) {
    return proj_ref::add_rows(proj_ref::mul_mat(Wt.w(p + ".weight"), W, W, x), Wt.w(p + ".bias"));
}

// Computes the expected output, c.n_query rows of W, from the same weights the encoder loads. The
// image arrives as three colour planes in raw.
vecd resampler_reference(const projector_weights & Wt, const resampler_case & c, const vecd & raw) {
    const int64_t gx = c.nx / P;
    const int64_t gy = c.ny / P;
    const int64_t n = gx * gy;
    const double eps = Wt.model().hparams.eps;
    vecd x = proj_ref::add_rows(patch_reference(raw, c.nx, c.ny, 1, Wt.w("v.patch_embd.weight"), P, E),
                                Wt.w("v.patch_embd.bias"));
    // each patch adds the table row of its 70-bucket cell
    const vecd table = Wt.w("v.position_embd.weight");
    for (int64_t i = 0; i < n; ++i) {
        // Each axis is scaled by its own grid size, and row < gy keeps the bucket at 69 or below.
        // For a 48x24 image the grid is 6x3, so patch 7 (row 1, column 1) gets by = floor(70 / 3)
        // = 23 and bx = floor(70 / 6) = 11, which is table row 23 * 70 + 11 = 1621.
        const int64_t by = (int64_t) std::floor(70.0 * (double) (i / gx) / (double) gy);
        const int64_t bx = (int64_t) std::floor(70.0 * (double) (i % gx) / (double) gx);
        for (int64_t e = 0; e < E; ++e) {
            x[(size_t) (i * E + e)] += table[(size_t) ((by * 70 + bx) * E + e)];
        }
    }
    // FFN_SILU has to agree with the clip.use_silu key written by resampler_file.
    const vit_case vc = {"resampler", "resampler", false, 4, 0, false, NORM_TYPE_NORMAL, FFN_SILU, false};
    const vecd h = vit_reference(Wt, vc, dims(c.wtype), x, n);

    const vecd q = norm_affine(Wt, Wt.w("resampler.query"), "resampler.ln_q", eps);
    const vecd kv = norm_affine(Wt, proj_ref::mul_mat(Wt.w("resampler.kv.weight"), E, W, h), "resampler.ln_kv", eps);
    // The sine/cosine table goes on a copy, because the values further down are projected from kv
    // without positions.
    vecd keyed = kv;
    // Four bands of 64 fill the 256 columns: sine then cosine of the column, followed by sine then
    // cosine of the row.
    const int64_t quarter = W / 4;
    for (int64_t i = 0; i < n; ++i) {
        // These are plain grid coordinates, not the 70-bucket cells used for the learned table.
        const double px = (double) (i % gx);
        const double py = (double) (i / gx);
        for (int64_t k = 0; k < quarter; ++k) {
            // The frequency falls from 1 at k = 0 to 0.01 at k = 32, the middle of the band.
            const double omega = 1.0 / std::pow(10000.0, (double) k / (double) quarter);
            double * row = keyed.data() + i * W;
            row[k] += std::sin(px * omega);
            row[quarter + k] += std::cos(px * omega);
            row[2 * quarter + k] += std::sin(py * omega);
            row[3 * quarter + k] += std::cos(py * omega);
        }
    }
    const vecd Q = linear(Wt, q, "resampler.attn.q");
    const vecd K = linear(Wt, keyed, "resampler.attn.k");
    const vecd V = linear(Wt, kv, "resampler.attn.v");
    // The c.n_query queries attend over the n patches, so the output row count does not depend on
    // the image size. Scores are scaled by the head width, 1 / sqrt(128), not by W.
    vecd attn = proj_ref::attention(Q, K, V, HD, W / HD, W / HD, c.n_query, n, {}, 1.0 / std::sqrt((double) HD), {});
    attn = norm_affine(Wt, linear(Wt, attn, "resampler.attn.out"), "resampler.ln_post", eps);
    return proj_ref::mul_mat(Wt.w("resampler.proj.weight"), W, W, attn);
}

// Turns the planar samples into the interleaved layout of the image buffer. In a 32x32 image,
// channel 1 of pixel 5 is read from planes[1029] and lands in buf[16].
mtmd_image_f32_batch make_batch(int nx, int ny, const std::vector<float> & planes) {
    mtmd_image_f32 img;
    img.size_x = nx;
    img.size_y = ny;
    const size_t plane = (size_t) nx * (size_t) ny;
    img.buf.resize(plane * 3);
    for (size_t p = 0; p < plane; ++p) {
        for (size_t ch = 0; ch < 3; ++ch) {
            img.buf[p * 3 + ch] = planes[ch * plane + p];
        }
    }
    mtmd_image_f32_batch batch;
    batch.entries.push_back(img);
    return batch;
}

TEST(MinicpmvResampler, EncodeAgreesWithTheReference) {
    // The 6x3, 8x2 and 4x3 grids tell rows from columns, which a square grid could let through
    // swapped.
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
        mtmd_image_f32_batch batch = make_batch(c.nx, c.ny, raw);
        const int32_t n_rows = mtmd_model_n_output_tokens(model, batch.entries[0]);
        // Fatal on mismatch, since n_rows sizes the output buffer and the comparison needs equal
        // lengths.
        ASSERT_EQ(n_rows, c.n_query);
        ASSERT_EQ(want.size(), (size_t) (n_rows * W));
        // Filled with NaN so that an element the encoder leaves unwritten cannot look like a
        // computed zero.
        std::vector<float> got((size_t) n_rows * (size_t) W, NAN);
        mtmd_backends backends(nullptr, 2, (size_t) model.max_graph_nodes);
        mtmd_subctx_params params;
        params.flash_attn_type = 0;
        // Declared after the weights and the backends, so it is destroyed before them.
        mtmd_subctx sc(model, backends, params);
        ASSERT_TRUE(sc.encode_simple(2, batch, got));
        EXPECT_LT(rel_err(got, want), c.tolerance);
    }
}

}   // namespace
