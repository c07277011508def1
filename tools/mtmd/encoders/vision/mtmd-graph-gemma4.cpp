#include "mtmd-graph-gemma4.h"

#include "encoders/blocks/mtmd-graph-blocks.h"
#include "image/mtmd-image.h"

#include <cmath>

namespace {

// x [n_embd, n_pos, B] plus plane 0 of the table [n_embd, P, 2] at each patch's column and plane 1
// at its row; pos_x and pos_y receive the two position inputs.
nabla_tensor * add_two_plane_positions(const mtmd_graph & g, nabla_tensor * x, nabla_tensor *& pos_x,
                                       nabla_tensor *& pos_y) {
    nabla_context * ctx0 = g.ctx0;
    nabla_tensor * table = g.model.position_embeddings;
    NABLA_ASSERT(table != nullptr && table->ne[0] == g.n_embd && table->ne[2] >= 2);
    const int64_t P = table->ne[1];
    // the rows are looked up by column and by row: a grid wider or taller than the table would
    // read past it
    NABLA_ASSERT(g.n_patches_x <= P && g.n_patches_y <= P);
    pos_x = mtmd_new_i32_input(ctx0, "pos_x", g.n_patches);
    pos_y = mtmd_new_i32_input(ctx0, "pos_y", g.n_patches);
    nabla_tensor * plane0 = nabla_view_2d(ctx0, table, g.n_embd, P, table->nb[1], 0);
    nabla_tensor * plane1 = nabla_view_2d(ctx0, table, g.n_embd, P, table->nb[1], (size_t) P * table->nb[1]);
    nabla_tensor * pos = nabla_add(ctx0, nabla_get_rows(ctx0, plane0, pos_x), nabla_get_rows(ctx0, plane1, pos_y));
    nabla_tensor * cur = nabla_add(ctx0, x, pos);
    nabla_set_name(cur, "pos_embd");
    return cur;
}

}   // namespace

nabla_tensor * mtmd_graph_gemma4v::build_mm(nabla_tensor * w, nabla_tensor * x) const {
    return mtmd_build_mm_clamped(ctx0, model, w, x);
}

nabla_cgraph * mtmd_graph_gemma4v::build() {
    const int64_t n_pos = n_patches;
    nabla_tensor * inp = build_inp_raw(3);
    // pixels from [0, 1] to [-1, 1]
    inp = nabla_scale_bias(ctx0, inp, 2.0f, -1.0f);
    nabla_set_name(inp, "inp_raw_scaled");
    inp = nabla_conv_2d(ctx0, model.patch_embeddings_0, inp, patch_size, patch_size, 0, 0, 1, 1);
    inp = nabla_reshape_3d(ctx0, inp, n_pos, n_embd, n_batch);
    inp = nabla_cont(ctx0, nabla_transpose(ctx0, inp));
    nabla_set_name(inp, "inp");

    nabla_tensor * pos_x = nullptr;
    nabla_tensor * pos_y = nullptr;
    inp = add_two_plane_positions(*this, inp, pos_x, pos_y);

    // the layers rely on their Q and K norms instead of 1/sqrt(d_head)
    kq_scale = 1.0f;
    nabla_tensor * cur = build_vit(inp, n_pos, NORM_TYPE_RMS, (ffn_op_type) hparams.ffn_op, nullptr,
                                   mtmd_pos_hook_rope_2d_neox(*this, pos_x, pos_y, hparams.rope_theta), {});

    const int k = hparams.n_merge;
    if (!(k > 0)) {
        NABLA_ABORT("NABLA_ASSERT(%s) failed", "kernel_size > 0");
    }
    // the pooled grid is read as whole k x k blocks
    NABLA_ASSERT(n_patches_x % k == 0 && n_patches_y % k == 0);
    cur = nabla_cont_4d(ctx0, nabla_transpose(ctx0, cur), n_patches_x, n_patches_y, n_embd, n_batch);
    cur = nabla_pool_2d(ctx0, cur, NABLA_OP_POOL_AVG, k, k, k, k, 0, 0);
    cur = nabla_reshape_3d(ctx0, cur, (int64_t) (n_patches_x / k) * (n_patches_y / k), n_embd, n_batch);
    cur = nabla_cont(ctx0, nabla_transpose(ctx0, cur));
    cur = nabla_scale(ctx0, cur, std::sqrt((float) n_embd));
    nabla_set_name(cur, "pooled");

    nabla_tensor * std_bias = mtmd_named_tensor(model, "v.std_bias");
    nabla_tensor * std_scale = mtmd_named_tensor(model, "v.std_scale");
    if (std_bias && std_scale) {
        cur = nabla_mul(ctx0, nabla_sub(ctx0, cur, std_bias), std_scale);
        nabla_set_name(cur, "std_scaled");
    }
    cur = nabla_rms_norm(ctx0, cur, eps);
    cur = build_mm(model.mm_input_proj_w, cur);
    nabla_set_name(cur, "projected");
    nabla_graph_expand(gf, cur);
    return gf;
}

