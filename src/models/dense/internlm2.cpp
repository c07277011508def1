// "internlm2": pre-norm RMS decoder with rope and a SwiGLU block; Q, K and V from separate or
// fused projections without biases.
#include "dense.h"

void tarn_model_internlm2::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    type = tarn_size_label(hparams.n_layer(), {{32, "7B"}, {48, "20B"}});
}

void tarn_model_internlm2::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_create_square_attn_weights(this, vocab.n_tokens());
}

std::unique_ptr<llm_graph_context> tarn_model_internlm2::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_internlm2::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_moe_decoder_output(*this, tarn_decoder_layers(*this, tarn_swiglu_decoder_recipe(*this)));
}

extern const tarn_arch_record tarn_arch_record_internlm2 = {{LLM_ARCH_INTERNLM2}, tarn_arch_make<tarn_model_internlm2>};
