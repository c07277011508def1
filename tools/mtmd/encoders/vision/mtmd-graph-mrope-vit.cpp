/*
 * Builds the compute graphs of six vision encoders. Each build makes patch embeddings, runs them
 * through the shared layer loop with a hook that rotates by the "positions" input, merges
 * neighbouring patches, projects them to the output width and expands the result into gf. The
 * "positions" input holds four values per patch and must be filled in the row order the layers
 * see. That is 2x2 block order in ling3vl, magevl and glm4v, whose merge steps rely on four
 * consecutive rows forming one block. The others keep the order of build_patch_embd and find the
 * neighbours when they merge.
 */
#include "mtmd-graph-mrope-vit.h"

#include "encoders/blocks/mtmd-graph-blocks.h"
#include "image/mtmd-image.h"

#include <array>

namespace {

// The four equal sections of the vision rotation over d_head / 2 dimensions.
std::array<int, 4> quarter_sections(int d_head) { return {d_head / 4, d_head / 4, d_head / 4, d_head / 4}; }

// The vision rotation of ling3vl, paddleocr, dots and glm4v, with the extrapolation window they share.
mtmd_add_pos_fn vision_rope_hook(const mtmd_graph & g, nabla_tensor * const & positions,
                                 const std::array<int, 4> & sections, float freq_base) {
    // Callers vary only the sections and the base: glm4v passes the base from its hparams, the
    // others pass 10000.
    return mtmd_pos_hook_vision_sections(g, positions, sections, 32768, freq_base, 32.0f, 1.0f);
}

}   // namespace

nabla_cgraph * mtmd_graph_ling3vl::build() {
    // Every row must be a patch: an extra class row would shift the groups of four taken after the
    // layers.
    NABLA_ASSERT(model.class_embedding == nullptr);
    NABLA_ASSERT(model.mm_input_norm_w != nullptr);
    // the table is resized to the grid; a file without one has nothing to resize
    NABLA_ASSERT(model.position_embeddings != nullptr);
    const int64_t n_pos = n_patches;
    nabla_tensor * inp = mtmd_block_order_patches(*this, build_inp_raw_merged());
    if (model.patch_bias) {
        inp = nabla_add(ctx0, inp, model.patch_bias);
        nabla_set_name(inp, "patch_bias");
    }
    // The table rows get the same block reordering as the patches, otherwise each patch would
    // receive the position of another one.
    nabla_tensor * pos = mtmd_block_order_rows(*this, resize_position_embeddings(257));
    nabla_tensor * positions = mtmd_new_i32_input(ctx0, "positions", 4 * n_pos);
    const std::array<int, 4> sections = quarter_sections(d_head);
    nabla_tensor * cur = build_vit(inp, n_pos, NORM_TYPE_NORMAL, (ffn_op_type) hparams.ffn_op, pos,
                                   vision_rope_hook(*this, positions, sections, 10000.0f), {});
    // The norm runs before the reshape, so it normalizes each patch over n_embd, not the whole
    // block over 4 * n_embd.
    cur = build_norm(cur, model.mm_input_norm_w, model.mm_input_norm_b, NORM_TYPE_NORMAL, eps, -1);
    nabla_set_name(cur, "merger_norm");
    // Four consecutive rows are one 2x2 block, so a plain reshape merges them: 1024 patches become
    // 256 rows of 4 * n_embd.
    cur = nabla_reshape_3d(ctx0, cur, 4 * (int64_t) n_embd, n_pos / 4, 1);
    cur = build_ffn(cur, model.mm_0_w, model.mm_0_b, nullptr, nullptr, model.mm_1_w, model.mm_1_b, FFN_GELU, -1);
    nabla_graph_expand(gf, cur);
    return gf;
}

