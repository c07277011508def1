// yasa2 encoded through a sub-context against a double-precision model of its convolutional stages,
// its token counts by final grid, its position table and its channel norm's variance floor.
#include "encoders/vision/mtmd-graph-yasa2.h"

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

// The patch convolution takes the side down by 4 and stage 1 halves it once more, so a final grid
// cell covers 8x8 pixels: a 128-pixel side gives 32 and then 16 positions.
const int64_t P = 4;     // patch size
const int64_t C0 = 16;   // channels of stage 0
const int64_t C1 = 24;   // channels of stage 1
const int64_t M = 40;    // projector hidden width
const int64_t D = 48;    // output width

// Stage 0: two blocks at C0; stage 1: a 2x2 down-sampling to C1 and one block.
projector_file yasa2_file(uint64_t seed, int64_t pos_rows) {
    // The hyperparameters take the stage 0 width as n_embd, while the stage 1 and projector widths
    // are carried by the shapes of the tensors added below. All weights are F32, so the reference
    // reads the same values as the encoder without a conversion loss.
    projector_dims d;
    d.n_embd = (uint32_t) C0;
    d.n_layer = 1;
    d.patch_size = (uint32_t) P;
    d.projection_dim = (uint32_t) D;
    d.wtype = NABLA_TYPE_F32;
    projector_file f(seed);
    f.add_model(projector_fixture_type("yasa2"), d);
    // Adds the tensors of one block at width C: a 7x7 kernel with one input channel per output, a
    // norm, an expansion to 4 * C, the response norm at that expanded width, and the projection
    // back to C. The names must match those that run_block reads in the reference.
    const auto block = [&](const std::string & b, int64_t C) {
        f.add_tensor(b + "dw.weight", NABLA_TYPE_F32, {7, 7, 1, C}).add_tensor(b + "dw.bias", NABLA_TYPE_F32, {C});
        f.add_tensor(b + "ln.weight", NABLA_TYPE_F32, {C}).add_tensor(b + "ln.bias", NABLA_TYPE_F32, {C});
        f.add_tensor(b + "pw1.weight", NABLA_TYPE_F32, {C, 4 * C}).add_tensor(b + "pw1.bias", NABLA_TYPE_F32, {4 * C});
        f.add_tensor(b + "grn.weight", NABLA_TYPE_F32, {4 * C}).add_tensor(b + "grn.bias", NABLA_TYPE_F32, {4 * C});
        f.add_tensor(b + "pw2.weight", NABLA_TYPE_F32, {4 * C, C}).add_tensor(b + "pw2.bias", NABLA_TYPE_F32, {C});
    };
    block("v.stage.0.blk.0.", C0);
    block("v.stage.0.blk.1.", C0);
    block("v.stage.1.blk.0.", C1);
    // The down-sampling norm runs before the convolution, so it has the C0 width of the incoming
    // stage and not C1.
    f.add_tensor("v.stage.1.down.ln.weight", NABLA_TYPE_F32, {C0})
        .add_tensor("v.stage.1.down.ln.bias", NABLA_TYPE_F32, {C0});
    f.add_tensor("v.stage.1.down.conv.weight", NABLA_TYPE_F32, {2, 2, C0, C1});
    f.add_tensor("v.stage.1.down.conv.bias", NABLA_TYPE_F32, {C1});
    f.add_tensor("mm.0.weight", NABLA_TYPE_F32, {C1, M}).add_tensor("mm.0.bias", NABLA_TYPE_F32, {M});
    f.add_tensor("mm.2.weight", NABLA_TYPE_F32, {M, D}).add_tensor("mm.2.bias", NABLA_TYPE_F32, {D});
    // The table holds one row of C1 values per position. With zero rows it is erased by name, so
    // the file has no table whatever the fixture put there.
    if (pos_rows > 0) {
        f.add_tensor("v.vision_pos_embed", NABLA_TYPE_F32, {C1, pos_rows});
    } else {
        f.erase_tensor("v.vision_pos_embed");
    }
    return f;
}

// Images are planes: element (c, y, x) at (c*H + y)*W + x.
struct image {
    int64_t W, H, C;
    vecd v;
    // The channel is the slowest index: in a 3x2 image, channel 1 starts at element 6. The
    // position table and the tokens have the channel fastest instead, so values are transposed
    // when they pass between the two.
    double & at(int64_t c, int64_t y, int64_t x) { return v[(size_t) ((c * H + y) * W + x)]; }
    double at(int64_t c, int64_t y, int64_t x) const { return v[(size_t) ((c * H + y) * W + x)]; }
};

