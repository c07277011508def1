// The vision encoders of learned positions and MLP projectors (the siglip family, internvl and the
// nemotron encoders) computed on the CPU against a double-precision forward pass of each, with the
// number of output rows the projector's queries announce.
#include "encoders/vision/mtmd-graph-vit-mlp.h"

#include "projector-encoder-reference.h"
#include "projector-graph-env.h"
#include "projector-vit-reference.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

using namespace tarn_test;
using proj_ref::vecd;

namespace {

const int64_t E = 32;   // encoder width
const int64_t D = 48;   // output width
const int64_t F = 40;   // hidden width of the projector MLPs
const int64_t P = 8;    // patch size

// Both the fixture files and the reference layers take their sizes from here, so a change reaches
// both sides. Four heads split the width of 32 into 8 values each.
projector_dims dims() {
    projector_dims d;
    d.n_embd = (uint32_t) E;
    d.n_ff = 64;
    d.n_head = 4;
    d.n_layer = 2;
    d.projection_dim = (uint32_t) D;
    d.patch_size = (uint32_t) P;
    d.image_size = 32;   // a stored 4 x 4 position grid
    // f32 matrices keep the products exact; the patch kernel is half precision, as the
    // convolution reads it
    d.wtype = NABLA_TYPE_F32;
    return d;
}

// x [n0, n1, n2] -> [n0, n2, n1]
vecd swap12(const vecd & x, int64_t n0, int64_t n1, int64_t n2) {
    // Moves whole rows of n0 values and leaves their inside alone. For sizes 2, 3, 2 the element
    // (1, 2, 0) goes from index 5 to index 9.
    vecd y(x.size());
    for (int64_t i2 = 0; i2 < n2; ++i2) {
        for (int64_t i1 = 0; i1 < n1; ++i1) {
            for (int64_t i0 = 0; i0 < n0; ++i0) {
                y[(size_t) (i0 + n0 * (i2 + n2 * i1))] = x[(size_t) (i0 + n0 * (i1 + n1 * i2))];
            }
        }
    }
    return y;
}

// Copies count rows from row first on. The range is not checked, so the caller must keep it inside
// x.
vecd rows(const vecd & x, int64_t width, int64_t first, int64_t count) {
    return vecd(x.begin() + first * width, x.begin() + (first + count) * width);
}

// A square position table [E, n*n] resampled to a gx x gy grid.
vecd resized_positions(const vecd & table, int64_t n, int64_t gx, int64_t gy, bool antialias) {
    // The table's row width is fixed at E, and n is the side of the stored square grid, not its
    // number of entries.
    return resized_grid(table, E, n, n, gx, gy, proj_ref::INTERP_BILINEAR, antialias);
}

// An empty bias name means the product has no bias. The weight is stored as [in, out].
vecd linear(const projector_weights & W, const vecd & x, const std::string & w, int64_t in, int64_t out,
            const std::string & b = "") {
    const vecd y = proj_ref::mul_mat(W.w(w), in, out, x);
    return b.empty() ? y : proj_ref::add_rows(y, W.w(b));
}

// The encoder layers over rows of E with the model's activation.
vecd layers(const projector_weights & W, const vecd & x, int64_t n_pos, norm_type norm) {
    // The activation is read from the loaded model and not from dims(), so a type that fixes its
    // own activation is followed by the reference too.
    const vit_case c = {"encoder", "gemma3", false, 4, 0, false, norm, (ffn_op_type) W.model().hparams.ffn_op, false};
    return vit_reference(W, c, dims(), x, n_pos);
}

// n counts images of one common size, and two_frames is handed on to the batch flag.
struct image_batch {
    int nx;
    int ny;
    int n;
    bool two_frames;
};

// The entries carry sizes but no pixels. A caller that needs values passes them separately as the
// inp_raw graph input.
mtmd_image_f32_batch make_batch(const image_batch & b) {
    mtmd_image_f32_batch batch;
    for (int i = 0; i < b.n; ++i) {
        mtmd_image_f32 img;
        img.size_x = b.nx;
        img.size_y = b.ny;
        batch.entries.push_back(img);
    }
    batch.two_frames = b.two_frames;
    return batch;
}

// One encoder under test. shape edits the fixture file before loading, while prelude and reference
// are the double-precision steps on either side of the shared encoder layers; encoder_reference
// strings them together.
struct encoder_case {
    const char * what;
    const char * type;
    image_batch images;
    // the type's keys and tensor shapes for a chain of products E -> ... -> D
    std::function<void(projector_file &)> shape;
    // the projector after the encoder layers, over rows of E of one image
    std::function<vecd(const projector_weights &, const vecd &, int64_t gx, int64_t gy)> reference;
    // the encoder input of one image from its patch embedding: positions and class rows
    std::function<vecd(const projector_weights &, const vecd &, int64_t gx, int64_t gy)> prelude = nullptr;
    // Norm used by the reference layers alone; it does not configure the encoder.
    norm_type norm = NORM_TYPE_NORMAL;
    // Must equal the number of class rows the prelude puts in front, or the projector would be
    // given rows shifted against the patches.
    int64_t n_cls = 0;   // class rows in front of the patches, never output
};

// Adds one MLP step of a projector, a weight [in, out] with a bias of the output width.
void mm_pair(projector_file & f, const std::string & prefix, int64_t in, int64_t out) {
    f.add_tensor(prefix + ".weight", NABLA_TYPE_F32, {in, out});
    f.add_tensor(prefix + ".bias", NABLA_TYPE_F32, {out});
}

// The output of one image: patch embedding, prelude, layers, class rows dropped, projector.
vecd encoder_reference(const projector_weights & W, const encoder_case & c, const vecd & raw, int64_t nx, int64_t ny) {
    const int64_t gx = nx / P;
    const int64_t gy = ny / P;
    vecd x =
        proj_ref::add_rows(patch_reference(raw, nx, ny, 1, W.w("v.patch_embd.weight"), P, E), W.w("v.patch_embd.bias"));
    // Without a prelude the stored positions are added as they are, which needs a grid of exactly
    // the stored 4 x 4 patches. Other grid sizes need a prelude that resamples them.
    x = c.prelude ? c.prelude(W, x, gx, gy) : proj_ref::add(x, W.w("v.position_embd.weight"));
    // The layers see the class rows together with the patches, so the class rows affect every
    // patch before they are dropped below.
    x = layers(W, x, c.n_cls + gx * gy, c.norm);
    return c.reference(W, rows(x, E, c.n_cls, gx * gy), gx, gy);
}

// A factor of 2 joins four patches, so the merged rows are 4 * E = 128 wide, the input width of
// the projectors that merge.
void set_merge(projector_file & f) { f.set_u32("clip.vision.projector.scale_factor", 2); }

// The 4 is the side of the stored grid, 32 pixels by patches of 8. This resampling is antialiased,
// unlike the one of nemotron_omni.
vecd siglip_resized(const projector_weights & W, const vecd & x, int64_t gx, int64_t gy) {
    return proj_ref::add(x, resized_positions(W.w("v.position_embd.weight"), 4, gx, gy, true));
}

// Shared by lfm2 and d1omni_v, which differ in the input norm and the GELU. Their 24 x 40 and 40 x
// 24 images give grids of 3 x 5 and 5 x 3, odd on both axes, the case in which the merge has to
// pad.
vecd lfm2_projector(const projector_weights & W, const vecd & x, int64_t gx, int64_t gy, bool erf) {
    vecd h = pixel_shuffle(x, E, gx, gy, 2);
    // The norm's scale and bias are each applied only if the file has them, and d1omni_v erases
    // both. Its rows then go straight to the MLP, without the layer norm either.
    if (W.has("mm.input_norm.weight")) {
        h = proj_ref::mul_rows(proj_ref::layer_norm(h, 4 * E, 1e-5), W.w("mm.input_norm.weight"));
    }
    if (W.has("mm.input_norm.bias")) {
        h = proj_ref::add_rows(h, W.w("mm.input_norm.bias"));
    }
    h = linear(W, h, "mm.1.weight", 4 * E, F, "mm.1.bias");
    // The two kinds of GELU differ slightly, so each type must be compared with its own: the exact
    // one for d1omni_v and the table for lfm2.
    h = proj_ref::map(h, erf ? proj_ref::gelu_erf : gelu_table);
    return linear(W, h, "mm.2.weight", F, D, "mm.2.bias");
}

// The nemotron projector: RMS norm of the merged rows, then a squared-ReLU MLP without biases.
vecd nemotron_projector(const projector_weights & W, const vecd & x, int64_t gx, int64_t gy, double eps) {
    // The norm works on the merged rows of 128 values, so it must follow the shuffle. The caller
    // supplies eps because the two types differ: 1e-6 for nemotron_v2_vl, 1e-5 for nemotron_omni.
    vecd h = pixel_shuffle(x, E, gx, gy, 2);
    h = proj_ref::mul_rows(proj_ref::rms_norm(h, 4 * E, eps), W.w("mm.model.mlp.0.weight"));
    h = proj_ref::map(linear(W, h, "mm.model.mlp.1.weight", 4 * E, F), proj_ref::relu_sqr);
    return linear(W, h, "mm.model.mlp.3.weight", F, D);
}

// The class tensor holds two rows, so a case with this shape has to set n_cls to 2. The MLP
// weights get no bias tensors, which matches nemotron_projector.
void nemotron_shape(projector_file & f) {
    set_merge(f);
    f.add_tensor("v.class_embd", NABLA_TYPE_F32, {E, 2});
    f.add_tensor("mm.model.mlp.0.weight", NABLA_TYPE_F32, {4 * E});
    f.add_tensor("mm.model.mlp.1.weight", NABLA_TYPE_F32, {4 * E, F});
    f.add_tensor("mm.model.mlp.3.weight", NABLA_TYPE_F32, {F, D});
}

// The class rows go in front, which is why encoder_reference finds the first patch at row n_cls.
vecd with_class_rows(const projector_weights & W, const vecd & x) {
    vecd out = W.w("v.class_embd");
    out.insert(out.end(), x.begin(), x.end());
    return out;
}

// The order is relied on elsewhere: the two-frame test takes the last case as nemotron_omni, and
// the batch-size test takes the first as gemma3. New cases belong between them.
std::vector<encoder_case> encoder_cases() {
    std::vector<encoder_case> cases;
    {
        encoder_case c{"gemma3: average pool, RMS norm, plain product",
                       "gemma3",
                       {32, 32, 1, false},
                       [](projector_file & f) {
                           set_merge(f);
                           // This projection is stored as [D, E], the reverse of the other
                           // projector weights, so the reference transposes it before the product.
                           f.add_tensor("mm.input_projection.weight", NABLA_TYPE_F32, {D, E});
                       },
                       [](const projector_weights & W, const vecd & x, int64_t gx, int64_t gy) {
                           // Pooling runs over the grid, so the patches are made the innermost
                           // axes and turned back afterwards. Windows of 2 with stride 2 take the
                           // 4 x 4 grid to 4 rows.
                           vecd h = proj_ref::pool_2d(transpose(x, E, gx * gy), gx, gy, proj_ref::POOL_AVG, 2, 2, 2, 2);
                           h = transpose(h, (gx / 2) * (gy / 2), E);
                           h = proj_ref::rms_norm(h, E, W.model().hparams.eps);
                           h = proj_ref::mul_rows(h, W.w("mm.soft_emb_norm.weight"));
                           return proj_ref::mul_mat(transpose(W.w("mm.input_projection.weight"), D, E), E, D, h);
                       }};
        cases.push_back(c);
    }
    {
        // There is no merge here, so the 24 x 40 image keeps a row for each patch: 3 * 5 = 15. The
        // stored 4 x 4 positions do not fit that grid and are resampled.
        encoder_case c{"phi4: resized positions, GELU MLP",
                       "phi4",
                       {24, 40, 1, false},
                       [](projector_file & f) {
                           mm_pair(f, "mm.0", E, F);
                           mm_pair(f, "mm.2", F, D);
                       },
                       [](const projector_weights & W, const vecd & x, int64_t, int64_t) {
                           const vecd h = proj_ref::map(linear(W, x, "mm.0.weight", E, F, "mm.0.bias"), gelu_table);
                           return linear(W, h, "mm.2.weight", F, D, "mm.2.bias");
                       },
                       siglip_resized};
        cases.push_back(c);
    }
    {
        encoder_case c{"lfm2: resized positions, padded merge, input norm, GELU MLP",
                       "lfm2",
                       {24, 40, 1, false},
                       [](projector_file & f) {
                           set_merge(f);
                           f.add_tensor("mm.input_norm.weight", NABLA_TYPE_F32, {4 * E});
                           f.add_tensor("mm.input_norm.bias", NABLA_TYPE_F32, {4 * E});
                           mm_pair(f, "mm.1", 4 * E, F);
                           mm_pair(f, "mm.2", F, D);
                       },
                       [](const projector_weights & W, const vecd & x, int64_t gx, int64_t gy) {
                           return lfm2_projector(W, x, gx, gy, false);
                       },
                       siglip_resized};
        cases.push_back(c);
    }
    {
        encoder_case c{"d1omni_v: resized positions, no input norm, exact GELU",
                       "d1omni_v",
                       {40, 24, 1, false},
                       [](projector_file & f) {
                           set_merge(f);
                           // With both tensors gone W.has() is false for each, and the shared
                           // projector leaves the norm out.
                           f.erase_tensor("mm.input_norm.weight").erase_tensor("mm.input_norm.bias");
                           mm_pair(f, "mm.1", 4 * E, F);
                           mm_pair(f, "mm.2", F, D);
                       },
                       [](const projector_weights & W, const vecd & x, int64_t gx, int64_t gy) {
                           return lfm2_projector(W, x, gx, gy, true);
                       },
                       siglip_resized};
        cases.push_back(c);
    }
    {
        encoder_case c{"idefics3: merge and one product",
                       "idefics3",
                       {32, 32, 1, false},
                       [](projector_file & f) {
                           set_merge(f);
                           f.add_tensor("mm.model.fc.weight", NABLA_TYPE_F32, {4 * E, D});
                       },
                       [](const projector_weights & W, const vecd & x, int64_t gx, int64_t gy) {
                           // The bias argument is left at its empty default, so this projector is
                           // the bare product of the merged rows with one matrix. 16 patches give
                           // 4 rows.
                           return linear(W, pixel_shuffle(x, E, gx, gy, 2), "mm.model.fc.weight", 4 * E, D);
                       }};
        cases.push_back(c);
    }
    {
        encoder_case c{"cohere2v: merge, SwiGLU gated by the second half",
                       "cohere2v",
                       {32, 32, 1, false},
                       [](projector_file & f) {
                           // The first product is twice the hidden width: 80 values, of which 40
                           // are data and 40 are the gate.
                           mm_pair(f, "mm.1", 4 * E, 2 * F);
                           mm_pair(f, "mm.2", F, D);
                       },
                       [](const projector_weights & W, const vecd & x, int64_t gx, int64_t gy) {
                           const vecd u =
                               linear(W, pixel_shuffle(x, E, gx, gy, 2), "mm.1.weight", 4 * E, 2 * F, "mm.1.bias");
                           vecd h;
                           for (size_t r = 0; r < u.size() / (size_t) (2 * F); ++r) {
                               for (int64_t i = 0; i < F; ++i) {
                                   const double a = u[r * (size_t) (2 * F) + (size_t) i];
                                   // Only the gate half passes through SiLU. Swapping the halves
                                   // would still give the right shape but other values.
                                   const double g = u[r * (size_t) (2 * F) + (size_t) (F + i)];
                                   h.push_back(proj_ref::silu(g) * a);
                               }
                           }
                           return linear(W, h, "mm.2.weight", F, D, "mm.2.bias");
                       }};
        cases.push_back(c);
    }
    {
        encoder_case c{"janus_pro: MLP with the model's activation",
                       "janus_pro",
                       {32, 32, 1, false},
                       [](projector_file & f) {
                           mm_pair(f, "mm.0", E, F);
                           mm_pair(f, "mm.1", F, D);
                       },
                       [](const projector_weights & W, const vecd & x, int64_t, int64_t) {
                           const vecd h = linear(W, x, "mm.0.weight", E, F, "mm.0.bias");
                           // Read from the loaded model, so the projector and the encoder layers
                           // share one activation. The lambda below copies it by value.
                           const ffn_op_type op = (ffn_op_type) W.model().hparams.ffn_op;
                           return linear(W, proj_ref::map(h, [op](double v) { return activate(op, v); }), "mm.1.weight",
                                         F, D, "mm.1.bias");
                       }};
        cases.push_back(c);
    }
    // Builds the same case for one image and for a batch of two, so the batch is checked against
    // two separate single-image passes.
    const auto internvl = [](const char * what, image_batch images) {
        encoder_case c{
            what,
            "internvl",
            images,
            [](projector_file & f) {
                set_merge(f);
                f.add_tensor("v.class_embd", NABLA_TYPE_F32, {E});
                // 17 positions are one for the class row and 16 for the 4 x 4 patches.
                f.add_tensor("v.position_embd.weight", NABLA_TYPE_F32, {E, 17});
                f.add_tensor("mm.model.mlp.0.weight", NABLA_TYPE_F32, {4 * E});
                f.add_tensor("mm.model.mlp.0.bias", NABLA_TYPE_F32, {4 * E});
                mm_pair(f, "mm.model.mlp.1", 4 * E, F);
                mm_pair(f, "mm.model.mlp.3", F, D);
            },
            [](const projector_weights & W, const vecd & x, int64_t gx, int64_t gy) {
                // its own merge: [2E, gy/2, gx] -> swap -> [4E, gy/2, gx/2] -> swap
                vecd h = swap12(x, 2 * E, gy / 2, gx);
                // The first swap puts neighbouring patch rows side by side, and this one restores
                // row order. On the 4 x 4 grid the first merged row joins patches 0, 1, 4 and 5,
                // the second 2, 3, 6 and 7.
                h = swap12(h, 4 * E, gy / 2, gx / 2);
                h = proj_ref::layer_norm(h, 4 * E, 1e-5);
                h = proj_ref::add_rows(proj_ref::mul_rows(h, W.w("mm.model.mlp.0.weight")), W.w("mm.model.mlp.0.bias"));
                h = proj_ref::map(linear(W, h, "mm.model.mlp.1.weight", 4 * E, F, "mm.model.mlp.1.bias"), gelu_table);
                return linear(W, h, "mm.model.mlp.3.weight", F, D, "mm.model.mlp.3.bias");
            },
            [](const projector_weights & W, const vecd & x, int64_t, int64_t) {
                // The class row goes in first, since it has a stored position of its own. The
                // nemotron preludes add positions to the patches alone and put the class rows in
                // front afterwards.
                return proj_ref::add(with_class_rows(W, x), W.w("v.position_embd.weight"));
            }};
        c.n_cls = 1;
        return c;
    };
    cases.push_back(internvl("internvl: class row, own merge, layer norms", {32, 32, 1, false}));
    cases.push_back(internvl("internvl: two images in one batch", {32, 32, 2, false}));
    {
        encoder_case c{"nemotron_v2_vl: stored positions, class rows, squared-ReLU MLP",
                       "nemotron_v2_vl",
                       {32, 32, 1, false},
                       nemotron_shape,
                       [](const projector_weights & W, const vecd & x, int64_t gx, int64_t gy) {
                           return nemotron_projector(W, x, gx, gy, 1e-6);
                       },
                       [](const projector_weights & W, const vecd & x, int64_t, int64_t) {
                           // The sum is taken before the class rows are added, so those two rows
                           // carry no position.
                           return with_class_rows(W, proj_ref::add(x, W.w("v.position_embd.weight")));
                       }};
        c.n_cls = 2;
        cases.push_back(c);
    }
    {
        encoder_case c{"nemotron_omni: one frame, bilinear positions",
                       "nemotron_omni",
                       {48, 32, 1, false},
                       nemotron_shape,
                       [](const projector_weights & W, const vecd & x, int64_t gx, int64_t gy) {
                           return nemotron_projector(W, x, gx, gy, 1e-5);
                       },
                       [](const projector_weights & W, const vecd & x, int64_t gx, int64_t gy) {
                           // The 48 x 32 image has a 6 x 4 grid, so the stored 4 x 4 table is
                           // stretched along x only, here without antialiasing.
                           return with_class_rows(
                               W, proj_ref::add(x, resized_positions(W.w("v.position_embd.weight"), 4, gx, gy, false)));
                       }};
        c.n_cls = 2;
        cases.push_back(c);
    }
    return cases;
}

// The announced rows of a single image. The query needs just the size, and callers multiply by the
// number of images themselves.
int32_t output_rows(const mtmd_model & model, const image_batch & b) {
    mtmd_image_f32 img;
    img.size_x = b.nx;
    img.size_y = b.ny;
    return mtmd_model_n_output_tokens(model, img);
}

projector_file encoder_file(const encoder_case & c, uint64_t seed) {
    projector_file f(seed);
    f.add_model(projector_fixture_type(c.type), dims());
    // an activation the CPU computes exactly; types that fix their own keep it
    f.set_bool("clip.use_silu", true);
    f.add_tensor("v.patch_embd.weight", NABLA_TYPE_F16, {P, P, 3, E});
    // Runs last, so the case can replace or erase what the common part has set up.
    c.shape(f);
    return f;
}

TEST(ProjectorEncoders, AgreeWithTheReferenceAndFillTheAnnouncedRows) {
    for (const encoder_case & c : encoder_cases()) {
        SCOPED_TRACE(c.what);
        projector_weights W(encoder_file(c, 17));
        const image_batch & b = c.images;
        // The images lie one after another, each with three full planes, and the loop below cuts
        // them apart in the same order.
        const std::vector<float> raw = pixels((size_t) (b.nx * b.ny * 3 * b.n), 23);
        projector_graph_env env(W.model(), 0);
        const std::vector<float> got = env.run_model(make_batch(b), {{"inp_raw", raw}});

        vecd want;
        const size_t per_image = (size_t) (b.nx * b.ny * 3);
        for (int i = 0; i < b.n; ++i) {
            const vecd one(raw.begin() + (long) (i * per_image), raw.begin() + (long) ((i + 1) * per_image));
            // Each image goes through the reference alone, so a batch agrees only if its images do
            // not influence one another.
            const vecd out = encoder_reference(W, c, one, b.nx, b.ny);
            want.insert(want.end(), out.begin(), out.end());
        }
        const int32_t n_rows = output_rows(W.model(), b);
        EXPECT_EQ(mtmd_model_n_mmproj_embd(W.model()), D);
        EXPECT_EQ(got.size(), (size_t) (n_rows * D * b.n));
        EXPECT_EQ(want.size(), (size_t) (n_rows * D * b.n));
        // Stops before rel_err, which compares the two value by value.
        ASSERT_EQ(got.size(), want.size());
        EXPECT_LT(rel_err(got, want), 1e-4);
    }
}

TEST(ProjectorEncoders, NemotronOmniFeedsFramesThroughTheTwoFrameKernel) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Relies on nemotron_omni being the last case. Its prelude and projector are reused as they
    // are, and only the patch embedding differs for two frames.
    const encoder_case base = encoder_cases().back();
    projector_file f = encoder_file(base, 29);
    // Six input channels, three for each of the two frames.
    f.add_tensor("v.patch_embd.weight.1", NABLA_TYPE_F16, {P, P, 6, E});
    projector_weights W(std::move(f));
    const int nx = 48;
    const int ny = 32;
    const int64_t gx = nx / P;
    const int64_t gy = ny / P;
    const size_t per_image = (size_t) (nx * ny * 3);
    projector_graph_env env(W.model(), 0);

