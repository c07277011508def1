// The encoders whose order, attention pattern or position table comes in as inputs (youtuvl,
// muse-glimmer, hy_v4_flash) encoded through a sub-context, which fills those inputs, against a
// double-precision forward pass that keeps the patches in one fixed order and applies the windows
// as masks.
#include "encoders/vision/mtmd-graph-vit-ordered.h"

#include "encoders/vision/mtmd-vision-inputs.h"
#include "projector-encoder-reference.h"
#include "projector-graph-env.h"
#include "projector-vit-reference.h"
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

// Each case describes one small encoder: ordered_file writes its weights, and one of three
// reference functions recomputes the output from the same weights and pixels. The first test
// compares that result with the encoded rows, after checking the row count. The second only builds
// graphs and walks tensor sources to see which layers read the mask, and the third expects a
// forbidden tensor to make the run die. The tests change hparams after loading the weights and
// before encoding or building a graph. E must stay H times Dh.
const int64_t E = 32;    // encoder width
const int64_t H = 4;     // heads
const int64_t Dh = 8;    // head width
const int64_t M = 40;    // projector hidden width
const int64_t D = 48;    // output width
const int64_t P = 8;     // patch size
const int64_t C0 = 24;   // hy_v4_flash merger channels

// Both ordered_file and the vit_reference calls take their sizes from here, so the written model
// and the reference stay in step when a size changes.
projector_dims dims(uint32_t n_layer, nabla_type wtype) {
    projector_dims d;
    d.n_embd = (uint32_t) E;
    d.n_ff = 64;
    d.n_head = (uint32_t) H;
    d.n_layer = n_layer;
    d.projection_dim = (uint32_t) D;
    d.patch_size = (uint32_t) P;
    d.image_size = 32;   // a stored 4 x 4 position grid
    d.wtype = wtype;
    return d;
}

// nx and ny are in pixels and must be multiples of 16, because the references halve the patch grid
// with integer division: 64 x 32 gives 8 x 4 patches and 4 x 2 merged tokens.
struct ordered_case {
    const char * what;
    const char * type;
    uint32_t n_layer;
    std::vector<int32_t> global_layers;   // youtuvl's layer set
    int nx, ny;
    nabla_type wtype;
    double tolerance;
};

bool is(const ordered_case & c, const char * t) { return std::string(c.type) == t; }

// add_model writes the encoder, then each branch adds the projector for its type. An input width
// of 4 * E joins four patches into one token, 128 values here; the last branch gets its 2 x 2
// merge from a convolution kernel instead.
projector_file ordered_file(const ordered_case & c, uint64_t seed) {
    const nabla_type w = c.wtype;
    projector_file f(seed);
    f.add_model(projector_fixture_type(c.type), dims(c.n_layer, w));
    f.set_bool("clip.use_silu", true);
    if (is(c, "youtuvl")) {
        // The setting is in pixels: 32 / P is 4 patches a side, the same 4 that youtuvl_reference
        // divides by for its window ids, so the two must change together.
        f.set_u32("clip.vision.window_size", 32);   // windows of 2 x 2 merged tokens
        f.set_arr_i32("clip.vision.wa_layer_indexes", c.global_layers);
        f.add_tensor("mm.0.weight", w, {4 * E, M}).add_tensor("mm.0.bias", NABLA_TYPE_F32, {M});
        f.add_tensor("mm.2.weight", w, {M, D}).add_tensor("mm.2.bias", NABLA_TYPE_F32, {D});
    } else if (is(c, "muse-glimmer")) {
        // There are no bias tensors here, which is why glimmer_reference calls linear with bias =
        // false.
        f.add_tensor("mm.0.weight", w, {4 * E, M}).add_tensor("mm.1.weight", w, {M, M});
        f.add_tensor("mm.2.weight", w, {M, D});
    } else {
        f.add_tensor("mm.0.weight", w, {2, 2, E, C0}).add_tensor("mm.0.bias", NABLA_TYPE_F32, {C0});
        f.add_tensor("mm.2.weight", w, {1, 1, C0, D}).add_tensor("mm.2.bias", NABLA_TYPE_F32, {D});
        f.add_tensor("v.image_newline", NABLA_TYPE_F32, {D});
    }
    return f;
}

