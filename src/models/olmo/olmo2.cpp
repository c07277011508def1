// "olmo2": RMS norms after the attention and feed-forward blocks instead of before them, RMS
// norms over the whole Q and K projections before rope, and optional sliding-window layers that
// rope without frequency scaling.
#include "olmo.h"

#include <cmath>

void tarn_model_olmo2::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    uint32_t n_swa = 0;
    if (ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, n_swa, false) && n_swa > 0) {
        hparams.n_swa = n_swa;
        hparams.swa_type = TARN_SWA_TYPE_STANDARD;
        tarn_load_swa_layers(hparams, ml, 4, false);
        hparams.freq_base_swa = hparams.freq_base_train;
        hparams.freq_scale_swa = 1.0f;
        ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.freq_base_swa, false);
    } else {
        hparams.swa_type = TARN_SWA_TYPE_NONE;
    }
    const uint32_t n = hparams.n_layer();
    type = tarn_model_type_code(n == 16 ? "1B" : n == 32 ? "7B" : n == 40 ? "13B" : n == 64 ? "32B" : "?B");
}

void tarn_model_olmo2::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_embd_v_gqa = hparams.n_embd_v_gqa(0);
    const int64_t n_ff = hparams.n_ff(0);
    const int64_t n_k_norm = (n_embd / hparams.n_head(0)) * hparams.n_head_kv(0);
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_vocab});
    attn_post_norm.assign(hparams.n_layer_all, nullptr);
    ffn_post_norm.assign(hparams.n_layer_all, nullptr);
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        create_tensor_qkv(m, layer, il, n_embd, n_embd, n_embd_v_gqa, n_embd_v_gqa, 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd, n_embd});
        layer.attn_q_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {n_embd});
        layer.attn_k_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "weight", il, {n_k_norm});
        attn_post_norm[il] = tarn_arch_tensor(m, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il, {n_embd});
        layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
        ffn_post_norm[il] = tarn_arch_tensor(m, LLM_TENSOR_POST_FFW_NORM, "weight", il, {n_embd});
    }
}

tarn_rope_params tarn_model_olmo2::layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const {
    tarn_rope_params rp = tarn_model_base::layer_attn_params(cp, il);
    rp.freq_base = cp.rope_freq_base;
    if (hparams.is_swa(il)) {
        // no frequency scaling and no YaRN on windowed layers
        rp.freq_scale = 1.0f;
        rp.ext_factor = 0.0f;
        rp.attn_factor = 1.0f;
    }
    return rp;
}

std::unique_ptr<llm_graph_context> tarn_model_olmo2::build_graph(const llm_graph_params & params) const {
    if (hparams.swa_type == TARN_SWA_TYPE_STANDARD) {
        return std::make_unique<graph<1>>(params);
    }
    return std::make_unique<graph<0>>(params);
}

template <int kind> tarn_model_olmo2::graph<kind>::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_require_head_sizes(*this, true);
    tarn_require_memory(*this);
    const auto * self = static_cast<const tarn_model_olmo2 *>(model);
    const int64_t n_embd_head = hparams.n_embd_head_v(0);
    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f);
    struct nabla_tensor * inp_pos = build_inp_pos();
    llm_graph_input_attn_kv * inp_kv = nullptr;
    llm_graph_input_attn_kv_iswa * inp_iswa = nullptr;
    if (kind == 0) {
        inp_kv = build_attn_inp_kv();
    } else {
        inp_iswa = build_attn_inp_kv_iswa();
    }
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();
    const float kq_scale = 1.0f / std::sqrt((float) n_embd_head);

    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        llm_graph_qkv qkv;
        build_qkv(qkv, layer, inpL, n_embd_head, n_head, n_embd_head, n_head_kv, n_embd_head, n_head_kv, il, false);
        cb(qkv.Q, "Qcur", il);
        cb(qkv.K, "Kcur", il);
        cb(qkv.V, "Vcur", il);
        struct nabla_tensor * Q = build_norm(qkv.Q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
        cb(Q, "Qcur_normed", il);
        struct nabla_tensor * K = build_norm(qkv.K, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
        cb(K, "Kcur_normed", il);
        Q = nabla_reshape_3d(ctx0, Q, n_embd_head, n_head, n_tokens);
        K = nabla_reshape_3d(ctx0, K, n_embd_head, n_head_kv, n_tokens);
        struct nabla_tensor * V = nabla_reshape_3d(ctx0, qkv.V, n_embd_head, n_head_kv, n_tokens);
        Q = build_rope(Q, inp_pos, il);
        K = build_rope(K, inp_pos, il);
        cb(Q, "Qcur", il);
        cb(K, "Kcur", il);
        cb(V, "Vcur", il);
        struct nabla_tensor * cur = nullptr;
        if (kind == 0) {
            cur = build_attn(inp_kv, layer.wo, nullptr, layer.wo_s, Q, K, V, nullptr, nullptr, nullptr, kq_scale, il);
        } else {
            cur = build_attn_iswa(inp_iswa, layer.wo, nullptr, layer.wo_s, Q, K, V, nullptr, nullptr, nullptr, kq_scale,
                                  il);
        }
        if (il == n_layer - 1 && inp_out_ids != nullptr) {
            cur = nabla_get_rows(ctx0, cur, inp_out_ids);
            inpL = nabla_get_rows(ctx0, inpL, inp_out_ids);
        }
        cur = build_norm(cur, self->attn_post_norm[il], nullptr, LLM_NORM_RMS, il);
        cb(cur, "attn_post_norm", il);
        struct nabla_tensor * ffn_inp = nabla_add(ctx0, cur, inpL);
        cb(ffn_inp, "ffn_inp", il);
        cur = build_ffn(ffn_inp, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down,
                        nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        cb(cur, "ffn_out", il);
        cur = build_norm(cur, self->ffn_post_norm[il], nullptr, LLM_NORM_RMS, -1);
        cb(cur, "ffn_post_norm", -1);
        cur = nabla_add(ctx0, cur, ffn_inp);
        cb(cur, "ffn_out", il);
        cur = build_cvec(cur, il);
        cb(cur, "l_out", il);
        inpL = cur;
    }

    struct nabla_tensor * cur = build_norm(inpL, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "result_norm", -1);
    res->t_embd = cur;
    cur = build_lora_mm(model->output, cur, model->output_s);
    cb(cur, "result_output", -1);
    res->t_logits = cur;
}

template struct tarn_model_olmo2::graph<0>;
template struct tarn_model_olmo2::graph<1>;

extern const tarn_arch_record tarn_arch_record_olmo2 = {{LLM_ARCH_OLMO2}, tarn_arch_make<tarn_model_olmo2>};