    const struct {
        const char * what;
        int n;
        bool two_frames;
    } cases[] = {
        {"one image fed as both frames", 1, true},
        {"two images as the two frames", 2, false},
        {"two images, flag set", 2, true},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<float> raw = pixels(per_image * (size_t) c.n, 31);
        const std::vector<float> got = env.run_model(make_batch({nx, ny, c.n, c.two_frames}), {{"inp_raw", raw}});

        // six channels: the image twice, or the two images one after the other; no patch bias
        vecd frames(raw.begin(), raw.end());
        // A single image flagged as two frames is repeated, so both halves of the six-channel
        // kernel see the same pixels.
        if (c.n == 1) {
            frames.insert(frames.end(), raw.begin(), raw.end());
        }
        vecd x = patch_reference(frames, nx, ny, 1, W.w("v.patch_embd.weight.1"), P, E, 6);
        x = base.prelude(W, x, gx, gy);
        // The 2 stands for the class rows that base.prelude adds, and the same number is skipped
        // in the next line.
        x = layers(W, x, 2 + gx * gy, NORM_TYPE_NORMAL);
        const vecd want = base.reference(W, rows(x, E, 2, gx * gy), gx, gy);

        // Two frames are folded into one embedding, so the output has the rows of one image even
        // when two were passed in.
        EXPECT_EQ(got.size(), (size_t) (output_rows(W.model(), {nx, ny, 1, false}) * D));
        ASSERT_EQ(got.size(), want.size());
        EXPECT_LT(rel_err(got, want), 1e-4);
    }
    // A third image fits neither the single image nor the pair of frames, so the run has to stop.
    EXPECT_DEATH(env.run_model(make_batch({nx, ny, 3, false}), {}),
                 "NABLA_ASSERT\\(n_batch == 1 \\|\\| n_batch == 2\\)");
}

