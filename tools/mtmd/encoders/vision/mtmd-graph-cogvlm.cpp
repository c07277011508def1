/*
 * Builds the compute graph that turns one picture into a framed run of embedding rows. Patch rows
 * and the class row form one sequence of n_patches + 1 tokens, which each layer reads and replaces
 * through cur. The class row has to stay last from the first concat to the final view, because
 * cutting it off relies on its place alone. The projector then works row by row, so the order of
 * the patches survives to the output.
 */
#include "mtmd-graph-cogvlm.h"

#include "encoders/blocks/mtmd-graph-blocks.h"

nabla_cgraph * mtmd_graph_cogvlm::build() {
    NABLA_ASSERT(model.class_embedding != nullptr);
    NABLA_ASSERT(model.position_embeddings != nullptr);
    const int64_t n_pos = n_patches;
    const int64_t n_tok = n_pos + 1;

    // the class token is the last row and joins every layer
    nabla_tensor * cur = nabla_concat(ctx0, build_patch_embd(), model.class_embedding, 1);
    // Rows are added by index, so the table's class position must be its last row too.
    cur = nabla_add(ctx0, cur, model.position_embeddings);
    nabla_set_name(cur, "inp_pos");

    for (int il = 0; il < n_layer; ++il) {
        const mtmd_layer & layer = model.layers[(size_t) il];
        nabla_tensor * qkv = build_mm(layer.qkv_w, cur);
        if (layer.qkv_b) {
            qkv = nabla_add(ctx0, qkv, layer.qkv_b);
        }
        // the product is F32, so its rows hold 4-byte elements
        NABLA_ASSERT(qkv->type == NABLA_TYPE_F32);
        // Each qkv row holds Q, K and V one after another, n_embd floats each. With n_embd 8 and 2
        // heads, row is 16 bytes and width 32, so K starts at byte 32 and V at byte 64 of a
        // 96-byte row.
        const size_t row = sizeof(float) * (size_t) d_head;
        const size_t width = sizeof(float) * (size_t) n_embd;
        nabla_tensor * Q = nabla_view_3d(ctx0, qkv, d_head, n_head, n_tok, row, qkv->nb[1], 0);
        nabla_tensor * K = nabla_view_3d(ctx0, qkv, d_head, n_head, n_tok, row, qkv->nb[1], width);
        nabla_tensor * V = nabla_view_3d(ctx0, qkv, d_head, n_head, n_tok, row, qkv->nb[1], 2 * width);
        set_tensor_name_il(Q, "Qcur", il);
        set_tensor_name_il(K, "Kcur", il);
        set_tensor_name_il(V, "Vcur", il);

        // post-norm: each sub-layer's output is normalized before its residual add
        nabla_tensor * a = build_attn(layer.o_w, layer.o_b, Q, K, V, nullptr, kq_scale, il);
        set_tensor_name_il(a, "attn_out", il);
        a = build_norm(a, layer.ln_1_w, layer.ln_1_b, NORM_TYPE_NORMAL, eps, il);
        set_tensor_name_il(a, "attn_post_norm", il);
        nabla_tensor * h = nabla_add(ctx0, a, cur);

        nabla_tensor * f = build_ffn(h, layer.ff_up_w, layer.ff_up_b, layer.ff_gate_w, layer.ff_gate_b, layer.ff_down_w,
                                     layer.ff_down_b, (ffn_op_type) hparams.ffn_op, il);
        set_tensor_name_il(f, "ffn_out", il);
        f = build_norm(f, layer.ln_2_w, layer.ln_2_b, NORM_TYPE_NORMAL, eps, il);
        set_tensor_name_il(f, "ffn_post_norm", il);
        cur = nabla_add(ctx0, f, h);
        set_tensor_name_il(cur, "layer_out", il);
    }

    // the class token is dropped
    cur = nabla_view_2d(ctx0, cur, n_embd, n_pos, cur->nb[1], 0);

    cur = build_mm(model.mm_model_proj_w, cur);
    cur = build_norm(cur, mtmd_named_tensor(model, "mm.post_fc_norm.weight"),
                     mtmd_named_tensor(model, "mm.post_fc_norm.bias"), NORM_TYPE_NORMAL, 1e-5f, -1);
    cur = nabla_gelu_inplace(ctx0, cur);

    nabla_tensor * up = build_mm(mtmd_named_tensor(model, "mm.up.weight"), cur);
    nabla_tensor * gate = build_mm(mtmd_named_tensor(model, "mm.gate.weight"), cur);
    // The gate goes first: SiLU is applied to the first argument, which then scales the second.
    cur = nabla_swiglu_split(ctx0, gate, up);
    cur = build_mm(mtmd_named_tensor(model, "mm.down.weight"), cur);

    // The result has n_patches + 2 rows; both frame rows must be as wide as the output of mm.down.
    cur = nabla_concat(ctx0, model.boi, cur, 1);
    cur = nabla_concat(ctx0, cur, model.eoi, 1);
    nabla_graph_expand(gf, cur);
    return gf;
}