image zeros(int64_t W, int64_t H, int64_t C) { return {W, H, C, vecd((size_t) (W * H * C), 0.0)}; }

// Normalizes across the channels at one position at a time, then applies a weight and a bias per
// channel. Neighbouring positions do not influence each other, and the variance is divided by C,
// not C - 1.
image channel_norm(const image & x, const vecd & w, const vecd & b, double eps) {
    image y = x;
    for (int64_t py = 0; py < x.H; ++py) {
        for (int64_t px = 0; px < x.W; ++px) {
            double mean = 0.0;
            for (int64_t c = 0; c < x.C; ++c) {
                mean += x.at(c, py, px);
            }
            mean /= (double) x.C;
            double var = 0.0;
            for (int64_t c = 0; c < x.C; ++c) {
                var += (x.at(c, py, px) - mean) * (x.at(c, py, px) - mean);
            }
            // The floor replaces a small variance instead of being added to it, so a variance
            // above eps is used exactly as computed. ChannelNormFloorsTheVariance depends on this
            // difference.
            var = std::max(var / (double) x.C, eps);
            for (int64_t c = 0; c < x.C; ++c) {
                y.at(c, py, px) = (x.at(c, py, px) - mean) / std::sqrt(var) * w[(size_t) c] + b[(size_t) c];
            }
        }
    }
    return y;
}

// A strided convolution without padding over half-precision inputs, kernel [k, k, IC, OC].
image conv(const image & x, const vecd & k, const vecd & bias, int64_t ks, int64_t OC) {
    // The stride equals the kernel size, so the windows tile the image without overlap. Integer
    // division drops a remainder at the right and bottom edges.
    image y = zeros(x.W / ks, x.H / ks, OC);
    for (int64_t o = 0; o < OC; ++o) {
        for (int64_t py = 0; py < y.H; ++py) {
            for (int64_t px = 0; px < y.W; ++px) {
                double s = bias[(size_t) o];
                for (int64_t c = 0; c < x.C; ++c) {
                    for (int64_t ky = 0; ky < ks; ++ky) {
                        for (int64_t kx = 0; kx < ks; ++kx) {
                            // The flat index follows [kx, ky, input channel, output channel] with
                            // kx fastest. Pixels are rounded to half precision before the product,
                            // while the kernel stays in full precision.
                            s += k[(size_t) (((o * x.C + c) * ks + ky) * ks + kx)] *
                                 half(x.at(c, py * ks + ky, px * ks + kx));
                        }
                    }
                }
                y.at(o, py, px) = s;
            }
        }
    }
    return y;
}

// 7x7 depthwise, padding 3, over half-precision inputs.
image depthwise(const image & x, const vecd & k, const vecd & bias) {
    image y = zeros(x.W, x.H, x.C);
    for (int64_t c = 0; c < x.C; ++c) {
        for (int64_t py = 0; py < x.H; ++py) {
            for (int64_t px = 0; px < x.W; ++px) {
                double s = bias[(size_t) c];
                for (int64_t ky = 0; ky < 7; ++ky) {
                    for (int64_t kx = 0; kx < 7; ++kx) {
                        const int64_t sy = py + ky - 3;
                        const int64_t sx = px + kx - 3;
                        // Samples outside the image are skipped, which equals padding with zeros.
                        // At py = 0 the rows ky = 0..2 map to sy = -3..-1 and add nothing.
                        if (sy >= 0 && sy < x.H && sx >= 0 && sx < x.W) {
                            s += k[(size_t) ((c * 7 + ky) * 7 + kx)] * half(x.at(c, sy, sx));
                        }
                    }
                }
                y.at(c, py, px) = s;
            }
        }
    }
    return y;
}

// Each position's channels through w [IC, OC] plus b.
image pointwise(const image & x, const vecd & w, const vecd & b, int64_t OC) {
    // A fully connected layer over the channels, repeated at every position; W and H stay as they
    // are and the channel count becomes OC.
    image y = zeros(x.W, x.H, OC);
    for (int64_t py = 0; py < x.H; ++py) {
        for (int64_t px = 0; px < x.W; ++px) {
            for (int64_t o = 0; o < OC; ++o) {
                double s = b[(size_t) o];
                for (int64_t c = 0; c < x.C; ++c) {
                    s += w[(size_t) (o * x.C + c)] * x.at(c, py, px);
                }
                y.at(o, py, px) = s;
            }
        }
    }
    return y;
}

