/*
 * Builds the compute graphs of three vision encoders and leaves token order, window masks and
 * position values to named graph inputs. The build methods only declare those inputs, so the same
 * names must be filled with matching lengths before the graph is computed. In the two windowed
 * encoders the patch rows are gathered into window order, passed through the layers with a mask
 * chosen per layer, gathered back, then merged and projected. The third passes a position table
 * supplied as an input to the layers and hands their output to a convolutional merger.
 */
#include "mtmd-graph-vit-ordered.h"

#include "encoders/blocks/mtmd-graph-blocks.h"

#include <array>

namespace {

// The tensor is declared without values. Its name is the only link to the code that fills it
// later, so a rename here needs the same rename there.
nabla_tensor * i32_input(const mtmd_graph & g, const char * name, int64_t n) {
    nabla_tensor * t = nabla_new_tensor_1d(g.ctx0, NABLA_TYPE_I32, n);
    nabla_set_name(t, name);
    nabla_set_input(t);
    return t;
}

// Rows [width, n] regrouped by `idx`, `group` rows at a time.
nabla_tensor * gather_groups(nabla_context * ctx0, nabla_tensor * x, nabla_tensor * idx, int64_t width, int64_t group) {
    const int64_t n = nabla_nelements(x) / width;
    // Folding a whole group into one row lets a single index move `group` rows, so idx needs n /
    // group entries and n must be a multiple of group.
    x = nabla_reshape_2d(ctx0, x, width * group, n / group);
    x = nabla_get_rows(ctx0, x, idx);
    return nabla_reshape_2d(ctx0, x, width, n);
}

}   // namespace

nabla_cgraph * mtmd_graph_youtuvl::build() {
    // A class token would add a row that belongs to no merge group, and the filler would size
    // "positions" for one more token than the tensor declared below.
    NABLA_ASSERT(model.class_embedding == nullptr);
    // the merge groups need whole 2 x 2 cells
    NABLA_ASSERT(n_patches_x % 2 == 0 && n_patches_y % 2 == 0);
    const int64_t p = patch_size;
    const int64_t X = n_patches_x / 2;
    const int64_t Y = n_patches_y / 2;

    // the pixels of each patch as one column, the four patches of a merge group side by side
    nabla_tensor * inp = build_inp_raw(3);
    nabla_tensor * cur = nabla_reshape_4d(ctx0, inp, 2 * p * X, 2 * p, Y, 3);
    // The channel axis moves innermost, so 2 * p pixels of 3 channels become one run of 6 * p
    // values, the width of a merge group. The next step brings the pixel rows of one group
    // together.
    cur = nabla_cont_4d(ctx0, nabla_permute(ctx0, cur, 1, 2, 3, 0), 6 * p, X, 2 * p, Y);
    cur = nabla_cont_4d(ctx0, nabla_permute(ctx0, cur, 0, 2, 1, 3), 6 * p, p, 2, Y * X);
    // Splitting 6 * p into 3 channels, p columns and 2 patches separates the left and right patch.
    // The last permute leaves each column ordered by channel, then x, then y.
    cur = nabla_cont_4d(ctx0, nabla_permute(ctx0, cur, 1, 0, 2, 3), p, 3, p, 4 * X * Y);
    cur = nabla_cont_2d(ctx0, nabla_permute(ctx0, cur, 2, 0, 1, 3), 3 * p * p, 4 * X * Y);

    nabla_tensor * kernel = nabla_reshape_2d(ctx0, model.patch_embeddings_0, 3 * p * p, n_embd);
    // The patch convolution becomes a matrix product, so the flattened kernel must hold its values
    // in the same channel, x, y order as the columns.
    cur = build_mm(kernel, cur);
    if (model.patch_bias) {
        cur = nabla_add(ctx0, cur, model.patch_bias);
    }
    cur = nabla_reshape_2d(ctx0, cur, n_embd, n_patches);

    const bool windowed = !hparams.wa_layer_indexes.empty();
    nabla_tensor * positions = i32_input(*this, "positions", 4 * (int64_t) n_patches);
    build_vit_opts opts;
    nabla_tensor * window_idx = nullptr;
    if (windowed) {
        nabla_tensor * inv_window_idx = i32_input(*this, "inv_window_idx", n_patches / 4);
        window_idx = i32_input(*this, "window_idx", n_patches / 4);
        // Entry d of inv_window_idx names the merge group that goes to place d, so this gather
        // puts the groups in window order. "positions" and the mask are filled in that same order.
        cur = gather_groups(ctx0, cur, inv_window_idx, n_embd, 4);
        nabla_tensor * mask = build_inp_mask(n_patches, n_patches);
        // the layers of the set attend globally, the others inside their windows
        for (int il = 0; il < n_layer; ++il) {
            opts.layer_kq_masks.push_back(hparams.wa_layer_indexes.count(il) != 0 ? nullptr : mask);
        }
    }
    // Each of the four position sections gets a quarter of the head width: d_head = 64 gives four
    // sections of 16.
    const int s = d_head / 4;
    const std::array<int, 4> sections = {s, s, s, s};
    // the pre-norm, layers and post-norm each work row by row, so the window order may run through them
    cur = build_vit(cur, n_patches, NORM_TYPE_NORMAL, (ffn_op_type) hparams.ffn_op, nullptr,
                    mtmd_pos_hook_vision_sections(*this, positions, sections, 32768, 10000.0f, 32.0f, 1.0f), opts);
    if (windowed) {
        // window_idx holds the window place of each group, so gathering with it undoes the first
        // gather. Without it the merged tokens would leave in window order.
        cur = gather_groups(ctx0, cur, window_idx, n_embd, 4);
        nabla_set_name(cur, "window_order_restored");
    }

    // The norm runs before the reshape, so it covers the n_embd values of one patch and not the 4
    // * n_embd of a merged group.
    cur = build_norm(cur, model.mm_input_norm_w, nullptr, NORM_TYPE_RMS, 1e-6f, -1);
    nabla_set_name(cur, "merger_normed");
    cur = nabla_reshape_2d(ctx0, cur, 4 * n_embd, n_patches / 4);
    nabla_set_name(cur, "merger_reshaped");
    cur = build_ffn(cur, model.mm_0_w, model.mm_0_b, nullptr, nullptr, model.mm_1_w, model.mm_1_b, FFN_GELU, -1);
    nabla_graph_expand(gf, cur);
    return gf;
}

