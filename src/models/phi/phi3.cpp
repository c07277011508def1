// "phi3": a pre-norm RMS decoder with one fused gate-and-up projection and long/short rope
// factors. Its graph also runs phimoe, whose norms carry biases and whose layers hold experts.
#include "phi.h"

#include "base/tarn-impl.h"

#include <cmath>

void tarn_model_phi3::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    type = tarn_size_label(hparams.n_layer(), {{24, "1B"}, {32, "3B"}, {40, "14B"}});
    uint32_t n_swa = 0;
    if (ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, n_swa, false) && n_swa != 0) {
        // the window the files declare is not honoured; plain attention is what runs
        TARN_LOG_WARN("%s: Phi SWA is currently disabled - results might be suboptimal for some models (see %s)\n",
                      "load_arch_hparams", "docs/map.md#phi-sliding-window");
        hparams.swa_type = TARN_SWA_TYPE_NONE;
        hparams.n_swa = 0;
        hparams.set_swa_pattern(1, false);
    }
}

void tarn_model_phi3::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_embd_v_gqa = hparams.n_embd_v_gqa(0);
    const int64_t n_ff = hparams.n_ff(0);
    const int64_t n_rot = hparams.n_rot(0);
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        create_tensor_qkv(m, layer, il, n_embd, n_embd, n_embd_v_gqa, n_embd_v_gqa, TENSOR_NOT_REQUIRED);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd, n_embd});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
        // gate rows first, then up rows
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, 2 * n_ff});
        // whatever the scaling type: one file tensor for every layer
        const int flags = TENSOR_NOT_REQUIRED | (il != 0 ? TENSOR_DUPLICATED : 0);
        layer.rope_long = tarn_arch_tensor(m, LLM_TENSOR_ROPE_FACTORS_LONG, "weight", il, {n_rot / 2}, flags);
        layer.rope_short = tarn_arch_tensor(m, LLM_TENSOR_ROPE_FACTORS_SHORT, "weight", il, {n_rot / 2}, flags);
    }
}

std::unique_ptr<llm_graph_context> tarn_model_phi3::build_phi3_graph(const llm_graph_params & params) {
    if (params.model->hparams.swa_type != TARN_SWA_TYPE_NONE) {
        return std::make_unique<graph<1>>(params);
    }
    return std::make_unique<graph<0>>(params);
}

std::unique_ptr<llm_graph_context> tarn_model_phi3::build_graph(const llm_graph_params & params) const {
    return build_phi3_graph(params);
}

template <int kind> tarn_model_phi3::graph<kind>::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_require_head_sizes(*this, false);
    tarn_require_memory(*this);
    const int64_t n_embd_head = hparams.n_embd_head_v(0);
    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f, false);
    struct nabla_tensor * inp_pos = build_inp_pos();
    llm_graph_input_attn_kv * inp_kv = nullptr;
    llm_graph_input_attn_kv_iswa * inp_iswa = nullptr;
    if (kind == 1) {
        inp_iswa = build_attn_inp_kv_iswa();
    } else {
        inp_kv = build_attn_inp_kv();
    }
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();

    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        // phi3 holds no norm biases, attention output bias or experts; phimoe does
        struct nabla_tensor * cur = build_norm(inpL, layer.attn_norm, layer.attn_norm_b, LLM_NORM_RMS, il);
        cb(cur, "attn_norm", il);

        llm_graph_qkv qkv;
        build_qkv_simple(qkv, layer, cur, n_embd_head, n_head, n_head_kv, il);
        struct nabla_tensor * Q = build_rope(qkv.Q, inp_pos, il);
        struct nabla_tensor * K = build_rope(qkv.K, inp_pos, il);
        cb(Q, "Qcur", il);
        cb(K, "Kcur", il);
        cb(qkv.V, "Vcur", il);
        // Q carries the softmax scale, so attention runs with 1.0
        Q = nabla_scale(ctx0, Q, 1.0f / std::sqrt((float) n_embd_head));
        cb(Q, "Qcur", il);
        if (kind == 1) {
            cur = build_attn_iswa(inp_iswa, layer.wo, layer.bo, layer.wo_s, Q, K, qkv.V, nullptr, nullptr, nullptr,
                                  1.0f, il);
        } else {
            cur = build_attn(inp_kv, layer.wo, layer.bo, layer.wo_s, Q, K, qkv.V, nullptr, nullptr, nullptr, 1.0f, il);
        }
        if (il == n_layer - 1 && inp_out_ids != nullptr) {
            cur = nabla_get_rows(ctx0, cur, inp_out_ids);
            inpL = nabla_get_rows(ctx0, inpL, inp_out_ids);
        }
        struct nabla_tensor * ffn_inp = nabla_add(ctx0, cur, inpL);
        cur = build_norm(ffn_inp, layer.ffn_norm, layer.ffn_norm_b, LLM_NORM_RMS, il);
        cb(cur, "ffn_norm", il);
        if (layer.ffn_gate_inp != nullptr) {
            cur = build_moe_ffn(cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps,
                                nullptr, n_expert, n_expert_used, LLM_FFN_SILU, true, hparams.expert_weights_scale,
                                TARN_EXPERT_GATING_FUNC_SOFTMAX, il);
            cb(cur, "ffn_moe_out", il);
        } else {
            cur = build_ffn(cur, layer.ffn_up, nullptr, nullptr, nullptr, nullptr, nullptr, layer.ffn_down, nullptr,
                            nullptr, nullptr, LLM_FFN_SWIGLU, LLM_FFN_SEQ, il);
            cb(cur, "ffn_out", il);
        }
        cur = nabla_add(ctx0, ffn_inp, cur);
        cur = build_cvec(cur, il);
        cb(cur, "l_out", il);
        inpL = cur;
    }
    struct nabla_tensor * cur = build_norm(inpL, model->output_norm, model->output_norm_b, LLM_NORM_RMS, -1);
    cb(cur, "result_norm", -1);
    res->t_embd = cur;
    cur = build_lora_mm(model->output, cur, model->output_s);
    if (model->output_b != nullptr) {
        cb(cur, "result_output_no_bias", -1);
        cur = nabla_add(ctx0, cur, model->output_b);
    }
    cb(cur, "result_output", -1);
    res->t_logits = cur;
}

template struct tarn_model_phi3::graph<0>;
template struct tarn_model_phi3::graph<1>;

extern const tarn_arch_record tarn_arch_record_phi3 = {{LLM_ARCH_PHI3}, tarn_arch_make<tarn_model_phi3>};
