// "kolibri1": expert decoder with one shared expert in every layer, sandwich RMS norms, per-head
// Q/K norms and windowed layers that alone are rotated. Experts are chosen by the router logits
// plus a bias but weighted from the unbiased logits.
#include "experts.h"

#include <stdexcept>

// Loads and builds an expert decoder that separates choosing experts from weighting them. The
// hyperparameter step rejects configurations the graph has no form for and derives the rope flags
// from the window flags. The tensor loader adds post-norms and a router bias in vectors on the
// model. The graph's feed-forward callback ranks the experts itself, gives build_moe_ffn the
// finished selection, and adds the shared expert before the recipe's post-norm applies.
void tarn_model_kolibri1::load_arch_hparams(tarn_model_loader & ml) {
    tarn_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, true);
    ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hp.expert_gating_func);
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    // The graph builds a single shared expert block per layer and adds it unconditionally, so a
    // count other than 1 or a width of 0 cannot be represented. A zero window would leave the
    // windowed layers without a span.
    if (hp.n_swa == 0 || hp.n_expert_shared != 1 || hp.n_ff_shexp == 0) {
        throw std::runtime_error("Kolibri-1: invalid sliding window or shared expert configuration");
    }
    hp.swa_type = TARN_SWA_TYPE_STANDARD;
    // Has to be read before the assignment below, which takes the rope flags from it.
    ml.get_arr(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hp.swa_layers, true);
    // only the windowed layers carry positions
    hp.rope_layers = hp.swa_layers;
    // Windowed layers rotate with the training frequencies; no separate key is read for them here.
    hp.freq_base_swa = hp.freq_base_train;
    hp.freq_scale_swa = hp.freq_scale_train;
    type = tarn_size_label(hp.n_layer(), {{50, "78B.A3.5B"}});
}

void tarn_model_kolibri1::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const tarn_hparams & hp = hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_embd_head_k = hp.n_embd_head_k(0);
    // Width of all query heads together, which may differ from n_embd; wo maps it back.
    const int64_t n_embd_q = n_embd_head_k * hp.n_head(0);
    const int64_t n_ff_exp = hp.n_ff_exp(0);
    const int64_t n_ff_shexp = hp.n_ff_shexp;
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_vocab});
    attn_post_norm.assign(hp.n_layer(), nullptr);
    ffn_post_norm.assign(hp.n_layer(), nullptr);
    exp_probs_b.assign(hp.n_layer(), nullptr);
    for (int il = 0; il < (int) hp.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        // Applied to the attention output before it rejoins the residual path, in addition to the
        // norm ahead of the experts.
        attn_post_norm[il] = tarn_arch_tensor(m, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il, {n_embd});
        create_tensor_qkv(m, layer, il, n_embd, n_embd_q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd_q, n_embd});
        layer.attn_q_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {n_embd_head_k});
        layer.attn_k_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "weight", il, {n_embd_head_k});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        ffn_post_norm[il] = tarn_arch_tensor(m, LLM_TENSOR_POST_FFW_NORM, "weight", il, {n_embd});
        // Must leave exp_probs_b[il] set, because the graph adds that bias without a null check.
        tarn_create_biased_expert_layer(m, layer, il, n_ff_exp, n_ff_shexp, exp_probs_b[il]);
    }
}

std::unique_ptr<llm_graph_context> tarn_model_kolibri1::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_kolibri1::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * self = static_cast<const tarn_model_kolibri1 *>(model);
    tarn_decoder_recipe r;
    r.check_rot = false;
    r.attn = tarn_decoder_attn::iswa;
    // full-attention layers have rotary dimension count 0 and pass unchanged
    r.qk_norm = tarn_decoder_qk_norm::head;
    r.q_rope_name = "Qcur_rope";
    r.k_rope_name = "Kcur_rope";
    r.name_attn_out = true;
    r.attn_post_norm = &self->attn_post_norm;
    r.ffn = [this, self](struct nabla_tensor * x, int il) {
        const tarn_layer & layer = model->layers[il];
        const int64_t n_used = hparams.n_expert_used(0);
        // Kept unbiased, since it serves twice: as the base for the ranking and as the source of
        // the weights.
        struct nabla_tensor * logits = build_lora_mm(layer.ffn_gate_inp, x);
        cb(logits, "ffn_moe_logits", il);
        // The bias affects ranking only. Logits 2.0, 1.5, 1.0 with biases 0, 0, 0.8 rank as 2.0,
        // 1.5, 1.8, so with two experts used, 0 and 2 are chosen, yet their weights come from 2.0
        // and 1.0.
        struct nabla_tensor * biased = nabla_add(ctx0, logits, self->exp_probs_b[il]);
        cb(biased, "ffn_moe_logits_biased", il);
        // Yields expert ids, not scores.
        struct nabla_tensor * selected = nabla_argsort_top_k(ctx0, biased, (int) n_used);
        cb(selected, "ffn_moe_topk", il);
        // Passing selected stops the helper from ranking the unbiased logits itself. The weight
        // scale is fixed at 1, as no scale key is read for this architecture.
        struct nabla_tensor * moe =
            build_moe_ffn(x, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps, nullptr,
                          n_expert, n_used, LLM_FFN_SILU, hparams.expert_weights_norm, 1.0f,
                          (int32_t) hparams.expert_gating_func, il, logits, nullptr, selected, nullptr, 1e-5f);
        cb(moe, "ffn_moe_out", il);
        // Takes the same input as the routed experts and bypasses the router, so it contributes to
        // every token.
        struct nabla_tensor * sh =
            build_ffn(x, layer.ffn_up_shexp, nullptr, nullptr, layer.ffn_gate_shexp, nullptr, nullptr,
                      layer.ffn_down_shexp, nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        cb(sh, "ffn_shexp_out", il);
        return nabla_add(ctx0, moe, sh);
    };
    // Handed to the recipe and not applied inside the callback, so it normalises the sum of routed
    // and shared output.
    r.ffn_post_norm = &self->ffn_post_norm;
    tarn_decoder(*this, r);
}

extern const tarn_arch_record tarn_arch_record_kolibri1 = {{LLM_ARCH_KOLIBRI1}, tarn_arch_make<tarn_model_kolibri1>};
