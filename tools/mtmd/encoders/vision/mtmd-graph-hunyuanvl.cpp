/*
 * Assembles one linear graph in which every stage feeds the next. The projection's bias is
 * optional, and the two marker rows are joined before the closing norm, so they are normalised
 * together with the picture's tokens.
 */
#include "mtmd-graph-hunyuanvl.h"

#include "encoders/blocks/mtmd-graph-blocks.h"

nabla_cgraph * mtmd_graph_hunyuanvl::build() {
    nabla_tensor * pos = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, n_embd, n_patches);
    nabla_set_name(pos, "hunyuanvl_pos_embd");
    nabla_set_input(pos);
    nabla_tensor * x =
        build_vit(build_patch_embd(), n_patches, NORM_TYPE_NORMAL, (ffn_op_type) hparams.ffn_op, pos, nullptr);

    x = mtmd_build_conv_merger(*this, x, false);
    x = build_mm(model.mm_model_proj_w, x);
    if (model.mm_model_proj_b) {
        x = nabla_add(ctx0, x, model.mm_model_proj_b);
    }

    // Flattens a stored vector of n values to [n, 1], a single row, so n must equal the projected
    // width for the concatenation.
    const auto one_row = [&](const char * name) {
        nabla_tensor * t = mtmd_named_tensor(model, name);
        NABLA_ASSERT(t != nullptr);
        return nabla_reshape_2d(ctx0, t, nabla_nelements(t), 1);
    };
    x = nabla_concat(ctx0, one_row("mm.image_begin"), x, 1);
    x = nabla_concat(ctx0, x, one_row("mm.image_end"), 1);
    x = build_norm(x, model.mm_post_norm_w, nullptr, NORM_TYPE_RMS, eps, -1);
    nabla_graph_expand(gf, x);
    return gf;
}