nabla_cgraph * mtmd_graph_paddleocr::build() {
    // a zero merge factor would divide by zero in the checks below
    NABLA_ASSERT(model.hparams.n_merge > 0);
    // Both sides must hold whole merge blocks. With patches of 14 pixels and a factor of 2, each
    // side has to be a multiple of 28.
    NABLA_ASSERT(img.nx() % (patch_size * model.hparams.n_merge) == 0);
    NABLA_ASSERT(img.ny() % (patch_size * model.hparams.n_merge) == 0);
    NABLA_ASSERT(model.position_embeddings != nullptr);
    const int64_t n_pos = n_patches;
    nabla_tensor * positions = mtmd_new_i32_input(ctx0, "positions", 4 * n_pos);
    nabla_tensor * pos = resize_position_embeddings(513);
    nabla_tensor * inp = build_patch_embd();
    const std::array<int, 4> sections = quarter_sections(d_head);
    nabla_tensor * cur = build_vit(inp, n_pos, NORM_TYPE_NORMAL, (ffn_op_type) hparams.ffn_op, pos,
                                   vision_rope_hook(*this, positions, sections, 10000.0f), {});
    nabla_set_name(cur, "vit_out");
    // This norm still works on single patches. Moving it after the pixel shuffle would normalize
    // over the merged width and no longer fit the weights.
    cur = build_norm(cur, model.mm_input_norm_w, model.mm_input_norm_b, NORM_TYPE_NORMAL, 1e-5f, -1);
    cur = build_pixel_shuffle(cur, hparams.n_merge);
    cur = build_ffn(cur, model.mm_1_w, model.mm_1_b, nullptr, nullptr, model.mm_2_w, model.mm_2_b,
                    (ffn_op_type) hparams.ffn_op, -1);
    nabla_set_name(cur, "mlp_out");
    nabla_graph_expand(gf, cur);
    return gf;
}

nabla_cgraph * mtmd_graph_dotsocr::build() {
    const int64_t n_pos = n_patches;
    nabla_tensor * positions = mtmd_new_i32_input(ctx0, "positions", 4 * n_pos);
    nabla_tensor * inp = build_patch_embd();
    const std::array<int, 4> sections = quarter_sections(d_head);
    // No learned table is passed, so the rotation in the hook is what tells the layers where a
    // patch lies.
    nabla_tensor * cur = build_vit(inp, n_pos, NORM_TYPE_RMS, (ffn_op_type) hparams.ffn_op, nullptr,
                                   vision_rope_hook(*this, positions, sections, 10000.0f), {});
    nabla_set_name(cur, "vit_out");
    NABLA_ASSERT(hparams.n_merge > 0);
    cur = build_norm(cur, model.mm_input_norm_w, model.mm_input_norm_b, NORM_TYPE_NORMAL, 1e-6f, -1);
    cur = build_pixel_shuffle(cur, hparams.n_merge);
    nabla_set_name(cur, "after_patch_merger");
    cur = build_ffn(cur, model.mm_0_w, model.mm_0_b, nullptr, nullptr, model.mm_2_w, model.mm_2_b, FFN_GELU_ERF, -1);
    nabla_set_name(cur, "after_projector");
    nabla_graph_expand(gf, cur);
    return gf;
}

