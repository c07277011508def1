/*
 * Encodes a picture cut into tiles and merges features from chosen depths into one set of token
 * rows. build() runs build_encoder() once, hands the output of one chosen layer to each
 * build_proj_block() call and joins the blocks' results along the channels. Each block works in
 * windows and reduces a tile to out_side x out_side tokens; the index inputs it creates are named
 * by block and need values before the graph runs. With a tile grid set, build_anyres() stitches
 * the tiles into one picture and adds newline rows.
 */
#include "mtmd-graph-granite4-vision.h"

#include "encoders/blocks/mtmd-graph-blocks.h"
#include "image/mtmd-image.h"

#include <cmath>
#include <string>

namespace {

// The Q-Former's fixed geometry: heads of 64 values, scale 1/8, norms at 1e-12.
constexpr int64_t k_qf_head = 64;
// Equals 1 / sqrt(64), so it must change together with k_qf_head.
constexpr float k_qf_scale = 0.125f;
constexpr float k_qf_eps = 1e-12f;

// A fatal check reported in the model's own terms, where they differ from the fields' names.
void require(bool ok, const char * what) {
    if (!ok) {
        NABLA_ABORT("NABLA_ASSERT(%s) failed", what);
    }
}

}   // namespace

// tiling holds the tile grid's width and height, then the picture's width and height, of which
// just the ratio is used. image_side counts patches along one tile side, not pixels.
mtmd_graph_granite4_vision::mtmd_graph_granite4_vision(mtmd_subctx & subctx, const mtmd_image_f32 & img,
                                                       const std::array<int32_t, 4> & tiling, int32_t n_tiles,
                                                       int32_t image_side) :
    mtmd_graph(subctx, img),
    grid_x(tiling[0]), grid_y(tiling[1]), orig_nx(tiling[2]), orig_ny(tiling[3]), n_tiles(n_tiles),
    image_side(image_side) {}

// Keeps each layer's output, since the projector blocks pick theirs by layer index; entry il is
// the state after layer il, with no closing norm.
std::vector<nabla_tensor *> mtmd_graph_granite4_vision::build_encoder() {
    const int64_t t = img.nx();
    const int64_t n_pos = (int64_t) image_side * image_side;
    // the tiles are stacked vertically: a picture that is not whole tiles would be read past its end
    NABLA_ASSERT(n_tiles >= 1 && (int64_t) img.ny() == t * n_tiles);

    nabla_tensor * x = build_inp_raw(3);
    if (n_tiles > 1) {
        // The stack [t, t * n_tiles, 3] becomes [t, t, 3, n_tiles]: with t = 384 and 4 tiles, a
        // 384 x 1536 picture turns into 4 batch entries. The swap is needed because each channel
        // plane spans the whole stack.
        x = nabla_reshape_4d(ctx0, x, t * t, n_tiles, 3, 1);
        x = nabla_cont(ctx0, nabla_permute(ctx0, x, 0, 2, 1, 3));
        x = nabla_reshape_4d(ctx0, x, t, t, 3, n_tiles);
    }
    x = nabla_conv_2d(ctx0, model.patch_embeddings_0, x, patch_size, patch_size, 0, 0, 1, 1);
    x = nabla_reshape_3d(ctx0, x, n_pos, n_embd, n_tiles);
    x = nabla_cont(ctx0, nabla_transpose(ctx0, x));
    if (model.patch_bias) {
        x = nabla_add(ctx0, x, model.patch_bias);
    }
    x = nabla_add(ctx0, x, model.position_embeddings);
    nabla_set_name(x, "pos_embed");

    std::vector<nabla_tensor *> outs;
    for (int il = 0; il < n_layer; ++il) {
        const mtmd_layer & layer = model.layers[(size_t) il];
        nabla_tensor * y = build_norm(x, layer.ln_1_w, layer.ln_1_b, NORM_TYPE_NORMAL, eps, il);
        const auto proj = [&](nabla_tensor * w, nabla_tensor * b) {
            nabla_tensor * r = build_mm(w, y);
            if (b) {
                r = nabla_add(ctx0, r, b);
            }
            return nabla_reshape_4d(ctx0, r, d_head, n_head, n_pos, n_tiles);
        };
        nabla_tensor * Q = proj(layer.q_w, layer.q_b);
        nabla_tensor * K = proj(layer.k_w, layer.k_b);
        nabla_tensor * V = proj(layer.v_w, layer.v_b);
        nabla_tensor * a = build_attn(layer.o_w, layer.o_b, Q, K, V, nullptr, kq_scale, il);
        a = nabla_reshape_3d(ctx0, a, n_embd, n_pos, n_tiles);
        nabla_tensor * g = nabla_add(ctx0, a, x);
        nabla_tensor * f = build_norm(g, layer.ln_2_w, layer.ln_2_b, NORM_TYPE_NORMAL, eps, il);
        f = build_ffn(f, layer.ff_up_w, layer.ff_up_b, layer.ff_gate_w, layer.ff_gate_b, layer.ff_down_w,
                      layer.ff_down_b, (ffn_op_type) hparams.ffn_op, il);
        x = nabla_add(ctx0, g, f);
        set_tensor_name_il(x, "layer_out", il);
        outs.push_back(x);
    }
    return outs;
}

