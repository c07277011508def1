/*
 * Builds two encoders that share one scheme: the graph declares integer inputs for each patch's
 * row and column, and a hook handed to the layer loop rotates by them. In pixtral the patches stay
 * in raster order through the layers and blocks are gathered afterwards by im2col. In minimax_m3
 * the patches are put in block order before the first layer, so merging later is a plain reshape.
 * The caller must fill the position inputs in the order the rows have in each graph.
 */
#include "mtmd-graph-hw-rope.h"

#include "encoders/blocks/mtmd-graph-blocks.h"
#include "image/mtmd-image.h"

nabla_cgraph * mtmd_graph_pixtral::build() {
    const int64_t n_pos = n_patches;
    nabla_tensor * pos_h = mtmd_new_i32_input(ctx0, "pos_h", n_pos);
    nabla_tensor * pos_w = mtmd_new_i32_input(ctx0, "pos_w", n_pos);
    nabla_tensor * inp = build_patch_embd();
    const float theta = hparams.rope_theta;
    const mtmd_add_pos_fn hook = [this, pos_h, pos_w, theta](nabla_tensor * x, const mtmd_layer &) {
        return build_rope_2d(ctx0, x, pos_h, pos_w, theta, true);
    };
    nabla_tensor * cur = build_vit(inp, n_pos, NORM_TYPE_RMS, (ffn_op_type) hparams.ffn_op, nullptr, hook, {});
    nabla_set_name(cur, "vit_out");

    const int m = hparams.n_merge;
    // The merger is optional: a model without its weight keeps one token per patch all the way to
    // the MLP.
    if (model.mm_patch_merger_w) {
        NABLA_ASSERT(hparams.n_merge > 0);
        // the merger reads whole blocks; a partial one would be cut silently
        NABLA_ASSERT(n_patches_x % m == 0 && n_patches_y % m == 0);
        cur = nabla_rms_norm(ctx0, cur, eps);
        if (model.mm_input_norm_w) {
            cur = nabla_mul(ctx0, cur, model.mm_input_norm_w);
        }
        cur = nabla_reshape_3d(ctx0, cur, n_embd, n_patches_x, n_patches_y);
        // Turns [n_embd, x, y] into [x, y, n_embd], since im2col slides its window over the first
        // two dimensions; the copy makes the permuted data contiguous.
        cur = nabla_cont(ctx0, nabla_permute(ctx0, cur, 2, 0, 1, 3));
        // the kernel view only gives im2col the block shape
        nabla_tensor * block = nabla_view_3d(ctx0, cur, m, m, n_embd, cur->nb[1], cur->nb[2], 0);
        // Stride m without padding gives one column per block, holding all m * m values of channel
        // 0, then those of channel 1, and so on. The merger weight depends on that order, which
        // differs from laying whole patches end to end. With m = 2, a grid of 4 x 6 patches
        // becomes 2 x 3 = 6 tokens.
        cur = nabla_im2col(ctx0, block, cur, m, m, 0, 0, 1, 1, true, model.patch_embeddings_0->type);
        cur = nabla_reshape_2d(ctx0, cur, (int64_t) n_embd * m * m, (int64_t) (n_patches_x / m) * (n_patches_y / m));
        cur = build_mm(model.mm_patch_merger_w, cur);
        nabla_set_name(cur, "patch_merger");
    }
    cur = build_ffn(cur, model.mm_1_w, model.mm_1_b, nullptr, nullptr, model.mm_2_w, model.mm_2_b, FFN_GELU, -1);
    nabla_set_name(cur, "mlp_out");

    nabla_tensor * brk = mtmd_named_tensor(model, "v.token_embd.img_break");
    if (brk) {
        // An n_merge of 0 counts as 1, which avoids dividing by zero. Without the merger the
        // tokens are still single patches, so an n_merge above 1 would fail the count check below.
        const int64_t mm = m > 0 ? m : 1;
        const int64_t rows = n_patches_y / mm;
        const int64_t cols = n_patches_x / mm;
        const int64_t d = cur->ne[0];
        NABLA_ASSERT(nabla_nelements(brk) == d);
        NABLA_ASSERT(cur->ne[1] == rows * cols);
        cur = nabla_reshape_3d(ctx0, cur, d, cols, rows);
        nabla_tensor * b = nabla_reshape_3d(ctx0, brk, d, 1, 1);
        if (b->type != cur->type) {
            b = nabla_cast(ctx0, b, cur->type);
        }
        b = nabla_repeat(ctx0, b, nabla_new_tensor_3d(ctx0, cur->type, d, 1, rows));
        // Joining along dimension 1 gives [d, cols + 1, rows], where each break already lies
        // behind its row in memory. A flat view can therefore drop the last one by length alone: 3
        // rows of 4 tokens give 3 * 5 - 1 = 14.
        cur = nabla_concat(ctx0, cur, b, 1);
        // every row of tokens closed by a break token except the last
        cur = nabla_view_2d(ctx0, cur, d, rows * (cols + 1) - 1, nabla_row_size(cur->type, d), 0);
        nabla_set_name(cur, "img_break_rows");
    }
    nabla_graph_expand(gf, cur);
    return gf;
}

