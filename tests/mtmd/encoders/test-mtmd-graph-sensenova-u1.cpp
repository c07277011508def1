// The sensenova_u1 encoder encoded through a sub-context, which fills its patch column and row
// inputs, against a double-precision pass: the patch kernel, GELU, the 2-D rotation of the whole
// width and the strided 2x2 merge convolution.
#include "speech/models/models.h"

#include "projector-graph-env.h"
#include "projector-vit-reference.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace tarn_test;
using proj_ref::vecd;

namespace {

const int64_t E = 32;               // encoder width
const int64_t D = 40;               // output width
const int64_t P = 8;                // patch size
const float k_rope_base = 100.0f;   // not the rule's default, so the test sees the hyper-parameter read

// With n_layer at 0 there is no transformer layer, so the comparison covers just the patch kernel,
// the GELU, the rotation and the merge. An image_size of 4 * P is 32 pixels, a grid of 4 x 4
// patches.
projector_file sensenova_file(uint64_t seed) {
    projector_dims d;
    d.n_embd = (uint32_t) E;
    d.n_head = 1;
    d.n_layer = 0;
    d.projection_dim = (uint32_t) D;
    d.patch_size = (uint32_t) P;
    d.image_size = (uint32_t) (4 * P);
    d.wtype = NABLA_TYPE_F32;
    projector_file f(seed);
    f.add_model(projector_fixture_type("sensenova_u1"), d);
    return f;
}

// Returns D values for each 2x2 block of patches, blocks in row order. A 48 x 32 image has gx = 6
// and gy = 4, so 24 patches become 6 blocks and 240 values. An odd last column or row would be
// dropped by the integer halving.
vecd sensenova_reference(const projector_weights & W, const std::vector<float> & raw, int nx, int ny) {
    const int64_t gx = nx / P;
    const int64_t gy = ny / P;
    const int64_t n = gx * gy;
    vecd x = patch_reference(vecd(raw.begin(), raw.end()), nx, ny, 1, W.w("v.patch_embd.weight"), P, E);
    x = proj_ref::add_rows(x, W.w("v.patch_embd.bias"));
    x = proj_ref::map(x, gelu_table);
    // the first half of the width turns by the patch column, the second by its row, in adjacent pairs
    std::vector<int32_t> col((size_t) n);
    std::vector<int32_t> row((size_t) n);
    for (int64_t i = 0; i < n; ++i) {
        // Patches count along x first: with gx = 6, patch 8 sits in column 2 of row 1.
        col[(size_t) i] = (int32_t) (i % gx);
        row[(size_t) i] = (int32_t) (i / gx);
    }
    x = proj_ref::rope(x, E, 1, n, col, E / 2, proj_ref::ROPE_NORMAL, k_rope_base, 1.0);
    // The last argument moves this second rotation to the upper 16 of the 32 values. The two calls
    // touch separate halves, so neither sees the other's result.
    x = proj_ref::rope(x, E, 1, n, row, E / 2, proj_ref::ROPE_NORMAL, k_rope_base, 1.0, {0, 0, 0, 0}, E / 2);

    // kernel [kx, ky, E, D] over each 2x2 block, whose convolution reads half-precision columns
    const vecd k = W.w("mm.0.weight");
    const vecd b = W.w("mm.0.bias");
    vecd out;
    for (int64_t by = 0; by < gy / 2; ++by) {
        for (int64_t bx = 0; bx < gx / 2; ++bx) {
            for (int64_t oc = 0; oc < D; ++oc) {
                double s = b[(size_t) oc];
                for (int64_t ky = 0; ky < 2; ++ky) {
                    for (int64_t kx = 0; kx < 2; ++kx) {
                        // Index of one of the block's four patches. With gx = 6, by = 1, bx = 2,
                        // ky = 1 and kx = 0 it is 3 * 6 + 4 = 22.
                        const int64_t p = (2 * by + ky) * gx + 2 * bx + kx;
                        for (int64_t e = 0; e < E; ++e) {
                            // The kernel index runs kx fastest, then ky, the input width and the
                            // output channel. Only the patch value is rounded to half precision;
                            // the weight is used as stored.
                            s += k[(size_t) (((oc * E + e) * 2 + ky) * 2 + kx)] * half(x[(size_t) (p * E + e)]);
                        }
                    }
                }
                out.push_back(s);
            }
        }
    }
    return out;
}

// Rounding the pixels here gives the encoder and the reference the same input, so the input adds
// no difference of its own to the comparison.
std::vector<float> half_planes(int nx, int ny, uint64_t seed) {
    std::vector<float> raw = random_uniform((size_t) (nx * ny * 3), -1.0f, 1.0f, seed);
    for (float & v : raw) {
        v = (float) half(v);   // the patch convolution reads half-precision columns
    }
    return raw;
}

TEST(SensenovaU1Encoder, EncodeAgreesWithTheReference) {
    // The grids are 4x4, 6x4, 4x8 and 2x2 patches, which merge into 4, 6, 8 and 1 output tokens.
    const struct { int nx, ny; } sizes[] = {{32, 32}, {48, 32}, {32, 64}, {16, 16}};
    for (const auto & s : sizes) {
        SCOPED_TRACE(testing::Message() << s.nx << " x " << s.ny);
        projector_weights W(sensenova_file(17));
        mtmd_model & model = W.model();
        model.hparams.warmup_image_size = 32;   // a small warm-up graph
        // Must equal the base the reference rotates by, and is set before anything is encoded.
        model.hparams.rope_theta = k_rope_base;
        const std::vector<float> raw = half_planes(s.nx, s.ny, 19);
        const vecd want = sensenova_reference(W, raw, s.nx, s.ny);
        mtmd_image_f32_batch batch = planar_batch(s.nx, s.ny, raw);
        // Checks the reference length against the announced token count before encoding, so a
        // wrong count fails here and not as a value mismatch.
        ASSERT_EQ(want.size(), (size_t) mtmd_model_n_output_tokens(model, batch.entries[0]) * (size_t) D);
        ASSERT_EQ(mtmd_model_n_mmproj_embd(model), D);
        expect_encode_matches(model, batch, want, {{0, 1e-4}});
    }
}

// Builds the graph without computing it and checks sizes by tensor name. A 48 x 32 image gives 24
// patches, hence 24 positions on each axis, and 6 merged tokens.
TEST(SensenovaU1Encoder, GraphHasItsShapesAndNamedSteps) {
    projector_weights W(sensenova_file(5));
    projector_graph_env env(W.model(), 0);
    const mtmd_image_f32_batch batch = planar_batch(48, 32, std::vector<float>(48 * 32 * 3, 0.25f));
    mtmd_graph_sensenova_u1 g(env.subctx(), batch.entries[0]);
    nabla_cgraph * gf = g.build();
    const struct {
        const char * name;
        int axis;
        int64_t size;
    } expect[] = {{"pos_x", 0, 24}, {"pos_y", 0, 24}, {"patch_embd_rope", 1, 24}, {"proj_out", 1, 6}};
    for (const auto & e : expect) {
        const nabla_tensor * t = nabla_graph_get_tensor(gf, e.name);
        // Stops the test on a missing name, since the next line reads through the pointer.
        ASSERT_NE(t, nullptr) << e.name;
        EXPECT_EQ(t->ne[e.axis], e.size) << e.name;
    }
    const nabla_tensor * out = nabla_graph_node(gf, -1);
    EXPECT_EQ(out->ne[0], D);
    EXPECT_EQ(out->ne[1], 6);
}

TEST(SensenovaU1Encoder, RefusesWhatItCannotEncode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each row breaks one condition. The 48 x 48 image gives 6 patches a side, which both 2 and 3
    // divide, so only the merge factor can stop that run; 40 pixels give 5 columns, an odd count.
    const struct {
        const char * what;
        std::function<void(projector_file &)> edit;
        std::function<void(mtmd_model &)> hparams;
        int nx, ny;
        const char * message;
    } refusals[] = {
        {"a merge factor of 3", nullptr, [](mtmd_model & m) { m.hparams.n_merge = 3; }, 48, 48, "hparams.n_merge == 2"},
        {"no patch bias", [](projector_file & f) { f.erase_tensor("v.patch_embd.bias"); }, nullptr, 32, 32,
         "model.patch_bias != nullptr"},
        {"no merge bias", nullptr, [](mtmd_model & m) { m.mm_0_b = nullptr; }, 32, 32, "model.mm_0_b != nullptr"},
        {"an odd patch column count", nullptr, nullptr, 40, 32, "n_patches_x % 2 == 0"},
    };
    for (const auto & r : refusals) {
        SCOPED_TRACE(r.what);
        projector_file f = sensenova_file(3);
        if (r.edit) {
            r.edit(f);
        }
        // File edits have to come before this line, which moves the file into the weights; the
        // hparams edits need the loaded model and come after it.
        projector_weights W(std::move(f));
        if (r.hparams) {
            r.hparams(W.model());
        }
        projector_graph_env env(W.model(), 0);
        const mtmd_image_f32_batch batch =
            planar_batch(r.nx, r.ny, std::vector<float>((size_t) (r.nx * r.ny * 3), 0.0f));
        EXPECT_DEATH(env.run_model(batch, {}), r.message);
    }
}

}   // namespace