TEST(ProjectorEncoders, RefuseWhatTheyCannotEncode) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<encoder_case> all = encoder_cases();
    // Returns a copy of the first case of that type, so internvl yields the single-image one. An
    // unknown type throws, which makes a misspelt table row fail loudly.
    const auto find = [&](const std::string & type) {
        for (const encoder_case & c : all) {
            if (c.type == type) {
                return c;
            }
        }
        throw std::invalid_argument(type);
    };
    // Position tables are resized where the grid changes, so that the intended check is the one
    // reached: 32 x 24 pixels need 4 * 3 = 12 entries, and internvl at 24 x 32 needs 12 and one
    // for its class row.
    const struct {
        const char * what;
        const char * type;
        image_batch images;
        std::function<void(projector_file &)> change;
        const char * message;
    } cases[] = {
        // positions stored for the grid, so only the pooling can refuse it
        {"gemma3 grid not square",
         "gemma3",
         {32, 24, 1, false},
         [](projector_file & f) {
             f.add_tensor("v.position_embd.weight", NABLA_TYPE_F32, {E, 12});
         },
         "NABLA_ASSERT\\(n_patches_x == n_patches_y\\)"},
        {"internvl without a class row",
         "internvl",
         {32, 32, 1, false},
         [](projector_file & f) { f.erase_tensor("v.class_embd"); },
         "NABLA_ASSERT\\(model.class_embedding != nullptr\\)"},
        {"nemotron_v2_vl without a class row",
         "nemotron_v2_vl",
         {32, 32, 1, false},
         [](projector_file & f) { f.erase_tensor("v.class_embd"); },
         "NABLA_ASSERT\\(model.class_embedding != nullptr\\)"},
        {"nemotron_omni two frames without the kernel",
         "nemotron_omni",
         {48, 32, 1, true},
         nullptr,
         "NABLA_ASSERT\\(model.patch_embeddings_1 != nullptr\\)"},
        {"nemotron_omni two frames with a three-channel kernel",
         "nemotron_omni",
         {48, 32, 2, false},
         [](projector_file & f) {
             f.add_tensor("v.patch_embd.weight.1", NABLA_TYPE_F16, {P, P, 3, E});
         },
         "NABLA_ASSERT\\(model.patch_embeddings_1->ne\\[2\\] == 6\\)"},
        {"internvl grid the merge does not divide",
         "internvl",
         {24, 32, 1, false},
         [](projector_file & f) {
             f.add_tensor("v.position_embd.weight", NABLA_TYPE_F32, {E, 13});
         },
         "NABLA_ASSERT\\(n_patches_x % scale_factor == 0 && n_patches_y % scale_factor == 0\\)"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        projector_file f = encoder_file(find(c.type), 37);
        if (c.change) {
            // The change is applied on top of the case's own shape, so a row only names what it
            // breaks.
            c.change(f);
        }
        projector_weights W(std::move(f));
        projector_graph_env env(W.model(), 0);
        EXPECT_DEATH(env.run_model(make_batch(c.images), {}), c.message);
    }

    // a type of the default builder without a projector of its own
    projector_weights W(encoder_file(find("gemma3"), 41));
    projector_graph_env env(W.model(), 0);
    // The type is switched after loading, so the weights are still those of gemma3 and the builder
    // meets a type it has no projector for.
    W.model().proj_type = PROJECTOR_TYPE_PIXTRAL;
    const mtmd_image_f32 img = make_batch({32, 32, 1, false}).entries.front();   // the builder keeps a reference
    mtmd_graph_siglip g(env.subctx(), img);
    EXPECT_DEATH(g.build(), "SigLIP: Unsupported projector type");
    // The death check runs its statement in a child process, so this process goes on and puts the
    // type back before env and W are destroyed.
    W.model().proj_type = PROJECTOR_TYPE_GEMMA3;
}

