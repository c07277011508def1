// "phimoe": the phi3 layer with softmax-routed experts, biased RMS norms and an output bias. The
// graph is phi3's; phimoe never sets a sliding window, so it is always the plain-cache form.
#include "phi.h"

#include <stdexcept>

// Prepares phimoe's weights to run through phi3's graph. The head and attention come from the two
// helpers shared with phi2, and this loader adds the feed-forward norm, the router and the expert
// tensors. The router must exist on every layer, because without it the graph would fall to the
// dense branch, whose weights are not created here.
void tarn_model_phimoe::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    type = tarn_size_label(hparams.n_layer(), {{32, "16x3.8B"}});
}

void tarn_model_phimoe::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_expert = hparams.n_expert;
    const int64_t e = hparams.n_ff(0);
    // Derived from the head size, where phi3 uses n_rot: n_embd 4096 with 32 heads gives 128 / 2 =
    // 64 factors.
    const int64_t n_factors = (n_embd / hparams.n_head(0)) / 2;
    tarn_phi_create_biased_head(m);
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        tarn_phi_create_biased_attn(m, layer, il);
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        layer.ffn_norm_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "bias", il, {n_embd});
        layer.ffn_gate_inp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {n_embd, n_expert});
        // The last dimension selects the expert, and n_ff is the width of one expert, not of all
        // together.
        layer.ffn_gate_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_EXPS, "weight", il, {n_embd, e, n_expert});
        layer.ffn_down_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {e, n_embd, n_expert});
        layer.ffn_up_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_EXPS, "weight", il, {n_embd, e, n_expert});
        // every layer shares the first layer's factor tensors
        const int flags = TENSOR_NOT_REQUIRED | (il != 0 ? TENSOR_DUPLICATED : 0);
        layer.rope_long = tarn_arch_tensor(m, LLM_TENSOR_ROPE_FACTORS_LONG, "weight", il, {n_factors}, flags);
        layer.rope_short = tarn_arch_tensor(m, LLM_TENSOR_ROPE_FACTORS_SHORT, "weight", il, {n_factors}, flags);
    }
}

std::unique_ptr<llm_graph_context> tarn_model_phimoe::build_graph(const llm_graph_params & params) const {
    // The callee reads params.model, not this object, so params must carry the phimoe model.
    return tarn_model_phi3::build_phi3_graph(params);
}

extern const tarn_arch_record tarn_arch_record_phimoe = {{LLM_ARCH_PHIMOE}, tarn_arch_make<tarn_model_phimoe>};
