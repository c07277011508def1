// The granite4_vision encoder encoded through a sub-context, which fills the blocks' window and
// query orders, against a double-precision forward pass that takes each tile, window and Q-Former
// on its own: pooled and gathered queries, several projection blocks, and a tiled picture stitched,
// cropped and closed row by row with newlines.
#include "encoders/vision/mtmd-graph-granite4-vision.h"

#include "encoders/vision/mtmd-vision-inputs.h"
#include "projector-encoder-reference.h"
#include "projector-graph-env.h"
#include "projector-vit-reference.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace tarn_test;
using proj_ref::vecd;

namespace {

// The sizes depend on each other: E must be a multiple of 64, S of WS, and S must be twice OUT for
// the gathered queries. Here a tile has S = 32 / 4 = 8 patches a side, cut into 2 x 2 windows of 4
// x 4 patches.
const int64_t E = 128;   // encoder width: two Q-Former heads of 64
const int64_t H = 4;     // encoder heads
const int64_t P = 4;     // patch size
const int64_t T = 32;    // tile side in pixels: 8 x 8 patches
const int64_t S = T / P;
const int64_t WS = 4;   // window side: 2 x 2 windows per tile
const int64_t QS = 2;   // query side: out_side 4
// Each window yields QS x QS tokens, so a tile gives 2 * (8 / 4) = 4 tokens a side, 16 in all.
const int64_t OUT = QS * (S / WS);
const int64_t FQ = 96;   // Q-Former feed-forward width
const int64_t DP = 40;   // width of one block's output

// feature_layers and offsets run in parallel, one entry per projection block. A negative offset
// averages the patches into queries, 0 to 3 picks one patch of every 2 x 2 cell. The picture size
// is used by the reference only when there is a grid.
struct granite_case {
    const char * what;
    uint32_t n_layer;
    std::vector<int32_t> feature_layers;
    std::vector<int32_t> offsets;
    int grid_x, grid_y;     // 0: one tile, no grid
    int orig_nx, orig_ny;   // the source picture
    int32_t n_rows;         // expected output rows
};

projector_dims dims(uint32_t n_layer) {
    projector_dims d;
    d.n_embd = (uint32_t) E;
    d.n_ff = 64;
    d.n_head = (uint32_t) H;
    d.n_layer = n_layer;
    d.projection_dim = (uint32_t) DP;
    d.patch_size = (uint32_t) P;
    d.image_size = (uint32_t) T;
    d.wtype = NABLA_TYPE_F32;
    return d;
}

projector_file granite_file(const granite_case & c, uint64_t seed) {
    projector_file f(seed);
    f.add_model(projector_fixture_type("granite4_vision"), dims(c.n_layer));
    for (const std::string & n : f.tensor_names()) {
        // Block tensors that come with the model are dropped, so the loop below alone sets how
        // many blocks there are and how wide. The prefix compared is 11 characters long.
        if (n.compare(0, 11, "v.proj_blk.") == 0) {
            f.erase_tensor(n);
        }
    }
    f.set_arr_i32("clip.vision.feature_layer", c.feature_layers);
    f.set_arr_i32("clip.vision.projector.spatial_offsets", c.offsets);
    f.set_u32("clip.vision.projector.query_side", (uint32_t) QS);
    f.set_u32("clip.vision.projector.window_side", (uint32_t) WS);
    // The newline is as wide as one block's output, not as the joined row; it is repeated once per
    // block when a row is closed.
    f.add_tensor("v.image_newline", NABLA_TYPE_F32, {DP});
    const nabla_type f32 = NABLA_TYPE_F32;
    for (size_t b = 0; b < c.feature_layers.size(); ++b) {
        const std::string p = "v.proj_blk." + std::to_string(b) + ".";
        // One set of queries and one set of patch positions serve all windows of a block, so they
        // have QS * QS = 4 and WS * WS = 16 rows whatever the tile size.
        f.add_tensor(p + "query", f32, {E, QS * QS}).add_tensor(p + "img_pos", f32, {E, WS * WS});
        for (const char * n : {"norm", "post_norm", "self_attn_norm", "cross_attn_norm", "ffn_norm"}) {
            f.add_tensor(p + n + ".weight", f32, {E}).add_tensor(p + n + ".bias", f32, {E});
        }
        for (const char * n : {"self_attn_q", "self_attn_k", "self_attn_v", "self_attn_out", "cross_attn_q",
                               "cross_attn_k", "cross_attn_v", "cross_attn_out"}) {
            f.add_tensor(p + n + ".weight", f32, {E, E}).add_tensor(p + n + ".bias", f32, {E});
        }
        f.add_tensor(p + "ffn_up.weight", f32, {E, FQ}).add_tensor(p + "ffn_up.bias", f32, {FQ});
        f.add_tensor(p + "ffn_down.weight", f32, {FQ, E}).add_tensor(p + "ffn_down.bias", f32, {E});
        f.add_tensor(p + "linear.weight", f32, {E, DP}).add_tensor(p + "linear.bias", f32, {DP});
    }
    return f;
}

vecd linear(const projector_weights & W, const vecd & x, const std::string & p, int64_t in, int64_t out) {
    return proj_ref::add_rows(proj_ref::mul_mat(W.w(p + ".weight"), in, out, x), W.w(p + ".bias"));
}

// The row width is fixed to E, so this fits encoder and Q-Former rows but not the projected ones.
// eps is a parameter because the block's input norm uses the model's value and the Q-Former uses
// 1e-12.
vecd norm_affine(const projector_weights & W, const vecd & x, const std::string & p, double eps) {
    return proj_ref::add_rows(proj_ref::mul_rows(proj_ref::layer_norm(x, E, eps), W.w(p + ".weight")),
                              W.w(p + ".bias"));
}

vecd rows_of(const vecd & x, const std::vector<int64_t> & idx) {
    // Rows come out in the order of idx, not in token order; block_reference() uses the same index
    // list to put the results back.
    vecd out;
    for (const int64_t i : idx) {
        out.insert(out.end(), x.begin() + i * E, x.begin() + (i + 1) * E);
    }
    return out;
}

// The token indexes of window (wy, wx) of side w over a grid of side a, row-major inside.
std::vector<int64_t> window_rows(int64_t a, int64_t w, int64_t wy, int64_t wx) {
    // With a = 8 and w = 4, window (0, 1) gives 4 to 7, 12 to 15, 20 to 23 and 28 to 31. The same
    // function cuts the query grid: a = 4 and w = 2 give 2, 3, 6, 7 for that window, which covers
    // the same part of the picture.
    std::vector<int64_t> idx;
    for (int64_t r = 0; r < w; ++r) {
        for (int64_t c = 0; c < w; ++c) {
            idx.push_back((wy * w + r) * a + wx * w + c);
        }
    }
    return idx;
}

// The Q-Former of one block over one window's queries q [E, QS^2] and patches e [E, WS^2].
vecd qformer(const projector_weights & W, const std::string & p, const vecd & q, const vecd & e) {
    const double eps = 1e-12;
    const int64_t nq = QS * QS;
    const int64_t ne = WS * WS;
    // Despite its name, post_norm is applied to the queries before the first attention, and the
    // normed queries are also what the first residual adds.
    const vecd qn = norm_affine(W, q, p + "post_norm", eps);
    // Heads are 64 wide, so E = 128 makes two, and 0.125 is 1 / sqrt(64).
    vecd a = proj_ref::attention(linear(W, qn, p + "self_attn_q", E, E), linear(W, qn, p + "self_attn_k", E, E),
                                 linear(W, qn, p + "self_attn_v", E, E), 64, E / 64, E / 64, nq, nq, {}, 0.125, {});
    // The norm comes after the residual sum here, and so it does in the two stages that follow.
    const vecd s =
        norm_affine(W, proj_ref::add(linear(W, a, p + "self_attn_out", E, E), qn), p + "self_attn_norm", eps);
    // Queries come from the self-attention stage, keys and values from the window's patches. The
    // patches get no norm here, as the caller has already normalised them and added their
    // positions.
    a = proj_ref::attention(linear(W, s, p + "cross_attn_q", E, E), linear(W, e, p + "cross_attn_k", E, E),
                            linear(W, e, p + "cross_attn_v", E, E), 64, E / 64, E / 64, nq, ne, {}, 0.125, {});
    const vecd c =
        norm_affine(W, proj_ref::add(linear(W, a, p + "cross_attn_out", E, E), s), p + "cross_attn_norm", eps);
    vecd m = proj_ref::map(linear(W, c, p + "ffn_up", E, FQ), proj_ref::gelu_erf);
    m = proj_ref::add(linear(W, m, p + "ffn_down", FQ, E), c);
    return norm_affine(W, m, p + "ffn_norm", eps);
}

// Block b over one tile's layer output h [E, S^2]: [DP, OUT^2] in row order.
vecd block_reference(const projector_weights & W, const granite_case & c, size_t b, const vecd & h) {
    const std::string p = "v.proj_blk." + std::to_string(b) + ".";
    // The normed rows feed both the queries and the windows' patches, so the norm is applied once,
    // ahead of both.
    const vecd hn = norm_affine(W, h, p + "norm", W.model().hparams.eps);
    vecd ds;
    const int32_t off = c.offsets[b];
    if (off < 0) {
        // the average of each (S / OUT)^2 cell
        const int64_t k = S / OUT;
        ds.assign((size_t) (E * OUT * OUT), 0.0);
        for (int64_t y = 0; y < S; ++y) {
            for (int64_t x = 0; x < S; ++x) {
                for (int64_t i = 0; i < E; ++i) {
                    ds[(size_t) (((y / k) * OUT + x / k) * E + i)] +=
                        hn[(size_t) ((y * S + x) * E + i)] / (double) (k * k);
                }
            }
        }
    } else {
        // one phase of every 2 x 2 cell: bit 1 the row, bit 0 the column
        std::vector<int64_t> idx;
        for (int64_t r = 0; r < OUT; ++r) {
            for (int64_t col = 0; col < OUT; ++col) {
                // With offset 3 both bits are set: output cell (1, 2) takes patch row 3 and column
                // 5, index 3 * 8 + 5 = 29. Offset 1 would take row 2 and column 5, index 21.
                idx.push_back((2 * r + ((off >> 1) & 1)) * S + 2 * col + (off & 1));
            }
        }
        ds = rows_of(hn, idx);
    }
    vecd m((size_t) (E * OUT * OUT));
    for (int64_t wy = 0; wy < S / WS; ++wy) {
        for (int64_t wx = 0; wx < S / WS; ++wx) {
            // Positions are added after the rows are gathered, because img_pos is indexed by the
            // place inside the window and not inside the tile.
            const vecd e = proj_ref::add(rows_of(hn, window_rows(S, WS, wy, wx)), W.w(p + "img_pos"));
            const std::vector<int64_t> qi = window_rows(OUT, QS, wy, wx);
            const vecd r = qformer(W, p, proj_ref::add(rows_of(ds, qi), W.w(p + "query")), e);
            for (size_t k = 0; k < qi.size(); ++k) {
                // The scatter undoes the window order: row k of the result returns to token qi[k].
                // Without it the tokens would stay grouped by window, and the grid stitching,
                // which indexes tiles by row and column, would mix them up.
                std::copy(r.begin() + (long) k * E, r.begin() + (long) (k + 1) * E, m.begin() + qi[k] * E);
            }
        }
    }
    return linear(W, m, p + "linear", E, DP);
}

// [K * DP, OUT^2] per tile, tiles one after another.
std::vector<vecd> tiles_reference(const projector_weights & W, const granite_case & c, const std::vector<float> & raw,
                                  int64_t n_tiles) {
    const size_t K = c.feature_layers.size();
    std::vector<vecd> out;
    for (int64_t n = 0; n < n_tiles; ++n) {
        vecd tile((size_t) (T * T * 3));
        for (int64_t ch = 0; ch < 3; ++ch) {
            for (int64_t y = 0; y < T; ++y) {
                for (int64_t x = 0; x < T; ++x) {
                    // The raw picture is planar with the tiles stacked downwards, so each colour
                    // plane is n_tiles * T rows high. With 3 tiles, channel 1 of tile 2 starts at
                    // row 1 * 96 + 64 = 160.
                    tile[(size_t) ((ch * T + y) * T + x)] = raw[(size_t) ((ch * n_tiles * T + n * T + y) * T + x)];
                }
            }
        }
        vecd x0 = proj_ref::add_rows(patch_reference(tile, T, T, 1, W.w("v.patch_embd.weight"), P, E),
                                     W.w("v.patch_embd.bias"));
        // The position table is added in full to each tile, so every tile is numbered from its own
        // top left corner.
        x0 = proj_ref::add(x0, W.w("v.position_embd.weight"));
        std::vector<vecd> blocks;
        for (size_t b = 0; b < K; ++b) {
            vit_case vc = {"granite4_vision", "granite4_vision", false, (int) H, 0, false,
                           NORM_TYPE_NORMAL,  FFN_GELU_ERF,      false};
            vc.skip_post_ln = true;
            // Each block gets its own forward pass from x0, cut off after the layer it reads:
            // feature layer 20 means 21 layers. The closing norm is skipped, so the block sees the
            // layer's plain output, and feature layers may come in any order.
            const vecd h = vit_reference(W, vc, dims((uint32_t) c.feature_layers[b] + 1), x0, S * S);
            blocks.push_back(block_reference(W, c, b, h));
        }
        vecd joined;
        for (int64_t t = 0; t < OUT * OUT; ++t) {
            for (size_t b = 0; b < K; ++b) {
                // Blocks are joined along the width of each token: first the DP values of block 0,
                // then those of block 1. The order follows the feature_layers list and not the
                // depth of the layers.
                joined.insert(joined.end(), blocks[b].begin() + t * DP, blocks[b].begin() + (t + 1) * DP);
            }
        }
        out.push_back(joined);
    }
    return out;
}

// The overview's tokens, then the detail grid cropped to the picture and closed row by row.
vecd anyres_reference(const projector_weights & W, const granite_case & c, const std::vector<vecd> & tiles) {
    const int64_t d = (int64_t) c.feature_layers.size() * DP;
    // Tile 0 is the overview; its 16 tokens are copied whole, with no newline rows.
    vecd out = tiles[0];
    int64_t w = c.grid_x * OUT;
    int64_t h = c.grid_y * OUT;
    int64_t x0 = 0;
    int64_t y0 = 0;
    // A picture wider than the grid was fitted to the width and has bars above and below, so rows
    // are cropped; otherwise columns are. Equal proportions take the second branch with a pad of
    // 0.
    if ((double) c.orig_nx / c.orig_ny > (double) w / (double) h) {
        // For 300 x 100 on 8 x 4 tokens, floor(8 * 100 / 300) = 2 rows hold the picture, pad is 1,
        // and rows 1 and 2 remain. An odd remainder rounds down and keeps the extra row: 800 x 300
        // needs 3 rows, pad is 0 and all 4 stay. The 1e-7 keeps a quotient just below a whole
        // number from losing a row.
        const int64_t pad = (h - (int64_t) std::floor((double) w * c.orig_ny / c.orig_nx + 1e-7)) / 2;
        y0 = pad;
        h -= 2 * pad;
    } else {
        const int64_t pad = (w - (int64_t) std::floor((double) h * c.orig_nx / c.orig_ny + 1e-7)) / 2;
        x0 = pad;
        w -= 2 * pad;
    }
    const vecd nl = W.w("v.image_newline");
    for (int64_t Y = y0; Y < y0 + h; ++Y) {
        for (int64_t X = x0; X < x0 + w; ++X) {
            // Y and X count tokens across the stitched grid, and the 1 steps over the overview. On
            // a 2 x 1 grid, Y = 1 and X = 5 pick tile 2 and its token 1 * 4 + 1 = 5.
            const vecd & tile = tiles[(size_t) (1 + (Y / OUT) * c.grid_x + X / OUT)];
            const int64_t t = (Y % OUT) * OUT + X % OUT;
            out.insert(out.end(), tile.begin() + t * d, tile.begin() + (t + 1) * d);
        }
        // One newline fills only DP values, so K copies side by side make the single full-width
        // row that ends each kept token row.
        for (size_t k = 0; k < c.feature_layers.size(); ++k) {
            out.insert(out.end(), nl.begin(), nl.end());
        }
    }
    return out;
}

mtmd_image_f32_batch tiled_batch(const granite_case & c, const std::vector<float> & raw, int64_t n_tiles) {
    // All tiles travel as one batch entry, a picture T wide and T * n_tiles high. The grid fields
    // tell how it is to be split, and stay 0 for a single tile.
    mtmd_image_f32_batch batch = planar_batch((int) T, (int) (T * n_tiles), raw);
    batch.entries[0].tile_grid_x = c.grid_x;
    batch.entries[0].tile_grid_y = c.grid_y;
    batch.entries[0].orig_nx = c.orig_nx;
    batch.entries[0].orig_ny = c.orig_ny;
    return batch;
}

TEST(Granite4VisionEncoder, EncodeAgreesWithTheReference) {
    // The last number of each case is worked out by hand, 34 rows for the landscape grid and 40
    // for the portrait one, and checks the model's count and the reference's length alike.
    const granite_case cases[] = {
        {"one tile, one block that pools", 2, {1}, {-1}, 0, 0, 0, 0, (int32_t) (OUT * OUT)},
        {"one tile, one block that gathers", 2, {1}, {0}, 0, 0, 0, 0, (int32_t) (OUT * OUT)},
        {"one tile, two blocks: twice the width", 2, {0, 1}, {-1, 3}, 0, 0, 0, 0, (int32_t) (OUT * OUT)},
        // 8 x 4 stitched tokens of a 3:1 picture keep their middle 2 rows
        {"a 2 x 1 grid of a landscape picture", 2, {1, 0}, {0, -1}, 2, 1, 300, 100, 16 + 2 * (8 + 1)},
        // 4 x 8 stitched tokens of a 1:3 picture keep their middle 2 columns
        {"a 1 x 2 grid of a portrait picture", 1, {0}, {-1}, 1, 2, 100, 300, 16 + 8 * (2 + 1)},
    };
    for (const granite_case & c : cases) {
        SCOPED_TRACE(c.what);
        projector_weights W(granite_file(c, 53));
        mtmd_model & model = W.model();
        model.hparams.warmup_image_size = (int32_t) T;
        // This must match the activation that tiles_reference() hands to vit_reference(); change
        // both together.
        model.hparams.ffn_op = FFN_GELU_ERF;
        // A grid adds the overview to its own tiles: 2 x 1 needs 3.
        const int64_t n_tiles = c.grid_x > 0 ? 1 + (int64_t) c.grid_x * c.grid_y : 1;
        const std::vector<float> raw = pixels((size_t) (T * T * n_tiles * 3), 59);
        const std::vector<vecd> tiles = tiles_reference(W, c, raw, n_tiles);
        const vecd want = c.grid_x > 0 ? anyres_reference(W, c, tiles) : tiles[0];
        mtmd_image_f32_batch batch = tiled_batch(c, raw, n_tiles);
        const int32_t n_rows = mtmd_model_n_output_tokens(model, batch.entries[0]);
        ASSERT_EQ(n_rows, c.n_rows);
        const int32_t width = mtmd_model_n_mmproj_embd(model);
        ASSERT_EQ(width, (int32_t) (c.feature_layers.size() * DP));
        ASSERT_EQ(want.size(), (size_t) n_rows * (size_t) width);
        for (const int flash : {0, 1}) {
            SCOPED_TRACE(flash);
            // Starting from NAN means a value that the encoder leaves unwritten cannot pass for a
            // computed zero.
            std::vector<float> got((size_t) n_rows * (size_t) width, NAN);
            // Backends and sub-context are built anew for each attention setting, so nothing is
            // reused between the two runs. The backends are declared first and so outlive the
            // sub-context that takes them.
            mtmd_backends backends(nullptr, 2, (size_t) model.max_graph_nodes);
            mtmd_subctx_params params;
            params.flash_attn_type = flash;
            mtmd_subctx sc(model, backends, params);
            ASSERT_TRUE(sc.encode_simple(2, batch, got));
            // flash attention keeps keys and values in half precision through three attentions in a row
            EXPECT_LT(rel_err(got, want), flash ? 1e-2 : 1e-4);
        }
    }
}

}   // namespace