// Both limits have to be met. One layer fewer at 3200 wide, or a width one smaller at 45 layers,
// already gives the normal norm.
TEST(ProjectorEncoders, InternvlUsesRmsNormsOnlyAtItsLargestSize) {
    const struct {
        int n_embd;
        int n_layer;
        norm_type want;
    } cases[] = {
        {3200, 45, NORM_TYPE_RMS},    {3200, 44, NORM_TYPE_NORMAL}, {3199, 45, NORM_TYPE_NORMAL},
        {1024, 24, NORM_TYPE_NORMAL}, {32, 2, NORM_TYPE_NORMAL},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(testing::Message() << c.n_embd << " wide, " << c.n_layer << " layers");
        EXPECT_EQ(mtmd_internvl_norm_type(c.n_embd, c.n_layer), c.want);
    }
}

TEST(ProjectorEncoders, OnlyInternvlTakesBatchesOfAnySize) {
    projector_weights W(encoder_file(encoder_cases().front(), 43));
    projector_graph_env env(W.model(), 0);
    // Kept in a named variable because the builders hold a reference to it. They are only
    // constructed here and never built, so gemma3 weights do for all four.
    const mtmd_image_f32 img = make_batch({32, 32, 1, false}).entries.front();
    EXPECT_FALSE(mtmd_graph_siglip(env.subctx(), img).supports_any_batch_size());
    EXPECT_TRUE(mtmd_graph_internvl(env.subctx(), img).supports_any_batch_size());
    EXPECT_FALSE(mtmd_graph_nemotron_v2_vl(env.subctx(), img).supports_any_batch_size());
    EXPECT_FALSE(mtmd_graph_nemotron_omni(env.subctx(), img).supports_any_batch_size());
}