// Rotates all of x twice, once with each half of the factors, then keeps the first half of every
// head from one result and the second half from the other. The output has the shape of x.
nabla_tensor * mtmd_graph_magevl::rope_two_half(nabla_tensor * x, nabla_tensor * positions) const {
    nabla_tensor * freqs = mtmd_named_tensor(model, "v.rope_freqs.weight");
    const int half = d_head / 2;
    // both halves of the factors must be there: each pass reads half of them
    NABLA_ASSERT(freqs != nullptr && nabla_nelements(freqs) >= 2 * (int64_t) half);
    const int u = d_head / 32;
    // The sections split the d_head / 2 factors 4:6:6. For d_head = 64, u is 2 and the sections
    // are 8, 12 and 12, which add up to 32. The fourth position channel gets no width. The sum
    // only reaches d_head / 2 when d_head is a multiple of 32.
    const int sections[4] = {4 * u, 6 * u, 6 * u, 0};
    const size_t half_row = nabla_row_size(freqs->type, half);
    nabla_tensor * fa = nabla_view_1d(ctx0, freqs, half, 0);
    nabla_tensor * fb = nabla_view_1d(ctx0, freqs, half, half_row);
    // With a frequency base of 1 the usual geometric progression is constant, so the rotation
    // rates come from the factors alone.
    const auto turn = [&](nabla_tensor * factors) {
        return nabla_rope_multi(ctx0, x, positions, factors, d_head, sections, NABLA_ROPE_TYPE_MROPE, 32768, 1.0f, 1.0f,
                                0.0f, 1.0f, 32.0f, 1.0f);
    };
    nabla_tensor * ra = turn(fa);
    nabla_tensor * rb = turn(fb);
    const int64_t heads = x->ne[1];
    const int64_t n_pos = x->ne[2];
    nabla_tensor * first = nabla_view_3d(ctx0, ra, half, heads, n_pos, ra->nb[1], ra->nb[2], 0);
    // The offset skips the first half of each head, so this view reads elements half to d_head - 1
    // of the second pass.
    nabla_tensor * second =
        nabla_view_3d(ctx0, rb, half, heads, n_pos, rb->nb[1], rb->nb[2], nabla_row_size(rb->type, half));
    return nabla_concat(ctx0, first, second, 0);
}

nabla_cgraph * mtmd_graph_magevl::build() {
    // The merge below hard-codes four rows per block, which is right only for a factor of 2.
    NABLA_ASSERT(hparams.n_merge == 2);
    const int64_t n_pos = n_patches;
    nabla_tensor * positions = mtmd_new_i32_input(ctx0, "positions", 4 * n_pos);
    nabla_tensor * inp = build_inp_raw(3);
    nabla_tensor * kernel = model.patch_embeddings_0;
    // The patch convolution is written as im2col and a matrix product. As the stride equals the
    // patch size and there is no padding, each column is one flattened patch, of 16 * 16 * 3 = 768
    // values for 16-pixel RGB patches. The product comes out as [n_embd, n_pos], so no transpose
    // is needed.
    nabla_tensor * cols = nabla_im2col(ctx0, kernel, inp, patch_size, patch_size, 0, 0, 1, 1, true, NABLA_TYPE_F32);
    const int64_t K = kernel->ne[0] * kernel->ne[1] * kernel->ne[2];
    cols = nabla_reshape_2d(ctx0, cols, K, n_pos);
    nabla_tensor * w = nabla_reshape_2d(ctx0, kernel, K, n_embd);
    nabla_tensor * emb = nabla_mul_mat(ctx0, w, cols);
    // Block order is set before the layers, so "positions" must follow it too, and the reshape
    // after the layers can join four neighbours.
    emb = mtmd_block_order_rows(*this, emb);
    // The hook holds a reference to the local positions pointer, so it must not be kept beyond
    // this call. It ignores the layer argument and rotates alike in every layer.
    const mtmd_add_pos_fn hook = [this, &positions](nabla_tensor * x, const mtmd_layer &) {
        return rope_two_half(x, positions);
    };
    nabla_tensor * cur = build_vit(emb, n_pos, NORM_TYPE_NORMAL, (ffn_op_type) hparams.ffn_op, nullptr, hook, {});
    cur = nabla_reshape_3d(ctx0, cur, 4 * (int64_t) n_embd, n_pos / 4, 1);
    cur = build_ffn(cur, model.mm_0_w, model.mm_0_b, nullptr, nullptr, model.mm_1_w, model.mm_1_b,
                    (ffn_op_type) hparams.ffn_op, -1);
    nabla_graph_expand(gf, cur);
    return gf;
}

