// "falcon": layer-normed decoder with rotary positions, an unbiased fused QKV projection and an
// unbiased GELU feed-forward block beside the attention (parallel residual). A layer holding a
// second norm feeds the attention from it, the feed-forward block always from the first.
#include "classic.h"

#include <cmath>

// Loads and builds a decoder whose attention and feed-forward branches start from the same layer
// input and are summed once at the end of the layer. The hyperparameter step checks the head
// sizes, which the graph later relies on when it splits and rotates queries and keys. The tensor
// step records for each layer whether a second norm exists, and the graph chooses the attention
// input by that null test. The graph then loops over the layers itself and ends in the output step
// shared with the other classic models.
void tarn_model_falcon::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    tarn_require_classic_heads(hparams, true);
    type = tarn_size_label(hparams.n_layer(), {{32, "7B"}, {60, "40B"}});
}

void tarn_model_falcon::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_embd_v_gqa = hparams.n_embd_v_gqa(0);
    const int64_t n_ff = hparams.n_ff(0);
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    output_norm_b = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "bias", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    // Both vectors get one null entry per layer before the loop writes by index. A layer without
    // the second norm keeps null, and the graph tests for just that.
    attn_norm_2.assign(hparams.n_layer_all, nullptr);
    attn_norm_2_b.assign(hparams.n_layer_all, nullptr);
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        layer.attn_norm_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "bias", il, {n_embd});
        attn_norm_2[il] = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM_2, "weight", il, {n_embd}, TENSOR_NOT_REQUIRED);
        attn_norm_2_b[il] = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM_2, "bias", il, {n_embd}, TENSOR_NOT_REQUIRED);
        // The fused output holds n_embd query values, then room for keys and values at
        // n_embd_v_gqa each. With 71 heads of 64 and a single key/value head that is 4544 + 2 * 64
        // = 4672. Using the value width for the keys too is valid because the load check rejects
        // differing head sizes.
        layer.wqkv = tarn_arch_tensor(m, LLM_TENSOR_ATTN_QKV, "weight", il, {n_embd, n_embd + 2 * n_embd_v_gqa});
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd, n_embd});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_falcon::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_falcon::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_require_memory(*this);
    // The second norms are not in the common layer struct, so the graph needs the concrete type.
    // The cast is valid only if the graph was given a falcon model.
    const auto * self = static_cast<const tarn_model_falcon *>(model);
    const int64_t n_embd_head = hparams.n_embd_head_v(0);
    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f, false);
    struct nabla_tensor * inp_pos = build_inp_pos();
    llm_graph_input_attn_kv * inp_attn = build_attn_inp_kv();
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();
    // Keeps the dot products from growing with the head size; a head size of 64 gives 1/8 = 0.125.
    const float kq_scale = 1.0f / std::sqrt((float) n_embd_head);

    // Its own loop: the attention and feed-forward blocks read the same normed input and add in parallel.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        // Kept in its own variable because the feed-forward branch needs it after the attention is
        // done, even when the attention used the second norm.
        struct nabla_tensor * a = build_norm(inpL, layer.attn_norm, layer.attn_norm_b, LLM_NORM_LAYER, il);
        cb(a, "attn_norm", il);
        struct nabla_tensor * attn_in = a;
        if (self->attn_norm_2[il] != nullptr) {
            attn_in = build_norm(inpL, self->attn_norm_2[il], self->attn_norm_2_b[il], LLM_NORM_LAYER, il);
            cb(attn_in, "attn_norm_2", il);
        }
        llm_graph_qkv qkv;
        build_qkv_simple(qkv, layer, attn_in, n_embd_head, n_head, n_head_kv, il);
        // Only queries and keys are rotated: position is meant to affect the attention scores, not
        // the values they mix.
        struct nabla_tensor * Q = build_rope(qkv.Q, inp_pos, il);
        struct nabla_tensor * K = build_rope(qkv.K, inp_pos, il);
        cb(Q, "Qcur", il);
        cb(K, "Kcur", il);
        cb(qkv.V, "Vcur", il);
        struct nabla_tensor * attn =
            build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, Q, K, qkv.V, nullptr, nullptr, nullptr, kq_scale, il);
        // In the last layer only the rows whose output is wanted go on, which spares the
        // feed-forward block and the head the rest. The cut comes after the attention, which still
        // needs every row as context. All three tensors must be cut alike: a feeds the block, and
        // its result is added to attn and inpL row by row. With 512 tokens and one wanted output,
        // each shrinks from 512 rows to 1.
        if (il == (int) n_layer - 1 && inp_out_ids != nullptr) {
            attn = nabla_get_rows(ctx0, attn, inp_out_ids);
            inpL = nabla_get_rows(ctx0, inpL, inp_out_ids);
            a = nabla_get_rows(ctx0, a, inp_out_ids);
        }
        struct nabla_tensor * f = build_ffn(a, layer.ffn_up, nullptr, nullptr, nullptr, nullptr, nullptr,
                                            layer.ffn_down, nullptr, nullptr, nullptr, LLM_FFN_GELU, LLM_FFN_SEQ, il);
        cb(f, "ffn_out", il);
        // The layer's only residual sum: input + attention + feed-forward. Neither branch sees the
        // other's result.
        struct nabla_tensor * cur = nabla_add(ctx0, nabla_add(ctx0, f, attn), inpL);
        cur = build_cvec(cur, il);
        cb(cur, "l_out", il);
        inpL = cur;
    }
    tarn_classic_output(*this, inpL);
}

extern const tarn_arch_record tarn_arch_record_falcon = {{LLM_ARCH_FALCON}, tarn_arch_make<tarn_model_falcon>};
