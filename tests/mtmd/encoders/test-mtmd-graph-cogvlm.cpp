// The cogvlm encoder encoded through a sub-context against a double-precision forward pass: the
// post-norm layers over the patches and the class token, the projector and the begin and end rows.
#include "encoders/vision/mtmd-graph-cogvlm.h"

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

// Encodes small pictures through a real sub-context and compares the rows with a forward pass
// written in doubles. `cogvlm_file` builds a model file whose tensors fit one case, and
// `cogvlm_reference` reads the same weights back, so both sides start from the same numbers. The
// output is one begin row, one row for each patch and one end row. A second reference run without
// the class token shows that the comparison can detect its absence. The last test removes a
// required tensor and expects the graph builder to abort.
const int64_t E = 32;    // encoder width
const int64_t H = 4;     // heads
const int64_t F = 64;    // layer feed-forward width
const int64_t P = 8;     // patch size
const int64_t D1 = 40;   // projector width after the linear layer
const int64_t F2 = 56;   // gated MLP width
const int64_t D = 48;    // output width

// One picture and model shape. `nx` and `ny` are in pixels and should be multiples of the patch
// size, since the patch counts come from integer division.
struct cogvlm_case {
    const char * what;
    int nx, ny;
    uint32_t n_layer;
    nabla_type wtype;
    double tolerance;
    // a black picture: small logits, so the class token's weight in the attention shows
    bool black = false;
};

// Starts from the common fixture and reshapes it: separate query, key and value matrices give way
// to one fused matrix, and the gate, projector, class token and position tensors are added. The
// picture size fixes the number of positions, so a file suits only pictures with the same patch
// count.
projector_file cogvlm_file(const cogvlm_case & c, uint64_t seed) {
    projector_dims d;
    d.n_embd = (uint32_t) E;
    d.n_ff = (uint32_t) F;
    d.n_head = (uint32_t) H;
    d.n_layer = c.n_layer;
    d.projection_dim = (uint32_t) D;
    d.patch_size = (uint32_t) P;
    d.wtype = c.wtype;
    projector_file f(seed);
    f.add_model(projector_fixture_type("cogvlm"), d);
    const int64_t n_pos = (int64_t) (c.nx / P) * (c.ny / P);
    // One row more than there are patches, for the class token: a 32 x 32 picture has 4 * 4 = 16
    // patches and 17 positions.
    f.add_tensor("v.position_embd.weight", NABLA_TYPE_F32, {E, n_pos + 1});
    f.add_tensor("v.class_embd", NABLA_TYPE_F32, {E});
    for (uint32_t il = 0; il < c.n_layer; ++il) {
        const std::string p = "v.blk." + std::to_string(il) + ".";
        for (const char * n : {"attn_q", "attn_k", "attn_v"}) {
            // The separate tensors are removed so that the layer holds only the fused form, which
            // the reference reads as well.
            f.erase_tensor(p + n + ".weight").erase_tensor(p + n + ".bias");
        }
        f.add_tensor(p + "attn_qkv.weight", c.wtype, {E, 3 * E})
            .add_tensor(p + "attn_qkv.bias", NABLA_TYPE_F32, {3 * E});
        f.add_tensor(p + "ffn_gate.weight", c.wtype, {E, F}).add_tensor(p + "ffn_gate.bias", NABLA_TYPE_F32, {F});
    }
    f.add_tensor("mm.model.fc.weight", c.wtype, {E, D1});
    f.add_tensor("mm.post_fc_norm.weight", NABLA_TYPE_F32, {D1})
        .add_tensor("mm.post_fc_norm.bias", NABLA_TYPE_F32, {D1});
    // These projector matrices get no bias here; `linear` looks for one by name and leaves the
    // addition out when it is absent.
    f.add_tensor("mm.up.weight", c.wtype, {D1, F2}).add_tensor("mm.gate.weight", c.wtype, {D1, F2});
    f.add_tensor("mm.down.weight", c.wtype, {F2, D});
    f.add_tensor("v.boi", NABLA_TYPE_F32, {D}).add_tensor("v.eoi", NABLA_TYPE_F32, {D});
    return f;
}

// Matrix product with the weight under prefix `p`, plus its bias if the file has one, so a single
// helper serves the layers and the bias-free projector.
vecd linear(const projector_weights & W, const vecd & x, const std::string & p, int64_t in, int64_t out) {
    const vecd y = proj_ref::mul_mat(W.w(p + ".weight"), in, out, x);
    return W.has(p + ".bias") ? proj_ref::add_rows(y, W.w(p + ".bias")) : y;
}

