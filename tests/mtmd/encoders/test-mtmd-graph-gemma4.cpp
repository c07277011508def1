// The Gemma 4 encoders (gemma4v, gemma4uv, gemma4ua) encoded through a sub-context, which fills their
// column and row inputs, against a double-precision forward pass, and gemma4v's clamped products.
#include "encoders/vision/mtmd-graph-gemma4.h"

#include "projector-graph-env.h"
#include "projector-vit-reference.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace tarn_test;
using proj_ref::vecd;

namespace {

const int64_t F = 64;   // layer feed-forward width
const int64_t D = 48;   // output width
const int64_t P = 8;    // patch size

// One row drives the file, the reference and the image batch, so the three cannot disagree. It
// must keep some rules: E divides by H into heads of even width, each side in patches fits in
// table, and for gemma4v each side divides by n_merge. The first case has 4 x 6 patches in a table
// of 8, and merging by 2 leaves 2 x 3 = 6 tokens.
struct encoder_case {
    const char * what;
    const char * type;
    int64_t E;
    int64_t H;
    int n_layer;
    int n_merge;
    int64_t table;     // rows of each position plane
    bool head_norms;   // gemma4v: per-head Q and K norms
    bool gated;        // gemma4v: a gated feed-forward block
    // Separate flags, because the standardising step needs both tensors and a case with just one
    // of them must run without it.
    bool std_bias, std_scale;
    int nx, ny, n_images;
};

bool is_type(const encoder_case & c, const char * t) { return std::string(c.type) == t; }

// Starts from the fixture of the type and then adds or erases tensors until the file holds what
// the case asks for.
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
    // The audio type has no patch grid, layers or pooling to set up here, so it leaves before the
    // vision keys are written.
    if (is_type(c, "gemma4ua")) {
        f.erase_tensor("a.position_embd.weight");
        return f;
    }
    f.set_u32("clip.vision.projector.scale_factor", (uint32_t) c.n_merge);
    // Two planes of table rows each, the first looked up by column and the second by row.
    f.add_tensor("v.position_embd.weight", NABLA_TYPE_F32, {E, c.table, 2});
    // Erased first, so that whatever the fixture brings, each tensor is present exactly when its
    // flag is set.
    f.erase_tensor("v.std_bias").erase_tensor("v.std_scale");
    if (c.std_bias) {
        f.add_tensor("v.std_bias", NABLA_TYPE_F32, {E});
    }
    if (c.std_scale) {
        f.add_tensor("v.std_scale", NABLA_TYPE_F32, {E});
    }
    // The patch norm works on a flattened patch of 8 x 8 x 3 = 192 values, before the embedding to
    // E. This type returns ahead of the loop because its reference has no layers.
    if (is_type(c, "gemma4uv")) {
        f.add_tensor("v.patch_norm.1.weight", NABLA_TYPE_F32, {P * P * 3});
        f.add_tensor("v.patch_norm.1.bias", NABLA_TYPE_F32, {P * P * 3});
        f.add_tensor("v.patch_embd.bias", NABLA_TYPE_F32, {E});
        return f;
    }
    for (int il = 0; il < c.n_layer; ++il) {
        const std::string b = "v.blk." + std::to_string(il) + ".";
        if (c.head_norms) {
            // The norms act on single heads, so their width is E / H: 8 for 32 values in 4 heads.
            f.add_tensor(b + "attn_q_norm.weight", NABLA_TYPE_F32, {E / c.H});
            f.add_tensor(b + "attn_k_norm.weight", NABLA_TYPE_F32, {E / c.H});
        }
        if (c.gated) {
            f.add_tensor(b + "ffn_gate.weight", NABLA_TYPE_F32, {E, F});
        }
    }
    return f;
}

