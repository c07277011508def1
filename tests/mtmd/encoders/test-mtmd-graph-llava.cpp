// The classic vision encoder with feature-layer selection and its mlp, normed-mlp, ldp, ldpv2 and
// adapter projectors, encoded through a sub-context against a double-precision forward pass that
// runs the layers one count at a time and joins the chosen layers' inputs.
#include "encoders/vision/mtmd-graph-llava.h"
#include "encoders/blocks/mtmd-graph-shape-check.h"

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

// The widths E, M, D, CA and F4 all differ, so a tensor built with two of them swapped gets
// another shape instead of passing unnoticed.
const int64_t E = 32;    // encoder width
const int64_t M = 40;    // projector hidden width
const int64_t D = 48;    // output width
const int64_t P = 8;     // patch size
const int64_t CA = 24;   // adapter convolution channels
const int64_t F4 = 56;   // adapter gated width

// The layer count is the one free value. The file is built with the full count, while the
// reference calls this again with smaller counts to stop the forward pass early.
projector_dims dims(uint32_t n_layer) {
    projector_dims d;
    d.n_embd = (uint32_t) E;
    d.n_ff = 64;
    d.n_head = 4;
    d.n_layer = n_layer;
    d.projection_dim = (uint32_t) D;
    d.patch_size = (uint32_t) P;
    d.wtype = NABLA_TYPE_F32;
    return d;
}

// One projector layout with one choice of layers. An entry l in feature_layers means the state
// after l layers, so 0 is a valid entry and n_layer is too. An empty list selects the default
// depth, which differs between the adapter and the other types.
struct llava_case {
    const char * what;
    const char * type;   // fixture type; "mlp_norm" is an mlp file with the normed layers
    uint32_t n_layer;
    std::vector<int32_t> feature_layers;
    bool class_token;
    // Has to be a multiple of P, since the patch grid is found by integer division: 32 gives 4 x 4
    // patches and 192 gives 24 x 24.
    int side;   // image side in pixels
};

bool is(const llava_case & c, const char * t) { return std::string(c.type) == t; }