// Pooled or picked tokens plus a learned query attend first to each other and then to the patches
// of their own window. Each window is a batch entry, so attention does not cross a window border.
nabla_tensor * mtmd_graph_granite4_vision::build_proj_block(int b, nabla_tensor * h, int vlayer) {
    const mtmd_proj_block & blk = model.proj_blocks[(size_t) b];
    const int64_t w = h->ne[0];
    const int64_t side = image_side;
    const int64_t ws = hparams.proj_window_side;
    const int64_t qs = hparams.proj_query_side;
    // windows must tile the grid, and pooled queries whole windows of patches
    NABLA_ASSERT(ws > 0 && qs > 0 && side % ws == 0);
    // With side 24, ws 8 and qs 4, nw is 3, out_side is 12, and each tile gives 9 windows of 64
    // patches and 16 queries.
    const int64_t nw = side / ws;
    const int64_t out_side = qs * nw;
    const int64_t n_win = nw * nw * n_tiles;
    // One row list per tile. nabla_get_rows matches it to the tile on axis 2, so the entries count
    // from 0 within each tile.
    const auto index = [&](const char * suffix, int64_t count) {
        nabla_tensor * t = nabla_new_tensor_2d(ctx0, NABLA_TYPE_I32, count, n_tiles);
        nabla_format_name(t, "g4v_blk%d_%s", b, suffix);
        nabla_set_input(t);
        return t;
    };

    NABLA_ASSERT(h->ne[1] == image_side * image_side);
    mtmd_set_block_name(h, b, "inp");
    nabla_tensor * hn = build_norm(h, blk.norm_w, blk.norm_b, NORM_TYPE_NORMAL, eps, b);
    mtmd_set_block_name(hn, b, "norm");

    // win_idx must list the patches window by window, because the reshape simply cuts the rows
    // into runs of ws * ws.
    nabla_tensor * enc = nabla_get_rows(ctx0, hn, index("win_idx", side * side));
    enc = nabla_reshape_3d(ctx0, enc, w, ws * ws, n_win);
    mtmd_set_block_name(enc, b, "enc");

    // A block without an offset entry, or with a negative one, averages instead of gathering.
    const int32_t offset =
        (size_t) b < hparams.proj_spatial_offsets.size() ? hparams.proj_spatial_offsets[(size_t) b] : -1;
    nabla_tensor * ds;
    if (offset < 0) {
        NABLA_ASSERT(side % out_side == 0);
        const int k = (int) (side / out_side);
        ds = nabla_reshape_4d(ctx0, hn, w, side, side, n_tiles);
        ds = nabla_cont(ctx0, nabla_permute(ctx0, ds, 2, 0, 1, 3));
        // Pooling acts on axes 0 and 1, so the grid has moved there and the tiles are folded into
        // the channels. For side 24 and out_side 12, k is 2.
        ds = nabla_reshape_3d(ctx0, ds, side, side, w * n_tiles);
        ds = nabla_pool_2d(ctx0, ds, NABLA_OP_POOL_AVG, k, k, k, k, 0.0f, 0.0f);
        ds = nabla_reshape_4d(ctx0, ds, out_side, out_side, w, n_tiles);
        ds = nabla_cont(ctx0, nabla_permute(ctx0, ds, 1, 2, 0, 3));
        ds = nabla_reshape_3d(ctx0, ds, w, out_side * out_side, n_tiles);
    } else {
        // the gather picks one phase of each 2 x 2 cell, so it yields half the side
        NABLA_ASSERT(2 * out_side == side);
        ds = nabla_get_rows(ctx0, hn, index("spatial_idx", out_side * out_side));
    }
    mtmd_set_block_name(ds, b, "downsampled");

    // qwin_idx must use the window order of win_idx, since run i of q is paired with run i of enc.
    nabla_tensor * q = nabla_get_rows(ctx0, ds, index("qwin_idx", out_side * out_side));
    q = nabla_reshape_3d(ctx0, q, w, qs * qs, n_win);
    q = nabla_add(ctx0, q, blk.query);
    mtmd_set_block_name(q, b, "query_embeds");
    nabla_tensor * e = nabla_add(ctx0, enc, blk.img_pos);
    mtmd_set_block_name(e, b, "encoder_embeds");

    require(blk.layers.size() == 1, "blk.qf_proj_layers.size() == 1");
    const mtmd_layer & L = blk.layers[0];
    NABLA_ASSERT(w % k_qf_head == 0);
    const int64_t nh = w / k_qf_head;
    // Flattens to plain rows before the product; heads() or tokens() restores the window axis
    // afterwards.
    const auto linear = [&](nabla_tensor * x, nabla_tensor * wt, nabla_tensor * bias) {
        x = build_mm(wt, nabla_reshape_2d(ctx0, x, x->ne[0], nabla_nelements(x) / x->ne[0]));
        return bias ? nabla_add(ctx0, x, bias) : x;
    };
    const auto heads = [&](nabla_tensor * x, int64_t n) { return nabla_reshape_4d(ctx0, x, k_qf_head, nh, n, n_win); };
    const auto tokens = [&](nabla_tensor * x) { return nabla_reshape_3d(ctx0, x, w, qs * qs, n_win); };

    nabla_tensor * qn = build_norm(q, blk.post_norm_w, blk.post_norm_b, NORM_TYPE_NORMAL, k_qf_eps, b);
    nabla_tensor * s =
        build_attn(L.o_w, L.o_b, heads(linear(qn, L.q_w, L.q_b), qs * qs), heads(linear(qn, L.k_w, L.k_b), qs * qs),
                   heads(linear(qn, L.v_w, L.v_b), qs * qs), nullptr, k_qf_scale, b);
    // The residual adds the normalized queries qn, not q, and each later norm follows its add.
    s = nabla_add(ctx0, tokens(s), qn);
    s = build_norm(s, L.ln_1_w, L.ln_1_b, NORM_TYPE_NORMAL, k_qf_eps, b);
    mtmd_set_block_name(s, b, "sa_out");

    nabla_tensor * c = build_attn(L.cross_o_w, L.cross_o_b, heads(linear(s, L.cross_q_w, L.cross_q_b), qs * qs),
                                  heads(linear(e, L.cross_k_w, L.cross_k_b), ws * ws),
                                  heads(linear(e, L.cross_v_w, L.cross_v_b), ws * ws), nullptr, k_qf_scale, b);
    c = nabla_add(ctx0, tokens(c), s);
    c = build_norm(c, L.cross_norm_w, L.cross_norm_b, NORM_TYPE_NORMAL, k_qf_eps, b);
    mtmd_set_block_name(c, b, "ca_out");

    nabla_tensor * m = nabla_gelu_erf(ctx0, linear(c, L.ff_up_w, L.ff_up_b));
    m = nabla_add(ctx0, tokens(linear(m, L.ff_down_w, L.ff_down_b)), c);
    m = build_norm(m, L.ln_2_w, L.ln_2_b, NORM_TYPE_NORMAL, k_qf_eps, b);
    mtmd_set_block_name(m, b, "qformer_out");

    m = nabla_reshape_3d(ctx0, m, w, out_side * out_side, n_tiles);
    // Tokens are still in window order; unwin_idx must put them back in row-major order per tile,
    // which build_anyres() relies on when it joins tile rows.
    m = nabla_get_rows(ctx0, m, index("unwin_idx", out_side * out_side));
    mtmd_set_block_name(m, b, "unwin");
    nabla_tensor * out = build_mm(blk.linear_w, m);
    if (blk.linear_b) {
        out = nabla_add(ctx0, out, blk.linear_b);
    }
    mtmd_set_block_name(out, b, "out");
    const std::string name = "proj_" + std::to_string(b) + "_v_out";
    set_tensor_name_il(out, name.c_str(), vlayer);
    return out;
}

