/*
 * Builds two speech encoders from mel frames. The first takes a whole clip: two convolutions halve
 * the frame count, stored positions are added, a transformer runs over all frames, and a switch on
 * the projector type shapes the result. The second works on a stream, chunk by chunk: it carries
 * one convolution column and per-layer key and value caches between calls, uses rotary positions,
 * and attends over the cache slots. Its caller has to supply the previous column, the positions,
 * the slot indices and the mask for each chunk.
 */
#include "mtmd-graph-whisper.h"
#include "encoders/blocks/mtmd-graph-shape-check.h"
#include "base/mtmd-log.h"

#include "image/mtmd-image.h"
#include "encoders/blocks/mtmd-subcontext.h"

namespace {

// A null bias means the layer has none, and cur passes through unchanged.
nabla_tensor * add_bias(nabla_context * ctx0, nabla_tensor * cur, nabla_tensor * b) {
    return b ? nabla_add(ctx0, cur, b) : cur;
}

}   // namespace

nabla_cgraph * mtmd_graph_whisper_enc::build() {
    const int64_t n_frames = img.nx();
    // Rounds up to match the stride-2 convolution: 3000 frames need 1500 positions, 3001 need
    // 1501.
    const int64_t n_pos = (n_frames + 1) / 2;
    // a file without the table has no positions to add; refused rather than read through null
    NABLA_ASSERT(model.position_embeddings != nullptr);
    // The view taken further down covers n_pos rows, so a shorter table would be read past its
    // end. A longer one is fine; its first rows are used.
    if (model.position_embeddings->ne[1] < n_pos) {
        mtmd_refuse_weight(model.position_embeddings, mtmd_string_format("%lld rows", (long long) n_pos));
    }

    nabla_tensor * inp = build_inp_raw(1);
    nabla_tensor * cur = nabla_conv_1d_half_pad(ctx0, model.conv1d_1_w, inp, 1, 1);
    cur = nabla_gelu_erf(ctx0, nabla_add(ctx0, cur, model.conv1d_1_b));
    cur = nabla_conv_1d_half_pad(ctx0, model.conv1d_2_w, cur, 2, 1);
    cur = nabla_gelu_erf(ctx0, nabla_add(ctx0, cur, model.conv1d_2_b));
    cur = nabla_cont(ctx0, nabla_transpose(ctx0, cur));
    nabla_set_name(cur, "after_conv1d");

    NABLA_ASSERT(!model.layers.empty());
    // Layer 0 is checked on behalf of the others: norms with biases, biases on query and value,
    // none on key.
    NABLA_ASSERT(model.layers[0].ln_1_w && model.layers[0].ln_1_b);
    NABLA_ASSERT(model.layers[0].ln_2_w && model.layers[0].ln_2_b);
    NABLA_ASSERT(model.layers[0].q_b);
    NABLA_ASSERT(model.layers[0].v_b);
    NABLA_ASSERT(!model.layers[0].k_b);

    nabla_tensor * pos = model.position_embeddings;
    pos = nabla_view_2d(ctx0, pos, pos->ne[0], n_pos, pos->nb[1], 0);
    cur = build_vit(cur, n_pos, NORM_TYPE_NORMAL, (ffn_op_type) hparams.ffn_op, pos, nullptr);
    nabla_set_name(cur, "after_transformer");

    const int stack = hparams.proj_stack_factor;
    // These types stack before their projector. GLMA normalises first and stacks inside its own
    // case, so listing it here would stack it twice.
    if (proj_type == PROJECTOR_TYPE_ULTRAVOX || proj_type == PROJECTOR_TYPE_VOXTRAL ||
        proj_type == PROJECTOR_TYPE_MERALION) {
        cur = build_stack(cur, stack, n_embd);
        nabla_set_name(cur, "after_stacked");
    }

    switch (proj_type) {
        case PROJECTOR_TYPE_ULTRAVOX:
            cur = nabla_mul(ctx0, nabla_rms_norm(ctx0, cur, 1e-6f), model.mm_norm_pre_w);
            // The swapped SwiGLU gates one half of the features with the other, so the second norm
            // works on half the width mm_1_w produces.
            cur = nabla_swiglu_swapped(ctx0, build_mm(model.mm_1_w, cur));
            cur = nabla_mul(ctx0, nabla_rms_norm(ctx0, cur, 1e-6f), model.mm_norm_mid_w);
            cur = build_mm(model.mm_2_w, cur);
            break;
        case PROJECTOR_TYPE_QWEN2A: cur = nabla_add(ctx0, build_mm(model.mm_fc_w, cur), model.mm_fc_b); break;
        case PROJECTOR_TYPE_GLMA:
            cur = build_norm(cur, model.mm_norm_pre_w, model.mm_norm_pre_b, NORM_TYPE_NORMAL, eps, -1);
            cur = build_stack(cur, stack, n_embd);
            cur = build_ffn(cur, model.mm_1_w, model.mm_1_b, nullptr, nullptr, model.mm_2_w, model.mm_2_b,
                            (ffn_op_type) hparams.ffn_op, 0);
            // Axis 1 is the sequence, so the begin and end embeddings add their rows to the number
            // of output tokens.
            cur = nabla_concat(ctx0, model.boi, cur, 1);
            cur = nabla_concat(ctx0, cur, model.eoi, 1);
            break;
        case PROJECTOR_TYPE_HIGGS_AUDIO:
            cur = nabla_cont(ctx0, nabla_transpose(ctx0, cur));
            // Strides by 2 along time, on top of the halving in the stem, which is why the tensor
            // is turned to time first and back around it.
            cur = nabla_conv_1d_dw(ctx0, model.downsample_conv_w, cur, 2, 1, 1);
            cur = nabla_cont(ctx0, nabla_transpose(ctx0, cur));
            cur = nabla_add(ctx0, cur, model.downsample_conv_b);
            cur = nabla_add(ctx0, build_mm(model.mm_1_w, cur), model.mm_1_b);
            cur = nabla_relu(ctx0, cur);
            cur = nabla_add(ctx0, build_mm(model.mm_2_w, cur), model.mm_2_b);
            break;
        case PROJECTOR_TYPE_VOXTRAL:
        case PROJECTOR_TYPE_MUSICFLAMINGO:
            // Voxtral arrives here already stacked, MusicFlamingo with one row per encoder frame;
            // the two layers are otherwise the same.
            cur = build_ffn(cur, model.mm_1_w, model.mm_1_b, nullptr, nullptr, model.mm_2_w, model.mm_2_b, FFN_GELU_ERF,
                            -1);
            break;
        case PROJECTOR_TYPE_MERALION: {
            nabla_tensor * t = build_norm(cur, model.mm_norm_pre_w, model.mm_norm_pre_b, NORM_TYPE_NORMAL, eps, -1);
            nabla_tensor * h = nabla_silu(ctx0, nabla_add(ctx0, nabla_mul_mat(ctx0, model.mm_0_w, t), model.mm_0_b));
            // From the shared hidden layer h, a passes through a SiLU and gates b, which stays
            // linear; their product goes to the output matrix.
            nabla_tensor * a = nabla_silu(ctx0, nabla_add(ctx0, nabla_mul_mat(ctx0, model.mm_1_w, h), model.mm_1_b));
            nabla_tensor * b = nabla_add(ctx0, nabla_mul_mat(ctx0, model.mm_2_w, h), model.mm_2_b);
            cur = nabla_add(ctx0, nabla_mul_mat(ctx0, model.mm_3_w, nabla_mul(ctx0, a, b)), model.mm_3_b);
            break;
        }
        // Reached by a type without a case above; a new projector needs one here and, if it stacks
        // first, an entry in the condition before the switch.
        default: NABLA_ABORT("%s: unknown projector type", "build");
    }
    nabla_set_name(cur, "projected");
    nabla_graph_expand(gf, cur);
    return gf;
}