projector_file llava_file(const llava_case & c, uint64_t seed) {
    const int64_t n = (int64_t) (c.side / P) * (c.side / P);
    // The first projector layer reads the chosen layers joined side by side, so its input width
    // grows with the list: three feature layers give 96, while an empty list still gives 32.
    const int64_t width = E * (int64_t) std::max<size_t>(1, c.feature_layers.size());
    projector_file f(seed);
    // Both mlp layouts are stored under the same type. What separates them in the file is the set
    // of mm.* tensors added below.
    f.add_model(projector_fixture_type(is(c, "mlp_norm") ? "mlp" : c.type), dims(c.n_layer));
    // Has to agree with FFN_SILU in the reference's vit_case, or the two sides would apply
    // different activations in the encoder layers.
    f.set_bool("clip.use_silu", true);
    f.erase_tensor("v.post_ln.weight").erase_tensor("v.post_ln.bias");
    if (!c.feature_layers.empty()) {
        f.set_arr_i32("clip.vision.feature_layer", c.feature_layers);
    }
    // One row per patch, plus one in front for the class token: a 32 pixel side gives 16 rows, or
    // 17 with the token. The refusal test at the end relies on the 16.
    f.add_tensor("v.position_embd.weight", NABLA_TYPE_F32, {E, n + (c.class_token ? 1 : 0)});
    if (c.class_token) {
        f.add_tensor("v.class_embd", NABLA_TYPE_F32, {E});
    }
    const auto pair = [&](const std::string & p, int64_t in, int64_t out) {
        f.add_tensor(p + ".weight", NABLA_TYPE_F32, {in, out}).add_tensor(p + ".bias", NABLA_TYPE_F32, {out});
    };
    if (is(c, "mlp")) {
        pair("mm.0", width, M);
        pair("mm.2", M, D);
    } else if (is(c, "mlp_norm")) {
        pair("mm.0", width, M);
        f.add_tensor("mm.1.weight", NABLA_TYPE_F32, {M}).add_tensor("mm.1.bias", NABLA_TYPE_F32, {M});
        // In the normed layout the second linear layer is mm.3, so the mm.2 pair must not remain
        // in the file.
        f.erase_tensor("mm.2.weight").erase_tensor("mm.2.bias");
        pair("mm.3", M, D);
        f.add_tensor("mm.4.weight", NABLA_TYPE_F32, {D}).add_tensor("mm.4.bias", NABLA_TYPE_F32, {D});
    } else if (is(c, "ldp")) {
        pair("mm.model.mlp.1", width, M);
        pair("mm.model.mlp.3", M, D);
        for (int b = 1; b <= 2; ++b) {
            const std::string p = "mm.model.mb_block." + std::to_string(b) + ".block.";
            // One 3 x 3 kernel for each of the D channels. depthwise() reads them as nine
            // consecutive values per channel.
            f.add_tensor(p + "0.0.weight", NABLA_TYPE_F32, {3, 3, 1, D});
            f.add_tensor(p + "0.1.weight", NABLA_TYPE_F32, {D}).add_tensor(p + "0.1.bias", NABLA_TYPE_F32, {D});
            // These two layers squeeze the per-channel means from D to 12 values and widen them
            // again, so that the result can scale each channel.
            pair(p + "1.fc1", D, 12);
            pair(p + "1.fc2", 12, D);
            f.add_tensor(p + "2.0.weight", NABLA_TYPE_F32, {D, D});
            f.add_tensor(p + "2.1.weight", NABLA_TYPE_F32, {D}).add_tensor(p + "2.1.bias", NABLA_TYPE_F32, {D});
        }
    } else if (is(c, "ldpv2")) {
        pair("mm.model.mlp.0", width, M);
        pair("mm.model.mlp.2", M, D);
        f.add_tensor("mm.model.peg.0.weight", NABLA_TYPE_F32, {3, 3, 1, D});
        f.add_tensor("mm.model.peg.0.bias", NABLA_TYPE_F32, {D});
    } else if (is(c, "adapter")) {
        // A 2 x 2 kernel from E to CA channels. With stride 2 it turns the 4 x 4 grid of a 32
        // pixel image into 2 x 2.
        f.add_tensor("adapter.conv.weight", NABLA_TYPE_F32, {2, 2, E, CA});
        f.add_tensor("adapter.conv.bias", NABLA_TYPE_F32, {CA});
        f.add_tensor("adapter.linear.linear.weight", NABLA_TYPE_F32, {CA, M});
        f.add_tensor("adapter.linear.norm1.weight", NABLA_TYPE_F32, {M});
        f.add_tensor("adapter.linear.norm1.bias", NABLA_TYPE_F32, {M});
        // This weight and the gate have equal shapes because their outputs are multiplied entry by
        // entry.
        f.add_tensor("adapter.linear.dense_h_to_4h.weight", NABLA_TYPE_F32, {M, F4});
        f.add_tensor("adapter.linear.gate.weight", NABLA_TYPE_F32, {M, F4});
        f.add_tensor("adapter.linear.dense_4h_to_h.weight", NABLA_TYPE_F32, {F4, D});
        // Each is a single output row. They frame the projected patches, so the adapter gives two
        // rows more than its convolution.
        f.add_tensor("adapter.boi", NABLA_TYPE_F32, {D}).add_tensor("adapter.eoi", NABLA_TYPE_F32, {D});
    }
    return f;
}

// Applies a stored {in, out} weight to each row of x. The bias is looked up by name when
// requested, so callers must pass false for a layer that has none.
vecd linear(const projector_weights & W, const vecd & x, const std::string & p, int64_t in, int64_t out,
            bool bias = true) {
    const vecd y = proj_ref::mul_mat(W.w(p + ".weight"), in, out, x);
    return bias ? proj_ref::add_rows(y, W.w(p + ".bias")) : y;
}

// Rows of C joined side by side, entry by entry.
vecd join(const std::vector<vecd> & parts, int64_t C, int64_t n) {
    // Row t of the result is row t of each part in order, so the width grows and the row count
    // stays. Three parts of 16 rows of 32 become 16 rows of 96.
    vecd out;
    for (int64_t t = 0; t < n; ++t) {
        for (const vecd & p : parts) {
            out.insert(out.end(), p.begin() + t * C, p.begin() + (t + 1) * C);
        }
    }
    return out;
}