// x holds its rows back to back, so passing a larger `in` regroups them: four rows of E read as
// one row of 4 * E.
vecd linear(const projector_weights & W, const vecd & x, const std::string & p, int64_t in, int64_t out,
            bool bias = true) {
    const vecd y = proj_ref::mul_mat(W.w(p + ".weight"), in, out, x);
    return bias ? proj_ref::add_rows(y, W.w(p + ".bias")) : y;
}

// Full attention among tokens of one window, -infinity elsewhere.
vecd window_mask(const std::vector<int64_t> & window) {
    // A token shares a window with itself, so the diagonal is 0 and no row is all -infinity, which
    // would turn a softmax into NaN.
    const size_t n = window.size();
    vecd m(n * n, 0.0);
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < n; ++j) {
            m[i * n + j] = window[i] == window[j] ? 0.0 : -INFINITY;
        }
    }
    return m;
}

struct patch_at {
    int64_t x, y;
};

// youtuvl in merge-group order: groups row-major, their four patches (dx, dy) with dx fastest.
vecd youtuvl_reference(const projector_weights & W, const ordered_case & c, const vecd & raw) {
    const int64_t gx = c.nx / P;
    const int64_t gy = c.ny / P;
    const int64_t n = gx * gy;
    // For 64 x 32 pixels this begins (0,0), (1,0), (0,1), (1,1), (2,0). Both grid sides must be
    // even: an odd side would make the list shorter than n, and the loop over k below indexes it
    // up to n - 1.
    std::vector<patch_at> order;
    for (int64_t by = 0; by < gy / 2; ++by) {
        for (int64_t bx = 0; bx < gx / 2; ++bx) {
            for (int64_t k = 0; k < 4; ++k) {
                order.push_back({2 * bx + k % 2, 2 * by + k / 2});
            }
        }
    }
    // each patch's pixels as one column, channel fastest, then column, then row
    const vecd kernel = W.w("v.patch_embd.weight");
    const vecd bias = W.w("v.patch_embd.bias");
    vecd x;
    for (const patch_at & p : order) {
        for (int64_t e = 0; e < E; ++e) {
            double s = bias[(size_t) e];
            for (int64_t row = 0; row < P; ++row) {
                for (int64_t px = 0; px < P; ++px) {
                    for (int64_t ch = 0; ch < 3; ++ch) {
                        // The pixels are planar but the kernel is interleaved by channel, so the
                        // indices differ. On a 64 x 32 image, patch (1, 0) with ch 2, row 1, px 3
                        // reads raw[2 * 2048 + 64 + 8 + 3] = raw[4171] and entry 2 + 9 + 24 = 35
                        // of a 192-value filter.
                        const double v = raw[(size_t) (ch * c.nx * c.ny + (p.y * P + row) * c.nx + p.x * P + px)];
                        s += kernel[(size_t) (e * 3 * P * P + ch + 3 * px + 3 * P * row)] * v;
                    }
                }
            }
            x.push_back(s);
        }
    }
    // Four runs of n positions, y, x, y, x, one for each rope section of 2. They follow `order`
    // rather than the raster, since row k of x is patch order[k].
    std::vector<int32_t> pos((size_t) (4 * n));
    std::vector<int64_t> window;
    for (int64_t k = 0; k < n; ++k) {
        const patch_at & p = order[(size_t) k];
        for (int s = 0; s < 4; ++s) {
            pos[(size_t) (s * n + k)] = (int32_t) (s % 2 == 0 ? p.y : p.x);
        }
        // The factor 1000 keeps ids distinct while the window column stays below 1000. An 8 x 4
        // patch grid gives ids 0 and 1 with 16 patches each.
        window.push_back((p.y / 4) * 1000 + p.x / 4);   // 2 x 2 merged tokens of 2 x 2 patches
    }
    const qk_rotation rotate = [pos](const vecd & q, int64_t heads) {
        return proj_ref::rope(q, Dh, heads, (int64_t) pos.size() / 4, pos, Dh / 2, proj_ref::ROPE_VISION, 10000.0, 1.0,
                              {2, 2, 2, 2});
    };
    const vecd mask = window_mask(window);
    const layer_mask_fn masks = [&](int il) {
        // An empty layer set makes every layer global, and an empty vector returned from here
        // stands for no mask.
        const bool global = c.global_layers.empty() ||
                            std::find(c.global_layers.begin(), c.global_layers.end(), il) != c.global_layers.end();
        return global ? vecd() : mask;
    };
    const vit_case vc = {"youtuvl", c.type, false, (int) H, 0, false, NORM_TYPE_NORMAL, FFN_SILU, false};
    x = vit_reference(W, vc, dims(c.n_layer, c.wtype), x, n, rotate, masks);
    x = proj_ref::mul_rows(proj_ref::rms_norm(x, E, 1e-6), W.w("mm.input_norm.weight"));
    // x is already in merge order, so no copying is needed to join the groups: 32 patch rows of E
    // are read as 8 rows of 4 * E.
    return linear(W, proj_ref::map(linear(W, x, "mm.0", 4 * E, M), gelu_table), "mm.2", M, D);
}