// Scales a channel by its own L2 norm over all positions relative to the mean norm of the
// channels, then adds the input back. With two channels of norms 3 and 1 the mean is 2, so the
// ratios are 1.5 and 0.5.
image grn(const image & x, const vecd & gamma, const vecd & beta) {
    vecd g((size_t) x.C, 0.0);
    double mean = 0.0;
    for (int64_t c = 0; c < x.C; ++c) {
        for (int64_t p = 0; p < x.W * x.H; ++p) {
            g[(size_t) c] += x.v[(size_t) (c * x.W * x.H + p)] * x.v[(size_t) (c * x.W * x.H + p)];
        }
        g[(size_t) c] = std::sqrt(g[(size_t) c]);
        mean += g[(size_t) c];
    }
    // The lower bound keeps an all-zero input from dividing 0 by 0: g and v are 0 there, and the
    // output is just beta.
    mean = std::min(std::max(mean / (double) x.C, 1e-6), 1e30);
    image y = x;
    for (int64_t c = 0; c < x.C; ++c) {
        for (int64_t p = 0; p < x.W * x.H; ++p) {
            const double v = x.v[(size_t) (c * x.W * x.H + p)];
            y.v[(size_t) (c * x.W * x.H + p)] = v + gamma[(size_t) c] * v * g[(size_t) c] / mean + beta[(size_t) c];
        }
    }
    return y;
}

// Runs the stages in order: patch convolution and norm, two blocks, down-sampling, one block,
// positions, pooling, and the two-layer projector. The result holds D values per token, row by row
// over the pooled grid, which is the order in which encode returns them.
vecd yasa2_reference(const projector_weights & W, const vecd & raw, int64_t nx, int64_t ny) {
    const double eps = W.model().hparams.eps;
    image x = conv({nx, ny, 3, raw}, W.w("v.patch_embd.weight"), W.w("v.patch_embd.bias"), P, C0);
    x = channel_norm(x, W.w("v.patch_ln.weight"), W.w("v.patch_ln.bias"), eps);
    // The lambda works on x in place and takes the width from x.C, so the same code serves stage 0
    // at 16 channels and stage 1 at 24.
    const auto run_block = [&](const std::string & b) {
        image d = depthwise(x, W.w(b + "dw.weight"), W.w(b + "dw.bias"));
        d = channel_norm(d, W.w(b + "ln.weight"), W.w(b + "ln.bias"), eps);
        d = pointwise(d, W.w(b + "pw1.weight"), W.w(b + "pw1.bias"), 4 * x.C);
        d.v = proj_ref::map(d.v, proj_ref::gelu_erf);
        d = grn(d, W.w(b + "grn.weight"), W.w(b + "grn.bias"));
        d = pointwise(d, W.w(b + "pw2.weight"), W.w(b + "pw2.bias"), x.C);
        // x is untouched until this point, so the sum adds the block's input as a residual to its
        // output.
        x.v = proj_ref::add(x.v, d.v);
    };
    run_block("v.stage.0.blk.0.");
    run_block("v.stage.0.blk.1.");
    x = channel_norm(x, W.w("v.stage.1.down.ln.weight"), W.w("v.stage.1.down.ln.bias"), eps);
    x = conv(x, W.w("v.stage.1.down.conv.weight"), W.w("v.stage.1.down.conv.bias"), 2, C1);
    run_block("v.stage.1.blk.0.");
    if (W.has("v.vision_pos_embed")) {
        const vecd pos = W.w("v.vision_pos_embed");
        // A table is added when its size fits the final grid exactly; otherwise it is ignored, not
        // resized. For an 8x8 grid 64 rows match, while 256 rows do not.
        if ((int64_t) pos.size() == C1 * x.W * x.H) {
            for (int64_t p = 0; p < x.W * x.H; ++p) {
                for (int64_t c = 0; c < C1; ++c) {
                    // The table stores the channels of a position together, whereas the image
                    // stores planes, hence the two different index orders.
                    x.v[(size_t) (c * x.W * x.H + p)] += pos[(size_t) (p * C1 + c)];
                }
            }
        }
    }
    // The pooling window is the side divided by at most 8, rounded down. A side of 16 gives a
    // window of 2 and 8 tokens, 12 gives a window of 1 and keeps 12, 20 gives a window of 2 and 10
    // tokens, and 4 keeps 4.
    const int64_t m = std::max<int64_t>(1, x.W / std::min<int64_t>(x.W, 8));
    const int64_t n = std::max<int64_t>(1, x.H / std::min<int64_t>(x.H, 8));
    vecd tokens;
    for (int64_t ty = 0; ty < x.H / n; ++ty) {
        for (int64_t tx = 0; tx < x.W / m; ++tx) {
            for (int64_t c = 0; c < C1; ++c) {
                double s = 0.0;
                // One counter walks the window of m columns and n rows: for m = 2, j = 3 is the
                // second column of the second row.
                for (int64_t j = 0; j < m * n; ++j) {
                    s += x.at(c, ty * n + j / m, tx * m + j % m);
                }
                tokens.push_back(s / (double) (m * n));
            }
        }
    }
    // Tokens were pushed with their channels together, so they already form the rows of C1 values
    // that the matrix product takes.
    vecd h = proj_ref::add_rows(proj_ref::mul_mat(W.w("mm.0.weight"), C1, M, tokens), W.w("mm.0.bias"));
    h = proj_ref::map(h, proj_ref::gelu_erf);
    return proj_ref::add_rows(proj_ref::mul_mat(W.w("mm.2.weight"), M, D, h), W.w("mm.2.bias"));
}