namespace {

TEST(Granite4VisionEncoder, NamesEachBlocksStepsAndOutput) {
    // four blocks; block 1 reads layer 20 of 21
    const granite_case c = {"", 21, {3, 20, 0, 5}, {-1, 0, 1, -1}, 0, 0, 0, 0, (int32_t) (OUT * OUT)};
    // The feature layers are deliberately out of order, and 20 is the last valid index with 21
    // layers.
    projector_weights W(granite_file(c, 61));
    W.model().hparams.warmup_image_size = (int32_t) T;
    W.model().hparams.ffn_op = FFN_GELU_ERF;
    const std::vector<float> raw = pixels((size_t) (T * T * 3), 67);
    std::map<std::string, std::vector<float>> inputs = {{"inp_raw", raw}};
    // This run does not go through a sub-context, so the window and query orders are supplied by
    // the test. They are passed as floats, which hold such small indexes exactly.
    for (const auto & in : mtmd_granite4_indexes((int32_t) S, (int32_t) WS, (int32_t) QS, c.offsets)) {
        inputs[in.first] = std::vector<float>(in.second.begin(), in.second.end());
    }
    projector_graph_env env(W.model(), 0);
    const std::vector<float> got = env.run_model(tiled_batch(c, raw, 1), inputs);
    const std::vector<std::string> & names = env.node_names();
    // The names tie block to layer: proj_1_v_out-20 is block 1 reading layer 20, as the second
    // entry of feature_layers says.
    for (const char * want : {"g4v_blk3_sa_out", "g4v_blk0_ca_out", "g4v_blk2_qformer_out", "proj_1_v_out-20",
                              "proj_0_v_out-3", "proj_3_v_out-5", "g4v_mmproj_out"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
    }
    // Four blocks of 40 values make rows of 160, with one row for each of the tile's 16 tokens.
    EXPECT_EQ(env.out_ne(), (std::vector<int64_t>{4 * DP, OUT * OUT, 1, 1}));
    EXPECT_LT(rel_err(got, tiles_reference(W, c, raw, 1)[0]), 1e-4);
}

TEST(Granite4VisionEncoder, RefusesWhatItCannotEncode) {
    // In this style the child process starts the test binary again and runs up to the death
    // statement, instead of going on from a bare fork, which is the sounder choice when other
    // threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const granite_case one = {"", 2, {1}, {-1}, 0, 0, 0, 0, 0};
    // A 2 x 1 grid calls for 3 tiles. The case with 2 fails on the tile count; the newline case
    // passes 3, so that it gets as far as the width check.
    granite_case grid = one;
    grid.grid_x = 2;
    grid.grid_y = 1;
    grid.orig_nx = 200;
    grid.orig_ny = 100;
    // Each case departs from a valid setup in one respect, so the expected condition is the one
    // that stops it. The messages are regular expressions, hence the escaped brackets, plus and
    // star.
    const struct {
        const char * what;
        granite_case c;
        int64_t n_tiles;
        std::function<void(projector_file &)> edit;
        const char * message;
    } cases[] = {
        {"a class token", one, 1, [](projector_file & f) { f.add_tensor("v.class_embd", NABLA_TYPE_F32, {E}); },
         "model.class_embedding == nullptr"},
        {"no position table", one, 1, [](projector_file & f) { f.erase_tensor("v.position_embd.weight"); },
         "model.position_embeddings != nullptr"},
        {"a feature layer past the last", one, 1,
         [](projector_file & f) { f.set_arr_i32("clip.vision.feature_layer", {2}); },
         "vlayer >= 0 && vlayer < n_layer"},
        {"fewer tiles than the grid", grid, 2, nullptr, "cur->ne\\[2\\] == 1 \\+ grid_x \\* grid_y"},
        {"a newline of another width", grid, 3,
         [](projector_file & f) { f.add_tensor("v.image_newline", NABLA_TYPE_F32, {DP + 1}); },
         "nabla_nelements\\(model.image_newline\\) == projection_dim"},
    };
    for (const auto & e : cases) {
        SCOPED_TRACE(e.what);
        projector_file f = granite_file(e.c, 3);
        // The tile-count case has no edit, as its error lies in the batch; calling an empty
        // std::function would throw.
        if (e.edit) {
            e.edit(f);
        }
        // The file is moved into the weights, so edits have to come before this line.
        projector_weights W(std::move(f));
        W.model().hparams.warmup_image_size = (int32_t) T;
        projector_graph_env env(W.model(), 0);
        const std::vector<float> raw((size_t) (T * T * e.n_tiles * 3), 0.0f);
        // The statement runs in a child process, so the abort does not end the loop and the
        // remaining cases still run. Zero pixels will do, because the conditions concern shapes
        // and settings, not pixel values.
        EXPECT_DEATH(env.run_model(tiled_batch(e.c, raw, e.n_tiles), {}), e.message);
    }
}

}   // namespace