// W x with the clamps the model keeps for the weight, when it keeps any.
vecd product(const projector_weights & W, const std::string & name, int64_t K, int64_t N, vecd x) {
    // A weight missing from the map is multiplied without limits. The reference reads the model's
    // own map, so a test that changes the limits changes both sides of the comparison.
    const auto & clamps = W.model().clamp_info;
    const auto it = clamps.find(name);
    if (it != clamps.end()) {
        // The vector is a copy, so clamping leaves the caller's values alone. That matters because
        // one normed input feeds several products, each with its own limits.
        for (double & v : x) {
            v = std::min<double>(std::max<double>(v, it->second.inp_min), it->second.inp_max);
        }
    }
    vecd y = proj_ref::mul_mat(W.w(name), K, N, x);
    if (it != clamps.end()) {
        for (double & v : y) {
            v = std::min<double>(std::max<double>(v, it->second.out_min), it->second.out_max);
        }
    }
    return y;
}

// A missing bias is skipped rather than treated as an error, so the reference follows whichever
// tensors the file has. Around a product the bias comes after the output clamp.
vecd with_bias(const projector_weights & W, vecd x, const std::string & b) {
    return W.has(b) ? proj_ref::add_rows(x, W.w(b)) : x;
}

// Patch rows [E, n] in row order plus plane 0 at the column and plane 1 at the row.
vecd add_planes(const projector_weights & W, vecd x, int64_t E, int64_t gx, int64_t gy, int64_t table) {
    // The planes lie one after the other, so row y of the second starts at (table + y) * E. With E
    // 32, table 8 and a grid 4 wide, the patch at column 1, row 2 starts at 288 in x and adds the
    // values from 32 and from 320 on.
    const vecd t = W.w("v.position_embd.weight");
    for (int64_t y = 0; y < gy; ++y) {
        for (int64_t xx = 0; xx < gx; ++xx) {
            for (int64_t e = 0; e < E; ++e) {
                x[(size_t) ((y * gx + xx) * E + e)] += t[(size_t) (xx * E + e)] + t[(size_t) ((table + y) * E + e)];
            }
        }
    }
    return x;
}

double act(ffn_op_type kind, double v) { return kind == FFN_GELU ? gelu_table(v) : activate(kind, v); }