nabla_cgraph * mtmd_graph_voxtral_rt::build() {
    const int64_t n_window = hparams.attn_window_size;
    const int stack = hparams.proj_stack_factor;
    const int64_t n_frames = img.nx();
    // Two frames are lost to the unpadded first convolution and the second halves the rest: 10 mel
    // frames give 4 new positions.
    const int64_t n_new = (n_frames - 2) / 2;
    const int64_t n_ctx = enc_state ? enc_state->n_slots : n_new + n_window;
    NABLA_ASSERT(n_window > 0 && stack > 0);
    NABLA_ASSERT(n_new > 0 && n_new % stack == 0);
    // New rows are written before attention reads the cache, so a chunk must not overwrite slots
    // still inside the window. With 100 slots and a window of 80, at most 20 positions fit.
    NABLA_ASSERT(n_new <= n_ctx - n_window);
    const int64_t n_kv = (int64_t) n_head_kv * d_head;
    if (enc_state) {
        NABLA_ASSERT(enc_state->k.size() == (size_t) n_layer && enc_state->v.size() == (size_t) n_layer);
    }

    nabla_tensor * inp = build_inp_raw(1);
    // One column of first-convolution output, taken from the previous chunk's "out_stem_tail".
    nabla_tensor * tail_in = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, 1, n_embd);
    nabla_set_name(tail_in, "inp_stem_tail");
    nabla_set_input(tail_in);
    nabla_tensor * pos = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, n_new);
    nabla_set_name(pos, "inp_pos");
    nabla_set_input(pos);
    // Separate from inp_pos: the position sets the rotation, this index the cache row, so a slot
    // can be reused for a later position.
    nabla_tensor * kv_idx = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I64, n_new);
    nabla_set_name(kv_idx, "inp_kv_idx");
    nabla_set_input(kv_idx);
    nabla_tensor * mask = build_inp_mask(n_ctx, n_new);

    // the first convolution has no padding: its last column feeds the next chunk's second one
    nabla_tensor * g = nabla_conv_1d(ctx0, model.conv1d_1_w, inp, 1, 0, 1);
    g = nabla_gelu_erf(ctx0, nabla_add(ctx0, g, model.conv1d_1_b));
    // Column 2 * n_new - 1 ends this chunk's output, column 7 when n_new is 4. Nothing later in
    // this graph reads the copy, so it is marked as an output and expanded on its own.
    nabla_tensor * tail = nabla_view_2d(ctx0, g, 1, g->ne[1], g->nb[1], (size_t) (2 * n_new - 1) * g->nb[0]);
    tail = nabla_cont(ctx0, tail);
    nabla_set_name(tail, "out_stem_tail");
    nabla_set_output(tail);
    nabla_graph_expand(gf, tail);

    nabla_tensor * cur = nabla_concat(ctx0, tail_in, g, 0);
    // Carried column plus 2 * n_new new ones: 9 columns for n_new = 4, from which a kernel of
    // width 3 at stride 2 makes exactly 4.
    cur = nabla_conv_1d(ctx0, model.conv1d_2_w, cur, 2, 0, 1);
    cur = nabla_gelu_erf(ctx0, nabla_add(ctx0, cur, model.conv1d_2_b));
    cur = nabla_cont(ctx0, nabla_transpose(ctx0, cur));
    nabla_set_name(cur, "after_conv1d");

    nabla_tensor * inpL = cur;
    for (int il = 0; il < n_layer; ++il) {
        const mtmd_layer & layer = model.layers[(size_t) il];
        cur = build_norm(inpL, layer.ln_1_w, nullptr, NORM_TYPE_RMS, eps, il);

        nabla_tensor * q = nabla_add(ctx0, build_mm(layer.q_w, cur), layer.q_b);
        q = nabla_reshape_3d(ctx0, q, d_head, n_head, n_new);
        nabla_tensor * k = nabla_reshape_3d(ctx0, build_mm(layer.k_w, cur), d_head, n_head_kv, n_new);
        nabla_tensor * v = add_bias(ctx0, build_mm(layer.v_w, cur), layer.v_b);
        q = nabla_rope_ext(ctx0, q, pos, nullptr, d_head, 0, 0, hparams.rope_theta, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
        // Keys are rotated before they are stored, so cached ones keep the position they were
        // written with and are not rotated again.
        k = nabla_rope_ext(ctx0, k, pos, nullptr, d_head, 0, 0, hparams.rope_theta, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
        set_tensor_name_il(q, "q", il);
        set_tensor_name_il(k, "k", il);
        set_tensor_name_il(v, "v", il);

        nabla_tensor * k_cache = nullptr;
        nabla_tensor * v_cache = nullptr;
        if (enc_state) {
            k_cache = enc_state->k[(size_t) il];
            v_cache = enc_state->v[(size_t) il];
        } else {
            // Without a state the caches become plain graph inputs of the size the state would
            // have, so the graph can still be built.
            k_cache = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F16, n_kv, n_ctx);
            v_cache = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F16, n_kv, n_ctx);
            set_tensor_name_il(k_cache, "cache_k", il);
            set_tensor_name_il(v_cache, "cache_v", il);
            nabla_set_input(k_cache);
            nabla_set_input(v_cache);
        }
        NABLA_ASSERT(k_cache->ne[0] == n_kv && k_cache->ne[1] == n_ctx);
        NABLA_ASSERT(v_cache->ne[0] == n_kv && v_cache->ne[1] == n_ctx);
        // Attention below reads k_all and v_all, the results of these writes, and not the bare
        // caches; that dependency lets a chunk see its own keys and values.
        nabla_tensor * k_all = nabla_set_rows(ctx0, k_cache, nabla_reshape_2d(ctx0, k, n_kv, n_new), kv_idx);
        nabla_tensor * v_all = nabla_set_rows(ctx0, v_cache, v, kv_idx);
        nabla_graph_expand(gf, k_all);
        nabla_graph_expand(gf, v_all);

        // Taken from the tensor's own type, since a cache supplied by the state need not be F16.
        const size_t head_row = nabla_row_size(k_all->type, d_head);
        nabla_tensor * k_view = nabla_view_3d(ctx0, k_all, d_head, n_head_kv, n_ctx, head_row, k_all->nb[1], 0);
        nabla_tensor * v_view = nabla_view_3d(ctx0, v_all, d_head, n_head_kv, n_ctx, head_row, v_all->nb[1], 0);
        // The n_new queries meet all n_ctx slots, so the mask has to hide slots that are
        // unwritten, outside the window or later than the query.
        cur = build_attn(layer.o_w, layer.o_b, q, k_view, v_view, mask, kq_scale, il);

        nabla_tensor * ffn_inp = nabla_add(ctx0, cur, inpL);
        cur = build_norm(ffn_inp, layer.ln_2_w, nullptr, NORM_TYPE_RMS, eps, il);
        cur = build_ffn(cur, layer.ff_up_w, nullptr, layer.ff_gate_w, nullptr, layer.ff_down_w, layer.ff_down_b,
                        (ffn_op_type) hparams.ffn_op, il);
        inpL = nabla_add(ctx0, ffn_inp, cur);
        set_tensor_name_il(inpL, "layer_out", il);
    }

    cur = build_norm(inpL, model.post_ln_w, nullptr, NORM_TYPE_RMS, eps, -1);
    nabla_set_name(cur, "after_transformer");
    // Joins groups of stack positions, which is why n_new must be a multiple of it: 8 positions
    // with a stack of 4 leave 2 rows.
    cur = build_stack(cur, stack, n_embd);
    cur = nabla_gelu_erf(ctx0, build_mm(model.mm_1_w, cur));
    cur = build_mm(model.mm_2_w, cur);
    nabla_set_name(cur, "projected");
    nabla_graph_expand(gf, cur);
    return gf;
}
