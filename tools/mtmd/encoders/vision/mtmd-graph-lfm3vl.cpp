/*
 * Builds the encoder layer by layer in its own loop instead of the shared one, because each layer
 * is either a gated convolution or an attention, decided by whether it holds conv2d_in_proj. Both
 * kinds take the normalised rows and return rows of the same shape, so the residual sums and the
 * feed-forward part after them are common. Rows stay in raster order through all layers, which the
 * convolution needs to rebuild the grid, and are put in block order only for the projector.
 */
#include "mtmd-graph-lfm3vl.h"

#include "encoders/blocks/mtmd-graph-blocks.h"
#include "image/mtmd-image.h"

nabla_cgraph * mtmd_graph_lfm3vl::build() {
    NABLA_ASSERT(model.patch_embeddings_0 != nullptr);
    if (model.embedding_norm_w == nullptr) {
        // the model's field for "v.embedding_norm.weight"
        NABLA_ABORT("NABLA_ASSERT(%s) failed", "model.lfm3vl_embedding_norm_w != nullptr");
    }
    NABLA_ASSERT(model.class_embedding == nullptr);
    NABLA_ASSERT(n_batch == 1 || n_batch == 2);
    const int64_t n_pos = n_patches;

    nabla_tensor * cur = nullptr;
    // Two pictures are possible only with a second patch kernel; the single-kernel path insists on
    // a batch of one.
    if (model.patch_embeddings_1) {
        cur = build_inp_raw_merged();
    } else {
        NABLA_ASSERT(n_batch == 1);
        cur = nabla_conv_2d(ctx0, model.patch_embeddings_0, build_inp_raw(3), patch_size, patch_size, 0, 0, 1, 1);
    }
    // The convolution leaves [x, y, n_embd]; flattening the grid and transposing gives one row of
    // n_embd values per patch.
    cur = nabla_reshape_2d(ctx0, cur, n_pos, n_embd);
    cur = nabla_cont(ctx0, nabla_transpose(ctx0, cur));
    nabla_set_name(cur, "patchifier_out");
    cur = build_norm(cur, model.embedding_norm_w, nullptr, NORM_TYPE_RMS, eps, -1);
    nabla_set_name(cur, "embedding_norm");
    // The multi-axis rope takes four position ids per patch, hence 4 * n_pos entries.
    nabla_tensor * positions = mtmd_new_i32_input(ctx0, "positions", 4 * n_pos);
    // kept in the graph even when no layer reads it, so the sub-context always finds it to fill
    nabla_graph_expand(gf, positions);

    const size_t row = nabla_row_size(NABLA_TYPE_F32, n_embd);
    for (int il = 0; il < n_layer; ++il) {
        const mtmd_layer & layer = model.layers[(size_t) il];
        nabla_tensor * x = build_norm(cur, layer.ln_1_w, layer.ln_1_b, NORM_TYPE_RMS, eps, il);
        set_tensor_name_il(x, "ln1", il);
        nabla_tensor * out = nullptr;
        if (layer.conv2d_in_proj) {
            nabla_tensor * y = build_mm(layer.conv2d_in_proj, x);
            set_tensor_name_il(y, "conv_in_proj", il);
            // The three views below step by the byte size of an F32 row, so another type or width
            // would make them read misplaced data.
            NABLA_ASSERT(y->type == NABLA_TYPE_F32 && y->ne[0] == 3 * (int64_t) n_embd);
            // Splits each projected row into three parts of n_embd values without copying. With
            // n_embd = 768 a row holds 2304 values, and the second part starts at byte 3072.
            nabla_tensor * b = nabla_view_2d(ctx0, y, n_embd, n_pos, y->nb[1], 0);
            nabla_tensor * c = nabla_view_2d(ctx0, y, n_embd, n_pos, y->nb[1], row);
            nabla_tensor * xs = nabla_view_2d(ctx0, y, n_embd, n_pos, y->nb[1], 2 * row);
            nabla_tensor * g = nabla_mul(ctx0, b, xs);
            set_tensor_name_il(g, "conv_gated", il);
            // Rebuilds the picture grid as [x, y, n_embd], because the depthwise convolution works
            // on one plane per channel.
            if (layer.conv2d_spatial) {
                g = nabla_reshape_4d(ctx0, g, n_embd, n_patches_x, n_patches_y, 1);
                g = nabla_cont(ctx0, nabla_permute(ctx0, g, 2, 0, 1, 3));
                set_tensor_name_il(g, "conv_gated_2d", il);
                // Stride 1 with padding 1 keeps the grid's size for a 3 x 3 kernel; the reshape
                // back to n_pos rows fails if the size changes.
                g = nabla_conv_2d_dw_direct(ctx0, layer.conv2d_spatial, g, 1, 1, 1, 1, 1, 1);
                set_tensor_name_il(g, "conv_spatial", il);
                g = nabla_cont(ctx0, nabla_permute(ctx0, g, 1, 2, 0, 3));
                g = nabla_reshape_2d(ctx0, g, n_embd, n_pos);
            }
            // The second part gates the result after the spatial mixing. In a layer without a
            // spatial kernel, this is simply the product of the three parts.
            nabla_tensor * h = nabla_mul(ctx0, c, g);
            set_tensor_name_il(h, "conv_mul", il);
            out = build_mm(layer.conv2d_out_proj, h);
            set_tensor_name_il(out, "conv_out_proj", il);
        } else {
            nabla_tensor * Q = build_mm(layer.q_w, x);
            nabla_tensor * K = build_mm(layer.k_w, x);
            nabla_tensor * V = build_mm(layer.v_w, x);
            set_tensor_name_il(Q, "Qcur", il);
            set_tensor_name_il(K, "Kcur", il);
            set_tensor_name_il(V, "Vcur", il);
            Q = nabla_reshape_3d(ctx0, Q, d_head, n_head, n_pos);
            K = nabla_reshape_3d(ctx0, K, d_head, n_head_kv, n_pos);
            V = nabla_reshape_3d(ctx0, V, d_head, n_head_kv, n_pos);
            // These optional norms come after the split into heads, so each head's d_head values
            // are normalised by themselves, before the rotation.
            if (layer.q_norm) {
                Q = build_norm(Q, layer.q_norm, nullptr, NORM_TYPE_RMS, eps, il);
            }
            if (layer.k_norm) {
                K = build_norm(K, layer.k_norm, nullptr, NORM_TYPE_RMS, eps, il);
            }
            // With d_head = 64 the sections are 16, 16, 0, 0: the first two position axes get
            // equal shares and the last two none. Queries and keys must use identical rope
            // settings for their products to depend on relative position; values are not rotated.
            int sections[4] = {d_head / 4, d_head / 4, 0, 0};
            Q = nabla_rope_multi(ctx0, Q, positions, nullptr, d_head / 2, sections, NABLA_ROPE_TYPE_VISION, 32768,
                                 hparams.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
            K = nabla_rope_multi(ctx0, K, positions, nullptr, d_head / 2, sections, NABLA_ROPE_TYPE_VISION, 32768,
                                 hparams.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
            set_tensor_name_il(Q, "Qcur_rope", il);
            set_tensor_name_il(K, "Kcur_rope", il);
            out = build_attn(layer.o_w, layer.o_b, Q, K, V, nullptr, kq_scale, il);
            set_tensor_name_il(out, "attn_out", il);
        }
        // The residual adds the layer's input from before the norm, not x.
        nabla_tensor * ffn_inp = nabla_add(ctx0, out, cur);
        set_tensor_name_il(ffn_inp, "ffn_inp", il);
        nabla_tensor * y = build_norm(ffn_inp, layer.ln_2_w, layer.ln_2_b, NORM_TYPE_RMS, eps, il);
        set_tensor_name_il(y, "ffn_inp_normed", il);
        y = build_ffn(y, layer.ff_up_w, layer.ff_up_b, layer.ff_gate_w, layer.ff_gate_b, layer.ff_down_w,
                      layer.ff_down_b, (ffn_op_type) hparams.ffn_op, il);
        set_tensor_name_il(y, "ffn_out", il);
        cur = nabla_add(ctx0, ffn_inp, y);
        set_tensor_name_il(cur, "layer_out", il);
    }

    // The projector's norm is a layer norm with its own epsilon, unlike the RMS norms of the
    // layers.
    cur = build_norm(cur, model.mm_input_norm_w, model.mm_input_norm_b, NORM_TYPE_NORMAL, 1e-6f, -1);
    nabla_set_name(cur, "proj_input_norm");
    // the merger reads whole 2x2 blocks of the grid
    NABLA_ASSERT(n_patches_x % 2 == 0 && n_patches_y % 2 == 0);
    // After this the four patches of each 2 x 2 block are consecutive rows, which lets the reshape
    // below join them into one row of 4 * n_embd values.
    cur = mtmd_block_order_rows(*this, cur);
    nabla_set_name(cur, "proj_interleaved");
    cur = nabla_reshape_3d(ctx0, cur, 4 * (int64_t) n_embd, n_pos / 4, 1);
    cur = build_ffn(cur, model.mm_0_w, model.mm_0_b, nullptr, nullptr, model.mm_1_w, model.mm_1_b, FFN_GELU_ERF, -1);
    nabla_graph_expand(gf, cur);
    return gf;
}