// One image's raw planes [nx, ny, 3] -> its output rows.
vecd gemma4v_reference(const projector_weights & W, const encoder_case & c, const vecd & raw) {
    const mtmd_model & model = W.model();
    const int64_t E = c.E, H = c.H, Dh = E / H;
    const int64_t gx = c.nx / P, gy = c.ny / P, n = gx * gy;
    const double eps = model.hparams.eps;
    const double base = model.hparams.rope_theta;
    const ffn_op_type ffn = (ffn_op_type) model.hparams.ffn_op;
    // Pixels in 0..1 become -1..1 here because the encoder is given raw pixels and does this step
    // itself. The gemma4uv reference has no such step.
    const vecd scaled = proj_ref::map(raw, [](double v) { return 2.0 * v - 1.0; });
    vecd x = patch_reference(scaled, c.nx, c.ny, 1, W.w("v.patch_embd.weight"), P, E);
    x = add_planes(W, x, E, gx, gy, c.table);
    // Columns and rows are listed in the same row order as the patches, so entry i of each belongs
    // to patch i.
    std::vector<int32_t> px, py;
    for (int64_t y = 0; y < gy; ++y) {
        for (int64_t xx = 0; xx < gx; ++xx) {
            px.push_back((int32_t) xx);
            py.push_back((int32_t) y);
        }
    }
    const auto norm = [&](const vecd & v, const std::string & w, const std::string & b) {
        return with_bias(W, proj_ref::mul_rows(proj_ref::rms_norm(v, E, eps), W.w(w)), b);
    };
    // Position is split over the two halves of a head: the first half turns by column, the second
    // by row. With heads of 8 that is values 0..3 and then 4..7, the last argument being where the
    // second turn starts.
    const auto turn = [&](const vecd & v) {
        const vecd a = proj_ref::rope(v, Dh, H, n, px, Dh / 2, proj_ref::ROPE_NEOX, base, 1.0);
        return proj_ref::rope(a, Dh, H, n, py, Dh / 2, proj_ref::ROPE_NEOX, base, 1.0, {}, Dh / 2);
    };
    for (int il = 0; il < c.n_layer; ++il) {
        const std::string b = "v.blk." + std::to_string(il) + ".";
        const vecd h = norm(x, b + "ln1.weight", b + "ln1.bias");
        const auto proj = [&](const char * nm) {
            return with_bias(W, product(W, b + nm + ".weight", E, E, h), b + nm + ".bias");
        };
        vecd Q = proj("attn_q");
        vecd K = proj("attn_k");
        // The head norms must come before the rotation, which they would not otherwise leave the
        // same, because their weights scale each value of a head differently.
        if (c.head_norms) {
            Q = proj_ref::mul_rows(proj_ref::rms_norm(Q, Dh, eps), W.w(b + "attn_q_norm.weight"));
            K = proj_ref::mul_rows(proj_ref::rms_norm(K, Dh, eps), W.w(b + "attn_k_norm.weight"));
        }
        Q = turn(Q);
        K = turn(K);
        // V is normed per head without a learned weight, even in cases without head norms, and it
        // is not rotated.
        const vecd V = proj_ref::rms_norm(proj("attn_v"), Dh, eps);
        vecd attn = proj_ref::attention(Q, K, V, Dh, H, H, n, n, {}, 1.0, {});
        attn = with_bias(W, product(W, b + "attn_out.weight", E, E, attn), b + "attn_out.bias");
        const vecd ffn_inp = proj_ref::add(attn, x);
        const vecd y = norm(ffn_inp, b + "ln2.weight", b + "ln2.bias");
        const vecd up = with_bias(W, product(W, b + "ffn_up.weight", E, F, y), b + "ffn_up.bias");
        // A plain block activates the up product itself. A gated one activates the gate product
        // and multiplies it by an up product that is left unactivated; the gate has no bias.
        vecd g = up;
        if (c.gated) {
            g = product(W, b + "ffn_gate.weight", E, F, y);
            for (size_t i = 0; i < g.size(); ++i) {
                g[i] = act(ffn, g[i]) * up[i];
            }
        } else {
            g = proj_ref::map(g, [ffn](double v) { return act(ffn, v); });
        }
        const vecd down = with_bias(W, product(W, b + "ffn_down.weight", F, E, g), b + "ffn_down.bias");
        x = proj_ref::add(ffn_inp, down);
    }
    if (W.has("v.post_ln.weight")) {
        x = norm(x, "v.post_ln.weight", "v.post_ln.bias");
    }
    // k x k averages in row order, scaled by sqrt(E)
    const int64_t k = c.n_merge;
    // Index j walks one block row by row: for k = 2, j = 3 is the patch one down and one right of
    // the corner. The whole-number bounds would silently leave out a partial block, which is why
    // the encoder has to refuse such a grid.
    vecd pooled;
    for (int64_t by = 0; by < gy / k; ++by) {
        for (int64_t bx = 0; bx < gx / k; ++bx) {
            for (int64_t e = 0; e < E; ++e) {
                double s = 0.0;
                for (int64_t j = 0; j < k * k; ++j) {
                    s += x[(size_t) (((by * k + j / k) * gx + bx * k + j % k) * E + e)];
                }
                pooled.push_back(s / (double) (k * k) * std::sqrt((double) E));
            }
        }
    }
    // A bias or a scale alone changes nothing. With both, the bias is taken off before scaling;
    // the remainder picks the value's place within its row of E.
    if (c.std_bias && c.std_scale) {
        const vecd sb = W.w("v.std_bias");
        const vecd ss = W.w("v.std_scale");
        for (size_t i = 0; i < pooled.size(); ++i) {
            pooled[i] = (pooled[i] - sb[i % (size_t) E]) * ss[i % (size_t) E];
        }
    }
    // The last norm has no weight of its own, and the projection goes through product() so that
    // its limits apply to the final output.
    return product(W, "mm.input_projection.weight", E, D, proj_ref::rms_norm(pooled, E, eps));
}