nabla_tensor * mtmd_rope_three_axis(nabla_context * ctx0, nabla_tensor * x, nabla_tensor * pos_h, nabla_tensor * pos_w,
                                    float freq_base) {
    const int dh = (int) x->ne[0];
    // For a head of 64 dims, axd is 2 * 10 = 20: dims 0 to 19 stay, 20 to 39 follow the row, 40 to
    // 59 the column, and 60 to 63 stay.
    const int axd = 2 * (dh / 6);
    NABLA_ASSERT(3 * axd <= dh);
    const float theta = freq_base;
    nabla_tensor * cur =
        nabla_rope_ext(ctx0, x, pos_h, nullptr, axd, NABLA_ROPE_TYPE_NEOX, 0, theta, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    // The offset is set on the rotation just created and moves the range it turns, so each call
    // must directly follow its own rope; both ropes use the same frequencies because both span axd
    // dims.
    cur = nabla_rope_set_n_offs(cur, axd);
    cur = nabla_rope_ext(ctx0, cur, pos_w, nullptr, axd, NABLA_ROPE_TYPE_NEOX, 0, theta, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    return nabla_rope_set_n_offs(cur, 2 * axd);
}

nabla_cgraph * mtmd_graph_minimax_m3::build() {
    // The graph adds neither a patch bias nor a class row, so a model that carries one is stopped
    // here instead of being computed without it.
    NABLA_ASSERT(model.patch_bias == nullptr);
    NABLA_ASSERT(model.class_embedding == nullptr);
    NABLA_ASSERT(model.patch_embeddings_0 && model.patch_embeddings_1);
    NABLA_ASSERT(model.mm_1_w && model.mm_2_w);
    nabla_tensor * mm_merger_fc1_w = mtmd_named_tensor(model, "mm.merger.fc1.weight");
    nabla_tensor * mm_merger_fc2_w = mtmd_named_tensor(model, "mm.merger.fc2.weight");
    if (!mm_merger_fc1_w || !mm_merger_fc2_w) {
        // the block MLP is kept under the file's names; the message names the model's
        NABLA_ABORT("NABLA_ASSERT(%s) failed", "model.mm_merger_fc1_w && model.mm_merger_fc2_w");
    }
    const int m = hparams.n_merge;
    // the block order reshapes the grid into whole m x m blocks
    NABLA_ASSERT(m > 0);
    NABLA_ASSERT(n_patches_x % m == 0 && n_patches_y % m == 0);
    const int64_t n_pos = n_patches;

    nabla_tensor * inp = build_inp_raw(3);
    nabla_tensor * cur =
        nabla_add(ctx0, nabla_conv_2d(ctx0, model.patch_embeddings_0, inp, patch_size, patch_size, 0, 0, 1, 1),
                  nabla_conv_2d(ctx0, model.patch_embeddings_1, inp, patch_size, patch_size, 0, 0, 1, 1));
    // [n_px, n_py, E] -> the m*m patches of each block as consecutive rows, row by row in the block
    cur = nabla_permute(ctx0, cur, 1, 2, 0, 3);
    // Fuses m horizontal neighbours into one long row, so that swapping the two middle dimensions
    // later moves whole block rows. With m = 2 and a grid 4 patches wide, the raster order becomes
    // 0, 1, 4, 5, 2, 3, 6, 7.
    cur = nabla_cont_4d(ctx0, cur, (int64_t) m * n_embd, n_patches_x / m, n_patches_y, 1);
    cur = nabla_reshape_4d(ctx0, cur, (int64_t) m * n_embd, n_patches_x / m, m, n_patches_y / m);
    cur = nabla_permute(ctx0, cur, 0, 2, 1, 3);
    cur = nabla_cont_3d(ctx0, cur, n_embd, n_pos, 1);
    nabla_set_name(cur, "block_order");

    // Entry i must describe the patch that the reordering placed at row i, not raster patch i: in
    // a grid 4 wide with m = 2, entry 2 belongs to row 1, column 0.
    nabla_tensor * pos_h = mtmd_new_i32_input(ctx0, "minimax_pos_h", n_pos);
    nabla_tensor * pos_w = mtmd_new_i32_input(ctx0, "minimax_pos_w", n_pos);
    const float theta = hparams.rope_theta;
    const mtmd_add_pos_fn hook = [this, pos_h, pos_w, theta](nabla_tensor * x, const mtmd_layer &) {
        return mtmd_rope_three_axis(ctx0, x, pos_h, pos_w, theta);
    };
    // the layers use the exact GELU whatever the file's ffn_op says
    cur = build_vit(cur, n_pos, NORM_TYPE_NORMAL, FFN_GELU_ERF, nullptr, hook, {});
    nabla_set_name(cur, "vit_out");

    cur = build_ffn(cur, model.mm_1_w, model.mm_1_b, nullptr, nullptr, model.mm_2_w, model.mm_2_b, FFN_GELU_ERF, -1);
    const int64_t d = cur->ne[0];
    // Folding m * m consecutive rows into one yields a true spatial block only because the block
    // order set before the layers still holds here.
    cur = nabla_reshape_2d(ctx0, cur, (int64_t) m * m * d, n_pos / ((int64_t) m * m));
    cur = build_ffn(cur, mm_merger_fc1_w, mtmd_named_tensor(model, "mm.merger.fc1.bias"), nullptr, nullptr,
                    mm_merger_fc2_w, mtmd_named_tensor(model, "mm.merger.fc2.bias"), FFN_GELU_ERF, -1);
    nabla_set_name(cur, "merger_out");
    nabla_graph_expand(gf, cur);
    return gf;
}