// muse-glimmer in row-major patch order; windows of w x w patches (w the stored grid's side).
vecd glimmer_reference(const projector_weights & W, const ordered_case & c, const vecd & raw) {
    const int64_t gx = c.nx / P;
    const int64_t gy = c.ny / P;
    const int64_t n = gx * gy;
    const int64_t w = 4;
    vecd x = proj_ref::add_rows(patch_reference(raw, c.nx, c.ny, 1, W.w("v.patch_embd.weight"), P, E),
                                W.w("v.patch_embd.bias"));
    x = proj_ref::add(x,
                      resized_grid(W.w("v.position_embd.weight"), E, w, w, gx, gy, proj_ref::INTERP_BILINEAR, false));
    std::vector<int32_t> pos_w, pos_h;
    std::vector<int64_t> window;
    for (int64_t i = 0; i < n; ++i) {
        // Rotary positions count from 1, while the window ids use the zero-based row and column.
        // On an 8-wide grid, patch 9 has positions 2 and 2 but still lies in window 0.
        pos_w.push_back((int32_t) (i % gx) + 1);
        pos_h.push_back((int32_t) (i / gx) + 1);
        window.push_back(((i / gx) / w) * 1000 + (i % gx) / w);
    }
    const qk_rotation rotate = [pos_w, pos_h](const vecd & q, int64_t heads) {
        const int64_t t = (int64_t) pos_w.size();
        // Columns and rows each rotate Dh / 2 values of a head. The second pass works on the
        // result of the first and starts Dh / 2 further in, so the two don't overlap.
        const vecd y = proj_ref::rope(q, Dh, heads, t, pos_w, Dh / 2, proj_ref::ROPE_NORMAL, 10000.0, 1.0);
        return proj_ref::rope(y, Dh, heads, t, pos_h, Dh / 2, proj_ref::ROPE_NORMAL, 10000.0, 1.0, {0, 0, 0, 0},
                              Dh / 2);
    };
    const vecd mask = window_mask(window);
    const layer_mask_fn masks = [&](int il) {
        // With 8 layers the full ones are il 3 and 7, both by the every-fourth rule; with 3 layers
        // only il 2 is, because it is the last.
        const bool full = il + 1 == (int) c.n_layer || (il + 1) % 4 == 0;
        return full ? vecd() : mask;
    };
    const vit_case vc = {"glimmer", c.type, false, (int) H, 0, false, NORM_TYPE_NORMAL, FFN_GELU_ERF, false};
    x = vit_reference(W, vc, dims(c.n_layer, c.wtype), x, n, rotate, masks);
    // merge groups row-major; inside a group token j = dx + 2 dy, its value e at column j + 4 e
    vecd merged;
    for (int64_t by = 0; by < gy / 2; ++by) {
        for (int64_t bx = 0; bx < gx / 2; ++bx) {
            vecd row((size_t) (4 * E));
            for (int64_t j = 0; j < 4; ++j) {
                // The four patches are interleaved value by value, not joined end to end as in
                // youtuvl_reference, and the columns of mm.0 depend on that order. With gx = 8, by
                // = 1, bx = 2, j = 3 the patch is 3 * 8 + 5 = 29, and its value e = 5 lands in
                // column 3 + 20 = 23.
                const int64_t p = (2 * by + j / 2) * gx + 2 * bx + j % 2;
                for (int64_t e = 0; e < E; ++e) {
                    row[(size_t) (j + 4 * e)] = x[(size_t) (p * E + e)];
                }
            }
            merged.insert(merged.end(), row.begin(), row.end());
        }
    }
    vecd h = proj_ref::map(linear(W, merged, "mm.0", 4 * E, M, false), proj_ref::gelu_erf);
    h = proj_ref::map(linear(W, h, "mm.1", M, M, false), proj_ref::gelu_erf);
    return linear(W, h, "mm.2", M, D, false);
}