vecd gemma4uv_reference(const projector_weights & W, const encoder_case & c, const vecd & raw) {
    const int64_t E = c.E;
    const int64_t gx = c.nx / P, gy = c.ny / P;
    const int64_t K = P * P * 3;
    // The layer norms use a fixed 1e-5, while the RMS norm before the projection takes its epsilon
    // from the model.
    const auto lnorm = [&](const vecd & v, int64_t width, const std::string & p) {
        return proj_ref::add_rows(proj_ref::mul_rows(proj_ref::layer_norm(v, width, 1e-5), W.w(p + ".weight")),
                                  W.w(p + ".bias"));
    };
    // Each patch becomes one row of 192 values, a channel at a time and row by row within it,
    // which must match the order of the embedding weights. In a 40 x 48 image the patch at column
    // 1, row 0 starts its second channel at 48 * 40 + 8 = 1928.
    vecd cols;
    for (int64_t y = 0; y < gy; ++y) {
        for (int64_t xx = 0; xx < gx; ++xx) {
            for (int64_t ch = 0; ch < 3; ++ch) {
                for (int64_t ky = 0; ky < P; ++ky) {
                    for (int64_t kx = 0; kx < P; ++kx) {
                        cols.push_back(raw[(size_t) ((ch * c.ny + y * P + ky) * c.nx + xx * P + kx)]);
                    }
                }
            }
        }
    }
    vecd x = lnorm(cols, K, "v.patch_norm.1");
    x = proj_ref::add_rows(proj_ref::mul_mat(W.w("v.patch_embd.weight"), K, E, x), W.w("v.patch_embd.bias"));
    x = lnorm(x, E, "v.patch_norm.2");
    // Positions go in between the second and third norm; adding them elsewhere would give
    // different values, as each norm rescales the whole row.
    x = add_planes(W, x, E, gx, gy, c.table);
    x = lnorm(x, E, "v.patch_norm.3");
    x = proj_ref::rms_norm(x, E, W.model().hparams.eps);
    return proj_ref::mul_mat(W.w("mm.input_projection.weight"), E, D, x);
}

// The raw values are multiples of 1/64 in [0, 1], so 2x - 1 is exact in the half-precision columns
// the patch convolution reads.
std::vector<float> raw_pixels(size_t n, uint64_t seed) {
    std::vector<float> v = random_uniform(n, 0.0f, 1.0f, seed);
    for (float & x : v) {
        // For example 37/64 turns into 2 * 37/64 - 1 = 10/64, which half precision holds without
        // rounding.
        x = std::round(x * 64.0f) / 64.0f;
    }
    return v;
}

mtmd_image_f32_batch make_batch(const encoder_case & c, const std::vector<float> & planes) {
    return planar_batch(c.nx, c.ny, planes, c.n_images);
}

// Runs before the graph is built and before the reference, which reads rope_theta from the same
// model. With a base of 50 and halves of four values, the slower pair still turns by about 1 /
// sqrt(50) = 0.14 per patch, so an error in it shows even on a small grid.
void prepare(mtmd_model & model) {
    model.hparams.warmup_image_size = 48;   // a small warm-up graph
    model.hparams.rope_theta = 50.0f;
}

// Other tests pick these by index, so new cases belong at the end. The clamp test also counts on
// the first one having two gated layers.
std::vector<encoder_case> cases() {
    return {
        {"gemma4v, gated, head norms, standardised", "gemma4v", 32, 4, 2, 2, 8, true, true, true, true, 32, 48, 1},
        {"gemma4v, plain block, a scale without its bias", "gemma4v", 32, 2, 1, 3, 6, false, false, false, true, 48, 48,
         1},
        {"gemma4v, a batch of 5 images", "gemma4v", 32, 4, 1, 2, 4, true, true, true, true, 32, 32, 5},
        {"gemma4uv, one token per patch", "gemma4uv", 32, 4, 0, 1, 6, false, false, false, false, 40, 48, 1},
    };
}