// A picture of gradients and a bright square, shifted by `shift`, so every channel varies along
// both axes and two pictures differ.
mtmd_image_u8 test_picture(int32_t shift) {
    mtmd_image_u8 pic;
    mtmd_image_u8_set_size(pic, {100, 60}, false);
    for (int32_t y = 0; y < pic.ny; ++y) {
        for (int32_t x = 0; x < pic.nx; ++x) {
            // Pixels are interleaved, three bytes each and row by row, unlike the planes the
            // encoder reads.
            uint8_t * p = &pic.buf[((size_t) y * (size_t) pic.nx + (size_t) x) * 3];
            // A square 20 pixels wide that moves right with the shift, so pictures with different
            // shifts differ in the red channel too.
            const bool square = x >= 30 + shift && x < 50 + shift && y >= 20 && y < 40;
            // The picture is 100 x 60, so dividing by 99 and 59 makes the gradients reach exactly
            // 255 in the last column and row.
            p[0] = (uint8_t) (square ? 250 : (x * 255) / 99);
            p[1] = (uint8_t) ((y * 255) / 59);
            p[2] = (uint8_t) (((x + y + shift) * 7) % 256);
        }
    }
    return pic;
}

// The encoder input of one normalised picture: channel c of pixel (x, y) at c*nx*ny + y*nx + x,
// each value in half precision as the patch convolution reads it.
vecd normalised_planes(const mtmd_image_u8 & img, const std::array<float, 3> & mean, const std::array<float, 3> & sd) {
    const size_t plane = (size_t) img.nx * (size_t) img.ny;
    vecd out(plane * 3);
    for (size_t p = 0; p < plane; ++p) {
        for (size_t c = 0; c < 3; ++c) {
            // Goes from interleaved bytes to planes. A red value of 255 becomes (1 - 0.48145466) /
            // 0.26862954, about 1.93, before it is rounded to half.
            out[c * plane + p] = half((img.buf[p * 3 + c] / 255.0 - mean[c]) / sd[c]);
        }
    }
    return out;
}

