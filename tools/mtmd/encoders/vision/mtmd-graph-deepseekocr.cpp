/*
 * Builds two document encoders that share one windowed-attention backbone. build_sam() turns
 * pixels into a small feature map, sam_tokens() flattens it into rows, and each build() feeds
 * those rows to build_vit() and projects the result with mm_fc_w and mm_fc_b. The first encoder
 * also cuts strips into tiles and places newline rows by grid row; the second appends learned
 * queries and keeps their outputs. Shapes and layout come from the first picture, so
 * require_one_layout() runs before a layout is chosen. The index tensors are created here as
 * inputs and need values before the graph runs.
 */
#include "mtmd-graph-deepseekocr.h"

#include "encoders/blocks/mtmd-graph-blocks.h"
#include "image/mtmd-image.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace {

const float k_sam_eps = 1e-6f;

bool sam_layer_is_global(int il) { return il == 2 || il == 5 || il == 8 || il == 11; }

nabla_tensor * sam_tensor(const mtmd_model & model, const char * name) {
    nabla_tensor * t = mtmd_named_tensor(model, name);
    NABLA_ASSERT(t != nullptr && "the SAM backbone tensor is missing");
    return t;
}

// The rows of table [d, L] for the distances in indices [k_size, q_size]: [d, k_size, q_size]. A
// table of another length is first resampled to the length the sizes need.
nabla_tensor * rel_pos_lookup(nabla_context * ctx0, nabla_tensor * table, nabla_tensor * indices, int64_t q_size,
                              int64_t k_size) {
    NABLA_ASSERT(indices != nullptr);
    NABLA_ASSERT(indices->type == NABLA_TYPE_I32);
    NABLA_ASSERT(indices->ne[0] == k_size);
    NABLA_ASSERT(indices->ne[1] == q_size);
    const int64_t d = table->ne[0];
    // Distances between s positions run from -(s - 1) to s - 1, so the table needs 2s - 1 rows: 27
    // for a window of 14. The indices must therefore lie in 0 .. L - 1.
    const int64_t L = 2 * std::max(q_size, k_size) - 1;
    if (table->ne[1] != L) {
        // Interpolation works on axes 0 and 1, so the length is moved to axis 0 and d serves as
        // the channel count, then both are put back.
        nabla_tensor * t = nabla_cont(ctx0, nabla_transpose(ctx0, table));
        t = nabla_reshape_3d(ctx0, t, table->ne[1], 1, d);
        t = nabla_interpolate(ctx0, t, L, 1, d, 1, NABLA_SCALE_MODE_BILINEAR);
        t = nabla_reshape_2d(ctx0, t, L, d);
        table = nabla_cont(ctx0, nabla_transpose(ctx0, t));
    }
    nabla_tensor * rows = nabla_get_rows(ctx0, table, nabla_reshape_1d(ctx0, indices, k_size * q_size));
    return nabla_reshape_3d(ctx0, rows, d, k_size, q_size);
}

// [W, H, C, N] <-> [C, W, H, N]
nabla_tensor * channels_first(nabla_context * ctx0, nabla_tensor * x) {
    // Each permute argument names where that source axis goes: W to 1, H to 2, C to 0. The copy
    // makes the result contiguous, which the callers' reshapes need.
    return nabla_cont(ctx0, nabla_permute(ctx0, x, 1, 2, 0, 3));
}
nabla_tensor * channels_last(nabla_context * ctx0, nabla_tensor * x) {
    return nabla_cont(ctx0, nabla_permute(ctx0, x, 2, 0, 1, 3));
}

// A table [C, m*m] (rows row-major over an m x m grid) resampled bicubically to [C, l*l].
nabla_tensor * resize_grid_rows(nabla_context * ctx0, nabla_tensor * rows, int64_t m, int64_t l) {
    const int64_t C = rows->ne[0];
    nabla_tensor * t = nabla_reshape_3d(ctx0, nabla_cont(ctx0, rows), C, m, m);
    t = channels_last(ctx0, t);
    t = nabla_interpolate(ctx0, t, l, l, C, 1, NABLA_SCALE_MODE_BICUBIC);
    t = channels_first(ctx0, t);
    return nabla_reshape_2d(ctx0, t, C, l * l);
}