// A depthwise 3 x 3 convolution of channel planes [side, side, C] at `stride` with padding 1; it
// reads half-precision columns.
vecd depthwise(const vecd & planes, int64_t C, int64_t side, int64_t stride, const vecd & k) {
    // Padding adds one cell on both sides. A side of 24 stays 24 at stride 1, and at stride 2
    // becomes (24 + 2 - 3) / 2 + 1 = 12.
    const int64_t o = (side + 2 - 3) / stride + 1;
    vecd out((size_t) (o * o * C), 0.0);
    for (int64_t ch = 0; ch < C; ++ch) {
        for (int64_t y = 0; y < o; ++y) {
            for (int64_t x = 0; x < o; ++x) {
                double s = 0.0;
                for (int64_t ky = 0; ky < 3; ++ky) {
                    for (int64_t kx = 0; kx < 3; ++kx) {
                        const int64_t sy = y * stride + ky - 1;
                        const int64_t sx = x * stride + kx - 1;
                        // Cells outside the plane count as zero, so they are skipped. At y = 0 and
                        // ky = 0, for example, sy is -1 and the kernel's top row adds nothing.
                        if (sy >= 0 && sy < side && sx >= 0 && sx < side) {
                            // Just the input value is rounded to half precision. The kernel value
                            // and the running sum keep double precision.
                            s += k[(size_t) (ch * 9 + ky * 3 + kx)] *
                                 half(planes[(size_t) (ch * side * side + sy * side + sx)]);
                        }
                    }
                }
                out[(size_t) (ch * o * o + y * o + x)] = s;
            }
        }
    }
    return out;
}

// Zero up to -3 and x itself from 3 on, with a smooth curve between: at 1 it is 1 * 4 / 6, about
// 0.667.
double hardswish(double x) { return x * std::min(std::max(x + 3.0, 0.0), 6.0) / 6.0; }
double hardsigmoid(double x) { return std::min(std::max(x + 3.0, 0.0), 6.0) / 6.0; }

// One mobile block of ldp over rows [C, side * side].
vecd ldp_block(const projector_weights & W, const vecd & rows, int64_t side, int block, int64_t stride, double eps) {
    const std::string p = "mm.model.mb_block." + std::to_string(block) + ".block.";
    // Normalizes each row over its D channels, then applies the stored scale and shift. It
    // therefore needs rows, not planes, which is why the convolution's output is transposed before
    // it gets here.
    const auto norm = [&](const vecd & x, const std::string & n) {
        return proj_ref::add_rows(proj_ref::mul_rows(proj_ref::layer_norm(x, D, eps), W.w(p + n + ".weight")),
                                  W.w(p + n + ".bias"));
    };
    // The rows hold all channels of one position, whereas the convolution walks one channel's
    // plane at a time, hence the transposition on the way in and again on the way out.
    const vecd planes = depthwise(transpose(rows, D, side * side), D, side, stride, W.w(p + "0.0.weight"));
    const int64_t o = (side + 2 - 3) / stride + 1;
    vecd cur = proj_ref::map(norm(transpose(planes, o * o, D), "0.1"), hardswish);
    // Averages each channel over all positions. Dividing inside the loop leaves a finished mean, a
    // single row of D values for the two small layers that follow.
    vecd mean((size_t) D, 0.0);
    for (int64_t t = 0; t < o * o; ++t) {
        for (int64_t ch = 0; ch < D; ++ch) {
            mean[(size_t) ch] += cur[(size_t) (t * D + ch)] / (double) (o * o);
        }
    }
    vecd se = proj_ref::map(linear(W, mean, p + "1.fc1", D, 12), [](double v) { return std::max(v, 0.0); });
    se = proj_ref::map(linear(W, se, p + "1.fc2", 12, D), hardsigmoid);
    // The single row of channel factors, each between 0 and 1, scales every position's row.
    cur = proj_ref::mul_rows(cur, se);
    cur = norm(proj_ref::mul_mat(W.w(p + "2.0.weight"), D, D, cur), "2.1");
    // The input can be added back only while the grid keeps its size. At stride 2 a 24 x 24 input
    // has 576 rows and the result 144, so there is nothing to pair them with.
    return stride == 1 ? proj_ref::add(cur, rows) : cur;
}