// hy_v4_flash: the resized table the sub-context writes, the layers, then the merger with a newline
// token closing every merged row.
vecd hy_v4_reference(const projector_weights & W, const ordered_case & c, const vecd & raw) {
    const int64_t gx = c.nx / P;
    const int64_t gy = c.ny / P;
    const int64_t n = gx * gy;
    const vecd table = W.w("v.position_embd.weight");
    // This calls the library's own resize function, so the comparison covers how the table is
    // used, not the resize arithmetic.
    const std::vector<float> resized =
        mtmd_resize_pos_table(std::vector<float>(table.begin(), table.end()), E, 4, (int32_t) gx, (int32_t) gy);
    vecd x = proj_ref::add_rows(patch_reference(raw, c.nx, c.ny, 1, W.w("v.patch_embd.weight"), P, E),
                                W.w("v.patch_embd.bias"));
    x = proj_ref::add(x, vecd(resized.begin(), resized.end()));
    const vit_case vc = {"hy_v4", c.type, false, (int) H, 0, false, NORM_TYPE_NORMAL, FFN_SILU, false};
    // Neither rotation nor masks are passed: position enters only through the table added above.
    x = vit_reference(W, vc, dims(c.n_layer, c.wtype), x, n);
    x = proj_ref::mul_rows(proj_ref::rms_norm(x, E, W.model().hparams.eps), W.w("mm.pre_norm.weight"));
    // convolutions read half-precision columns
    vecd img = proj_ref::map(transpose(x, E, n), half);
    // A 2 x 2 kernel with stride 2 and no padding merges each group once, taking 8 x 8 patches to
    // 4 x 4.
    img = proj_ref::conv_2d(img, gx, gy, E, 1, W.w("mm.0.weight"), 2, 2, C0, 2, 2, 0, 0, 1, 1);
    const int64_t ox = gx / 2;
    const int64_t oy = gy / 2;
    const vecd b0 = W.w("mm.0.bias");
    for (size_t i = 0; i < img.size(); ++i) {
        // Values lie plane by plane, so dividing by the plane size gives the channel: with 4 x 4
        // planes, value 35 belongs to channel 2.
        img[i] = proj_ref::gelu_erf(img[i] + b0[i / (size_t) (ox * oy)]);
    }
    img = proj_ref::conv_2d(proj_ref::map(img, half), ox, oy, C0, 1, W.w("mm.2.weight"), 1, 1, D, 1, 1, 0, 0, 1, 1);
    const vecd rows = proj_ref::add_rows(transpose(img, ox * oy, D), W.w("mm.2.bias"));
    const vecd nl = W.w("v.image_newline");
    vecd out;
    for (int64_t y = 0; y < oy; ++y) {
        out.insert(out.end(), rows.begin() + y * ox * D, rows.begin() + (y + 1) * ox * D);
        out.insert(out.end(), nl.begin(), nl.end());
    }
    return out;
}