nabla_cgraph * mtmd_graph_muse_glimmer::build() {
    NABLA_ASSERT(model.position_embeddings != nullptr);
    const int m = hparams.n_merge;
    NABLA_ASSERT(m > 0);
    nabla_tensor * sp_perm = i32_input(*this, "muse_glimmer_sp_perm", n_patches);
    nabla_tensor * inv_perm = i32_input(*this, "muse_glimmer_inv_perm", n_patches);
    nabla_tensor * pos_w = i32_input(*this, "muse_glimmer_pos_w", n_patches);
    nabla_tensor * pos_h = i32_input(*this, "muse_glimmer_pos_h", n_patches);
    nabla_tensor * mask = build_inp_mask(n_patches, n_patches);
    // Division rounds down per axis, so leftover patches at the right and bottom are dropped: a 5
    // x 4 grid with m = 2 gives G = 4 and 16 indexes.
    const int64_t G = (int64_t) (n_patches_y / m) * (n_patches_x / m);
    nabla_tensor * ds_perm = i32_input(*this, "muse_glimmer_ds_perm", G * m * m);

    // each axis of the stored grid resampled to the same axis of the patch grid
    nabla_tensor * cur = nabla_add(ctx0, build_patch_embd(), resize_position_embeddings(NABLA_SCALE_MODE_BILINEAR));
    nabla_set_name(cur, "after_posemb");
    // The learned positions are added first because they are in row-major order like the patches;
    // pos_w and pos_h are already in window order.
    cur = nabla_get_rows(ctx0, nabla_reshape_2d(ctx0, cur, n_embd, n_patches), sp_perm);
    nabla_set_name(cur, "after_sp_perm");

    const int interval = hparams.glimmer_global_attn_every;
    build_vit_opts opts;
    for (int il = 0; il < n_layer; ++il) {
        // The last layer is always global. With interval 4 and 10 layers, layers 3, 7 and 9 get no
        // mask; an interval of 0 leaves only layer 9 and avoids the modulo by zero.
        const bool full = il + 1 == n_layer || (interval > 0 && (il + 1) % interval == 0);
        opts.layer_kq_masks.push_back(full ? nullptr : mask);
    }
    cur = build_vit(cur, n_patches, NORM_TYPE_NORMAL, FFN_GELU_ERF, nullptr,
                    mtmd_pos_hook_rope_2d(*this, pos_w, pos_h, hparams.rope_theta), opts);
    cur = nabla_get_rows(ctx0, nabla_reshape_2d(ctx0, cur, n_embd, n_patches), inv_perm);
    nabla_set_name(cur, "after_inv_perm");
    // ds_perm holds row-major patch numbers, so it is valid only after inv_perm has restored that
    // order.
    cur = nabla_get_rows(ctx0, cur, ds_perm);
    cur = nabla_reshape_3d(ctx0, cur, n_embd, (int64_t) m * m, G);
    // The swap puts the m * m values of one embedding channel side by side, so a merged row runs
    // channel by channel and not patch by patch.
    cur = nabla_cont(ctx0, nabla_permute(ctx0, cur, 1, 0, 2, 3));
    cur = nabla_reshape_2d(ctx0, cur, (int64_t) m * m * n_embd, G);
    nabla_set_name(cur, "encoder_out");

    cur = nabla_gelu_erf(ctx0, build_mm(model.mm_0_w, cur));
    cur = nabla_gelu_erf(ctx0, build_mm(model.mm_1_w, cur));
    cur = build_mm(model.mm_2_w, cur);
    nabla_set_name(cur, "projected");
    nabla_graph_expand(gf, cur);
    return gf;
}

nabla_cgraph * mtmd_graph_hy_v4::build() {
    // One row per patch and none for a class token; the filler writes the already resized table
    // here, so no resize is needed in the graph.
    nabla_tensor * pos = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, n_embd, n_patches);
    nabla_set_name(pos, "hunyuanvl_pos_embd");
    nabla_set_input(pos);
    nabla_tensor * cur =
        build_vit(build_patch_embd(), n_patches, NORM_TYPE_NORMAL, (ffn_op_type) hparams.ffn_op, pos, nullptr);

    cur = mtmd_build_conv_merger(*this, cur, true);
    nabla_graph_expand(gf, cur);
    return gf;
}
