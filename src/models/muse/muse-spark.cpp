// "muse-spark": the muse layer stack with a per-head norm of the attention output, per-channel
// weights on both terms of each residual sum, and experts routed in a latent space (the router
// reads the full-width input).
#include "muse.h"

#include <stdexcept>

// Loads the settings and weights of muse-spark and leaves graph building to tarn_build_muse. The
// attention weights come from tarn_create_muse_attn, and the rest goes into tarn_layer,
// post_ffw_norm and one spark_layer record per layer in sw. The shared builder reads these back
// through a cast to this type. The latent size, expert count and widths must be loaded before the
// tensors, whose shapes derive from them.
void tarn_model_muse_spark::load_arch_hparams(tarn_model_loader & ml) {
    tarn_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key(LLM_KV_POST_NORM_EPSILON, post_norm_eps);
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    // This and the cap below are read without the optional flag that muse-glimmer passes, so no
    // fallback is set first.
    ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hp.freq_base_swa);
    ml.get_key(LLM_KV_FINAL_LOGIT_SOFTCAPPING, hp.f_final_logit_softcapping);
    ml.get_key(LLM_KV_LOGIT_SCALE, hp.f_logit_scale);
    ml.get_key(LLM_KV_MOE_LATENT_SIZE, hp.moe_latent_size);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hp.expert_gating_func);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer(), false);
    hp.swa_type = TARN_SWA_TYPE_STANDARD;
    ml.get_arr(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hp.swa_layers, true);
    // Rope follows the window pattern as in muse-glimmer, so the array has to be read before this
    // loop.
    for (uint32_t il = 0; il < hp.n_layer(); il++) {
        hp.rope_layers[il] = hp.swa_layers[il] != 0 ? 1 : 0;
    }
    type = tarn_model_type_code(hp.n_layer() == 62 ? "816B.A42B" : "?B");
}

void tarn_model_muse_spark::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const tarn_hparams & hp = hparams;
    const int64_t E = hp.n_embd;
    const int64_t L = hp.moe_latent_size;
    const int64_t X = hp.n_expert;
    // without the key the experts are as wide as the dense block
    const int64_t FE = hp.n_ff_exp(0) != 0 ? (int64_t) hp.n_ff_exp(0) : (int64_t) hp.n_ff(0);
    tarn_create_muse_attn(m, attn_gate);
    // Starts each record with null pointers and gives sw its full length before the loop takes
    // references into it.
    sw.assign(hp.n_layer(), spark_layer{});
    post_ffw_norm.assign(hp.n_layer(), nullptr);
    for (int il = 0; il < (int) hp.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        spark_layer & w = sw[il];
        w.attn_resid_alpha = tarn_arch_tensor(m, LLM_TENSOR_ATTN_RESID_ALPHA, "weight", il, {E});
        w.attn_resid_beta = tarn_arch_tensor(m, LLM_TENSOR_ATTN_RESID_BETA, "weight", il, {E});
        post_ffw_norm[il] = tarn_arch_tensor(m, LLM_TENSOR_POST_FFW_NORM, "weight", il, {E});
        w.ffn_resid_alpha = tarn_arch_tensor(m, LLM_TENSOR_FFN_RESID_ALPHA, "weight", il, {E});
        w.ffn_resid_beta = tarn_arch_tensor(m, LLM_TENSOR_FFN_RESID_BETA, "weight", il, {E});
        // Takes the embedding width E, not L, because the router scores the input before it is
        // projected down.
        layer.ffn_gate_inp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {E, X});
        w.exp_probs_b = tarn_arch_tensor(m, LLM_TENSOR_EXP_PROBS_B, "bias", il, {X});
        w.latent_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_LATENT_DOWN, "weight", il, {E, L});
        w.latent_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_LATENT_UP, "weight", il, {L, E});
        w.pre_exp_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_PRE_EXP_NORM, "weight", il, {L});
        w.post_exp_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_POST_EXP_NORM, "weight", il, {L});
        // The experts are stacked along the third dimension. With L = 512, FE = 1024 and X = 64,
        // this one tensor holds 64 matrices of 512 by 1024; the down tensor swaps the first two
        // sizes to return to L.
        layer.ffn_gate_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_EXPS, "weight", il, {L, FE, X});
        layer.ffn_up_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_EXPS, "weight", il, {L, FE, X});
        layer.ffn_down_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {FE, L, X});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_muse_spark::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

// Passing true is what makes tarn_build_muse cast the model to this type, so it belongs with this
// class alone.
tarn_model_muse_spark::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_build_muse(*this, true);
}

extern const tarn_arch_record tarn_arch_record_muse_spark = {{LLM_ARCH_MUSE_SPARK},
                                                             tarn_arch_make<tarn_model_muse_spark>};