// WindowedLayersFollowTheirSettings picks cases by position (0, 1 and 3), so append new cases at
// the end or update its indices. The sides of the windowed cases are unequal, which helps expose
// swapped rows and columns.
std::vector<ordered_case> cases() {
    const nabla_type f32 = NABLA_TYPE_F32;
    return {
        {"youtuvl, no layer set: no windows", "youtuvl", 2, {}, 64, 32, f32, 1e-4},
        {"youtuvl, layer 1 of 3 attends globally", "youtuvl", 3, {1}, 64, 32, f32, 1e-4},
        {"youtuvl, half-precision matrices", "youtuvl", 3, {1}, 64, 32, NABLA_TYPE_F16, 1e-2},
        {"muse-glimmer, 8 layers, full attention at 3 and 7", "muse-glimmer", 8, {}, 64, 32, f32, 1e-4},
        {"muse-glimmer, 3 layers, the last attends fully", "muse-glimmer", 3, {}, 32, 64, f32, 1e-4},
        // a half-precision column that rounds the other way moves an output by about 1e-4 of its scale
        {"hy_v4_flash, a 4 x 4 merged grid", "hy_v4_flash", 2, {}, 64, 64, f32, 1e-3},
    };
}

TEST(OrderedEncoders, EncodeAgreesWithTheReference) {
    for (const ordered_case & c : cases()) {
        SCOPED_TRACE(c.what);
        projector_weights W(ordered_file(c, 23));
        mtmd_model & model = W.model();
        model.hparams.warmup_image_size = 64;
        // hy_v4_reference runs its layers with FFN_SILU, so the model has to be switched to the
        // same activation before it encodes.
        if (is(c, "hy_v4_flash")) {
            model.hparams.ffn_op = FFN_SILU;   // an exact activation in the layers
        }
        const std::vector<float> raw = pixels((size_t) (c.nx * c.ny * 3), 29);
        const vecd r(raw.begin(), raw.end());
        const vecd want = is(c, "youtuvl")        ? youtuvl_reference(W, c, r)
                          : is(c, "muse-glimmer") ? glimmer_reference(W, c, r)
                                                  : hy_v4_reference(W, c, r);
        mtmd_image_f32_batch batch = planar_batch(c.nx, c.ny, raw);
        const int32_t n_rows = mtmd_model_n_output_tokens(model, batch.entries[0]);
        const int64_t n = (int64_t) (c.nx / P) * (c.ny / P);
        const int64_t expect = is(c, "hy_v4_flash") ? (c.ny / P / 2) * (c.nx / P / 2 + 1) : n / 4;
        ASSERT_EQ(n_rows, expect);
        // The literal pins the count separately from the formula above: 4 rows of 4 tokens plus a
        // newline each.
        if (is(c, "hy_v4_flash")) {
            EXPECT_EQ(n_rows, 20);
        }
        ASSERT_EQ(want.size(), (size_t) (n_rows * D));
        // The second entry's tolerance has a floor of 2e-3: a case at 1e-4 is compared at 2e-3
        // there, while the half-precision case keeps 1e-2.
        expect_encode_matches(model, batch, want, {{0, c.tolerance}, {1, std::max(c.tolerance, 2e-3)}});
    }
}

