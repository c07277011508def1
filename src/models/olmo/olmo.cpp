// "olmo": the base decoder with plain layer norms (no weight, no bias), optional clamping of
// Q, K and V, and a head tied to the token embeddings when the file has none.
#include "olmo.h"

#include <cmath>

void tarn_model_olmo::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    ml.get_key(LLM_KV_ATTENTION_CLAMP_KQV, hparams.f_clamp_kqv, false);
    const uint32_t n = hparams.n_layer();
    type = tarn_model_type_code(n == 22 ? "1B" : n == 32 ? "7B" : n == 80 ? "70B" : "?B");
}

void tarn_model_olmo::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_embd_v_gqa = hparams.n_embd_v_gqa(0);
    const int64_t n_ff = hparams.n_ff(0);
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    tarn_create_tied_output(m, n_embd, n_vocab);
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        create_tensor_qkv(m, layer, il, n_embd, n_embd, n_embd_v_gqa, n_embd_v_gqa, 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd, n_embd});
        layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_olmo::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_olmo::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_require_head_sizes(*this, true);
    tarn_require_memory(*this);
    const int64_t n_embd_head = hparams.n_embd_head_v(0);
    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f);
    struct nabla_tensor * inp_pos = build_inp_pos();
    llm_graph_input_attn_kv * inp_attn = build_attn_inp_kv();
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();
    const float kq_scale = 1.0f / std::sqrt((float) n_embd_head);

    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        struct nabla_tensor * cur = build_norm(inpL, nullptr, nullptr, LLM_NORM_LAYER, il);
        cb(cur, "attn_norm", il);
        // the projections clamp to the file's limit themselves
        llm_graph_qkv qkv;
        build_qkv_simple(qkv, layer, cur, n_embd_head, n_head, n_head_kv, il);
        struct nabla_tensor * Q = build_rope(qkv.Q, inp_pos, il);
        struct nabla_tensor * K = build_rope(qkv.K, inp_pos, il);
        cb(Q, "Qcur", il);
        cb(K, "Kcur", il);
        cb(qkv.V, "Vcur", il);
        cur = build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, Q, K, qkv.V, nullptr, nullptr, nullptr, kq_scale, il);
        if (il == n_layer - 1 && inp_out_ids != nullptr) {
            cur = nabla_get_rows(ctx0, cur, inp_out_ids);
            inpL = nabla_get_rows(ctx0, inpL, inp_out_ids);
        }
        struct nabla_tensor * ffn_inp = nabla_add(ctx0, cur, inpL);
        cb(ffn_inp, "ffn_inp", il);
        cur = build_norm(ffn_inp, nullptr, nullptr, LLM_NORM_LAYER, il);
        cb(cur, "ffn_norm", il);
        cur = build_ffn(cur, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down, nullptr,
                        nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        cb(cur, "ffn_out", il);
        cur = nabla_add(ctx0, cur, ffn_inp);
        cb(cur, "ffn_out", il);
        cur = build_cvec(cur, il);
        cb(cur, "l_out", il);
        inpL = cur;
    }

    struct nabla_tensor * cur = build_norm(inpL, nullptr, nullptr, LLM_NORM_LAYER, -1);
    cb(cur, "result_norm", -1);
    res->t_embd = cur;
    cur = build_lora_mm(model->output, cur, model->output_s);
    cb(cur, "result_output", -1);
    res->t_logits = cur;
}

extern const tarn_arch_record tarn_arch_record_olmo = {{LLM_ARCH_OLMO}, tarn_arch_make<tarn_model_olmo>};