// Layer norm over rows of width K, then a learned scale and shift per column. `eps` is an argument
// because the layers use the model's value and the projector uses 1e-5.
vecd norm_affine(const projector_weights & W, const vecd & x, const std::string & p, int64_t K, double eps) {
    return proj_ref::add_rows(proj_ref::mul_rows(proj_ref::layer_norm(x, K, eps), W.w(p + ".weight")),
                              W.w(p + ".bias"));
}

// The forward pass; with_class false leaves the class token out of the layers.
vecd cogvlm_reference(const projector_weights & W, const cogvlm_case & c, const vecd & raw, bool with_class = true) {
    const int64_t n_pos = (int64_t) (c.nx / P) * (c.ny / P);
    const double eps = W.model().hparams.eps;
    const int64_t Dh = E / H;
    vecd x = proj_ref::add_rows(patch_reference(raw, c.nx, c.ny, 1, W.w("v.patch_embd.weight"), P, E),
                                W.w("v.patch_embd.bias"));
    const vecd cls = W.w("v.class_embd");
    // The class token goes behind the patches, so it takes the last position row. The positions
    // can be added only after this, when both arrays have `n_pos` + 1 rows.
    x.insert(x.end(), cls.begin(), cls.end());
    x = proj_ref::add(x, W.w("v.position_embd.weight"));
    int64_t n = n_pos + 1;
    if (!with_class) {
        // Cut only after the positions were added: the patches keep exactly the values they have
        // in the full run, and the sole difference is that no layer sees the class token.
        x.resize((size_t) (n_pos * E));
        n = n_pos;
    }
    for (uint32_t il = 0; il < c.n_layer; ++il) {
        const std::string b = "v.blk." + std::to_string(il) + ".";
        const vecd qkv = linear(W, x, b + "attn_qkv", E, 3 * E);
        vecd Q, K, V;
        for (int64_t t = 0; t < n; ++t) {
            // A fused row holds query, key and value one after another: of its 96 values, 0 to 31
            // are the query, 32 to 63 the key and 64 to 95 the value.
            Q.insert(Q.end(), qkv.begin() + t * 3 * E, qkv.begin() + t * 3 * E + E);
            K.insert(K.end(), qkv.begin() + t * 3 * E + E, qkv.begin() + t * 3 * E + 2 * E);
            V.insert(V.end(), qkv.begin() + t * 3 * E + 2 * E, qkv.begin() + t * 3 * E + 3 * E);
        }
        vecd a = proj_ref::attention(Q, K, V, Dh, H, H, n, n, {}, 1.0 / std::sqrt((double) Dh), {});
        // Post-norm order: the norm is applied to the attention output, and only then is the
        // unnormalised input added back. The feed-forward half below follows the same order with
        // `ln2`.
        a = norm_affine(W, linear(W, a, b + "attn_out", E, E), b + "ln1", E, eps);
        const vecd h = proj_ref::add(a, x);
        const vecd gate = linear(W, h, b + "ffn_gate", E, F);
        vecd up = linear(W, h, b + "ffn_up", E, F);
        for (size_t i = 0; i < up.size(); ++i) {
            // The gate passes through SiLU and scales the other branch value by value before the
            // projection down.
            up[i] *= proj_ref::silu(gate[i]);
        }
        const vecd f = norm_affine(W, linear(W, up, b + "ffn_down", F, E), b + "ln2", E, eps);
        x = proj_ref::add(f, h);
    }
    // Leaves the patch rows for the projector. In the run without the class token the size is
    // already right and this changes nothing.
    x.resize((size_t) (n_pos * E));   // the class token is the last row
    vecd y = linear(W, x, "mm.model.fc", E, D1);
    y = proj_ref::map(norm_affine(W, y, "mm.post_fc_norm", D1, 1e-5), gelu_table);
    const vecd up = linear(W, y, "mm.up", D1, F2);
    vecd g = linear(W, y, "mm.gate", D1, F2);
    for (size_t i = 0; i < g.size(); ++i) {
        // The projector's own gated MLP: again only the gate branch goes through SiLU, and the
        // product is brought to the output width by `mm.down`.
        g[i] = proj_ref::silu(g[i]) * up[i];
    }
    const vecd tokens = linear(W, g, "mm.down", F2, D);
    // The begin and end rows are copied from the weights as they are, with no layer or projector
    // applied to them.
    vecd out = W.w("v.boi");
    out.insert(out.end(), tokens.begin(), tokens.end());
    const vecd eoi = W.w("v.eoi");
    out.insert(out.end(), eoi.begin(), eoi.end());
    return out;
}