nabla_cgraph * mtmd_graph_glm4v::build() {
    NABLA_ASSERT(model.patch_bias != nullptr);
    NABLA_ASSERT(model.class_embedding == nullptr);
    const int64_t n_pos = n_patches;
    nabla_tensor * inp = mtmd_block_order_patches(*this, mtmd_two_kernel_patches(*this));
    inp = nabla_add(ctx0, inp, model.patch_bias);
    nabla_set_name(inp, "patch_bias");
    if (model.norm_embd_w) {
        inp = build_norm(inp, model.norm_embd_w, model.norm_embd_b, NORM_TYPE_RMS, eps, -1);
    }
    // The learned table is optional here. Without it pos stays null and only the rotation carries
    // position.
    nabla_tensor * pos = nullptr;
    if (model.position_embeddings) {
        pos = mtmd_block_order_rows(*this, resize_position_embeddings(2));
        nabla_set_name(pos, "learned_pos_embd");
    }
    nabla_tensor * positions = mtmd_new_i32_input(ctx0, "positions", 4 * n_pos);
    const std::array<int, 4> sections = quarter_sections(d_head);
    nabla_tensor * cur = build_vit(inp, n_pos, NORM_TYPE_RMS, (ffn_op_type) hparams.ffn_op, pos,
                                   vision_rope_hook(*this, positions, sections, hparams.rope_theta), {});
    nabla_set_name(cur, "vit_out");

    const int n_merge = hparams.n_merge;
    NABLA_ASSERT(n_merge > 0);
    // the rows are in 2x2 block order: another factor would merge patches of different blocks
    NABLA_ASSERT(n_merge == 2);
    // One group per output token: 1024 patches give g = 256.
    const int64_t g = n_pos / n_merge / n_merge;
    cur = nabla_reshape_4d(ctx0, cur, n_embd, n_merge, n_merge, g);
    // The permutation moves the embedding from the first axis to the channel axis, giving [2, 2,
    // n_embd, g]. Each block is then a tiny image in a batch of g, and the convolution reduces it
    // to a single pixel, that is, one row per block.
    cur = nabla_cont(ctx0, nabla_permute(ctx0, cur, 2, 0, 1, 3));
    cur = nabla_conv_2d(ctx0, model.mm_patch_merger_w, cur, n_merge, n_merge, 0, 0, 1, 1);
    cur = nabla_reshape_2d(ctx0, cur, cur->ne[2], g);
    cur = nabla_add(ctx0, cur, model.mm_patch_merger_b);

    cur = build_mm(model.mm_fc_w, cur);
    cur = build_norm(cur, model.mm_post_norm_w, model.mm_post_norm_b, NORM_TYPE_NORMAL, 1e-5f, -1);
    cur = nabla_gelu_erf(ctx0, cur);
    nabla_set_name(cur, "after_fc_proj");
    cur = build_ffn(cur, model.mm_ffn_up_w, model.mm_ffn_up_b, model.mm_ffn_gate_w, model.mm_ffn_gate_b,
                    model.mm_ffn_down_w, model.mm_ffn_down_b, (ffn_op_type) hparams.ffn_op, -1);
    nabla_set_name(cur, "after_ffn_proj");
    nabla_graph_expand(gf, cur);
    return gf;
}