TEST(Gemma4Encoders, EncodeAgreesWithTheReference) {
    for (const encoder_case & c : cases()) {
        SCOPED_TRACE(c.what);
        projector_weights W(encoder_file(c, 61));
        mtmd_model & model = W.model();
        prepare(model);
        const size_t per = (size_t) (c.nx * c.ny * 3);
        const std::vector<float> raw = raw_pixels(per * (size_t) c.n_images, 63);
        vecd want;
        // Each image gets its own reference and the results are joined, so images of one batch
        // must not influence each other.
        for (int i = 0; i < c.n_images; ++i) {
            const vecd one(raw.begin() + (long) (per * (size_t) i), raw.begin() + (long) (per * (size_t) (i + 1)));
            const vecd r = is_type(c, "gemma4v") ? gemma4v_reference(W, c, one) : gemma4uv_reference(W, c, one);
            want.insert(want.end(), r.begin(), r.end());
        }
        mtmd_image_f32_batch batch = make_batch(c, raw);
        const int32_t n_rows = mtmd_model_n_output_tokens(model, batch.entries[0]);
        ASSERT_EQ(mtmd_model_n_mmproj_embd(model), D);
        ASSERT_EQ(want.size(), (size_t) n_rows * (size_t) D * (size_t) c.n_images);
        // The pairs give a path and its error bound: path 1 may be off by ten times as much as
        // path 0.
        expect_encode_matches(model, batch, want, {{0, 1e-4}, {1, 1e-3}});
    }
}

// The graph of a case for a batch of n images of nx x ny pixels.
struct built {
    // The environment is made from these weights and the builder from the environment, so the
    // declaration order makes destruction take the builder first and the weights last.
    std::unique_ptr<projector_weights> W;
    std::unique_ptr<projector_graph_env> env;
    std::unique_ptr<mtmd_graph> g;
    mtmd_image_f32_batch batch;
    nabla_cgraph * gf = nullptr;
};

// The case is a copy, so the image size can be replaced without touching the caller's. Pixel
// values do not matter here, since the graph is only built and its shapes read.
void build_case(built & b, encoder_case c, int nx, int ny, int n) {
    c.nx = nx;
    c.ny = ny;
    c.n_images = n;
    b.W = std::make_unique<projector_weights>(encoder_file(c, 5));
    prepare(b.W->model());
    b.env = std::make_unique<projector_graph_env>(b.W->model(), 0);
    b.batch = make_batch(c, std::vector<float>((size_t) (nx * ny * 3 * n), 0.5f));
    if (is_type(c, "gemma4v")) {
        b.g.reset(new mtmd_graph_gemma4v(b.env->subctx(), b.batch.entries[0]));
    } else {
        b.g.reset(new mtmd_graph_gemma4uv(b.env->subctx(), b.batch.entries[0]));
    }
    // The builder is made directly, not through the factory, which would have recorded the batch
    // size. It has to be set before build(), because the shapes depend on it.
    b.g->n_batch = n;
    b.gf = b.g->build();
}