// row [K] repeated to [K, 1, n2, n3]
nabla_tensor * repeat_row(nabla_context * ctx0, nabla_tensor * row, int64_t n2, int64_t n3) {
    nabla_tensor * r = nabla_reshape_4d(ctx0, row, row->ne[0], 1, 1, 1);
    return nabla_repeat_4d(ctx0, r, row->ne[0], 1, n2, n3);
}

// The layout follows the first entry, so every entry must be of its kind and size: an overview
// after a strip, or a strip after an overview, would be laid out as the other.
void require_one_layout(const mtmd_image_f32_batch * imgs, const mtmd_image_f32 & first) {
    if (imgs == nullptr) {
        return;
    }
    for (const mtmd_image_f32 & e : imgs->entries) {
        if (e.is_overview != first.is_overview) {
            throw std::runtime_error("DeepSeek-OCR: mixed overview and non-overview images in batch");
        }
        if (e.nx() != first.nx() || e.ny() != first.ny()) {
            throw std::runtime_error("DeepSeek-OCR: mixed image sizes in batch");
        }
    }
}

}   // namespace

// Pre-norm layers work on x as [C, W, H, N]. Windowed layers cut that grid into a batch of windows
// and join it again, so x has the same shape after every layer and both residual adds fit.
nabla_tensor * mtmd_graph_deepseekocr::build_sam(nabla_tensor * inp) const {
    const int64_t C = hparams.sam_n_embd;
    const int64_t heads = hparams.sam_n_head;
    const int64_t w = hparams.attn_window_size;
    NABLA_ASSERT(heads > 0 && C % heads == 0);
    NABLA_ASSERT(w > 0);
    NABLA_ASSERT((size_t) model.n_sam_layers <= model.sam_layers.size());
    const int64_t d = C / heads;
    const int64_t N = inp->ne[3];

    nabla_tensor * patch_w = sam_tensor(model, "v.sam.patch_embd.weight");
    nabla_tensor * patch_b = sam_tensor(model, "v.sam.patch_embd.bias");
    nabla_tensor * x = nabla_conv_2d(ctx0, patch_w, inp, patch_size, patch_size, 0, 0, 1, 1);
    x = nabla_add(ctx0, x, nabla_reshape_3d(ctx0, patch_b, 1, 1, C));
    x = channels_first(ctx0, x);
    const int64_t Wg = x->ne[1];
    const int64_t Hg = x->ne[2];
    // the position table and the global distances are square
    NABLA_ASSERT(Wg == Hg);

    // Both tables are indexed [key, query]; rel_pos_lookup() uses an entry as a row number, at
    // most 2w - 2 here and 2 * Wg - 2 for the global one.
    nabla_tensor * idx_local = nabla_new_tensor_2d(ctx0, NABLA_TYPE_I32, w, w);
    nabla_set_name(idx_local, "rel_pos_indices_local");
    nabla_set_input(idx_local);
    nabla_tensor * idx_global = nabla_new_tensor_2d(ctx0, NABLA_TYPE_I32, Wg, Hg);
    nabla_set_name(idx_global, "rel_pos_indices_global");
    nabla_set_input(idx_global);
    // both inputs are filled on every encode, whichever kinds of layer the model has
    nabla_graph_expand(gf, idx_local);
    nabla_graph_expand(gf, idx_global);

    nabla_tensor * pos = sam_tensor(model, "v.sam.pos_embd.weight");
    NABLA_ASSERT(pos->ne[0] == C && pos->ne[1] == pos->ne[2]);
    if (pos->ne[1] != Wg) {
        pos = resize_grid_rows(ctx0, nabla_reshape_2d(ctx0, pos, C, pos->ne[1] * pos->ne[2]), pos->ne[1], Wg);
        pos = nabla_reshape_3d(ctx0, pos, C, Wg, Hg);
    }
    x = nabla_add(ctx0, x, pos);

    for (int il = 0; il < model.n_sam_layers; ++il) {
        const mtmd_layer & layer = model.sam_layers[(size_t) il];
        const bool global = sam_layer_is_global(il);
        nabla_tensor * cur = build_norm(x, layer.ln_1_w, layer.ln_1_b, NORM_TYPE_NORMAL, k_sam_eps, il);

        int64_t Wp = Wg;
        int64_t Hp = Hg;
        int64_t t = Wg;
        int64_t u = Hg;
        int64_t v = N;
        nabla_tensor * idx = idx_global;
        if (!global) {
            // pad to whole windows, then one batch entry per window
            const int64_t pw = (w - Wg % w) % w;
            // With a grid side of 64 and w = 14, 64 % 14 = 8 gives a pad of 6, so 70 cells make 5
            // windows per side. The outer % w turns a pad of w into 0 when the side already fits.
            const int64_t ph = (w - Hg % w) % w;
            if (pw != 0 || ph != 0) {
                cur = nabla_pad(ctx0, cur, 0, (int) pw, (int) ph, 0);
            }
            Wp = Wg + pw;
            Hp = Hg + ph;
            // [C, Wp, Hp, N] is read as runs of w cells; swapping the run number with the row
            // inside the window brings the w rows of one window together. Windows are then
            // numbered left to right, top to bottom, entry by entry.
            cur = nabla_reshape_4d(ctx0, cur, w * C, Wp / w, w, (Hp / w) * N);
            cur = nabla_cont(ctx0, nabla_permute(ctx0, cur, 0, 2, 1, 3));
            t = w;
            u = w;
            v = (Wp / w) * (Hp / w) * N;
            cur = nabla_reshape_4d(ctx0, cur, C, t, u, v);
            idx = idx_local;
        }

        nabla_tensor * qkv = nabla_add(ctx0, nabla_mul_mat(ctx0, layer.qkv_w, cur), layer.qkv_b);
        const size_t row = nabla_row_size(qkv->type, d);
        const size_t width = nabla_row_size(qkv->type, C);
        // Q, K and V lie side by side in each qkv row, C values apart. The strides split a C-wide
        // part into heads without copying: for C = 768 and 12 heads, d is 64 and K starts at value
        // 768.
        const auto slice = [&](int k) {
            return nabla_view_4d(ctx0, qkv, d, heads, t * u, v, row, qkv->nb[1], qkv->nb[1] * t * u,
                                 (size_t) k * width);
        };
        nabla_tensor * Q = slice(0);
        nabla_tensor * K = slice(1);
        nabla_tensor * V = slice(2);

        // bias[key (kx, ky), query (qx, qy)] = q . Rw[kx, qx] + q . Rh[ky, qy]
        nabla_tensor * Rw = rel_pos_lookup(ctx0, layer.rel_pos_w, idx, t, t);
        nabla_tensor * Rh = rel_pos_lookup(ctx0, layer.rel_pos_h, idx, u, u);
        // Heads join the batch axis so that one product covers them. nabla_mul_mat pairs axis 2 of
        // both operands, so Qh keeps qy there to match Rh, and Qw swaps the axes to bring qx there
        // for Rw.
        nabla_tensor * Qh = nabla_cont(ctx0, nabla_permute(ctx0, Q, 0, 2, 1, 3));
        Qh = nabla_reshape_4d(ctx0, Qh, d, t, u, heads * v);
        nabla_tensor * Qw = nabla_cont(ctx0, nabla_permute(ctx0, Qh, 0, 2, 1, 3));
        nabla_tensor * rel_h = nabla_mul_mat(ctx0, Rh, Qh);   // [ky, qx, qy, heads*v]
        nabla_tensor * rel_w = nabla_mul_mat(ctx0, Rw, Qw);   // [kx, qy, qx, heads*v]
        rel_w = nabla_cont(ctx0, nabla_permute(ctx0, rel_w, 0, 2, 1, 3));
        // The width term is the same for each ky and the height term for each kx, so each is
        // repeated over the other axis. Keys flatten as kx + t * ky, the order of the tokens: with
        // t = 14, key (3, 2) is entry 31.
        rel_w = nabla_repeat_4d(ctx0, nabla_reshape_4d(ctx0, rel_w, t, 1, t * u, heads * v), t, u, t * u, heads * v);
        rel_h = nabla_repeat_4d(ctx0, nabla_reshape_4d(ctx0, rel_h, 1, u, t * u, heads * v), t, u, t * u, heads * v);
        nabla_tensor * bias = nabla_reshape_4d(ctx0, nabla_add(ctx0, rel_w, rel_h), t * u, t * u, heads, v);
        // The bias takes the mask's place in build_attn(), and flash attention works with an F16
        // mask.
        if (flash_attn_type == 1) {
            bias = nabla_cast(ctx0, bias, NABLA_TYPE_F16);
        }

        cur = build_attn(layer.o_w, layer.o_b, Q, K, V, bias, 1.0f / std::sqrt((float) d), il);
        if (!global) {
            // The partition in reverse: the same swap, then the padded cells, which lie at the
            // right and bottom, are cut off. The view keeps the padded strides, so it is copied to
            // become dense again.
            cur = nabla_reshape_4d(ctx0, cur, w * C, w, Wp / w, (Hp / w) * N);
            cur = nabla_cont(ctx0, nabla_permute(ctx0, cur, 0, 2, 1, 3));
            cur = nabla_reshape_4d(ctx0, cur, C, Wp, Hp, N);
            if (Wp != Wg || Hp != Hg) {
                cur = nabla_cont(ctx0, nabla_view_4d(ctx0, cur, C, Wg, Hg, N, cur->nb[1], cur->nb[2], cur->nb[3], 0));
            }
        } else {
            cur = nabla_reshape_4d(ctx0, cur, C, Wg, Hg, N);
        }

        x = nabla_add(ctx0, x, cur);
        cur = build_norm(x, layer.ln_2_w, layer.ln_2_b, NORM_TYPE_NORMAL, k_sam_eps, il);
        cur = build_ffn(cur, layer.ff_up_w, layer.ff_up_b, nullptr, nullptr, layer.ff_down_w, layer.ff_down_b,
                        (ffn_op_type) hparams.ffn_op, il);
        x = nabla_add(ctx0, x, cur);
        set_tensor_name_il(x, "sam_layer_out", il);
    }

    // the neck: two convolutions with a norm over the channels after each, then two halvings
    x = channels_last(ctx0, x);
    x = nabla_conv_2d(ctx0, sam_tensor(model, "v.sam.neck.0.weight"), x, 1, 1, 0, 0, 1, 1);
    x = channels_first(ctx0, x);
    // build_norm() works along axis 0 while the convolutions want the channels on axis 2, hence
    // the moves back and forth.
    x = build_norm(x, sam_tensor(model, "v.sam.neck.1.weight"), sam_tensor(model, "v.sam.neck.1.bias"),
                   NORM_TYPE_NORMAL, k_sam_eps, -1);
    x = channels_last(ctx0, x);
    x = nabla_conv_2d(ctx0, sam_tensor(model, "v.sam.neck.2.weight"), x, 1, 1, 1, 1, 1, 1);
    x = channels_first(ctx0, x);
    x = build_norm(x, sam_tensor(model, "v.sam.neck.3.weight"), sam_tensor(model, "v.sam.neck.3.bias"),
                   NORM_TYPE_NORMAL, k_sam_eps, -1);
    x = channels_last(ctx0, x);
    x = nabla_conv_2d(ctx0, sam_tensor(model, "v.sam.net_2.weight"), x, 2, 2, 1, 1, 1, 1);
    x = nabla_conv_2d(ctx0, sam_tensor(model, "v.sam.net_3.weight"), x, 2, 2, 1, 1, 1, 1);
    nabla_set_name(x, "sam_output");
    nabla_graph_expand(gf, x);
    return x;
}

