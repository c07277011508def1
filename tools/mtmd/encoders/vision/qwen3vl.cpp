/*
 * Builds the graph of a vision transformer: patch embedding with bias and position embeddings, the
 * attention layers, then a merger that turns every four patch rows into one. Patches and position
 * embeddings go through matching block reorders at the start, because the merges further on are
 * plain reshapes that join neighbouring rows. Layers with deepstack weights also give a merged
 * side output, which is collected during the loop and joined to the merger's rows at the end. The
 * "positions" input is only created here, so it has to be filled before the graph is computed.
 */
#include "encoders/blocks/mtmd-graph-blocks.h"
#include "image/mtmd-image.h"
#include "speech/models/models.h"

#include <array>

nabla_cgraph * mtmd_graph_qwen3vl::build() {
    NABLA_ASSERT(model.patch_bias != nullptr);
    NABLA_ASSERT(model.position_embeddings != nullptr);
    NABLA_ASSERT(model.class_embedding == nullptr);
    const int64_t n_pos = n_patches;

    nabla_tensor * x = mtmd_block_order_patches(*this, build_inp_raw_merged());
    x = nabla_add(ctx0, x, model.patch_bias);
    nabla_set_name(x, "patch_bias");
    nabla_tensor * pos_emb = resize_position_embeddings(NABLA_SCALE_MODE_BILINEAR | NABLA_SCALE_FLAG_ALIGN_CORNERS);
    // The patches are already in block order, so the embeddings must be reordered too; otherwise
    // patches would receive the position of another patch.
    x = nabla_add(ctx0, x, mtmd_block_order_rows(*this, pos_emb));
    nabla_set_name(x, "inp_pos_emb");
    x = nabla_reshape_2d(ctx0, x, n_embd, n_pos);

    // Four numbers per patch, matching the four rotary sections: 256 patches need 1024 entries.
    nabla_tensor * positions = mtmd_new_i32_input(ctx0, "positions", 4 * n_pos);
    if (model.pre_ln_w) {
        x = build_norm(x, model.pre_ln_w, model.pre_ln_b, NORM_TYPE_NORMAL, eps, -1);
        nabla_set_name(x, "pre_ln");
    }
    const int n_merge = (int) hparams.n_merge;
    // An unset n_merge counts as a 2x2 merge: 0 gives 4, 2 gives 4, and 3 gives 9, which the
    // deepstack branch rejects.
    const int64_t merge = n_merge > 0 ? (int64_t) n_merge * n_merge : 4;

    const std::array<int, 4> sections = {d_head / 4, d_head / 4, d_head / 4, d_head / 4};
    const mtmd_add_pos_fn rope =
        mtmd_pos_hook_vision_sections(*this, positions, sections, 32768, 10000.0f, 32.0f, 1.0f);
    const size_t row = nabla_row_size(NABLA_TYPE_F32, d_head);
    nabla_tensor * deepstack = nullptr;
    for (int il = 0; il < n_layer; ++il) {
        const mtmd_layer & layer = model.layers[(size_t) il];
        nabla_tensor * u = build_norm(x, layer.ln_1_w, layer.ln_1_b, NORM_TYPE_NORMAL, eps, il);
        set_tensor_name_il(u, "ln1", il);
        nabla_tensor * qkv = nabla_add(ctx0, build_mm(layer.qkv_w, u), layer.qkv_b);
        // Each row of qkv holds Q, K and V one after the other, n_embd values each. The views copy
        // nothing: they start k * n_embd values into the row and step by the full row, so K with
        // an n_embd of 1024 in F32 starts at byte 4096.
        const auto part = [&](int k) {
            return nabla_view_3d(ctx0, qkv, d_head, n_head, n_pos, row, qkv->nb[1],
                                 (size_t) k * nabla_row_size(qkv->type, n_embd));
        };
        nabla_tensor * Q = part(0);
        nabla_tensor * K = part(1);
        nabla_tensor * V = part(2);
        set_tensor_name_il(Q, "Qcur", il);
        set_tensor_name_il(K, "Kcur", il);
        set_tensor_name_il(V, "Vcur", il);
        Q = rope(Q, layer);
        K = rope(K, layer);
        set_tensor_name_il(Q, "Qcur_rope", il);
        set_tensor_name_il(K, "Kcur_rope", il);
        nabla_tensor * attn = build_attn(layer.o_w, layer.o_b, Q, K, V, nullptr, kq_scale, il);
        set_tensor_name_il(attn, "attn_out", il);
        nabla_tensor * ffn_inp = nabla_add(ctx0, attn, x);
        set_tensor_name_il(ffn_inp, "ffn_inp", il);
        nabla_tensor * y = build_norm(ffn_inp, layer.ln_2_w, layer.ln_2_b, NORM_TYPE_NORMAL, eps, il);
        set_tensor_name_il(y, "ffn_inp_normed", il);
        y = build_ffn(y, layer.ff_up_w, layer.ff_up_b, layer.ff_gate_w, layer.ff_gate_b, layer.ff_down_w,
                      layer.ff_down_b, (ffn_op_type) hparams.ffn_op, il);
        set_tensor_name_il(y, "ffn_out", il);
        x = nabla_add(ctx0, ffn_inp, y);
        set_tensor_name_il(x, "layer_out", il);

        if (layer.deepstack_fc1_w) {
            // its rows sit beside the 2x2 merger's, so the two must merge the same patches
            if (merge != 4 || n_pos % merge != 0) {
                NABLA_ABORT("qwen3vl: a deepstack merge of %lld patches does not match the 2x2 merger",
                            (long long) merge);
            }
            // Joins consecutive patch rows into one, so 64 patches give 16 rows of 4 * n_embd. The
            // result goes to d and x stays unmerged for the next layer.
            nabla_tensor * d = nabla_reshape_2d(ctx0, x, merge * n_embd, n_pos / merge);
            d = build_norm(d, layer.deepstack_norm_w, layer.deepstack_norm_b, NORM_TYPE_NORMAL, eps, il);
            d = build_ffn(d, layer.deepstack_fc1_w, layer.deepstack_fc1_b, nullptr, nullptr, layer.deepstack_fc2_w,
                          layer.deepstack_fc2_b, FFN_GELU, il);
            set_tensor_name_il(d, "deepstack", il);
            // Joined along the row, in layer order: rows grow wider while their count stays n_pos
            // / 4.
            deepstack = deepstack ? nabla_concat(ctx0, deepstack, d, 0) : d;
        }
    }

    if (model.post_ln_w) {
        x = build_norm(x, model.post_ln_w, model.post_ln_b, NORM_TYPE_NORMAL, eps, -1);
        nabla_set_name(x, "post_ln");
    }
    // The merge is fixed at four rows here, so n_pos must be a multiple of 4 for the reshape to
    // hold.
    x = nabla_reshape_2d(ctx0, x, 4 * (int64_t) n_embd, n_pos / 4);
    x = build_ffn(x, model.mm_0_w, model.mm_0_b, nullptr, nullptr, model.mm_1_w, model.mm_1_b, FFN_GELU, -1);
    nabla_set_name(x, "merger_out");
    if (deepstack) {
        x = nabla_concat(ctx0, x, deepstack, 0);
    }
    nabla_graph_expand(gf, x);
    return gf;
}