TEST(Gemma4Encoders, TokenCountsBatchesAndStandardisation) {
    // 48 patches a side need 48 rows in each position plane. Pooling by 3 leaves 16 x 16 = 256
    // tokens, and one layer is enough for a test of shapes.
    encoder_case big = cases()[0];
    big.n_merge = 3;
    big.table = 48;
    big.n_layer = 1;
    encoder_case bias_only = cases()[1];
    bias_only.std_bias = true;
    bias_only.std_scale = false;
    const struct {
        const char * what;
        encoder_case c;
        int nx, ny, n;
        int64_t tokens;
        bool std_step;
    } expect[] = {
        // 48 x 48 patches pooled 3 x 3
        {"gemma4v, 48x48 patches, merge 3", big, 48 * 8, 48 * 8, 1, 256, true},
        {"gemma4v, a batch of 5 in one graph", cases()[2], 32, 32, 5, 4, true},
        {"gemma4v, a scale without its bias", cases()[1], 48, 48, 1, 4, false},
        {"gemma4v, a bias without its scale", bias_only, 48, 48, 1, 4, false},
        {"gemma4uv, 5x6 patches", cases()[3], 40, 48, 1, 30, false},
    };
    for (const auto & e : expect) {
        SCOPED_TRACE(e.what);
        built b;
        build_case(b, e.c, e.nx, e.ny, e.n);
        // The last node of the graph is its result: D values per token, tokens per image, then
        // images.
        const nabla_tensor * out = nabla_graph_node(b.gf, -1);
        EXPECT_STREQ(nabla_get_name(out), "projected");
        EXPECT_EQ(out->ne[0], D);
        EXPECT_EQ(out->ne[1], e.tokens);
        EXPECT_EQ(out->ne[1], mtmd_model_n_output_tokens(b.W->model(), b.batch.entries[0]));
        EXPECT_EQ(out->ne[2], e.n);
        EXPECT_EQ(nabla_graph_get_tensor(b.gf, "inp_raw")->ne[3], e.n);
        // The step is looked up by name, so with a bias or a scale alone it must be missing from
        // the graph altogether.
        EXPECT_EQ(nabla_graph_get_tensor(b.gf, "std_scaled") != nullptr, e.std_step);
        EXPECT_EQ(b.g->supports_any_batch_size(), is_type(e.c, "gemma4v"));
    }
}

TEST(Gemma4Encoders, ClampedProducts) {
    const encoder_case c = cases()[0];
    projector_weights W(encoder_file(c, 71));
    mtmd_model & model = W.model();
    prepare(model);
    const size_t per = (size_t) (c.nx * c.ny * 3);
    const std::vector<float> raw = raw_pixels(per, 73);
    mtmd_image_f32_batch batch = make_batch(c, raw);
    const size_t n_out = (size_t) mtmd_model_n_output_tokens(model, batch.entries[0]) * (size_t) D;

    // the loader gives every weight limits of the largest float: the same bits as no limits
    ASSERT_TRUE(model.clamp_info.count("mm.input_projection.weight"));
    // Limits of this size leave every finite value as it is, which is why the two runs below are
    // compared for equal bits and not within a tolerance.
    EXPECT_EQ(model.clamp_info.at("v.blk.0.attn_q.weight").inp_max, FLT_MAX);
    const std::vector<float> unbounded = encode_on_path(model, batch, n_out, 0);
    // Copied before clearing, since the loaded limits are the starting point for the bounded run
    // later on.
    const std::map<std::string, mtmd_clamp_info> kept = model.clamp_info;
    model.clamp_info.clear();
    const std::vector<float> plain = encode_on_path(model, batch, n_out, 0);
    EXPECT_EQ(unbounded, plain);

    // small limits on inputs and outputs of some products of the layers and the projection
    const struct {
        const char * weight;
        mtmd_clamp_info limits;
    } clamps[] = {
        {"v.blk.0.attn_q.weight", {0.5f, -0.4f, 0.3f, -0.35f}},
        {"v.blk.1.ffn_gate.weight", {FLT_MAX, -FLT_MAX, 0.2f, -0.25f}},
        {"v.blk.1.ffn_down.weight", {0.05f, -0.06f, FLT_MAX, -FLT_MAX}},
        {"mm.input_projection.weight", {0.8f, -0.7f, 0.4f, -0.45f}},
    };
    // Weights not listed keep their loaded limits and so act as unbounded.
    model.clamp_info = kept;
    for (const auto & k : clamps) {
        // Checked first because indexing the map would quietly add an entry for a name that the
        // model does not have.
        ASSERT_TRUE(model.clamp_info.count(k.weight)) << k.weight;
        model.clamp_info[k.weight] = k.limits;
    }
    // Must come after the limits are set, since product() reads them from the model at the time of
    // the call.
    const vecd want = gemma4v_reference(W, c, proj_ref::to_double(raw));
    const std::vector<float> got = encode_on_path(model, batch, n_out, 0);
    EXPECT_LT(rel_err(got, want), 1e-4);
    // the limits bite: the output differs from the unclamped one
    EXPECT_GT(proj_ref::max_abs_diff(got, proj_ref::to_double(plain)), 1e-2);
    // The projection is the last step, so its output limits bound every value of the result.
    for (const float v : got) {
        EXPECT_LE(v, 0.4f);
        EXPECT_GE(v, -0.45f);
    }
}