nabla_tensor * mtmd_graph_deepseekocr::sam_tokens(nabla_tensor * sam) const {
    nabla_tensor * t = channels_first(ctx0, sam);
    return nabla_reshape_3d(ctx0, t, t->ne[0], t->ne[1] * t->ne[2], t->ne[3]);
}

nabla_cgraph * mtmd_graph_deepseekocr::build() {
    nabla_tensor * inp = build_inp_raw();
    const int64_t N = n_batch;
    int64_t b = 1;   // tiles per entry
    require_one_layout(imgs, img);
    if (!img.is_overview) {
        NABLA_ASSERT(img.ny() >= img.nx());
        NABLA_ASSERT(img.ny() % img.nx() == 0);
        // a strip of b square tiles, one under the other: each tile its own batch entry
        const int64_t nx = img.nx();
        b = img.ny() / nx;
        // For 768 x 2304 pixels, b is 3. Within a channel the rows of one tile are contiguous, so
        // nx * nx values form a unit; the swap puts the 3 channels inside the tile, which makes
        // [nx, nx, 3] per entry.
        inp = nabla_reshape_4d(ctx0, inp, nx * nx, b, 3, N);
        inp = nabla_cont(ctx0, nabla_permute(ctx0, inp, 0, 2, 1, 3));
        inp = nabla_reshape_4d(ctx0, inp, nx, nx, 3, N * b);
        // Changed after build_inp_raw() and after N has kept the number of entries; from here on a
        // batch entry is a tile.
        n_batch = (int) (N * b);
    }
    const int64_t NB = N * b;

    nabla_tensor * tokens = sam_tokens(build_sam(inp));   // [C, c, NB]
    const int64_t c = tokens->ne[1];
    const int64_t l = (int64_t) std::lround(std::sqrt((double) c));
    NABLA_ASSERT(l * l == c);

    // the CLIP-style encoder over the class embedding and the backbone's tokens
    NABLA_ASSERT(model.class_embedding != nullptr && model.position_embeddings != nullptr);
    NABLA_ASSERT(tokens->ne[0] == n_embd);
    nabla_tensor * table = model.position_embeddings;
    const int64_t n_rows = table->ne[1];
    const int64_t m = (int64_t) std::lround(std::sqrt((double) (n_rows - 1)));
    NABLA_ASSERT(m * m == n_rows - 1);
    if (m != l) {
        // row 0 is the class position and rows 1 .. m*m the grid's: only the grid is resized
        nabla_tensor * cls = nabla_view_2d(ctx0, table, n_embd, 1, table->nb[1], 0);
        nabla_tensor * grid = nabla_view_2d(ctx0, table, n_embd, m * m, table->nb[1], table->nb[1]);
        table = nabla_concat(ctx0, nabla_cont(ctx0, cls), resize_grid_rows(ctx0, grid, m, l), 1);
    }
    // One class row per tile, placed first to match row 0 of the table.
    nabla_tensor * cls_rows =
        nabla_repeat_4d(ctx0, nabla_reshape_3d(ctx0, model.class_embedding, n_embd, 1, 1), n_embd, 1, NB, 1);
    nabla_tensor * seq = nabla_concat(ctx0, cls_rows, tokens, 1);
    nabla_tensor * clip = build_vit(seq, c + 1, NORM_TYPE_NORMAL, FFN_GELU_QUICK, table, nullptr, {});
    nabla_graph_expand(gf, clip);

    // Starting one row in skips the class output, so the rows of clip and tokens pair up by cell.
    nabla_tensor * clip_rows =
        nabla_cont(ctx0, nabla_view_3d(ctx0, clip, n_embd, c, NB, clip->nb[1], clip->nb[2], clip->nb[1]));
    // Joined along the channels, CLIP features first: mm_fc_w must take rows of 2 * n_embd values
    // in that order.
    nabla_tensor * feats = nabla_concat(ctx0, clip_rows, tokens, 0);
    feats = nabla_add(ctx0, nabla_mul_mat(ctx0, model.mm_fc_w, feats), model.mm_fc_b);   // [K, c, NB]
    const int64_t K = feats->ne[0];

    NABLA_ASSERT(model.image_newline != nullptr && model.view_seperator != nullptr);
    nabla_tensor * newline = nabla_cast(ctx0, model.image_newline, feats->type);
    nabla_tensor * cur;
    if (img.is_overview) {
        // A newline column makes each grid row l + 1 long, and one separator closes the entry: l =
        // 16 gives 16 * 17 + 1 = 273 rows.
        cur = nabla_reshape_4d(ctx0, feats, K, l, l, NB);
        cur = nabla_concat(ctx0, cur, repeat_row(ctx0, newline, l, NB), 1);
        cur = nabla_reshape_3d(ctx0, cur, K, l * (l + 1), NB);
        nabla_tensor * sep = nabla_reshape_3d(
            ctx0, repeat_row(ctx0, nabla_cast(ctx0, model.view_seperator, cur->type), NB, 1), K, 1, NB);
        cur = nabla_concat(ctx0, cur, sep, 1);
    } else {
        // the tiles of one entry side by side, a newline closing each row of the whole strip
        cur = nabla_reshape_4d(ctx0, feats, K * l, l, b, N);
        cur = nabla_cont(ctx0, nabla_permute(ctx0, cur, 0, 2, 1, 3));
        cur = nabla_reshape_4d(ctx0, cur, K, b * l, l, N);
        cur = nabla_concat(ctx0, cur, repeat_row(ctx0, newline, l, N), 1);
        cur = nabla_reshape_3d(ctx0, cur, K, l * (b * l + 1), N);
    }
    nabla_set_name(cur, "dsocr_output");
    nabla_graph_expand(gf, cur);
    return gf;
}