// Covers the way from a picture through resizing, normalising and the sub-context's encode, where
// the earlier test feeds random planes straight into the graph.
TEST(ProjectorEncoders, PicturesFromThePreprocessingHelpersEncodeIntoTheAnnouncedRows) {
    const std::array<float, 3> mean = {0.48145466f, 0.4578275f, 0.40821073f};
    const std::array<float, 3> sd = {0.26862954f, 0.26130258f, 0.27577711f};
    for (const encoder_case & c : encoder_cases()) {
        SCOPED_TRACE(c.what);
        projector_weights W(encoder_file(c, 19));
        mtmd_model & model = W.model();
        // Set before push_image, which is handed these hparams. The reference normalises with the
        // same constants.
        model.hparams.image_mean = mean;
        model.hparams.image_std = sd;
        const image_batch & b = c.images;

        mtmd_image_preproc_out pre;
        vecd want;
        for (int i = 0; i < b.n; ++i) {
            mtmd_image_u8 sized;
            // Resizes to the exact size of the case, so the patch grid is the one its stored or
            // resampled positions expect. The shift of 7 * i makes the two pictures of a batch
            // differ.
            mtmd_image_resize(test_picture(7 * i), sized, b.nx, b.ny, {RESIZE_ALGO_BICUBIC, false});
            push_image(pre, model.hparams, sized, true);
            // The reference starts from the same resized picture, so the resizing itself is not
            // compared, only the normalising and what follows it.
            const vecd one = encoder_reference(W, c, normalised_planes(sized, mean, sd), b.nx, b.ny);
            want.insert(want.end(), one.begin(), one.end());
        }
        mtmd_image_f32_batch batch;
        batch.entries = pre.entries;
        batch.two_frames = b.two_frames;

        const int32_t n_rows = mtmd_model_n_output_tokens(model, batch.entries[0]);
        ASSERT_EQ(want.size(), (size_t) (n_rows * D * b.n));
        // the plain attention path, then fused attention (the automatic choice on the CPU), whose
        // half-precision keys and values cost a few more digits
        const struct {
            int32_t flash_attn;
            double tolerance;
        } paths[] = {{0, 1e-4}, {-1, 1e-3}};
        for (const auto & p : paths) {
            SCOPED_TRACE(p.flash_attn);
            // Sized for the whole batch in advance and filled with NaN, so a value the encode
            // never writes cannot pass for a plausible zero.
            std::vector<float> got((size_t) n_rows * (size_t) mtmd_model_n_mmproj_embd(model) * (size_t) b.n, NAN);
            mtmd_backends backends(nullptr, 2, (size_t) model.max_graph_nodes);
            mtmd_subctx_params params;
            params.flash_attn_type = p.flash_attn;
            // The attention choice is fixed by the parameters at construction, so each path gets a
            // sub-context and backends of its own.
            mtmd_subctx sc(model, backends, params);
            ASSERT_TRUE(sc.encode_simple(2, batch, got));
            // The automatic setting of -1 has to have resolved to 1 here; otherwise the second
            // pass would merely repeat the plain path under a looser tolerance.
            EXPECT_EQ(sc.flash_attn_type, p.flash_attn == 0 ? 0 : 1);
            EXPECT_LT(rel_err(got, want), p.tolerance);
        }
    }
}

}   // namespace
