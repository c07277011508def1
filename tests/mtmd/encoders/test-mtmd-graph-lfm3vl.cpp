// lfm3vl encoded through a sub-context, which fills its M-RoPE positions, against a double forward
// pass over its convolution and attention layers, and the steps each kind of layer builds.
#include "encoders/vision/mtmd-graph-lfm3vl.h"

#include "projector-graph-env.h"
#include "projector-vit-reference.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace tarn_test;
using proj_ref::vecd;

namespace {

const int64_t E = 32;    // encoder width
const int64_t H = 4;     // query heads
// Half as many as the query heads, so two query heads share each key and value head.
const int64_t HKV = 2;   // key and value heads
// Comes to 8. The rotary sections divide it by 4, so it has to stay a multiple of 4.
const int64_t DH = E / H;
const int64_t F = 64;   // layer feed-forward width
const int64_t M = 40;   // merger hidden width
const int64_t D = 48;   // output width
const int64_t P = 8;    // patch size

// Each layer: 'c' a convolution layer with its spatial kernel, 'g' one without it, 'a' attention.
struct lfm_case {
    const char * what;
    std::string layers;
    bool head_norms;
    bool second_kernel;
    // Picture sides must be multiples of 2 * P = 16, because patches are merged in 2 x 2 blocks.
    int nx, ny, n_frames;
};

// Starts from the fixture's tensors and then erases and adds until the file fits the case. Which
// tensors a layer ends up with follows its letter in c.layers.
projector_file lfm_file(const lfm_case & c, uint64_t seed) {
    projector_dims d;
    d.n_embd = (uint32_t) E;
    d.n_ff = (uint32_t) F;
    d.n_head = (uint32_t) H;
    d.n_layer = (uint32_t) c.layers.size();
    d.projection_dim = (uint32_t) D;
    d.patch_size = (uint32_t) P;
    d.wtype = NABLA_TYPE_F32;
    projector_file f(seed);
    f.add_model(projector_fixture_type("lfm3vl"), d);
    f.erase_tensor("v.position_embd.weight").erase_tensor("v.patch_embd.bias");
    f.erase_tensor("v.post_ln.weight").erase_tensor("v.post_ln.bias");
    f.add_tensor("v.embedding_norm.weight", NABLA_TYPE_F32, {E});
    // With the kernel left out, the model takes a single frame; TwoFramesNeedTheSecondKernel
    // relies on that.
    if (c.second_kernel) {
        f.add_tensor("v.patch_embd.weight.1", NABLA_TYPE_F32, {P, P, 3, E});
    }
    // The merger reads four patches at once, 4 * 32 = 128 values in, and returns D = 48.
    f.add_tensor("mm.0.weight", NABLA_TYPE_F32, {4 * E, M}).add_tensor("mm.0.bias", NABLA_TYPE_F32, {M});
    f.add_tensor("mm.2.weight", NABLA_TYPE_F32, {M, D}).add_tensor("mm.2.bias", NABLA_TYPE_F32, {D});
    for (size_t il = 0; il < c.layers.size(); ++il) {
        const std::string b = "v.blk." + std::to_string(il) + ".";
        for (const char * n : {"attn_q", "attn_k", "attn_v"}) {
            f.erase_tensor(b + n + ".bias");
        }
        if (c.layers[il] == 'a') {
            // Keys and values project to 2 * 8 = 16 values, half the width of the queries.
            f.add_tensor(b + "attn_k.weight", NABLA_TYPE_F32, {E, HKV * DH});
            f.add_tensor(b + "attn_v.weight", NABLA_TYPE_F32, {E, HKV * DH});
            f.add_tensor(b + "attn_out.weight", NABLA_TYPE_F32, {E, E});
            if (c.head_norms) {
                f.add_tensor(b + "attn_q_norm.weight", NABLA_TYPE_F32, {DH});
                f.add_tensor(b + "attn_k_norm.weight", NABLA_TYPE_F32, {DH});
            }
            // An attention layer keeps its attn_out.bias, which the reference adds. The
            // convolution branch below drops it with the other attention tensors.
            continue;
        }
        for (const char * n : {"attn_q", "attn_k", "attn_v", "attn_out"}) {
            f.erase_tensor(b + n + ".weight");
        }
        f.erase_tensor(b + "attn_out.bias");
        // Three times the width: two parts multiplied with each other and one that gates the
        // result.
        f.add_tensor(b + "conv2d_in_proj.weight", NABLA_TYPE_F32, {E, 3 * E});
        f.add_tensor(b + "conv2d_out_proj.weight", NABLA_TYPE_F32, {E, E});
        if (c.layers[il] == 'c') {
            f.add_tensor(b + "conv2d_spatial.weight", NABLA_TYPE_F32, {3, 3, 1, E});
        }
    }
    return f;
}

// GELU in the layers goes through gelu_table() and other kinds through activate(). The merger's
// GELU does not come through here and uses gelu_erf directly.
double act(ffn_op_type kind, double v) { return kind == FFN_GELU ? gelu_table(v) : activate(kind, v); }

vecd lfm_reference(const projector_weights & W, const lfm_case & c, const std::vector<float> & raw) {
    const mtmd_model & model = W.model();
    // A 32 x 48 picture has 4 x 6 = 24 patches, numbered row by row.
    const int64_t gx = c.nx / P, gy = c.ny / P, n = gx * gy;
    const double eps = model.hparams.eps;
    const ffn_op_type ffn = (ffn_op_type) model.hparams.ffn_op;
    const auto rms = [&](const vecd & x, const std::string & w, const std::string & b) {
        vecd y = proj_ref::mul_rows(proj_ref::rms_norm(x, E, eps), W.w(w));
        // The bias is optional: it is added where the file has one.
        return W.has(b) ? proj_ref::add_rows(y, W.w(b)) : y;
    };
    const size_t per = (size_t) (c.nx * c.ny * 3);
    const vecd f0(raw.begin(), raw.begin() + (long) per);
    vecd x = patch_reference(f0, c.nx, c.ny, 1, W.w("v.patch_embd.weight"), P, E);
    if (c.second_kernel) {
        // With both kernels and a single frame, that frame goes through each kernel and the two
        // results are added, as if the picture were shown twice.
        const vecd f1 = c.n_frames == 2 ? vecd(raw.begin() + (long) per, raw.end()) : f0;
        x = proj_ref::add(x, patch_reference(f1, c.nx, c.ny, 1, W.w("v.patch_embd.weight.1"), P, E));
    }
    x = proj_ref::mul_rows(proj_ref::rms_norm(x, E, eps), W.w("v.embedding_norm.weight"));
    // row-major positions y, x, y, x
    std::vector<int32_t> pos((size_t) (4 * n));
    for (int64_t t = 0; t < n; ++t) {
        for (int s = 0; s < 4; ++s) {
            // Four runs of n positions: rows in runs 0 and 2, columns in 1 and 3. With gx = 4,
            // patch 9 has row 2 and column 1.
            pos[(size_t) (s * n + t)] = (int32_t) (s % 2 == 0 ? t / gx : t % gx);
        }
    }
    // Two sections of 2, which add up to the DH / 2 = 4 rotary dimensions given to rope().
    const std::array<int, 4> sections = {(int) DH / 4, (int) DH / 4, 0, 0};
    // The head count is a parameter because queries have H heads and keys HKV.
    const auto turn = [&](const vecd & v, int64_t heads) {
        return proj_ref::rope(v, DH, heads, n, pos, DH / 2, proj_ref::ROPE_VISION, model.hparams.rope_theta, 1.0,
                              sections);
    };
    for (size_t il = 0; il < c.layers.size(); ++il) {
        const std::string b = "v.blk." + std::to_string(il) + ".";
        const vecd h = rms(x, b + "ln1.weight", b + "ln1.bias");
        vecd out;
        if (c.layers[il] == 'a') {
            vecd Q = proj_ref::mul_mat(W.w(b + "attn_q.weight"), E, E, h);
            vecd K = proj_ref::mul_mat(W.w(b + "attn_k.weight"), E, HKV * DH, h);
            const vecd V = proj_ref::mul_mat(W.w(b + "attn_v.weight"), E, HKV * DH, h);
            if (c.head_norms) {
                // Normalising over DH treats each head separately. It has to come before the
                // rotation in turn().
                Q = proj_ref::mul_rows(proj_ref::rms_norm(Q, DH, eps), W.w(b + "attn_q_norm.weight"));
                K = proj_ref::mul_rows(proj_ref::rms_norm(K, DH, eps), W.w(b + "attn_k_norm.weight"));
            }
            // Values go in unrotated. The score scale is 1 / sqrt(8), from the width of a head and
            // not of the whole layer.
            const vecd attn = proj_ref::attention(turn(Q, H), turn(K, HKV), V, DH, H, HKV, n, n, {},
                                                  1.0 / std::sqrt((double) DH), {});
            out =
                proj_ref::add_rows(proj_ref::mul_mat(W.w(b + "attn_out.weight"), E, E, attn), W.w(b + "attn_out.bias"));
        } else {
            const vecd y = proj_ref::mul_mat(W.w(b + "conv2d_in_proj.weight"), E, 3 * E, h);
            vecd g((size_t) (E * n)), cc((size_t) (E * n));
            for (int64_t t = 0; t < n; ++t) {
                for (int64_t e = 0; e < E; ++e) {
                    // The first and last thirds of the projection multiply into g, the signal that
                    // may be convolved. The middle third waits in cc as the gate applied
                    // afterwards.
                    g[(size_t) (t * E + e)] = y[(size_t) (t * 3 * E + e)] * y[(size_t) (t * 3 * E + 2 * E + e)];
                    cc[(size_t) (t * E + e)] = y[(size_t) (t * 3 * E + E + e)];
                }
            }
            if (c.layers[il] == 'c') {
                // 3x3 depthwise over the patch grid, zero padding 1
                const vecd k = W.w(b + "conv2d_spatial.weight");
                vecd s((size_t) (E * n), 0.0);
                for (int64_t py = 0; py < gy; ++py) {
                    for (int64_t px = 0; px < gx; ++px) {
                        for (int64_t e = 0; e < E; ++e) {
                            double acc = 0.0;
                            for (int64_t ky = 0; ky < 3; ++ky) {
                                for (int64_t kx = 0; kx < 3; ++kx) {
                                    // The kernel is centred on the patch. A neighbour outside the
                                    // grid is skipped, which equals a zero border, so patch 0 sums
                                    // just 4 of its 9 taps.
                                    const int64_t sy = py + ky - 1, sx = px + kx - 1;
                                    if (sy >= 0 && sy < gy && sx >= 0 && sx < gx) {
                                        acc +=
                                            k[(size_t) ((e * 3 + ky) * 3 + kx)] * g[(size_t) ((sy * gx + sx) * E + e)];
                                    }
                                }
                            }
                            s[(size_t) ((py * gx + px) * E + e)] = acc;
                        }
                    }
                }
                g = s;
            }
            // Runs for both convolution kinds. For 'g' the signal arrives here without having seen
            // its neighbours, so such a layer does not mix patches.
            for (size_t i = 0; i < g.size(); ++i) {
                g[i] *= cc[i];
            }
            out = proj_ref::mul_mat(W.w(b + "conv2d_out_proj.weight"), E, E, g);
        }
        // The residual takes x from before ln1, and the feed-forward below adds its own residual
        // to this sum.
        const vecd ffn_inp = proj_ref::add(out, x);
        vecd y = rms(ffn_inp, b + "ln2.weight", b + "ln2.bias");
        y = proj_ref::add_rows(proj_ref::mul_mat(W.w(b + "ffn_up.weight"), E, F, y), W.w(b + "ffn_up.bias"));
        y = proj_ref::map(y, [ffn](double v) { return act(ffn, v); });
        y = proj_ref::add_rows(proj_ref::mul_mat(W.w(b + "ffn_down.weight"), F, E, y), W.w(b + "ffn_down.bias"));
        x = proj_ref::add(ffn_inp, y);
    }
    // A layer norm with a fixed epsilon of 1e-6, where the norms in the layers are RMS norms with
    // the model's epsilon.
    x = proj_ref::add_rows(proj_ref::mul_rows(proj_ref::layer_norm(x, E, 1e-6), W.w("mm.input_norm.weight")),
                           W.w("mm.input_norm.bias"));
    // the four patches of each 2x2 block as one row
    vecd blocks;
    for (int64_t by = 0; by < gy / 2; ++by) {
        for (int64_t bx = 0; bx < gx / 2; ++bx) {
            for (int64_t j = 0; j < 4; ++j) {
                // Left to right within a block, upper pair first. With gx = 4, block (1, 1) takes
                // patches 10, 11, 14 and 15. The merger's weights depend on this order.
                const int64_t p = (2 * by + j / 2) * gx + 2 * bx + j % 2;
                blocks.insert(blocks.end(), x.begin() + (long) (p * E), x.begin() + (long) ((p + 1) * E));
            }
        }
    }
    vecd hdn = proj_ref::add_rows(proj_ref::mul_mat(W.w("mm.0.weight"), 4 * E, M, blocks), W.w("mm.0.bias"));
    hdn = proj_ref::map(hdn, proj_ref::gelu_erf);
    return proj_ref::add_rows(proj_ref::mul_mat(W.w("mm.2.weight"), M, D, hdn), W.w("mm.2.bias"));
}

mtmd_image_f32_batch make_batch(const lfm_case & c, const std::vector<float> & planes) {
    mtmd_image_f32_batch batch = planar_batch(c.nx, c.ny, planes, c.n_frames);
    // Marks the two entries as frames of one input rather than two separate pictures.
    batch.two_frames = c.n_frames == 2;
    return batch;
}

// Changes the model in place, so it has to run before a sub-context or a graph is built from the
// model, and before lfm_reference(), which reads rope_theta from it.
void prepare(mtmd_model & model) {
    model.hparams.warmup_image_size = 64;
    model.hparams.rope_theta = 100.0f;   // small enough that the positions turn the pairs visibly
}

// EachLayerBuildsItsOwnSteps finds its cases by their text and TwoFramesNeedTheSecondKernel uses
// entry 0, so renaming or reordering affects those tests too.
std::vector<lfm_case> cases() {
    return {
        {"a convolution layer then an attention layer with head norms", "ca", true, false, 32, 48, 1},
        {"attention then a convolution layer without its spatial kernel", "ag", false, false, 48, 32, 1},
        {"convolution layers only", "cg", false, false, 32, 32, 1},
        {"two frames through the two kernels", "ac", true, true, 32, 48, 2},
        {"one frame through both kernels", "ca", false, true, 48, 48, 1},
    };
}

TEST(Lfm3vlEncoder, EncodeAgreesWithTheReference) {
    for (const lfm_case & c : cases()) {
        SCOPED_TRACE(c.what);
        projector_weights W(lfm_file(c, 101));
        mtmd_model & model = W.model();
        prepare(model);
        std::vector<float> raw = random_uniform((size_t) (c.nx * c.ny * 3 * c.n_frames), -1.0f, 1.0f, 103);
        for (float & v : raw) {
            // Rounding the input up front gives the reference the same values as the encoder, so
            // this loss does not show up as an error.
            v = (float) half(v);   // the convolution reads half-precision columns
        }
        const vecd want = lfm_reference(W, c, raw);
        mtmd_image_f32_batch batch = make_batch(c, raw);
        const int32_t n_rows = mtmd_model_n_output_tokens(model, batch.entries[0]);
        ASSERT_EQ(mtmd_model_n_mmproj_embd(model), D);
        // Ties the token count to the reference: 32 x 48 pixels make 24 patches and 6 merged rows,
        // so 6 * 48 = 288 values.
        ASSERT_EQ(want.size(), (size_t) n_rows * (size_t) D);
        expect_encode_matches(model, batch, want, {{0, 1e-4}, {1, 1e-3}});
    }
}

// The layers whose graph holds the named step.
std::string layers_with(nabla_cgraph * gf, const char * step, int n_layer) {
    // The layer numbers are simply joined, so "01" means layers 0 and 1. That reads clearly while
    // the models have at most ten layers.
    std::string out;
    for (int il = 0; il < n_layer; ++il) {
        const std::string name = std::string(step) + "-" + std::to_string(il);
        out += nabla_graph_get_tensor(gf, name.c_str()) != nullptr ? std::to_string(il) : "";
    }
    return out;
}

// Counts source slots and not nodes: a node that takes the tensor twice adds 2.
int readers_of(nabla_cgraph * gf, const nabla_tensor * t) {
    int n = 0;
    for (int i = 0; i < nabla_graph_n_nodes(gf); ++i) {
        const nabla_tensor * node = nabla_graph_node(gf, i);
        for (int s = 0; s < NABLA_MAX_SRC; ++s) {
            n += node->src[s] == t ? 1 : 0;
        }
    }
    return n;
}

TEST(Lfm3vlEncoder, EachLayerBuildsItsOwnSteps) {
    // Layer numbers follow the letters of the case. In "cg" layer 0 has the spatial kernel and
    // both layers gate, giving "0" and "01".
    const struct {
        const char * model;
        // One attention layer gives 2, one rotation for the queries and one for the keys. With no
        // attention layer nothing reads the positions.
        int readers;                          // nodes reading "positions"
        const char *rope, *spatial, *gated;   // the layers holding each step
    } expect[] = {
        {"convolution layers only", 0, "", "0", "01"},
        {"attention then a convolution layer without its spatial kernel", 2, "0", "", "1"},
        {"a convolution layer then an attention layer with head norms", 2, "1", "0", "0"},
    };
    for (const auto & e : expect) {
        SCOPED_TRACE(e.model);
        lfm_case c;
        for (const lfm_case & k : cases()) {
            // The text must equal one from cases(). Without a match c would stay
            // default-initialised, with no layers and sizes that were not set.
            if (std::string(k.what) == e.model) {
                c = k;
            }
        }
        projector_weights W(lfm_file(c, 5));
        prepare(W.model());
        projector_graph_env env(W.model(), 0);
        // The pixel values do not matter, as the graph is built and inspected but not computed.
        const mtmd_image_f32_batch batch = make_batch(c, std::vector<float>((size_t) (c.nx * c.ny * 3), 0.5f));
        // The builder is used directly, so the names of the steps can be looked up in the graph it
        // returns.
        mtmd_graph_lfm3vl builder(env.subctx(), batch.entries[0]);
        nabla_cgraph * gf = builder.build();
        const int n_layer = (int) c.layers.size();
        const nabla_tensor * positions = nabla_graph_get_tensor(gf, "positions");
        ASSERT_NE(positions, nullptr);   // declared whatever the layers are
        // The tensor itself is there in every case, so its readers are what tells whether the
        // positions are used.
        EXPECT_EQ(readers_of(gf, positions), e.readers);
        EXPECT_EQ(layers_with(gf, "Qcur_rope", n_layer), e.rope);
        EXPECT_EQ(layers_with(gf, "Kcur_rope", n_layer), e.rope);
        // Both steps belong to the spatial kernel: a layer without it goes straight to the gating
        // steps checked next.
        EXPECT_EQ(layers_with(gf, "conv_spatial", n_layer), e.spatial);
        EXPECT_EQ(layers_with(gf, "conv_gated_2d", n_layer), e.spatial);
        EXPECT_EQ(layers_with(gf, "conv_gated", n_layer), e.gated);
        EXPECT_EQ(layers_with(gf, "conv_mul", n_layer), e.gated);
        // Index -1 is the last node, taken here as the graph's output: one row of D values per
        // merged block.
        const nabla_tensor * out = nabla_graph_node(gf, -1);
        EXPECT_EQ(out->ne[0], D);
        EXPECT_EQ(out->ne[1], mtmd_model_n_output_tokens(W.model(), batch.entries[0]));
    }
}

TEST(Lfm3vlEncoder, TwoFramesNeedTheSecondKernel) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Entry 0 is built without the second kernel; raising the frame count is the one thing that
    // makes it invalid.
    lfm_case c = cases()[0];
    c.n_frames = 2;
    projector_weights W(lfm_file(c, 9));
    prepare(W.model());
    projector_graph_env env(W.model(), 0);
    const mtmd_image_f32_batch batch = make_batch(c, std::vector<float>((size_t) (c.nx * c.ny * 3 * 2), 0.0f));
    // The parentheses are escaped because the message is matched as a regular expression. The
    // input map is empty since the assertion is expected to stop the run before values are needed.
    EXPECT_DEATH(env.run_model(batch, {}), "NABLA_ASSERT\\(n_batch == 1\\) failed");
}

}   // namespace