// Takes planar pixels, as the reference reads them, and stores them interleaved as the batch image
// expects: channel ch of pixel p goes from ch * plane + p to p * 3 + ch.
mtmd_image_f32_batch make_batch(int nx, int ny, const std::vector<float> & planes) {
    mtmd_image_f32_batch batch;
    const size_t plane = (size_t) nx * (size_t) ny;
    mtmd_image_f32 img;
    img.size_x = nx;
    img.size_y = ny;
    img.buf.resize(plane * 3);
    for (size_t p = 0; p < plane; ++p) {
        for (size_t ch = 0; ch < 3; ++ch) {
            img.buf[p * 3 + ch] = planes[ch * plane + p];
        }
    }
    batch.entries.push_back(img);
    return batch;
}

std::vector<float> encode(mtmd_model & model, mtmd_image_f32_batch & batch, size_t n_out) {
    // An element left unwritten stays NaN, which is unequal to itself, so the exact comparisons of
    // two outputs would fail on it.
    std::vector<float> got(n_out, NAN);
    // The backends are declared before the sub-context that is built on them, so they are
    // destroyed after it.
    mtmd_backends backends(nullptr, 2, (size_t) model.max_graph_nodes);
    mtmd_subctx sc(model, backends, mtmd_subctx_params());
    EXPECT_TRUE(sc.encode_simple(2, batch, got));
    return got;
}

// The pixels are rounded to half precision up front. The convolution's own rounding then leaves
// them unchanged, and the encoder and the reference start from identical values.
std::vector<float> half_pixels(size_t n, uint64_t seed) {
    std::vector<float> raw = random_uniform(n, -1.0f, 1.0f, seed);
    for (float & v : raw) {
        v = (float) half(v);
    }
    return raw;
}

TEST(Yasa2Encoder, EncodeAgreesWithTheReference) {
    const struct {
        const char * what;
        int px;             // image side in pixels
        int64_t pos_rows;   // rows of the position table, 0 for none
    } cases[] = {
        {"a 16x16 final grid pooled 2x2, with its position table", 128, 256},
        {"an 8x8 final grid, a table of another grid", 64, 256},
        {"an 8x8 final grid, with its position table", 64, 64},
        {"an 8x8 final grid, no table", 64, 0},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        projector_weights W(yasa2_file(91, c.pos_rows));
        mtmd_model & model = W.model();
        model.hparams.warmup_image_size = 64;
        const std::vector<float> raw = half_pixels((size_t) (c.px * c.px * 3), 93);
        const vecd want = yasa2_reference(W, proj_ref::to_double(raw), c.px, c.px);
        mtmd_image_f32_batch batch = make_batch(c.px, c.px, raw);
        ASSERT_EQ(mtmd_model_n_mmproj_embd(model), D);
        // The output buffer is sized from the reference, so the model's token count has to agree
        // before encode fills it. Both the 128 and the 64 pixel side give 8 * 8 = 64 tokens.
        ASSERT_EQ(want.size(), (size_t) mtmd_model_n_output_tokens(model, batch.entries[0]) * (size_t) D);
        const std::vector<float> got = encode(model, batch, want.size());
        EXPECT_LT(rel_err(got, want), 1e-4);
    }
}

TEST(Yasa2Encoder, PositionTablesOfAnotherGridOrNoneAddNothing) {
    const std::vector<float> raw = half_pixels(64 * 64 * 3, 95);
    std::vector<std::vector<float>> outs;
    // On the 8x8 final grid 63 rows miss the size by one and 256 rows fit a 16x16 grid. Both must
    // give bit for bit the output of the file without a table, which needs the same seed to give
    // the other tensors equal values.
    for (const int64_t rows : {int64_t(0), int64_t(256), int64_t(63), int64_t(64)}) {
        projector_weights W(yasa2_file(97, rows));
        W.model().hparams.warmup_image_size = 64;
        mtmd_image_f32_batch batch = make_batch(64, 64, raw);
        outs.push_back(encode(W.model(), batch, 64 * (size_t) D));
    }
    EXPECT_EQ(outs[0], outs[1]);
    EXPECT_EQ(outs[0], outs[2]);
    EXPECT_NE(outs[0], outs[3]);   // the table of the grid's own size is added
}