nabla_cgraph * mtmd_graph_gemma4uv::build() {
    const int p = patch_size;
    nabla_tensor * inp = build_inp_raw(3);
    // the kernel tensor only gives im2col the patch shape
    nabla_tensor * shape = nabla_new_tensor_3d(ctx0, NABLA_TYPE_F32, p, p, 3);
    nabla_tensor * cols = nabla_im2col(ctx0, shape, inp, p, p, 0, 0, 1, 1, true, NABLA_TYPE_F32);
    const int64_t K = (int64_t) p * p * 3;
    cols = nabla_reshape_2d(ctx0, cols, K, (int64_t) n_patches * n_batch);

    nabla_tensor * cur = build_norm(cols, mtmd_named_tensor(model, "v.patch_norm.1.weight"),
                                    mtmd_named_tensor(model, "v.patch_norm.1.bias"), NORM_TYPE_NORMAL, 1e-5f, -1);
    NABLA_ASSERT(model.patch_embeddings_0 != nullptr && nabla_nelements(model.patch_embeddings_0) == K * n_embd);
    // the patch kernel read as a matrix; a plain product, never clamped
    cur = nabla_mul_mat(ctx0, nabla_reshape_2d(ctx0, model.patch_embeddings_0, K, n_embd), cur);
    NABLA_ASSERT(model.patch_bias != nullptr);
    cur = nabla_add(ctx0, cur, model.patch_bias);
    cur = build_norm(cur, mtmd_named_tensor(model, "v.patch_norm.2.weight"),
                     mtmd_named_tensor(model, "v.patch_norm.2.bias"), NORM_TYPE_NORMAL, 1e-5f, -1);
    cur = nabla_reshape_3d(ctx0, cur, n_embd, n_patches, n_batch);
    nabla_tensor * pos_x = nullptr;
    nabla_tensor * pos_y = nullptr;
    cur = add_two_plane_positions(*this, cur, pos_x, pos_y);
    cur = build_norm(cur, mtmd_named_tensor(model, "v.patch_norm.3.weight"),
                     mtmd_named_tensor(model, "v.patch_norm.3.bias"), NORM_TYPE_NORMAL, 1e-5f, -1);
    cur = nabla_rms_norm(ctx0, cur, eps);
    cur = build_mm(model.mm_input_proj_w, cur);
    nabla_set_name(cur, "projected");
    nabla_graph_expand(gf, cur);
    return gf;
}

nabla_cgraph * mtmd_graph_gemma4ua::build() {
    // one row per input column: the features of one frame
    nabla_tensor * cur = nabla_cont(ctx0, nabla_permute(ctx0, build_inp_raw(1), 1, 0, 2, 3));
    cur = nabla_rms_norm(ctx0, cur, eps);
    cur = build_mm(model.mm_input_proj_w, cur);
    nabla_set_name(cur, "projected");
    nabla_graph_expand(gf, cur);
    return gf;
}
