/*
 * Builds the graphs of vision encoders that rotate queries and keys by patch column and row. The
 * common path embeds the patches, brings in learned positions, runs the transformer layers with a
 * 2D rope hook, merges neighbouring patches and projects them to the output width. Helpers in the
 * unnamed namespace hold the steps that several encoders share, and the build methods choose the
 * resize mode, norm, activation and epsilon. The position inputs are only declared here; their
 * length and order must match the token rows, including the place of the class token where one is
 * used.
 */
#include "mtmd-graph-vit-rope2d.h"

#include "encoders/blocks/mtmd-graph-blocks.h"

namespace {

// One I32 input of n positions.
nabla_tensor * pos_input(const mtmd_graph & g, const char * name, int64_t n) {
    nabla_tensor * t = nabla_new_tensor_1d(g.ctx0, NABLA_TYPE_I32, n);
    nabla_set_name(t, name);
    nabla_set_input(t);
    return t;
}

// The stored position grid [n_embd, W, H] as rows [n_embd, n_patches] of the patch grid, resized
// with `mode` when its sides differ from the grid's.
nabla_tensor * grid_positions(const mtmd_graph & g, uint32_t mode) {
    nabla_context * ctx0 = g.ctx0;
    const int64_t n_embd = g.n_embd;
    nabla_tensor * pos_embd = g.model.position_embeddings;
    NABLA_ASSERT(pos_embd);
    const int64_t stored_c = pos_embd->ne[0];
    NABLA_ASSERT(stored_c == n_embd);
    nabla_tensor * cur = pos_embd;
    // The resize is skipped when both sides match, so the stored values are then used unchanged.
    // Comparing the sides and not the row count matters: 16 x 4 and 8 x 8 both have 64 rows.
    if (pos_embd->ne[1] != g.n_patches_x || pos_embd->ne[2] != g.n_patches_y) {
        // the resampler works on the two innermost axes: put the grid there
        cur = nabla_cont(ctx0, nabla_permute(ctx0, cur, 2, 1, 0, 3));
        cur = nabla_interpolate(ctx0, cur, g.n_patches_y, g.n_patches_x, stored_c, 1, mode);
        // Swapping axes 0 and 2 is its own inverse, so the same permute returns to [n_embd, W, H]
        // with x running fastest, the order of the patch rows.
        cur = nabla_permute(ctx0, cur, 2, 1, 0, 3);
    }
    return nabla_cont_2d(ctx0, cur, stored_c, g.n_patches);
}

// Pixel shuffle by n_merge, a layer norm over each patch's n_embd values with its affine weights,
// and the two-layer projector with biases.
nabla_tensor * build_normed_projector(const mtmd_graph & g, nabla_tensor * cur, float norm_eps, ffn_op_type act) {
    nabla_context * ctx0 = g.ctx0;
    cur = g.build_pixel_shuffle(cur, g.hparams.n_merge);
    // The merged shape is saved because the norm below works on a different one and the projector
    // needs the merged width again.
    const int64_t width = cur->ne[0];
    const int64_t rows = cur->ne[1];
    // The norm weights hold n_embd values, so the merged rows are cut back to that width.
    // Normalizing the merged row as a whole would give another mean and variance.
    cur = nabla_reshape_2d(ctx0, cur, g.n_embd, nabla_nelements(cur) / g.n_embd);
    cur = nabla_norm(ctx0, cur, norm_eps);
    cur = nabla_mul(ctx0, cur, g.model.mm_input_norm_w);
    cur = nabla_add(ctx0, cur, g.model.mm_input_norm_b);
    cur = nabla_reshape_2d(ctx0, cur, width, rows);
    nabla_set_name(cur, "proj_inp_normed");
    cur = g.build_ffn(cur, g.model.mm_1_w, g.model.mm_1_b, nullptr, nullptr, g.model.mm_2_w, g.model.mm_2_b, act, -1);
    nabla_set_name(cur, "proj_out");
    return cur;
}

// The path of kimik31 and kimik3: positions added before the layers, RMS-normed layers when asked,
// pixel shuffle, a bias-free projector and a final RMS norm.
nabla_tensor * build_kimi_rms(mtmd_graph & g, uint32_t mode, norm_type layer_norm, ffn_op_type act,
                              const char * mlp_name, float final_eps) {
    nabla_context * ctx0 = g.ctx0;
    nabla_tensor * pos_h = pos_input(g, "pos_h", g.n_patches);
    nabla_tensor * pos_w = pos_input(g, "pos_w", g.n_patches);
    // The positions are added here, which is why build_vit below gets a null position table;
    // passing them there as well would add them twice.
    nabla_tensor * inp = nabla_add(ctx0, g.build_patch_embd(), grid_positions(g, mode));
    nabla_tensor * cur = g.build_vit(inp, g.n_patches, layer_norm, (ffn_op_type) g.hparams.ffn_op, nullptr,
                                     mtmd_pos_hook_rope_2d(g, pos_w, pos_h, g.hparams.rope_theta));
    nabla_set_name(cur, "vit_out");
    cur = g.build_pixel_shuffle(cur, g.hparams.n_merge);
    // The null arguments are the biases of both projector layers; the final norm has a weight but
    // no bias either.
    cur = g.build_ffn(cur, g.model.mm_1_w, nullptr, nullptr, nullptr, g.model.mm_2_w, nullptr, act, -1);
    nabla_set_name(cur, mlp_name);
    cur = g.build_norm(cur, g.model.mm_post_norm_w, nullptr, NORM_TYPE_RMS, final_eps, -1);
    nabla_set_name(cur, "proj_out");
    return cur;
}

// Adds one bias value per channel of a [W, H, C] map; no bias adds nothing.
nabla_tensor * add_channel_bias(nabla_context * ctx0, nabla_tensor * x, nabla_tensor * b) {
    // Shaped [1, 1, C], the bias broadcasts over width and height, so b must hold exactly as many
    // values as x has channels.
    return b ? nabla_add(ctx0, x, nabla_reshape_3d(ctx0, b, 1, 1, x->ne[2])) : x;
}

}   // namespace

