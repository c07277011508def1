// The graph blocks the LFM family shares: the gated short convolution (b, c and x from one
// projection; b x convolved along the tokens per channel, times c, projected back), with a state
// kept in the recurrent memory or without one, and the two feed-forward forms.
#include "lfm.h"
#include "memory/tarn-memory-recurrent.h"

// Adds nodes to the graph; the arithmetic runs when the graph is computed. The convolution block
// cuts one projection into three equal channel slices, multiplies the first by the third, puts
// context columns around the product, filters it and multiplies by the second. The stateful form
// takes that context from the recurrent memory and writes columns back, while the stateless form
// pads with zeros. The feed-forward helpers map a layer's weights onto the general builders.
struct nabla_tensor * llm_build_lfm_base::build_shortconv_block(const tarn_memory_recurrent_context * rctx,
                                                                llm_graph_input_rs * inp_rs, struct nabla_tensor * cur,
                                                                const tarn_shortconv_weights & w, int il) const {
    const int64_t n_seqs = ubatch.n_seqs;
    const int64_t n_seq_tokens = ubatch.n_seq_tokens;
    NABLA_ASSERT(n_seqs != 0);
    // The reshape to [channels, n_seq_tokens, n_seqs] below holds only when every sequence brings
    // the same number of tokens.
    NABLA_ASSERT(ubatch.equal_seqs());
    NABLA_ASSERT(ubatch.n_tokens == n_seq_tokens * n_seqs);
    NABLA_ASSERT(hparams.n_shortconv_l_cache > 1);
    // A kernel of width l_cache needs l_cache - 1 columns beyond the token itself: width 3 stores
    // 2 per channel.
    const int64_t d_conv = hparams.n_shortconv_l_cache - 1;

    struct nabla_tensor * bcx = build_lora_mm(w.in_proj, cur);
    cb(bcx, "model.layers.{}.conv.in_proj", il);
    bcx = nabla_reshape_3d(ctx0, bcx, bcx->ne[0], n_seq_tokens, n_seqs);
    const int64_t n_chunks = 3;
    NABLA_ASSERT(bcx->ne[0] % n_chunks == 0);
    const int64_t chunk = bcx->ne[0] / n_chunks;
    auto part = [&](int64_t k) {
        return nabla_view_3d(ctx0, bcx, chunk, n_seq_tokens, n_seqs, bcx->nb[1], bcx->nb[2],
                             (size_t) (k * chunk) * bcx->nb[0]);
    };
    struct nabla_tensor * b = part(0);
    struct nabla_tensor * c = part(1);
    struct nabla_tensor * x = part(2);
    // Transposed so the tokens run along the first dimension, where the stored columns are joined.
    struct nabla_tensor * bx = nabla_transpose(ctx0, nabla_mul(ctx0, b, x));

    struct nabla_tensor * conv_state = rctx->get_r_l(il);
    struct nabla_tensor * conv = build_rs(inp_rs, conv_state, (int32_t) hparams.n_embd_r(), (int32_t) n_seqs);
    conv = nabla_reshape_3d(ctx0, conv, d_conv, n_embd, n_seqs);

    if (hparams.causal_attn) {
        // d_conv stored plus n new columns under a kernel of d_conv + 1 give n outputs, one per
        // new token.
        bx = nabla_concat(ctx0, conv, bx, 0);
    } else {
        // centred: half the stored columns before the tokens, as many zeros after them
        const int64_t t = d_conv / 2;
        // For l_cache 3, d_conv is 2 and t is 1: the newest stored column, n tokens and one zero
        // make n + 2 columns, so n outputs again.
        struct nabla_tensor * tail =
            nabla_view_3d(ctx0, conv, t, n_embd, n_seqs, conv->nb[1], conv->nb[2], (size_t) (d_conv - t) * conv->nb[0]);
        bx = nabla_concat(ctx0, nabla_cont(ctx0, tail), bx, 0);
        bx = nabla_pad_ext(ctx0, bx, 0, (int) t, 0, 0, 0, 0, 0, 0);
    }
    NABLA_ASSERT(bx->ne[0] > conv->ne[0]);
    // In the causal case with 2 stored columns and 1 new token, bx has 3 columns; the last 2, the
    // newer stored one and the token, become the state.
    build_rs_impl(inp_rs, conv_state, bx, d_conv, 0);

    struct nabla_tensor * conv_out = nabla_ssm_conv(ctx0, bx, w.conv);
    cb(conv_out, "model.layers.{}.conv.conv", il);
    struct nabla_tensor * y = nabla_mul(ctx0, c, conv_out);
    y = nabla_reshape_2d(ctx0, y, chunk, n_seq_tokens * n_seqs);
    y = build_lora_mm(w.out_proj, y);
    cb(y, "model.layers.{}.conv.out_proj", il);
    return y;
}

