// The hunyuanvl encoder encoded through a sub-context, which fills its resized position table,
// against a double-precision forward pass: the layers, the convolutional merger with a newline token
// closing every merged row, the projection, the begin and end rows and the final RMS norm.
#include "encoders/vision/mtmd-graph-hunyuanvl.h"

#include "encoders/vision/mtmd-vision-inputs.h"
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

const int64_t E = 32;    // encoder width
const int64_t H = 4;     // heads
const int64_t P = 8;     // patch size
const int64_t C0 = 24;   // merger convolution channels
const int64_t C1 = 40;   // 1x1 convolution channels
const int64_t D = 48;    // output width

struct hunyuan_case {
    const char * what;
    int nx, ny;   // pixels
    bool conv_biases;
    int32_t n_rows;   // expected output rows
};

projector_dims dims() {
    projector_dims d;
    d.n_embd = (uint32_t) E;
    d.n_ff = 64;
    d.n_head = (uint32_t) H;
    d.n_layer = 2;
    d.projection_dim = (uint32_t) D;
    d.patch_size = (uint32_t) P;
    d.image_size = 32;   // a stored 4 x 4 position grid
    d.wtype = NABLA_TYPE_F32;
    return d;
}

projector_file hunyuan_file(uint64_t seed) {
    projector_file f(seed);
    f.add_model(projector_fixture_type("hunyuanvl"), dims());
    f.add_tensor("mm.0.weight", NABLA_TYPE_F32, {2, 2, E, C0}).add_tensor("mm.0.bias", NABLA_TYPE_F32, {C0});
    f.add_tensor("mm.2.weight", NABLA_TYPE_F32, {1, 1, C0, C1}).add_tensor("mm.2.bias", NABLA_TYPE_F32, {C1});
    f.add_tensor("v.image_newline", NABLA_TYPE_F32, {C1});
    f.add_tensor("mm.model.fc.weight", NABLA_TYPE_F32, {C1, D}).add_tensor("mm.model.fc.bias", NABLA_TYPE_F32, {D});
    f.add_tensor("mm.image_begin", NABLA_TYPE_F32, {D}).add_tensor("mm.image_end", NABLA_TYPE_F32, {D});
    f.add_tensor("mm.post_norm.weight", NABLA_TYPE_F32, {D});
    return f;
}

vecd hunyuan_reference(const projector_weights & W, const hunyuan_case & c, const vecd & raw) {
    const int64_t gx = c.nx / P;
    const int64_t gy = c.ny / P;
    const int64_t n = gx * gy;
    const double eps = W.model().hparams.eps;
    const vecd table = W.w("v.position_embd.weight");
    const std::vector<float> resized =
        mtmd_resize_pos_table(std::vector<float>(table.begin(), table.end()), E, 4, (int32_t) gx, (int32_t) gy);
    vecd x = proj_ref::add_rows(patch_reference(raw, c.nx, c.ny, 1, W.w("v.patch_embd.weight"), P, E),
                                W.w("v.patch_embd.bias"));
    x = proj_ref::add(x, vecd(resized.begin(), resized.end()));
    const vit_case vc = {"hunyuanvl", "hunyuanvl", false, (int) H, 0, false, NORM_TYPE_NORMAL, FFN_SILU, false};
    x = vit_reference(W, vc, dims(), x, n);
    x = proj_ref::mul_rows(proj_ref::rms_norm(x, E, eps), W.w("mm.pre_norm.weight"));
    // the convolutions read half-precision columns; the CPU's GELU is its table
    vecd img = proj_ref::map(transpose(x, E, n), half);
    img = proj_ref::conv_2d(img, gx, gy, E, 1, W.w("mm.0.weight"), 2, 2, C0, 2, 2, 0, 0, 1, 1);
    const int64_t ox = gx / 2;
    const int64_t oy = gy / 2;
    const vecd b0 = W.w("mm.0.bias");
    for (size_t i = 0; i < img.size(); ++i) {
        img[i] = gelu_table(img[i] + (c.conv_biases ? b0[i / (size_t) (ox * oy)] : 0.0));
    }
    img = proj_ref::conv_2d(img, ox, oy, C0, 1, W.w("mm.2.weight"), 1, 1, C1, 1, 1, 0, 0, 1, 1);
    vecd rows = transpose(img, ox * oy, C1);
    if (c.conv_biases) {
        rows = proj_ref::add_rows(rows, W.w("mm.2.bias"));
    }
    const vecd nl = W.w("v.image_newline");
    vecd merged;
    for (int64_t y = 0; y < oy; ++y) {
        merged.insert(merged.end(), rows.begin() + y * ox * C1, rows.begin() + (y + 1) * ox * C1);
        merged.insert(merged.end(), nl.begin(), nl.end());
    }
    const vecd proj =
        proj_ref::add_rows(proj_ref::mul_mat(W.w("mm.model.fc.weight"), C1, D, merged), W.w("mm.model.fc.bias"));
    vecd out = W.w("mm.image_begin");
    out.insert(out.end(), proj.begin(), proj.end());
    const vecd end = W.w("mm.image_end");
    out.insert(out.end(), end.begin(), end.end());
    return proj_ref::mul_rows(proj_ref::rms_norm(out, D, eps), W.w("mm.post_norm.weight"));
}

TEST(HunyuanvlEncoder, EncodeAgreesWithTheReference) {
    const hunyuan_case cases[] = {
        // 16 merged columns and 12 rows, each closed by a newline, between begin and end
        {"a 32 x 24 patch grid", 256, 192, true, 206},
        {"a 4 x 6 patch grid without convolution biases", 32, 48, false, 3 * (2 + 1) + 2},
    };
    for (const hunyuan_case & c : cases) {
        SCOPED_TRACE(c.what);
        projector_weights W(hunyuan_file(41));
        mtmd_model & model = W.model();
        model.hparams.warmup_image_size = 32;
        model.hparams.ffn_op = FFN_SILU;   // an exact activation in the layers
        if (!c.conv_biases) {
            model.mm_0_b = nullptr;
            model.mm_1_b = nullptr;
        }
        const std::vector<float> raw = pixels((size_t) (c.nx * c.ny * 3), 43);
        const vecd want = hunyuan_reference(W, c, vecd(raw.begin(), raw.end()));
        mtmd_image_f32_batch batch = planar_batch(c.nx, c.ny, raw);
        const int32_t n_rows = mtmd_model_n_output_tokens(model, batch.entries[0]);
        ASSERT_EQ(n_rows, c.n_rows);
        ASSERT_EQ(want.size(), (size_t) (n_rows * D));
        for (const int flash : {0, 1}) {
            SCOPED_TRACE(flash);
            std::vector<float> got((size_t) n_rows * (size_t) D, NAN);
            mtmd_backends backends(nullptr, 2, (size_t) model.max_graph_nodes);
            mtmd_subctx_params params;
            params.flash_attn_type = flash;
            mtmd_subctx sc(model, backends, params);
            ASSERT_TRUE(sc.encode_simple(2, batch, got));
            // a half-precision column that rounds the other way moves an output by about 1e-4 of its scale
            EXPECT_LT(rel_err(got, want), flash ? 3e-3 : 1e-3);
        }
    }
}

}   // namespace