nabla_tensor * mtmd_graph_granite4_vision::build_anyres(nabla_tensor * cur, int64_t out_side) {
    NABLA_ASSERT(cur->ne[1] == out_side * out_side);
    // Entry 0 is the base, kept uncropped and without newlines; the others fill the grid.
    NABLA_ASSERT(cur->ne[2] == 1 + grid_x * grid_y);
    const int64_t d = cur->ne[0];
    nabla_tensor * base = nabla_view_2d(ctx0, cur, d, out_side * out_side, cur->nb[1], 0);

    // the detail tiles, row-major, stitched into one W x H token grid
    int64_t W = grid_x * out_side;
    int64_t H = grid_y * out_side;
    nabla_tensor * grid =
        nabla_view_3d(ctx0, cur, d, out_side * out_side, (int64_t) grid_x * grid_y, cur->nb[1], cur->nb[2], cur->nb[2]);
    // Swapping tile column and token row lays row r of neighbouring tiles side by side before the
    // flattening to W x H.
    grid = nabla_reshape_4d(ctx0, grid, out_side * d, out_side, grid_x, grid_y);
    grid = nabla_cont(ctx0, nabla_permute(ctx0, grid, 0, 2, 1, 3));
    grid = nabla_reshape_3d(ctx0, grid, d, W, H);

    // cropped back to the picture's aspect ratio; a picture without a size keeps the whole grid
    if (orig_nx > 0 && orig_ny > 0) {
        const float ox = (float) orig_nx;
        const float oy = (float) orig_ny;
        // A relatively wider picture loses rows at the top and bottom. For a 24 x 24 grid and a
        // 1000 x 500 picture, h is 12 and pad 6, leaving rows 6 .. 17. An odd difference keeps one
        // extra row: h = 13 gives pad 5 and 14 rows.
        if (ox / oy > (float) W / (float) H) {
            // The small addend keeps a quotient that lands just under a whole number from being
            // floored one too low.
            const int64_t h = (int64_t) std::floor((double) W * orig_ny / orig_nx + 1e-7);
            const int64_t pad = (H - h) / 2;
            if (pad > 0) {
                grid =
                    nabla_view_3d(ctx0, grid, d, W, H - 2 * pad, grid->nb[1], grid->nb[2], (size_t) pad * grid->nb[2]);
                grid = nabla_cont(ctx0, grid);
                H -= 2 * pad;
            }
        } else {
            // The same on the width; cutting columns leaves gaps between rows, so the copy is
            // needed to make the grid dense.
            const int64_t wc = (int64_t) std::floor((double) H * orig_nx / orig_ny + 1e-7);
            const int64_t pad = (W - wc) / 2;
            if (pad > 0) {
                grid =
                    nabla_view_3d(ctx0, grid, d, W - 2 * pad, H, grid->nb[1], grid->nb[2], (size_t) pad * grid->nb[1]);
                grid = nabla_cont(ctx0, grid);
                W -= 2 * pad;
            }
        }
    }

    const int64_t K = (int64_t) model.proj_blocks.size();
    NABLA_ASSERT(K > 0);
    NABLA_ASSERT(n_mmproj_embd % K == 0);
    NABLA_ASSERT(model.image_newline != nullptr);
    // d is the joined width of the K blocks, so the single newline of d / K values is repeated K
    // times along the channels.
    const int64_t projection_dim = n_mmproj_embd / K;
    NABLA_ASSERT(nabla_nelements(model.image_newline) == projection_dim);
    // the rows must be as wide as the newline made of one copy per block
    NABLA_ASSERT(d == n_mmproj_embd);
    nabla_tensor * nl = nabla_reshape_1d(ctx0, model.image_newline, projection_dim);
    nabla_tensor * nl_all = nl;
    for (int64_t k = 1; k < K; ++k) {
        nl_all = nabla_concat(ctx0, nl_all, nl, 0);
    }
    nl_all =
        nabla_repeat(ctx0, nabla_reshape_3d(ctx0, nl_all, d, 1, 1), nabla_new_tensor_3d(ctx0, grid->type, d, 1, H));
    // One newline ends each of the H rows: a 24 x 12 grid gives 12 * 25 = 300 rows, placed after
    // the 144 of a 12 x 12 base.
    grid = nabla_concat(ctx0, grid, nl_all, 1);
    grid = nabla_reshape_2d(ctx0, grid, d, H * (W + 1));
    return nabla_concat(ctx0, base, grid, 1);
}

