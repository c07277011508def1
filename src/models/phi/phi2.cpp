// "phi2": attention and a GELU feed-forward side by side from one layer norm (a parallel
// residual), biases everywhere, partial rotary embedding and a biased output head.
#include "phi.h"

#include <cmath>
#include <stdexcept>

// Loads phi2 and builds its graph in a layer loop of its own instead of through tarn_decoder. The
// two weight helpers are also called by phimoe's loader, so a change to their shapes reaches both
// models. Each layer norms its input once, hands that to attention and feed-forward, and adds both
// results to the unnormed input. After the last layer the final norm gives res->t_embd, and the
// biased head turns that into res->t_logits.
void tarn_model_phi2::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    type = tarn_size_label(hparams.n_layer(), {{24, "1B"}, {32, "3B"}});
}

void tarn_phi_create_biased_head(tarn_model_base * m) {
    const int64_t n_embd = m->hparams.n_embd;
    const int64_t n_vocab = m->vocab.n_tokens();
    m->tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    m->output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    m->output_norm_b = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "bias", -1, {n_embd});
    m->output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_vocab});
    // One bias value per vocabulary entry, because it is added to the logits and not to the hidden
    // state.
    m->output_b = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "bias", -1, {n_vocab});
}

void tarn_phi_create_biased_attn(tarn_model_base * m, tarn_layer & layer, int il) {
    const int64_t n_embd = m->hparams.n_embd;
    // Layer 0's value width serves as both K and V width on every layer, so the helper relies on
    // the KV head count not varying by layer and on K and V heads being equally wide.
    const int64_t n_embd_v_gqa = m->hparams.n_embd_v_gqa(0);
    layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
    layer.attn_norm_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "bias", il, {n_embd});
    create_tensor_qkv(m, layer, il, n_embd, n_embd, n_embd_v_gqa, n_embd_v_gqa, 0);
    layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd, n_embd});
    layer.bo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "bias", il, {n_embd});
}

void tarn_model_phi2::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_ff = hparams.n_ff(0);
    tarn_phi_create_biased_head(m);
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        tarn_phi_create_biased_attn(m, layer, il);
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
        layer.ffn_down_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "bias", il, {n_embd});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
        layer.ffn_up_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "bias", il, {n_ff});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_phi2::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_phi2::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    // n_rot may be smaller than the head: only the first n_rot dimensions rotate
    tarn_require_head_sizes(*this, false);
    tarn_require_memory(*this);
    const int64_t n_embd_head = hparams.n_embd_head_v(0);
    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f, false);
    struct nabla_tensor * inp_pos = build_inp_pos();
    llm_graph_input_attn_kv * inp_attn = build_attn_inp_kv();
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();

    // Its own loop: the attention and feed-forward blocks read the same normed input and add in parallel.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        struct nabla_tensor * normed = build_norm(inpL, layer.attn_norm, layer.attn_norm_b, LLM_NORM_LAYER, il);
        cb(normed, "attn_norm", il);

        llm_graph_qkv qkv;
        build_qkv_simple(qkv, layer, normed, n_embd_head, n_head, n_head_kv, il);
        // Only Q and K are roped, since positions act through their product; V enters attention as
        // projected.
        struct nabla_tensor * Q = build_rope(qkv.Q, inp_pos, il);
        struct nabla_tensor * K = build_rope(qkv.K, inp_pos, il);
        cb(Q, "Qcur", il);
        cb(K, "Kcur", il);
        cb(qkv.V, "Vcur", il);
        // Q carries the softmax scale, so attention runs with 1.0
        Q = nabla_scale(ctx0, Q, 1.0f / std::sqrt((float) n_embd_head));
        struct nabla_tensor * attn =
            build_attn(inp_attn, layer.wo, layer.bo, layer.wo_s, Q, K, qkv.V, nullptr, nullptr, nullptr, 1.0f, il);
        // Rows are dropped only after the last attention, which still needs every token's K and V.
        // All three tensors must be cut by the same ids, because feed-forward reads normed and the
        // sums below need matching rows: with 512 tokens and one wanted output, each goes from 512
        // rows to 1 and feed-forward runs on that single row.
        if (il == n_layer - 1 && inp_out_ids != nullptr) {
            attn = nabla_get_rows(ctx0, attn, inp_out_ids);
            inpL = nabla_get_rows(ctx0, inpL, inp_out_ids);
            normed = nabla_get_rows(ctx0, normed, inp_out_ids);
        }
        struct nabla_tensor * ffn =
            build_ffn(normed, layer.ffn_up, layer.ffn_up_b, nullptr, nullptr, nullptr, nullptr, layer.ffn_down,
                      layer.ffn_down_b, nullptr, nullptr, LLM_FFN_GELU, LLM_FFN_SEQ, il);
        cb(ffn, "ffn_out", il);
        struct nabla_tensor * cur = nabla_add(ctx0, attn, ffn);
        // The residual is the layer's raw input, not normed; adding normed here would lose the
        // unscaled signal between layers.
        cur = nabla_add(ctx0, cur, inpL);
        cur = build_cvec(cur, il);
        cb(cur, "l_out", il);
        inpL = cur;
    }
    struct nabla_tensor * cur = build_norm(inpL, model->output_norm, model->output_norm_b, LLM_NORM_LAYER, -1);
    cb(cur, "result_norm", -1);
    // Embeddings are taken after the final norm and before the head, so they have n_embd values
    // per row, not n_vocab.
    res->t_embd = cur;
    cur = build_lora_mm(model->output, cur, model->output_s);
    cb(cur, "result_output_no_bias", -1);
    // The bias is added without a null test, which relies on tarn_phi_create_biased_head having
    // created output_b.
    cur = nabla_add(ctx0, cur, model->output_b);
    cb(cur, "result_output", -1);
    res->t_logits = cur;
}

extern const tarn_arch_record tarn_arch_record_phi2 = {{LLM_ARCH_PHI2}, tarn_arch_make<tarn_model_phi2>};