// Pads on the left only, so the result is causal whatever causal_attn says. Neighbours are taken
// by place in the micro-batch, without looking at sequence ids.
struct nabla_tensor * llm_build_lfm_base::build_shortconv_block_stateless(struct nabla_tensor * cur,
                                                                          const tarn_shortconv_weights & w,
                                                                          int il) const {
    struct nabla_tensor * bcx = build_lora_mm(w.in_proj, cur);
    cb(bcx, "model.layers.{}.conv.in_proj", il);
    const int64_t chunk = bcx->ne[0] / 3;
    const int64_t n_tok = bcx->ne[1];
    auto part = [&](int64_t k) {
        return nabla_view_2d(ctx0, bcx, chunk, n_tok, bcx->nb[1], (size_t) (k * chunk) * bcx->nb[0]);
    };
    struct nabla_tensor * b = part(0);
    struct nabla_tensor * c = part(1);
    struct nabla_tensor * x = part(2);
    struct nabla_tensor * bx = nabla_cont(ctx0, nabla_transpose(ctx0, nabla_mul(ctx0, b, x)));
    // l_cache - 1 zero columns stand in for the stored state, so the first token already has a
    // full kernel and n tokens give n outputs.
    bx = nabla_pad_ext(ctx0, bx, (int) hparams.n_shortconv_l_cache - 1, 0, 0, 0, 0, 0, 0, 0);
    bx = nabla_reshape_3d(ctx0, bx, bx->ne[0], bx->ne[1], 1);
    struct nabla_tensor * conv_out = nabla_ssm_conv(ctx0, bx, w.conv);
    cb(conv_out, "model.layers.{}.conv.conv", il);
    conv_out = nabla_reshape_2d(ctx0, conv_out, chunk, n_tok);
    struct nabla_tensor * y = nabla_mul(ctx0, c, conv_out);
    y = build_lora_mm(w.out_proj, y);
    cb(y, "model.layers.{}.conv.out_proj", il);
    return y;
}

struct nabla_tensor * llm_build_lfm_base::build_ffn_no_bias(struct nabla_tensor * cur, int il) const {
    const tarn_layer & layer = model->layers[il];
    // The call below passes null for the three biases, so a model that loaded one must stop here
    // instead of losing it silently.
    NABLA_ASSERT(!model->layers[il].ffn_up_b);
    NABLA_ASSERT(!model->layers[il].ffn_gate_b);
    NABLA_ASSERT(!model->layers[il].ffn_down_b);
    return build_ffn(cur, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr, layer.ffn_gate_s,
                     layer.ffn_down, nullptr, layer.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
}

// The selection bias is an argument because it is kept in the model's own per-layer vector, not
// read from the layer record; it may be null.
struct nabla_tensor * llm_build_lfm_base::build_moe_ffn_layer(struct nabla_tensor * cur,
                                                              struct nabla_tensor * exp_probs_b, int il) const {
    const tarn_layer & layer = model->layers[il];
    return build_moe_ffn(cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps,
                         exp_probs_b, n_expert, n_expert_used, LLM_FFN_SILU, true, hparams.expert_weights_scale,
                         (int32_t) hparams.expert_gating_func, il, nullptr, nullptr, nullptr, nullptr, 1e-5f);
}