nabla_cgraph * mtmd_graph_kimivl::build() {
    nabla_tensor * pos_h = pos_input(*this, "pos_h", n_patches);
    nabla_tensor * pos_w = pos_input(*this, "pos_w", n_patches);
    // Unlike the grid_positions path, the resized table is handed to build_vit, and the resize
    // filters when shrinking because of the antialias flag.
    nabla_tensor * learned = resize_position_embeddings(NABLA_SCALE_MODE_BILINEAR | NABLA_SCALE_FLAG_ANTIALIAS);
    nabla_tensor * cur = build_vit(build_patch_embd(), n_patches, NORM_TYPE_NORMAL, (ffn_op_type) hparams.ffn_op,
                                   learned, mtmd_pos_hook_rope_2d(*this, pos_w, pos_h, hparams.rope_theta));
    nabla_set_name(cur, "vit_out");
    cur = build_normed_projector(*this, cur, 1e-5f, FFN_GELU);
    nabla_graph_expand(gf, cur);
    return gf;
}

nabla_cgraph * mtmd_graph_kimik25::build() {
    // One class serves two projector types. They differ in resize mode, layer norm, projector
    // biases and the side of the projector on which the norm stands, so their branches share
    // little but the rope inputs.
    const bool k31 = proj_type == PROJECTOR_TYPE_KIMIK31;
    nabla_tensor * cur;
    if (k31) {
        cur = build_kimi_rms(*this, NABLA_SCALE_MODE_BILINEAR, NORM_TYPE_RMS, FFN_GELU_ERF, "proj_out", 1e-5f);
    } else {
        nabla_tensor * pos_h = pos_input(*this, "pos_h", n_patches);
        nabla_tensor * pos_w = pos_input(*this, "pos_w", n_patches);
        nabla_tensor * inp = nabla_add(ctx0, build_patch_embd(), grid_positions(*this, NABLA_SCALE_MODE_BICUBIC));
        cur = build_vit(inp, n_patches, NORM_TYPE_NORMAL, (ffn_op_type) hparams.ffn_op, nullptr,
                        mtmd_pos_hook_rope_2d(*this, pos_w, pos_h, hparams.rope_theta));
        nabla_set_name(cur, "vit_out");
        // The norm epsilon comes from the model here, while the other branch passes a fixed 1e-5.
        cur = build_normed_projector(*this, cur, eps, FFN_GELU_ERF);
    }
    nabla_graph_expand(gf, cur);
    return gf;
}

nabla_cgraph * mtmd_graph_kimik3::build() {
    // Same path as kimik31, but with the FFN_GELU activation in the projector and the model's own
    // epsilon in the final norm.
    nabla_tensor * cur = build_kimi_rms(*this, NABLA_SCALE_MODE_BILINEAR, NORM_TYPE_RMS, FFN_GELU, "proj_mlp_out", eps);
    nabla_graph_expand(gf, cur);
    return gf;
}