TEST(Gemma4Encoders, Gemma4uaProjectsEveryFrame) {
    // The sizes are frames by features, so ny equals E. There is no position table, and the
    // reference uses no layers.
    encoder_case c = {"gemma4ua", "gemma4ua", 32, 4, 1, 1, 0, false, false, false, false, 7, 32, 1};
    projector_weights W(encoder_file(c, 81));
    mtmd_model & model = W.model();
    const int64_t E = c.E;
    const int64_t n_frames = 7;
    const std::vector<float> feats = random_uniform((size_t) (E * n_frames), -2.0f, 2.0f, 83);
    mtmd_image_f32_batch batch;
    batch.is_audio = true;
    mtmd_image_f32 img;
    img.size_x = (int) n_frames;
    img.size_y = (int) E;
    img.buf = feats;
    batch.entries.push_back(img);
    ASSERT_EQ(mtmd_model_n_output_tokens(model, img), n_frames);
    vecd rows;
    // The encoder takes the features of all frames one feature at a time, while the reference
    // needs one row per frame. With 7 frames, feature 2 of frame 3 is read from 2 * 7 + 3 = 17.
    for (int64_t t = 0; t < n_frames; ++t) {
        for (int64_t e = 0; e < E; ++e) {
            rows.push_back(feats[(size_t) (e * n_frames + t)]);
        }
    }
    const vecd want =
        proj_ref::mul_mat(W.w("mm.a.input_projection.weight"), E, D, proj_ref::rms_norm(rows, E, model.hparams.eps));
    const std::vector<float> got = encode_on_path(model, batch, want.size(), 0);
    EXPECT_LT(rel_err(got, want), 1e-5);
}

TEST(Gemma4Encoders, RefuseWhatTheyCannotEncode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each row breaks one rule of the first case: a merge of 0; a width of 80 pixels, so 10
    // patches against a table of 8; and 4 x 6 patches with a merge of 3, where 4 leaves a
    // remainder.
    const struct {
        const char * what;
        int n_merge;
        int nx, ny;
        const char * message;
    } refusals[] = {
        {"no pooling kernel", 0, 32, 32, "kernel_size > 0"},
        {"a grid wider than the position table", 2, 10 * 8, 32, "g.n_patches_x <= P && g.n_patches_y <= P"},
        {"a grid of partial blocks", 3, 32, 48, "n_patches_x % k == 0 && n_patches_y % k == 0"},
    };
    for (const auto & r : refusals) {
        SCOPED_TRACE(r.what);
        const encoder_case c = cases()[0];
        projector_weights W(encoder_file(c, 3));
        prepare(W.model());
        // Set on the loaded model and not in the file, which still says 2, so it is the graph and
        // not the loader that has to refuse.
        W.model().hparams.n_merge = r.n_merge;
        projector_graph_env env(W.model(), 0);
        encoder_case sized = c;
        sized.nx = r.nx;
        sized.ny = r.ny;
        const mtmd_image_f32_batch batch = make_batch(sized, std::vector<float>((size_t) (r.nx * r.ny * 3), 0.0f));
        EXPECT_DEATH(env.run_model(batch, {}), r.message);
    }
}

}   // namespace
