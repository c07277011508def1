// The vision encoders that rotate queries and keys by patch column and row (kimivl, kimik25,
// kimik31, kimik3, tarn4, step3vl, inkling2v) encoded through a sub-context, which fills their
// position inputs, against a double-precision forward pass of each, with the number of output rows
// the projector's queries announce.
#include "encoders/vision/mtmd-graph-vit-rope2d.h"

#include "projector-encoder-reference.h"
#include "projector-graph-env.h"
#include "projector-vit-reference.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tarn_test;
using proj_ref::vecd;

namespace {

// The heads split the width exactly, H * Dh = 4 * 8 = 32. Dh must also stay a multiple of 4,
// because rope_2d turns each half of a head, 4 values, in pairs.
const int64_t E = 32;    // encoder width
const int64_t H = 4;     // heads
const int64_t Dh = 8;    // head width
const int64_t M = 40;    // projector hidden width
const int64_t D = 48;    // output width
const int64_t P = 8;     // patch size
const int64_t C0 = 24;   // channels of step3vl's first downsampling
const int64_t C1 = 16;   // and of its second

// An image size of 32 over patches of 8 makes a 4 x 4 stored position grid, the size
// encoder_reference passes to resized_grid for kimivl, step3vl and inkling2v. A change to either
// number must be carried over there.
projector_dims dims(nabla_type wtype) {
    projector_dims d;
    d.n_embd = (uint32_t) E;
    d.n_ff = 64;
    d.n_head = (uint32_t) H;
    d.n_layer = 2;
    d.projection_dim = (uint32_t) D;
    d.patch_size = (uint32_t) P;
    d.image_size = 32;
    d.wtype = wtype;
    return d;
}

// nx and ny are pixels, while stored_w and stored_h count patches and stay 0 for the types
// kimi_grid rejects. tolerance bounds the error on the soft-max path; the flash path takes at
// least 2e-3.
struct encoder_case {
    const char * what;
    const char * type;
    int nx, ny;
    int stored_w, stored_h;   // the stored position grid (kimik25, kimik31, kimik3)
    nabla_type wtype;
    double tolerance;
};

bool is(const encoder_case & c, const char * type) { return std::string(c.type) == type; }
bool kimi_grid(const encoder_case & c) { return is(c, "kimik25") || is(c, "kimik31") || is(c, "kimik3"); }
// Each axis is divided before the product, so a 24 x 16 image gives 3 * 2 = 6 patches.
int64_t n_grid(const encoder_case & c) { return (int64_t) (c.nx / P) * (c.ny / P); }

// Starts from the fixture's file for the type, then adds the projector's tensors. add_model has to
// come first, since the later calls erase or replace tensors it wrote.
projector_file encoder_file(const encoder_case & c, uint64_t seed) {
    const projector_dims d = dims(c.wtype);
    const nabla_type w = c.wtype;
    projector_file f(seed);
    f.add_model(projector_fixture_type(c.type), d);
    f.set_bool("clip.use_silu", true);
    // step3vl gets no merge factor because its reduction comes from two stride-2 convolutions.
    if (!is(c, "step3vl")) {
        f.set_u32(is(c, "inkling2v") ? "clip.vision.spatial_merge_size" : "clip.vision.projector.scale_factor", 2);
    }
    if (is(c, "kimivl") || is(c, "kimik25") || is(c, "inkling2v")) {
        // The first matrix takes 4 * E = 128 inputs, since a 2 x 2 cell of patches is laid end to
        // end in one row before it.
        f.add_tensor("mm.1.weight", w, {4 * E, M}).add_tensor("mm.1.bias", NABLA_TYPE_F32, {M});
        f.add_tensor("mm.2.weight", w, {M, D}).add_tensor("mm.2.bias", NABLA_TYPE_F32, {D});
    } else if (is(c, "kimik31") || is(c, "kimik3")) {
        f.add_tensor("mm.1.weight", w, {4 * E, M}).add_tensor("mm.2.weight", w, {M, D});
        f.add_tensor("mm.post_norm.weight", NABLA_TYPE_F32, {D});
    } else if (is(c, "tarn4")) {
        f.add_tensor("v.class_embd", NABLA_TYPE_F32, {E});
        // One row per patch plus one for the class token, 16 + 1 = 17 for a 32 x 32 image. The
        // reference adds this table without resizing, so it has to fit the grid exactly.
        f.add_tensor("v.position_embd.weight", NABLA_TYPE_F32, {E, n_grid(c) + 1});
        f.add_tensor("mm.model.mlp.1.weight", w, {4 * E, M}).add_tensor("mm.model.mlp.2.weight", w, {M, M});
        f.add_tensor("mm.model.fc.weight", w, {M, D});
        // its patch convolution has no bias
        f.erase_tensor("v.patch_embd.bias");
    }
    if (is(c, "inkling2v")) {
        f.add_tensor("v.class_embd", NABLA_TYPE_F32, {E});
        // The class position is kept apart from the grid table, which lets the grid be resized
        // without touching the class row.
        f.add_tensor("v.class_position_embd.weight", NABLA_TYPE_F32, {E});
    } else if (is(c, "step3vl")) {
        f.add_tensor("mm.0.weight", w, {3, 3, E, C0}).add_tensor("mm.0.bias", NABLA_TYPE_F32, {C0});
        f.add_tensor("mm.1.weight", w, {3, 3, C0, C1}).add_tensor("mm.1.bias", NABLA_TYPE_F32, {C1});
        f.add_tensor("mm.model.fc.weight", w, {C1, D});
    }
    if (kimi_grid(c)) {
        // Width and height are stored as separate dimensions, so a 4 x 2 grid can be told from a 2
        // x 4 one although both hold 8 rows.
        f.add_tensor("v.position_embd.weight", NABLA_TYPE_F32, {E, c.stored_w, c.stored_h});
    }
    return f;
}

// Both halves of each head turned in normal mode, the first by the column, the second by the row.
qk_rotation rope_2d(const std::vector<int32_t> & pos_w, const std::vector<int32_t> & pos_h) {
    // The position lists are captured by value, so the function does not depend on the caller's
    // vectors. Both need one entry per row of x. With Dh = 8 the first call turns values 0 to 3 of
    // a head and the second, starting at offset 4, values 4 to 7.
    return [pos_w, pos_h](const vecd & x, int64_t heads) {
        const int64_t n = (int64_t) pos_w.size();
        const vecd y = proj_ref::rope(x, Dh, heads, n, pos_w, Dh / 2, proj_ref::ROPE_NORMAL, 10000.0, 1.0);
        return proj_ref::rope(y, Dh, heads, n, pos_h, Dh / 2, proj_ref::ROPE_NORMAL, 10000.0, 1.0, {0, 0, 0, 0},
                              Dh / 2);
    };
}

vecd linear(const projector_weights & W, const vecd & x, const std::string & w, int64_t in, int64_t out,
            const std::string & b = "") {
    const vecd y = proj_ref::mul_mat(W.w(w), in, out, x);
    // An empty bias name means the layer has none; the caller decides this, and the file is not
    // probed.
    return b.empty() ? y : proj_ref::add_rows(y, W.w(b));
}

// tarn4's own regrouping of a square grid: output token x' * (g / 2) + y' holds the 2 x 2
// neighbourhood of merged cell (x', y'), neighbour (dx, dy) in columns E * (dx + 2 * dy).
vecd column_major_shuffle(const vecd & x, int64_t g) {
    const int64_t o = g / 2;
    vecd y((size_t) (x.size()));
    for (int64_t h = 0; h < g; ++h) {
        for (int64_t w = 0; w < g; ++w) {
            // On a 4 x 4 grid, patch (w, h) = (3, 2) lies in merged cell (1, 1), so it goes to row
            // 1 * 2 + 1 = 3, column 32 * 1 + 64 * 0 = 32. The rows cover the output exactly when
            // the side is even.
            const int64_t row = (w / 2) * o + h / 2;
            const int64_t col = E * (w % 2) + 2 * E * (h % 2);
            for (int64_t e = 0; e < E; ++e) {
                y[(size_t) (row * 4 * E + col + e)] = x[(size_t) ((h * g + w) * E + e)];
            }
        }
    }
    return y;
}

// The per-channel bias added to a [W, H, C] map.
vecd add_channels(vecd x, const vecd & b, int64_t plane) {
    for (size_t i = 0; i < x.size(); ++i) {
        // The map is planar, so the channel is the index divided by the plane size: with a 4 x 2
        // plane, values 0 to 7 take b[0] and 8 to 15 take b[1].
        x[i] += b[i / (size_t) plane];
    }
    return x;
}

// Returns the projector's rows end to end, D values each. Its branches read the tensors
// encoder_file wrote for the same type name, so the two must change together. A type that matches
// no branch ends in the step3vl projector.
vecd encoder_reference(const projector_weights & W, const encoder_case & c, const vecd & raw) {
    const int64_t gx = c.nx / P;
    const int64_t gy = c.ny / P;
    const int64_t n = gx * gy;
    const bool tarn4 = is(c, "tarn4");
    const bool inkling2v = is(c, "inkling2v");
    const bool rms = is(c, "kimik31") || is(c, "kimik3");
    vecd x = patch_reference(raw, c.nx, c.ny, 1, W.w("v.patch_embd.weight"), P, E);
    // encoder_file erases this bias for tarn4, hence the check before reading it.
    if (W.has("v.patch_embd.bias")) {
        x = proj_ref::add_rows(x, W.w("v.patch_embd.bias"));
    }
    std::vector<int32_t> pos_w, pos_h;
    for (int64_t i = 0; i < n; ++i) {
        // Patches run row by row: on a grid 4 wide, patch 6 is column 2, row 1. tarn4 and
        // inkling2v count from 1 because 0 belongs to the class token.
        pos_w.push_back((int32_t) (i % gx) + (tarn4 || inkling2v ? 1 : 0));
        pos_h.push_back((int32_t) (i / gx) + (tarn4 || inkling2v ? 1 : 0));
    }
    const vecd table = W.w("v.position_embd.weight");
    if (kimi_grid(c)) {
        // Both sides must match, not just their product; a grid of the same size is added as
        // stored.
        const bool same = c.stored_w == gx && c.stored_h == gy;
        const proj_ref::interp_kind kind = is(c, "kimik25") ? proj_ref::INTERP_BICUBIC : proj_ref::INTERP_BILINEAR;
        x = proj_ref::add(x, same ? table : resized_grid(table, E, c.stored_w, c.stored_h, gx, gy, kind, false));
    } else if (tarn4) {
        // the class token goes last, at position 0 on both axes
        const vecd cls = W.w("v.class_embd");
        // The class row is appended before the table is added, because the table's last row is its
        // position and the sizes agree only then.
        x.insert(x.end(), cls.begin(), cls.end());
        x = proj_ref::add(x, table);
        pos_w.push_back(0);
        pos_h.push_back(0);
    } else if (inkling2v) {
        // the class token goes first, at position 0 on both axes
        x = proj_ref::add(x, resized_grid(table, E, 4, 4, gx, gy, proj_ref::INTERP_BILINEAR, false));
        // The patches already carry their resized positions and the class row brings its own, so
        // the two are joined afterwards. The coordinate lists get a leading 0 to keep one entry
        // per row.
        vecd cls = proj_ref::add(W.w("v.class_embd"), W.w("v.class_position_embd.weight"));
        cls.insert(cls.end(), x.begin(), x.end());
        x = cls;
        pos_w.insert(pos_w.begin(), 0);
        pos_h.insert(pos_h.begin(), 0);
        // the layers start from the normed embeddings
        x = proj_ref::add_rows(
            proj_ref::mul_rows(proj_ref::layer_norm(x, E, dims(c.wtype).eps), W.w("v.pre_ln.weight")),
            W.w("v.pre_ln.bias"));
    } else {
        x = proj_ref::add(x, resized_grid(table, E, 4, 4, gx, gy, proj_ref::INTERP_BILINEAR, true));
    }
    const int64_t n_pos = (int64_t) pos_w.size();
    // The normalisation is picked here by type, while the feed-forward activation is taken from
    // the loaded model, so the reference follows the loader's choice.
    const vit_case vc = {"encoder",
                         c.type,
                         false,
                         (int) H,
                         0,
                         false,
                         rms ? NORM_TYPE_RMS : NORM_TYPE_NORMAL,
                         (ffn_op_type) W.model().hparams.ffn_op,
                         false};
    x = vit_reference(W, vc, dims(c.wtype), x, n_pos, rope_2d(pos_w, pos_h));
    // the class row is never output
    if (inkling2v) {
        x.erase(x.begin(), x.begin() + E);
    }
    // For tarn4 this cuts the trailing class row, 17 * 32 = 544 values down to 512. For the others
    // x already holds n * E values.
    x.resize((size_t) (n * E));

    if (inkling2v) {
        vecd h = proj_ref::map(linear(W, pixel_shuffle(x, E, gx, gy, 2), "mm.1.weight", 4 * E, M, "mm.1.bias"),
                               proj_ref::gelu_erf);
        return linear(W, h, "mm.2.weight", M, D, "mm.2.bias");
    }
    if (is(c, "kimivl") || is(c, "kimik25")) {
        // These two types share their tensors but not their constants: kimivl uses a fixed 1e-5
        // and the tabulated GELU, kimik25 the model's epsilon and the erf form.
        const double norm_eps = is(c, "kimivl") ? 1e-5 : W.model().hparams.eps;
        vecd h = pixel_shuffle(x, E, gx, gy, 2);
        h = proj_ref::layer_norm(h, E, norm_eps);
        h = proj_ref::add_rows(proj_ref::mul_rows(h, W.w("mm.input_norm.weight")), W.w("mm.input_norm.bias"));
        h = linear(W, h, "mm.1.weight", 4 * E, M, "mm.1.bias");
        h = is(c, "kimivl") ? proj_ref::map(h, gelu_table) : proj_ref::map(h, proj_ref::gelu_erf);
        return linear(W, h, "mm.2.weight", M, D, "mm.2.bias");
    }
    if (rms) {
        vecd h = linear(W, pixel_shuffle(x, E, gx, gy, 2), "mm.1.weight", 4 * E, M);
        h = is(c, "kimik31") ? proj_ref::map(h, proj_ref::gelu_erf) : proj_ref::map(h, gelu_table);
        h = linear(W, h, "mm.2.weight", M, D);
        // The normalisation follows the last matrix here and spans D values, whereas kimivl and
        // kimik25 normalise the merged rows before the first matrix.
        const double norm_eps = is(c, "kimik31") ? 1e-5 : W.model().hparams.eps;
        return proj_ref::mul_rows(proj_ref::rms_norm(h, D, norm_eps), W.w("mm.post_norm.weight"));
    }
    if (tarn4) {
        vecd h = proj_ref::map(linear(W, column_major_shuffle(x, gx), "mm.model.mlp.1.weight", 4 * E, M), gelu_table);
        h = proj_ref::map(linear(W, h, "mm.model.mlp.2.weight", M, M), gelu_table);
        return linear(W, h, "mm.model.fc.weight", M, D);
    }
    // step3vl: the rows as an image, two stride-2 convolutions (each reads half-precision columns),
    // the channels of each output pixel
    vecd img = proj_ref::map(transpose(x, E, n), half);
    img = proj_ref::conv_2d(img, gx, gy, E, 1, W.w("mm.0.weight"), 3, 3, C0, 2, 2, 1, 1, 1, 1);
    // An 8 x 4 grid gives w1 = (8 + 2 - 3) / 2 + 1 = 4 and h1 = (4 + 2 - 3) / 2 + 1 = 2. The
    // second convolution leaves 2 x 1, hence two output rows.
    const int64_t w1 = proj_ref::conv_out_size(gx, 3, 2, 1, 1);
    const int64_t h1 = proj_ref::conv_out_size(gy, 3, 2, 1, 1);
    img = add_channels(img, W.w("mm.0.bias"), w1 * h1);
    img = proj_ref::conv_2d(proj_ref::map(img, half), w1, h1, C0, 1, W.w("mm.1.weight"), 3, 3, C1, 2, 2, 1, 1, 1, 1);
    const int64_t w2 = proj_ref::conv_out_size(w1, 3, 2, 1, 1);
    const int64_t h2 = proj_ref::conv_out_size(h1, 3, 2, 1, 1);
    img = add_channels(img, W.w("mm.1.bias"), w2 * h2);
    // The transpose turns the planar map into one row of C1 channels per pixel, the layout the
    // matrix product reads.
    return linear(W, transpose(img, w2 * h2, C1), "mm.model.fc.weight", C1, D);
}

std::vector<encoder_case> cases() {
    const nabla_type f32 = NABLA_TYPE_F32;
    return {
        {"kimivl, positions resized from 4 x 4 to 4 x 2", "kimivl", 32, 16, 0, 0, f32, 1e-4},
        {"kimivl, a 3 x 2 grid padded to whole merge cells", "kimivl", 24, 16, 0, 0, f32, 1e-4},
        {"kimivl, half-precision matrices", "kimivl", 32, 16, 0, 0, NABLA_TYPE_F16, 1e-2},
        {"kimik25, the stored grid is the patch grid", "kimik25", 32, 16, 4, 2, f32, 1e-4},
        {"kimik25, a 3 x 3 grid resized bicubically", "kimik25", 32, 16, 3, 3, f32, 1e-4},
        {"kimik31, a 3 x 3 grid resized bilinearly", "kimik31", 32, 32, 3, 3, f32, 1e-4},
        {"kimik3, a 5 x 2 grid resized bilinearly", "kimik3", 32, 16, 5, 2, f32, 1e-4},
        {"tarn4, class token last", "tarn4", 32, 32, 0, 0, f32, 1e-4},
        {"step3vl, an 8 x 4 grid downsampled twice", "step3vl", 64, 32, 0, 0, f32, 1e-4},
        {"inkling2v, class token first", "inkling2v", 32, 16, 0, 0, f32, 1e-4},
    };
}

TEST(Rope2dEncoders, EncodeAgreesWithTheReference) {
    for (const encoder_case & c : cases()) {
        SCOPED_TRACE(c.what);
        projector_weights W(encoder_file(c, 41));
        mtmd_model & model = W.model();
        model.hparams.warmup_image_size = 32;   // a small warm-up graph
        const std::vector<float> raw = pixels((size_t) (c.nx * c.ny * 3), 43);
        // The reference gets the same float pixels widened to double, so both sides start from
        // identical values.
        const vecd want = encoder_reference(W, c, vecd(raw.begin(), raw.end()));
        mtmd_image_f32_batch batch = planar_batch(c.nx, c.ny, raw);
        const int32_t n_rows = mtmd_model_n_output_tokens(model, batch.entries[0]);
        const int64_t n = n_grid(c);
        // step3vl merges 4 x 4 patches, the others 2 x 2 (a partial cell counts whole)
        const int64_t expect = is(c, "step3vl") ? n / 16 : ((c.nx / P + 1) / 2) * ((c.ny / P + 1) / 2);
        // For the 24 x 16 image the patch grid is 3 x 2 and the count is (4 / 2) * (3 / 2) = 2,
        // where n / 4 would give 1.
        ASSERT_EQ(n_rows, expect);
        ASSERT_EQ(want.size(), (size_t) (n_rows * D));
        // the soft-max path, then flash attention over half-precision keys and values
        expect_encode_matches(model, batch, want, {{0, c.tolerance}, {1, std::max(c.tolerance, 2e-3)}});
    }
}

// Resampling nodes in the graph of kimik25 for a stored grid equal to the patch grid and another.
TEST(Rope2dEncoders, AStoredGridEqualToThePatchGridIsNotResampled) {
    // The 2 x 4 table has as many rows as the 4 x 2 patch grid, so this pair catches a graph that
    // compares row counts instead of width and height.
    const struct {
        encoder_case c;
        int resamples;
    } expect[] = {
        {{"", "kimik25", 32, 16, 4, 2, NABLA_TYPE_F32, 0}, 0},
        {{"", "kimik25", 32, 16, 2, 4, NABLA_TYPE_F32, 0}, 1},
        {{"", "kimik3", 32, 32, 4, 4, NABLA_TYPE_F32, 0}, 0},
        {{"", "kimik3", 32, 32, 4, 3, NABLA_TYPE_F32, 0}, 1},
    };
    for (const auto & e : expect) {
        SCOPED_TRACE(testing::Message() << e.c.type << " " << e.c.stored_w << "x" << e.c.stored_h);
        projector_weights W(encoder_file(e.c, 7));
        W.model().hparams.warmup_image_size = 32;
        projector_graph_env env(W.model(), 0);
        // No pixels are supplied because the graph is built and inspected but not computed.
        const mtmd_image_f32_batch batch = planar_batch(e.c.nx, e.c.ny, {});
        // Declared after env, so it is destroyed first, while the sub-context it was built on
        // still exists.
        std::unique_ptr<mtmd_graph> g;
        if (is(e.c, "kimik3")) {
            g.reset(new mtmd_graph_kimik3(env.subctx(), batch.entries[0]));
        } else {
            g.reset(new mtmd_graph_kimik25(env.subctx(), batch.entries[0]));
        }
        nabla_cgraph * gf = g->build();
        int resamples = 0;
        for (int i = 0; i < nabla_graph_n_nodes(gf); ++i) {
            resamples += nabla_graph_node(gf, i)->op == NABLA_OP_UPSCALE ? 1 : 0;
        }
        EXPECT_EQ(resamples, e.resamples);
    }
}

TEST(Rope2dEncoders, RefuseWhatTheyCannotEncode) {
    // This style runs the test binary again for each death check, and the child repeats the set-up
    // until it reaches the statement expected to die.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // edit may be null, which leaves the file as encoder_file made it. message is a regular
    // expression searched for in the child's error output.
    const struct {
        const char * what;
        encoder_case c;
        std::function<void(projector_file &)> edit;
        const char * message;
    } refusals[] = {
        {"tarn4 on a 4 x 2 grid",
         {"", "tarn4", 32, 16, 0, 0, NABLA_TYPE_F32, 0},
         nullptr,
         "n_patches_x == n_patches_y"},
        {"tarn4 without a class token",
         {"", "tarn4", 32, 32, 0, 0, NABLA_TYPE_F32, 0},
         [](projector_file & f) { f.erase_tensor("v.class_embd"); },
         "model.class_embedding != nullptr"},
        {"step3vl with a class token",
         {"", "step3vl", 64, 32, 0, 0, NABLA_TYPE_F32, 0},
         [](projector_file & f) { f.add_tensor("v.class_embd", NABLA_TYPE_F32, {E}); },
         "model.class_embedding == nullptr"},
        {"kimik25 without positions",
         {"", "kimik25", 32, 16, 4, 2, NABLA_TYPE_F32, 0},
         [](projector_file & f) { f.erase_tensor("v.position_embd.weight"); },
         "pos_embd"},
        {"kimik31 with positions of another width",
         {"", "kimik31", 32, 16, 4, 2, NABLA_TYPE_F32, 0},
         [](projector_file & f) {
             // encoder_file has already written a table under this name; this one takes its place
             // with a width of 16 instead of 32.
             f.add_tensor("v.position_embd.weight", NABLA_TYPE_F32, {E / 2, 4, 2});
         },
         "stored_c == n_embd"},
    };
    for (const auto & r : refusals) {
        SCOPED_TRACE(r.what);
        // The edit has to happen before the weights are made, since the file is moved into them.
        projector_file f = encoder_file(r.c, 3);
        if (r.edit) {
            r.edit(f);
        }
        projector_weights W(std::move(f));
        W.model().hparams.warmup_image_size = 32;
        projector_graph_env env(W.model(), 0);
        const mtmd_image_f32_batch batch = planar_batch(r.c.nx, r.c.ny, {});
        EXPECT_DEATH(env.run_model(batch, {}), r.message);
    }
    // inkling2v without a class token never reaches its encoder: the load refuses it
    projector_file f = encoder_file({"", "inkling2v", 32, 16, 0, 0, NABLA_TYPE_F32, 0}, 3);
    f.erase_tensor("v.class_embd");
    // Stays empty when the load succeeds, so the comparison below fails in that case too.
    std::string error;
    try {
        projector_weights W(std::move(f));
    } catch (const std::runtime_error & e) {
        error = e.what();
    }
    EXPECT_EQ(error, "load_tensors: missing class_embd, position_embd or pre_ln\n");
}

}   // namespace