nabla_cgraph * mtmd_graph_deepseek4v::build() {
    const bool v4 = proj_type == PROJECTOR_TYPE_DEEPSEEK4V;
    const int64_t n_pos = n_patches;
    nabla_tensor * positions = mtmd_new_i32_input(ctx0, "positions", 4 * n_pos);
    nabla_tensor * inp = build_patch_embd();
    // Only the first two of the four position channels get a share of the rotation. The other two
    // must still be present in the input, which keeps four values per patch.
    const std::array<int, 4> sections = {d_head / 4, d_head / 4, 0, 0};
    nabla_tensor * cur =
        build_vit(inp, n_pos, NORM_TYPE_RMS, (ffn_op_type) hparams.ffn_op, nullptr,
                  mtmd_pos_hook_vision_sections(*this, positions, sections, 0, hparams.rope_theta, 0.0f, 0.0f), {});
    nabla_set_name(cur, "vit_out");

    const int m = hparams.n_merge;
    // a zero merge factor has no blocks to make rows of
    NABLA_ASSERT(m > 0);
    cur = nabla_reshape_3d(ctx0, cur, n_embd, n_patches_x, n_patches_y);
    // The grid becomes [n_patches_x, n_patches_y, n_embd], an image with the embedding as
    // channels, as the padding and im2col below need.
    cur = nabla_cont(ctx0, nabla_permute(ctx0, cur, 2, 0, 1, 3));
    // Padding fills the last block of a line or column. With m = 3, 10 patches need (3 - 1) % 3 =
    // 2 more; 12 need (3 - 0) % 3 = 0, where the outer modulo prevents a whole extra block.
    const int pad_x = (m - n_patches_x % m) % m;
    const int pad_y = (m - n_patches_y % m) % m;
    if (pad_x != 0 || pad_y != 0) {
        cur = nabla_pad(ctx0, cur, pad_x, pad_y, 0, 0);
    }
    // the kernel view only gives im2col the block shape
    nabla_tensor * block = nabla_view_3d(ctx0, cur, m, m, n_embd, cur->nb[1], cur->nb[2], 0);
    cur = nabla_im2col(ctx0, block, cur, m, m, 0, 0, 1, 1, true, model.patch_embeddings_0->type);
    const int64_t n_grid = cur->ne[1] * cur->ne[2];
    cur = nabla_reshape_2d(ctx0, cur, (int64_t) n_embd * m * m, n_grid);
    // Rounding up counts the padded blocks: 10 patches with m = 3 give 4, the same as 12 / 3. The
    // assert below checks that this agrees with the im2col result.
    const int64_t n_llm_w = (n_patches_x + m - 1) / m;
    const int64_t n_llm_h = (n_patches_y + m - 1) / m;
    cur = build_ffn(cur, model.mm_1_w, model.mm_1_b, nullptr, nullptr, model.mm_2_w, model.mm_2_b, FFN_GELU_ERF, -1);
    nabla_set_name(cur, "aligner_out");

    const int64_t d = cur->ne[0];
    int64_t n_marker_rows = 0;
    // The marker rows go behind the n_grid image rows in this fixed order, and "layout_idx" must
    // use the matching indices. With n_grid = 12, start is 12, end 13, row end 14 and the fill row
    // 15. A skipped null would shift the later ones.
    for (nabla_tensor * row : {model.img_start_embd, model.img_end_embd, model.image_newline,
                               v4 ? mtmd_named_tensor(model, "v.token_embd.img_pad") : nullptr}) {
        if (row == nullptr) {
            continue;
        }
        NABLA_ASSERT(nabla_nelements(row) == d);
        nabla_tensor * r = nabla_reshape_2d(ctx0, row, d, 1);
        if (r->type != cur->type) {
            r = nabla_cast(ctx0, r, cur->type);
        }
        cur = nabla_concat(ctx0, cur, r, 1);
        ++n_marker_rows;
    }
    NABLA_ASSERT(n_grid == n_llm_w * n_llm_h);
    // the layout names the start, end and row-end rows, and the fill row in deepseek4v: without all of
    // them the gather would read past the table
    NABLA_ASSERT(n_marker_rows == (v4 ? 4 : 3));

    int64_t L = 0;
    if (v4) {
        // The row count is rounded up to an even number, and two entries are added when (n_llm_w +
        // 1) * (h2 / 2) is odd. For a 4x3 grid h2 is 4, giving 5 * 4 = 20 and nothing extra; for
        // 4x2 it is 10 + 2 = 12. Both then add n_added_tokens.
        const int64_t h2 = n_llm_h + n_llm_h % 2;
        L = (n_llm_w + 1) * h2 + img.n_added_tokens + 2 * (((n_llm_w + 1) * (h2 / 2)) % 2);
    } else {
        L = (n_llm_w + 1) * n_llm_h;
    }
    // The input has two entries more than L. The code that fills it must arrive at the same
    // length.
    nabla_tensor * layout = mtmd_new_i32_input(ctx0, "layout_idx", L + 2);
    // The gather may pick a row repeatedly, so one stored row-end marker serves all lines of the
    // grid.
    cur = nabla_get_rows(ctx0, cur, layout);
    nabla_graph_expand(gf, cur);
    return gf;
}