vecd llava_reference(const projector_weights & W, const llava_case & c, const vecd & raw) {
    const int64_t g = c.side / P;
    const int64_t n = g * g;
    const int64_t n_pos = n + (c.class_token ? 1 : 0);
    vecd x = proj_ref::add_rows(patch_reference(raw, c.side, c.side, 1, W.w("v.patch_embd.weight"), P, E),
                                W.w("v.patch_embd.bias"));
    // The class row goes in front of the patches before positions are added, so it takes row 0 of
    // the position table and the patches shift by one.
    if (c.class_token) {
        vecd with = W.w("v.class_embd");
        with.insert(with.end(), x.begin(), x.end());
        x = with;
    }
    x = proj_ref::add(x, W.w("v.position_embd.weight"));
    // the output of the first k layers
    const auto after = [&](int k) {
        // Each call starts again from the embedded patches and runs k layers, so no state passes
        // between calls. The list 3, 7, 11 costs 21 layer runs in place of 11, but needs no hook
        // inside the layer loop.
        const vit_case vc = {"llava", c.type, false, 4, 0, false, NORM_TYPE_NORMAL, FFN_SILU, false};
        return vit_reference(W, vc, dims((uint32_t) k), x, n_pos);
    };
    // Stays at -1 when the list is empty, which selects the default: the adapter then runs all
    // layers, the other types stop one short. With 3 layers an mlp takes the state after 2.
    int last = -1;
    for (const int32_t l : c.feature_layers) {
        last = std::max(last, (int) l);
    }
    if (last < 0) {
        last = is(c, "adapter") ? (int) c.n_layer : (int) c.n_layer - 1;
    }
    std::vector<vecd> parts;
    // Walking the indices upwards joins the parts in ascending order whatever the order of the
    // list. A repeated index would be joined once, yet llava_file counts it twice in the width, so
    // lists must hold distinct entries.
    for (int l = 0; l <= last; ++l) {
        if (std::find(c.feature_layers.begin(), c.feature_layers.end(), l) != c.feature_layers.end()) {
            parts.push_back(after(l));
        }
    }
    const int64_t width = E * (int64_t) std::max<size_t>(1, parts.size());
    vecd h = parts.empty() ? after(last) : join(parts, E, n_pos);
    if (c.class_token) {
        // Erases one whole joined row, so it must come after the join and use the joined width:
        // for the list 0, 2 that is 64 values, not 32.
        h.erase(h.begin(), h.begin() + width);   // the class row is never output
    }
    if (is(c, "mlp")) {
        return linear(W, proj_ref::map(linear(W, h, "mm.0", width, M), gelu_table), "mm.2", M, D);
    }
    const double eps = W.model().hparams.eps;
    if (is(c, "mlp_norm")) {
        h = linear(W, h, "mm.0", width, M);
        h = proj_ref::add_rows(proj_ref::mul_rows(proj_ref::layer_norm(h, M, eps), W.w("mm.1.weight")),
                               W.w("mm.1.bias"));
        h = linear(W, proj_ref::map(h, gelu_table), "mm.3", M, D);
        return proj_ref::add_rows(proj_ref::mul_rows(proj_ref::layer_norm(h, D, eps), W.w("mm.4.weight")),
                                  W.w("mm.4.bias"));
    }
    if (is(c, "ldp")) {
        h = proj_ref::map(linear(W, h, "mm.model.mlp.1", width, M), gelu_table);
        h = linear(W, h, "mm.model.mlp.3", M, D);
        // The first block keeps the 24 x 24 grid, so the second is given the same g. Its stride of
        // 2 then reduces 576 rows to 144.
        h = ldp_block(W, h, g, 1, 1, eps);
        return ldp_block(W, h, g, 2, 2, eps);
    }
    if (is(c, "ldpv2")) {
        h = proj_ref::map(linear(W, h, "mm.model.mlp.0", width, M), gelu_table);
        h = linear(W, h, "mm.model.mlp.2", M, D);
        // channel planes of the 24 x 24 grid, pooled 2 x 2, plus their depthwise convolution
        const vecd pooled = proj_ref::pool_2d(transpose(h, D, n), g, g, proj_ref::POOL_AVG, 2, 2, 2, 2);
        const int64_t o = g / 2;
        // The convolution reads the pooled planes and its result is added to them, so both must
        // have the same o x o size. Stride 1 with padding 1 ensures that.
        vecd out = proj_ref::add(pooled, depthwise(pooled, D, o, 1, W.w("mm.model.peg.0.weight")));
        const vecd b = W.w("mm.model.peg.0.bias");
        for (size_t i = 0; i < out.size(); ++i) {
            // The data is still in channel planes, so dividing by the plane size yields the
            // channel. With o = 12, entries 0 to 143 take b[0] and entry 144 starts b[1].
            out[i] += b[i / (size_t) (o * o)];
        }
        return transpose(out, o * o, D);
    }
    // adapter: a stride-2 convolution over the grid (half-precision columns), then the gated MLP
    vecd img = proj_ref::map(transpose(h, E, n), half);
    img = proj_ref::conv_2d(img, g, g, E, 1, W.w("adapter.conv.weight"), 2, 2, CA, 2, 2, 0, 0, 1, 1);
    const int64_t o = g / 2;
    // Transposed first, because add_rows expects one row of CA channels per position.
    vecd y = proj_ref::add_rows(transpose(img, o * o, CA), W.w("adapter.conv.bias"));
    y = proj_ref::mul_mat(W.w("adapter.linear.linear.weight"), CA, M, y);
    y = proj_ref::add_rows(proj_ref::mul_rows(proj_ref::layer_norm(y, M, eps), W.w("adapter.linear.norm1.weight")),
                           W.w("adapter.linear.norm1.bias"));
    y = proj_ref::map(y, gelu_table);
    const vecd gate = proj_ref::mul_mat(W.w("adapter.linear.gate.weight"), M, F4, y);
    const vecd up = proj_ref::mul_mat(W.w("adapter.linear.dense_h_to_4h.weight"), M, F4, y);
    // The gate passes through SiLU and the other branch stays linear. Exchanging the two weights
    // would change the result although their shapes agree.
    vecd z(gate.size());
    for (size_t i = 0; i < z.size(); ++i) {
        z[i] = proj_ref::silu(gate[i]) * up[i];
    }
    z = proj_ref::mul_mat(W.w("adapter.linear.dense_4h_to_h.weight"), F4, D, z);
    // The output order is the opening row, the projected patches, then the closing row. For 32
    // pixels that is 1 + 4 + 1 = 6 rows.
    vecd out = W.w("adapter.boi");
    out.insert(out.end(), z.begin(), z.end());
    const vecd eoi = W.w("adapter.eoi");
    out.insert(out.end(), eoi.begin(), eoi.end());
    return out;
}