// A picture is not cut into tiles here, so it must itself give a square patch grid. The sequence
// is g image rows followed by g query rows, and the query half of the output is the result.
nabla_cgraph * mtmd_graph_deepseekocr2::build() {
    NABLA_ASSERT(hparams.n_head_kv > 0);
    NABLA_ASSERT(n_head % hparams.n_head_kv == 0);
    require_one_layout(imgs, img);
    nabla_tensor * tokens = sam_tokens(build_sam(build_inp_raw()));   // [C, g, N]
    const int64_t num_image_tokens = tokens->ne[1];
    NABLA_ASSERT(num_image_tokens == 144 || num_image_tokens == 256);
    const int64_t g = num_image_tokens;
    const int64_t N = tokens->ne[2];
    NABLA_ASSERT(tokens->ne[0] == n_embd);

    // Each supported grid, 12 x 12 or 16 x 16, has its own set of queries, as many as there are
    // image tokens.
    nabla_tensor * queries =
        mtmd_named_tensor(model, g == 144 ? "v.resample_query_768.weight" : "v.resample_query_1024.weight");
    NABLA_ASSERT(queries != nullptr && queries->ne[0] == n_embd && queries->ne[1] == g);
    queries = nabla_cast(ctx0, queries, tokens->type);
    queries = nabla_repeat_4d(ctx0, nabla_reshape_3d(ctx0, queries, n_embd, g, 1), n_embd, g, N, 1);
    nabla_tensor * seq = nabla_concat(ctx0, tokens, queries, 1);   // [n_embd, 2g, N]

    // The mask input covers image rows 0 .. g - 1 and query rows g .. 2g - 1, so its values must
    // follow that split.
    nabla_tensor * mask = build_inp_mask(2 * g, 2 * g);
    nabla_tensor * positions = nabla_cast(ctx0, nabla_arange(ctx0, 0.0f, (float) (2 * g), 1.0f), NABLA_TYPE_I32);
    build_vit_opts opts;
    opts.kq_mask = mask;
    nabla_tensor * cur = build_vit(seq, 2 * g, NORM_TYPE_RMS, FFN_SILU, nullptr,
                                   mtmd_pos_hook_neox(*this, positions, d_head, 131072, 1000000.0f), opts);

    // The offset of g rows drops the outputs of the image half.
    cur = nabla_cont(ctx0, nabla_view_3d(ctx0, cur, n_embd, g, N, cur->nb[1], cur->nb[2], g * cur->nb[1]));
    cur = nabla_add(ctx0, nabla_mul_mat(ctx0, model.mm_fc_w, cur), model.mm_fc_b);
    // An overview yields g + 1 rows per entry, another picture g.
    if (img.is_overview) {
        NABLA_ASSERT(model.view_seperator != nullptr);
        const int64_t K = cur->ne[0];
        nabla_tensor * sep = nabla_cast(ctx0, model.view_seperator, cur->type);
        sep = nabla_repeat_4d(ctx0, nabla_reshape_3d(ctx0, sep, K, 1, 1), K, 1, N, 1);
        cur = nabla_concat(ctx0, cur, sep, 1);
    }
    nabla_set_name(cur, "dsocr2_output");
    nabla_graph_expand(gf, cur);
    return gf;
}