nabla_cgraph * mtmd_graph_tarn4::build() {
    NABLA_ASSERT(model.class_embedding != nullptr);
    NABLA_ASSERT(model.position_embeddings != nullptr);
    // The class token needs a row and a column position too, so both inputs are one entry longer
    // than the patch grid.
    const int64_t n_pos = n_patches + 1;
    nabla_tensor * pos_h = pos_input(*this, "pos_h", n_pos);
    nabla_tensor * pos_w = pos_input(*this, "pos_w", n_pos);

    // the patch convolution as columns times the kernel matrix
    nabla_tensor * inp = build_inp_raw(3);
    nabla_tensor * kernel = model.patch_embeddings_0;
    const int64_t k_size = (int64_t) patch_size * patch_size * 3;
    nabla_tensor * kernel_4d = nabla_reshape_4d(ctx0, kernel, patch_size, patch_size, 3, n_embd);
    // Each output column holds the pixels under one kernel placement. With the stride equal to the
    // kernel side and no padding, the patches neither overlap nor leave gaps.
    nabla_tensor * cols = nabla_im2col(ctx0, kernel_4d, inp, patch_size, patch_size, 0, 0, 1, 1, true, inp->type);
    cols = nabla_reshape_2d(ctx0, cols, k_size, nabla_nelements(cols) / k_size);
    // The product of the [k_size, n_embd] kernel with the columns gives one n_embd row per patch,
    // the same result as a convolution.
    nabla_tensor * cur = build_mm(nabla_reshape_2d(ctx0, kernel, k_size, n_embd), cols);
    cur = nabla_reshape_2d(ctx0, cur, n_embd, n_patches);
    nabla_set_name(cur, "patch_conv");

    // Appending the class row keeps patch i at row i. The filler relies on this order: it writes
    // patch positions from 1 and one closing 0 for the class row.
    cur = nabla_concat(ctx0, cur, nabla_reshape_2d(ctx0, model.class_embedding, n_embd, 1), 1);
    // The position table is passed as stored, without a resize, so it must fit n_pos rows with the
    // class entry last.
    cur = build_vit(cur, n_pos, NORM_TYPE_NORMAL, (ffn_op_type) hparams.ffn_op, model.position_embeddings,
                    mtmd_pos_hook_rope_2d(*this, pos_w, pos_h, hparams.rope_theta));
    // the class row is last and never output
    cur = nabla_view_2d(ctx0, cur, n_embd, n_patches, cur->nb[1], 0);

    const int scale_factor = hparams.n_merge;
    NABLA_ASSERT(scale_factor > 0);
    NABLA_ASSERT(n_patches_x == n_patches_y);
    const int64_t s = scale_factor;
    // s neighbours of a grid row are joined first. After the axis swap, the joined pieces of s
    // successive grid rows lie next to each other, and the following reshape fuses them into one s
    // x s block. A 4 x 4 grid with s = 2 goes from 16 rows of n_embd to 4 rows of 4 * n_embd.
    cur = nabla_reshape_4d(ctx0, nabla_cont(ctx0, cur), s * n_embd, n_patches_x / s, n_patches_y, 1);
    cur = nabla_permute(ctx0, cur, 0, 2, 1, 3);
    cur = nabla_cont_4d(ctx0, cur, s * s * n_embd, n_patches_x / s, n_patches_y / s, 1);
    cur = nabla_reshape_2d(ctx0, cur, s * s * n_embd, (n_patches_x / s) * (n_patches_y / s));
    nabla_set_name(cur, "pixel_shuffle");

    cur = nabla_gelu(ctx0, build_mm(model.mm_model_mlp_1_w, cur));
    cur = nabla_gelu(ctx0, build_mm(model.mm_model_mlp_2_w, cur));
    nabla_set_name(cur, "adapter_mlp");
    cur = build_mm(model.mm_model_proj_w, cur);
    nabla_set_name(cur, "projected");
    nabla_graph_expand(gf, cur);
    return gf;
}