// Runs each case with flash attention off and on. The sizes are asserted before the values, so a
// wrong row count stops the test instead of comparing shifted rows.
TEST(CogvlmEncoder, EncodeAgreesWithTheReference) {
    const cogvlm_case cases[] = {
        {"a 4 x 4 patch grid, one layer", 32, 32, 1, NABLA_TYPE_F32, 1e-4},
        {"a 6 x 3 patch grid, two layers", 48, 24, 2, NABLA_TYPE_F32, 1e-4},
        {"half-precision matrices", 32, 32, 2, NABLA_TYPE_F16, 1e-2},
        {"a black picture", 32, 32, 2, NABLA_TYPE_F32, 1e-4, true},
    };
    for (const cogvlm_case & c : cases) {
        SCOPED_TRACE(c.what);
        projector_weights W(cogvlm_file(c, 31));
        mtmd_model & model = W.model();
        model.hparams.warmup_image_size = 32;
        // The reference is written with SiLU gates, so the model must use the same activation.
        model.hparams.ffn_op = FFN_SILU;
        const std::vector<float> raw =
            c.black ? std::vector<float>((size_t) (c.nx * c.ny * 3), 0.0f) : pixels((size_t) (c.nx * c.ny * 3), 37);
        const vecd r(raw.begin(), raw.end());
        const vecd want = cogvlm_reference(W, c, r);
        mtmd_image_f32_batch batch = planar_batch(c.nx, c.ny, raw);
        const int64_t n_pos = (int64_t) (c.nx / P) * (c.ny / P);
        // begin, the patches' tokens and end: the class token is not among them
        const int32_t n_rows = mtmd_model_n_output_tokens(model, batch.entries[0]);
        // For the 48 x 24 picture this is 6 * 3 + 2 = 20 rows of 48 values.
        ASSERT_EQ(n_rows, n_pos + 2);
        ASSERT_EQ(want.size(), (size_t) (n_rows * D));
        const vecd without_class = cogvlm_reference(W, c, r, false);
        for (const int flash : {0, 1}) {
            SCOPED_TRACE(flash);
            // The buffer is sized for the exact output and filled with NAN, so an entry that was
            // never written does not hold a plausible number.
            std::vector<float> got((size_t) n_rows * (size_t) D, NAN);
            mtmd_backends backends(nullptr, 2, (size_t) model.max_graph_nodes);
            mtmd_subctx_params params;
            params.flash_attn_type = flash;
            mtmd_subctx sc(model, backends, params);
            ASSERT_TRUE(sc.encode_simple(2, batch, got));
            // Flash attention gets a bound of at least 2e-3. The full-precision cases are loosened
            // from 1e-4, while the half-precision case keeps its 1e-2.
            const double tolerance = flash ? std::max(c.tolerance, 2e-3) : c.tolerance;
            EXPECT_LT(rel_err(got, want), tolerance);
            if (c.black) {
                // the class token joins every layer: leaving it out changes the tokens
                EXPECT_GT(rel_err(got, without_class), 10 * tolerance);
            }
        }
    }
}

TEST(CogvlmEncoder, RefusesAModelWithoutItsClassTokenOrPositions) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Only the picture size, layer count and matrix type matter here, as no result is compared.
    const cogvlm_case c = {"", 32, 32, 1, NABLA_TYPE_F32, 0};
    const struct {
        const char * erased;
        const char * message;
    } cases[] = {
        {"v.class_embd", "model.class_embedding != nullptr"},
        {"v.position_embd.weight", "model.position_embeddings != nullptr"},
    };
    for (const auto & e : cases) {
        SCOPED_TRACE(e.erased);
        projector_file f = cogvlm_file(c, 3);
        // Erased before the weights are loaded. Loading still succeeds, since it happens outside
        // the death check; the abort has to come from building the graph.
        f.erase_tensor(e.erased);
        projector_weights W(std::move(f));
        W.model().hparams.warmup_image_size = 32;
        projector_graph_env env(W.model(), 0);
        // Pixels and inputs stay empty because the run ends before either is needed.
        EXPECT_DEATH(env.run_model(planar_batch(32, 32, {}), {}), e.message);
    }
}

}   // namespace