TEST(Yasa2Encoder, TokensFollowTheFinalGrid) {
    const struct {
        int px;   // image side: the final grid is px / 8
        // Tokens do not grow steadily with the image: 96 pixels give a 12x12 grid that is not
        // pooled, 144 tokens, while 128 pixels give 16x16 pooled to 8x8, 64 tokens.
        int64_t tokens;
    } grids[] = {{96, 144}, {128, 64}, {32, 16}, {160, 100}};
    for (const auto & g : grids) {
        SCOPED_TRACE(g.px);
        projector_weights W(yasa2_file(5, 0));
        projector_graph_env env(W.model(), 0);
        // The graph is built but not computed, so black pixels are enough; the checks read names
        // and shapes.
        const mtmd_image_f32_batch batch = make_batch(g.px, g.px, std::vector<float>((size_t) (g.px * g.px * 3), 0.f));
        mtmd_graph_yasa2 builder(env.subctx(), batch.entries[0]);
        nabla_cgraph * gf = builder.build();
        const nabla_tensor * out = nabla_graph_node(gf, -1);
        EXPECT_STREQ(nabla_get_name(out), "yasa2_emb");
        EXPECT_EQ(out->ne[0], D);
        EXPECT_EQ(out->ne[1], g.tokens);
        // The named tokens are taken before the projector and so still have the stage 1 width, not
        // D.
        EXPECT_EQ(nabla_graph_get_tensor(gf, "yasa2_tokens")->ne[0], C1);
    }
}

// Positions whose channel variance is below eps are divided by sqrt(eps), not sqrt(var + eps).
TEST(Yasa2Encoder, ChannelNormFloorsTheVariance) {
    projector_weights W(yasa2_file(7, 0));
    projector_graph_env env(W.model(), 0);
    const int64_t Wd = 3, H = 2, C = 4;
    const double eps = 1e-5;
    // With two channels at +small and two at -small the mean is exactly 3 and the variance is
    // small squared, 5e-6, half of the floor.
    const double small = std::sqrt(0.5 * eps);   // variance eps / 2
    std::vector<float> x((size_t) (Wd * H * C));
    const std::vector<float> noise = random_uniform(x.size(), -1.0f, 1.0f, 11);
    for (int64_t c = 0; c < C; ++c) {
        for (int64_t p = 0; p < Wd * H; ++p) {
            const size_t i = (size_t) (c * Wd * H + p);
            // positions 0 and 4: channels 3 +- small; the others spread
            x[i] = p == 0 || p == 4 ? (float) (3.0 + (c % 2 == 0 ? small : -small)) : noise[i];
        }
    }
    const std::vector<float> got = env.run(
        [&](mtmd_graph & g) {
            nabla_tensor * in = nabla_new_tensor_4d(g.ctx0, NABLA_TYPE_F32, Wd, H, C, 1);
            nabla_set_name(in, "x");
            nabla_set_input(in);
            // Without a weight and a bias the builder returns the bare normalized values, which
            // the reference imitates with weights of one and biases of zero.
            return mtmd_yasa2_channel_norm(g.ctx0, in, nullptr, nullptr, (float) eps);
        },
        {{"x", x}});
    ASSERT_EQ(got.size(), x.size());
    const image want =
        channel_norm({Wd, H, C, proj_ref::to_double(x)}, vecd((size_t) C, 1.0), vecd((size_t) C, 0.0), eps);
    EXPECT_LT(proj_ref::max_abs_diff(got, want.v), 1e-4);
    for (int64_t c = 0; c < C; ++c) {
        // The ratio is sqrt(eps / 2) / sqrt(eps) = sqrt(0.5). Dividing by sqrt(var + eps) would
        // give sqrt(0.5 / 1.5), and no floor at all would give 1, so the three rules are told
        // apart.
        const double expect = (c % 2 == 0 ? small : -small) / std::sqrt(eps);   // +-0.707, not +-0.577
        // The expected value uses small before it was rounded into a float near 3, so this
        // tolerance is wider than that of the comparison above.
        EXPECT_NEAR(got[(size_t) (c * Wd * H)], expect, 2e-3);
        EXPECT_NEAR(got[(size_t) (c * Wd * H + 4)], expect, 2e-3);
    }
}

}   // namespace