nabla_cgraph * mtmd_graph_step3vl::build() {
    // The rows are turned into an image further down, which works only if there is exactly one row
    // per patch.
    NABLA_ASSERT(model.class_embedding == nullptr);
    NABLA_ASSERT(model.patch_embeddings_0 != nullptr);
    NABLA_ASSERT(model.position_embeddings != nullptr);
    nabla_tensor * pos_h = pos_input(*this, "pos_h", n_patches);
    nabla_tensor * pos_w = pos_input(*this, "pos_w", n_patches);
    nabla_tensor * learned = resize_position_embeddings(NABLA_SCALE_MODE_BILINEAR | NABLA_SCALE_FLAG_ANTIALIAS);
    nabla_tensor * cur = build_vit(build_patch_embd(), n_patches, NORM_TYPE_NORMAL, (ffn_op_type) hparams.ffn_op,
                                   learned, mtmd_pos_hook_rope_2d(*this, pos_w, pos_h, hparams.rope_theta));
    nabla_set_name(cur, "vit_out");

    // the patch rows as an image [n_patches_x, n_patches_y, n_embd]
    cur = nabla_permute(ctx0, nabla_reshape_2d(ctx0, cur, n_embd, n_patches), 1, 0, 2, 3);
    cur = nabla_cont_3d(ctx0, cur, n_patches_x, n_patches_y, n_embd);

    // Stride 2 with padding 1 roughly halves each side. With a kernel 3 wide, 16 patches become 8
    // here and 4 after the second convolution.
    cur = add_channel_bias(ctx0, nabla_conv_2d(ctx0, model.mm_0_w, cur, 2, 2, 1, 1, 1, 1), model.mm_0_b);
    nabla_set_name(cur, "downsample_0");
    cur = add_channel_bias(ctx0, nabla_conv_2d(ctx0, model.mm_1_w, cur, 2, 2, 1, 1, 1, 1), model.mm_1_b);
    nabla_set_name(cur, "downsample_1");

    // The token count is read from the convolved map and not worked out from the patch grid, so it
    // stays right for sides that do not divide evenly.
    const int64_t n_out = cur->ne[0] * cur->ne[1];
    const int64_t channels = cur->ne[2];
    // The projector multiplies along the innermost axis, so the channels have to move there from
    // the outermost one.
    cur = nabla_permute(ctx0, nabla_reshape_2d(ctx0, cur, n_out, channels), 1, 0, 2, 3);
    cur = nabla_cont_2d(ctx0, cur, channels, n_out);
    nabla_set_name(cur, "downsample_flatten");
    cur = nabla_mul_mat(ctx0, model.mm_model_proj_w, cur);
    nabla_set_name(cur, "projector_out");
    nabla_graph_expand(gf, cur);
    return gf;
}

nabla_cgraph * mtmd_graph_inkling2v::build() {
    NABLA_ASSERT(model.class_embedding != nullptr && model.class_position_embedding != nullptr);
    const int64_t n_pos = n_patches + 1;
    nabla_tensor * pos_w = pos_input(*this, "pos_w", n_pos);
    nabla_tensor * pos_h = pos_input(*this, "pos_h", n_pos);
    nabla_tensor * cur = build_patch_embd();
    nabla_set_name(cur, "patch_embd");
    // Only the patches get the resized grid. The class token has its own position vector, so it is
    // joined after this addition.
    cur = nabla_add(ctx0, nabla_reshape_2d(ctx0, cur, n_embd, n_patches),
                    resize_position_embeddings(NABLA_SCALE_MODE_BILINEAR));

    nabla_tensor * cls = nabla_add(ctx0, nabla_reshape_2d(ctx0, model.class_embedding, n_embd, 1),
                                   nabla_reshape_2d(ctx0, model.class_position_embedding, n_embd, 1));
    // The class row goes first, which shifts patch i to row i + 1. The filler matches this by
    // inserting a 0 in front of its positions.
    cur = nabla_concat(ctx0, cls, cur, 1);
    nabla_set_name(cur, "embeddings");
    cur = build_vit(cur, n_pos, NORM_TYPE_NORMAL, (ffn_op_type) hparams.ffn_op, nullptr,
                    mtmd_pos_hook_rope_2d(*this, pos_w, pos_h, hparams.rope_theta));
    nabla_set_name(cur, "encoder_out");

    // the patch rows after the class row
    cur = nabla_view_2d(ctx0, cur, n_embd, n_patches, cur->nb[1], cur->nb[1]);
    cur = build_pixel_shuffle(cur, hparams.n_merge);
    cur = build_ffn(cur, model.mm_1_w, model.mm_1_b, nullptr, nullptr, model.mm_2_w, model.mm_2_b, FFN_GELU_ERF, -1);
    nabla_set_name(cur, "projected");
    nabla_graph_expand(gf, cur);
    return gf;
}
