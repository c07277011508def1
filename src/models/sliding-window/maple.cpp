// "maple": interleaved sliding-window attention where only the windowed layers rotate, per-head
// Q/K norms before rope, and experts whose SwiGLU is limited per layer.
#include "sliding-window.h"

// Fills the window, rope and expert settings. Several of them are derived from others, so the
// order of the reads matters.
void tarn_model_maple::load_arch_hparams(tarn_model_loader & ml) {
    hparams.swa_type = TARN_SWA_TYPE_STANDARD;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp_arr, hparams.n_layer_all, true);
    // a scalar pattern is no pattern here: it fails as a missing array
    ml.get_arr(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hparams.swa_layers, true);
    // A copy of the window flags just read: layers with full attention get a zero flag and do not
    // rotate.
    hparams.rope_layers = hparams.swa_layers;
    hparams.freq_base_swa = hparams.freq_base_train;
    hparams.freq_scale_swa = hparams.freq_scale_train;
    // Optional, so it has to come after the default above: a file without this key keeps the main
    // frequency base, while a file with it changes the base for windowed layers only. The scale
    // has no such override.
    ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.freq_base_swa, false);
    // Required, as one limit for all layers or one per layer.
    ml.get_key_or_arr(LLM_KV_SWIGLU_CLAMP_EXP, hparams.swiglu_clamp_exp, hparams.n_layer_all, true);
    type = tarn_size_label(hparams.n_layer(), {{24, "20B"}});
}

void tarn_model_maple::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_embd_head_k = hparams.n_embd_head_k(0);
    const int64_t n_q = n_embd_head_k * hparams.n_head(0);
    // Serves as the width of both K and V, so values use the same head size as keys.
    const int64_t n_kv = n_embd_head_k * hparams.n_head_kv(0);
    const int64_t n_ff_exp = hparams.n_ff_exp(0);
    const int64_t n_expert = hparams.n_expert;
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    // The output matrix is loaded as a tensor of its own and is not shared with the token
    // embedding.
    output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_vocab});
    // Placed ahead of the loop because n_expert sizes the router and all expert tensors created
    // there.
    tarn_require_experts(hparams, "Maple");
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        create_tensor_qkv(m, layer, il, n_embd, n_q, n_kv, n_kv, 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_q, n_embd});
        layer.attn_q_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {n_embd_head_k});
        layer.attn_k_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "weight", il, {n_embd_head_k});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        // Every layer gets a router and experts; there is no dense layer, so the graph needs no
        // fallback branch.
        layer.ffn_gate_inp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {n_embd, n_expert});
        layer.ffn_gate_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_EXPS, "weight", il, {n_embd, n_ff_exp, n_expert});
        layer.ffn_up_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_EXPS, "weight", il, {n_embd, n_ff_exp, n_expert});
        layer.ffn_down_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {n_ff_exp, n_embd, n_expert});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_maple::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

// Sets up the recipe for the shared expert decoder. Attention, norms and residuals come from
// there, and only the FFN step is supplied here.
tarn_model_maple::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_moe_decoder_recipe r;
    r.qk_norm = tarn_decoder_qk_norm::head;
    r.attn = tarn_decoder_attn::iswa;
    r.n_embd_head = hparams.n_embd_head_k(0);
    r.name_attn_out = true;
    // the layer's swiglu_clamp_exp selects the limited SwiGLU inside the expert block
    r.ffn = [this](struct nabla_tensor * cur, int il) {
        const tarn_layer & layer = model->layers[il];
        // Unlike a block with latent experts, router and experts here both read cur at n_embd, so
        // no ready-made router scores are passed.
        return build_moe_ffn(cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps,
                             nullptr, n_expert, n_expert_used, LLM_FFN_SILU, true, 1.0f,
                             TARN_EXPERT_GATING_FUNC_SOFTMAX, il);
    };
    // The inner call builds all layers and returns their result, which the outer call turns into
    // the model's output, so the recipe must be complete by this line.
    tarn_moe_decoder_output(*this, tarn_decoder_layers(*this, r));
}

extern const tarn_arch_record tarn_arch_record_maple = {{LLM_ARCH_MAPLE}, tarn_arch_make<tarn_model_maple>};