// Whether t reads `target` within `depth` steps through its sources.
bool reads(const nabla_tensor * t, const nabla_tensor * target, int depth) {
    // This match comes before the null test, so a null target would be "found" at an empty source
    // slot. The caller checks the mask for null first.
    if (t == target) {
        return true;
    }
    // The depth limit keeps the search near one layer. Global layer 1 takes its input from masked
    // layer 0, and an unlimited search would follow that chain to the mask and report layer 1 as
    // masked.
    if (t == nullptr || depth == 0) {
        return false;
    }
    for (const nabla_tensor * s : t->src) {
        if (reads(s, target, depth - 1)) {
            return true;
        }
    }
    return false;
}

// The layers that attend through "attn_mask" and the window inputs each graph declares.
TEST(OrderedEncoders, WindowedLayersFollowTheirSettings) {
    // Kept in a local because the case references below point into it.
    const std::vector<ordered_case> all = cases();
    const struct {
        size_t index;
        std::vector<int> masked;
        bool window_inputs;
    } expect[] = {
        {0, {}, false},
        {1, {0, 2}, true},
        {3, {0, 1, 2, 4, 5, 6}, true},
    };
    for (const auto & x : expect) {
        const struct {
            const ordered_case & c;
            const std::vector<int> & masked;
            bool window_inputs;
        } e = {all[x.index], x.masked, x.window_inputs};
        SCOPED_TRACE(testing::Message() << e.c.type << " " << e.c.n_layer);
        projector_weights W(ordered_file(e.c, 5));
        W.model().hparams.warmup_image_size = 64;
        projector_graph_env env(W.model(), 0);
        // No pixels are supplied, since the graph is built but not computed.
        const mtmd_image_f32_batch batch = planar_batch(e.c.nx, e.c.ny, {});
        std::unique_ptr<mtmd_graph> g;
        if (is(e.c, "youtuvl")) {
            g.reset(new mtmd_graph_youtuvl(env.subctx(), batch.entries[0]));
        } else {
            g.reset(new mtmd_graph_muse_glimmer(env.subctx(), batch.entries[0]));
        }
        nabla_cgraph * gf = g->build();
        const nabla_tensor * mask = nabla_graph_get_tensor(gf, "attn_mask");
        EXPECT_EQ(mask != nullptr, e.window_inputs);
        if (is(e.c, "youtuvl")) {
            // Both index inputs must appear exactly when the mask does; a graph without windows
            // declares none of the three.
            EXPECT_EQ(nabla_graph_get_tensor(gf, "window_idx") != nullptr, e.window_inputs);
            EXPECT_EQ(nabla_graph_get_tensor(gf, "inv_window_idx") != nullptr, e.window_inputs);
        }
        for (int il = 0; il < (int) e.c.n_layer; ++il) {
            // Layers are found by tensor name, so renaming this output in the graph stops the test
            // at the assertion below.
            const nabla_tensor * attn = nabla_graph_get_tensor(gf, ("kqv_out-" + std::to_string(il)).c_str());
            ASSERT_NE(attn, nullptr);
            const bool want = std::find(e.masked.begin(), e.masked.end(), il) != e.masked.end();
            EXPECT_EQ(mask != nullptr && reads(attn, mask, 4), want) << "layer " << il;
        }
    }
}

TEST(OrderedEncoders, YoutuvlRefusesAClassToken) {
    // The threadsafe style runs the death test in a freshly started process instead of continuing
    // from a bare fork, which matters once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    projector_file f = ordered_file({"", "youtuvl", 2, {}, 64, 32, NABLA_TYPE_F32, 0}, 3);
    // The settings match the first youtuvl case, so this tensor is what should trigger the
    // refusal.
    f.add_tensor("v.class_embd", NABLA_TYPE_F32, {E});
    projector_weights W(std::move(f));
    W.model().hparams.warmup_image_size = 64;
    projector_graph_env env(W.model(), 0);
    // The pattern is searched for in the dying process's error output, so it has to follow the
    // wording of the asserted condition.
    EXPECT_DEATH(env.run_model(planar_batch(64, 32, {}), {}), "model.class_embedding == nullptr");
}

}   // namespace