TEST(LlavaEncoder, EncodeAgreesWithTheReference) {
    const llava_case cases[] = {
        {"mlp, feature layers 3 7 11 of 12", "mlp", 12, {3, 7, 11}, false, 32},
        {"mlp, no feature layers: all but the last layer", "mlp", 3, {}, false, 32},
        {"mlp with a class token", "mlp", 2, {0, 2}, true, 32},
        {"normed mlp", "mlp_norm", 2, {}, false, 32},
        {"ldp on 576 patches", "ldp", 2, {}, false, 192},
        {"ldpv2 on 576 patches", "ldpv2", 2, {}, false, 192},
        {"adapter, no feature layers: every layer", "adapter", 2, {}, false, 32},
    };
    for (const llava_case & c : cases) {
        SCOPED_TRACE(c.what);
        // The same weights object supplies the model that encodes and the reference that checks
        // it, so a difference comes from the computation and not from the parameters.
        projector_weights W(llava_file(c, 17));
        mtmd_model & model = W.model();
        model.hparams.warmup_image_size = c.side;
        const std::vector<float> raw = pixels((size_t) (c.side * c.side * 3), 19);
        const vecd want = llava_reference(W, c, vecd(raw.begin(), raw.end()));
        mtmd_image_f32_batch batch = planar_batch(c.side, c.side, raw);
        const int32_t n_rows = mtmd_model_n_output_tokens(model, batch.entries[0]);
        const int64_t n = (int64_t) (c.side / P) * (c.side / P);
        // With 576 patches both ldp types keep a quarter, 144. The adapter also keeps a quarter
        // and adds two rows, so 16 patches give 6. The plain and normed mlp keep one row per
        // patch.
        const int64_t expect = is(c, "ldp") || is(c, "ldpv2") ? 144 : is(c, "adapter") ? n / 4 + 2 : n;
        // Row counts are asserted before the values are compared, so a wrong shape ends the test
        // here with a clear message.
        ASSERT_EQ(n_rows, expect);
        ASSERT_EQ(want.size(), (size_t) (n_rows * D));
        expect_encode_matches(model, batch, want, {{0, 1e-4}});
    }
}

