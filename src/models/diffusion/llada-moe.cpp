// "llada-moe": the diffusion decoder of llada with Q/K norms and softmax-routed experts whose
// selected weights are not renormalised.
#include "diffusion.h"

#include <stdexcept>

// The expert width key is read as optional, because load_arch_tensors derives a width from the
// dense one when the stored value is zero. Clearing causal_attn goes with the no_cache attention
// that the graph below asks for; the two settings have to agree.
void tarn_model_llada_moe::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp_arr, hparams.n_layer_all, false);
    hparams.causal_attn = false;
    type = tarn_size_label(hparams.n_layer(), {{16, "A1.7B"}});
}

void tarn_model_llada_moe::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    // Both counts are checked before the first tensor is requested: n_expert sizes the last axis
    // of the expert tensors, and n_expert_used is the divisor in the fallback for n_ff_e, where
    // zero would be an integer division by zero.
    if (hparams.n_expert == 0) {
        throw std::runtime_error("n_expert must be > 0 for llada-moe");
    }
    if (hparams.n_expert_used(0) == 0) {
        throw std::runtime_error("n_expert_used must be > 0 for llada-moe");
    }
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_expert = hparams.n_expert;
    // An explicit expert width wins. Otherwise the dense width is shared out among the experts
    // used per token: n_ff 8192 with 8 used gives 1024 for each expert.
    const int64_t n_ff_e = hparams.n_ff_exp(0) != 0 ? hparams.n_ff_exp(0) : hparams.n_ff(0) / hparams.n_expert_used(0);
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_vocab});
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        create_tensor_qkv(m, layer, il, n_embd, n_embd, hparams.n_embd_v_gqa(0), hparams.n_embd_v_gqa(0), 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd, n_embd});
        // The Q and K norms are one head wide, so one set of weights serves all heads of the
        // layer. The graph has to keep qk_norm set to head to match this shape.
        layer.attn_q_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {hparams.n_embd_head_k(0)});
        layer.attn_k_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "weight", il, {hparams.n_embd_head_k(0)});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        layer.ffn_gate_inp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {n_embd, n_expert});
        layer.ffn_gate_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_EXPS, "weight", il, {n_embd, n_ff_e, n_expert});
        layer.ffn_down_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {n_ff_e, n_embd, n_expert});
        layer.ffn_up_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_EXPS, "weight", il, {n_embd, n_ff_e, n_expert});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_llada_moe::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_llada_moe::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_decoder_recipe r;
    r.attn = tarn_decoder_attn::no_cache;
    r.qk_norm = tarn_decoder_qk_norm::head;
    // The lambda captures the graph through this, so the recipe must not be used after the graph
    // is gone.
    r.ffn = [this](struct nabla_tensor * cur, int il) {
        const tarn_layer & layer = model->layers[il];
        // The expert tensors are passed as up, gate, down, which differs from the order in which
        // they are loaded above.
        return build_moe_ffn(cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps,
                             nullptr, n_expert, n_expert_used, LLM_FFN_SILU, false, hparams.expert_weights_scale,
                             TARN_EXPERT_GATING_FUNC_SOFTMAX, il);
    };
    r.ffn_out_name = "ffn_moe_out";
    tarn_decoder(*this, r);
}

extern const tarn_arch_record tarn_arch_record_llada_moe = {{LLM_ARCH_LLADA_MOE}, tarn_arch_make<tarn_model_llada_moe>};