nabla_cgraph * mtmd_graph_granite4_vision::build() {
    NABLA_ASSERT(model.patch_embeddings_0 != nullptr);
    NABLA_ASSERT(model.position_embeddings != nullptr);
    NABLA_ASSERT(model.class_embedding == nullptr);
    require(!model.proj_blocks.empty(), "!model.qf_proj_blocks.empty()");
    const std::vector<nabla_tensor *> layers = build_encoder();

    nabla_tensor * cur = nullptr;
    for (size_t b = 0; b < model.proj_blocks.size(); ++b) {
        // A block without a listed layer gets -1 and stops at the assert.
        const int vlayer = b < hparams.feature_layers.size() ? hparams.feature_layers[b] : -1;
        NABLA_ASSERT(vlayer >= 0 && vlayer < n_layer);
        nabla_tensor * out = build_proj_block((int) b, layers[(size_t) vlayer], vlayer);
        cur = cur ? nabla_concat(ctx0, cur, out, 0) : out;
    }

    // Must equal the out_side computed inside build_proj_block(), as build_anyres() checks the row
    // count against it.
    const int64_t out_side = (int64_t) hparams.proj_query_side * (image_side / hparams.proj_window_side);
    if (grid_x >= 1 && grid_y >= 1) {
        cur = build_anyres(cur, out_side);
        nabla_set_name(cur, "g4v_mmproj_out_anyres");
    } else {
        nabla_set_name(cur, "g4v_mmproj_out");
    }
    nabla_graph_expand(gf, cur);
    return gf;
}