// The layers the graph runs: the feature list's largest index, or all but the last.
TEST(LlavaEncoder, RunsUpToItsLastFeatureLayer) {
    const struct {
        llava_case c;
        int layers_run;
    } expect[] = {
        {{"", "mlp", 12, {3, 7, 11}, false, 32}, 11},
        {{"", "mlp", 12, {}, false, 32}, 11},
        {{"", "mlp", 12, {12}, false, 32}, 12},
        {{"", "adapter", 3, {}, false, 32}, 3},
    };
    for (const auto & e : expect) {
        SCOPED_TRACE(testing::Message() << e.c.type << " " << e.c.feature_layers.size());
        projector_weights W(llava_file(e.c, 5));
        W.model().hparams.warmup_image_size = 32;
        projector_graph_env env(W.model(), 0);
        // No pixels are supplied, as the graph is built and inspected but not computed.
        const mtmd_image_f32_batch batch = planar_batch(32, 32, {});
        mtmd_graph_llava g(env.subctx(), batch.entries[0]);
        nabla_cgraph * gf = g.build();
        for (int il = 0; il < (int) e.c.n_layer; ++il) {
            const bool ran = nabla_graph_get_tensor(gf, ("layer_out-" + std::to_string(il)).c_str()) != nullptr;
            // Checks both directions: layers below the limit must be in the graph and later ones
            // must be absent. For the list 3, 7, 11 that means layers 0 to 10 are present and
            // layer 11 is not.
            EXPECT_EQ(ran, il < e.layers_run) << "layer " << il;
        }
    }
}

TEST(LlavaEncoder, RefusesWhatItCannotEncode) {
    // In this style GoogleTest starts the test program afresh for each death check instead of
    // merely forking, which matters once threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        llava_case c;
        int nx, ny;
        // A regular expression matched against what the dying process prints, so the asterisks in
        // the ldp messages have to be escaped.
        const char * message;
    } refusals[] = {
        {{"", "mlp", 2, {}, false, 32}, 32, 16, "only square images supported"},
        {{"", "ldp", 2, {}, false, 32}, 32, 32, "k_ldp_side \\* k_ldp_side"},
        {{"", "ldpv2", 2, {}, false, 32}, 32, 32, "k_ldp_side \\* k_ldp_side"},
    };
    for (const auto & r : refusals) {
        SCOPED_TRACE(r.c.type);
        projector_weights W(llava_file(r.c, 3));
        W.model().hparams.warmup_image_size = 32;
        projector_graph_env env(W.model(), 0);
        // Runs in a child process, so the abort does not end the loop. The ldp cases have 4 x 4
        // patches, short of the 24 x 24 grid their message concerns.
        EXPECT_DEATH(env.run_model(planar_batch(r.nx, r.ny, {}), {}), r.message);
    }
    // a picture with more positions than the file's table refuses the weights, naming the table
    projector_weights W(llava_file({"", "mlp", 2, {}, false, 32}, 3));
    // Unlike the cases above, this refusal is an exception and can be caught in the same process.
    // A 48 pixel side gives 6 x 6 = 36 patches against a table of 16 rows.
    W.model().hparams.warmup_image_size = 32;
    projector_graph_env env(W.model(), 0);
    try {
        env.run_model(planar_batch(48, 48, {}), {});
        ADD_FAILURE() << "a 48 x 48 picture was encoded over a table of 16 positions";
    } catch (const mtmd_shape_error & e) {
        // The two searches pin down the tensor's name and the number of rows needed separately,
        // leaving the text between them free to change.
        EXPECT_NE(std::string(e.what()).find("projector tensor v.position_embd.weight has shape "), std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("which does not fit the graph's need of 36 rows"), std::string::npos)
            << e.what();
    }
}

}   // namespace
