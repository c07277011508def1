// "qwen2vl": the qwen2 decoder with multi-section rotary positions (four components per token).
// It loads qwen2's optional output bias but does not apply it.
#include "qwen.h"

void tarn_model_qwen2vl::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key_or_arr(LLM_KV_ROPE_DIMENSION_SECTIONS, hparams.rope_sections, 4, true);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    // no size label of its own
    type = 0;
}

void tarn_model_qwen2vl::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_qwen2::create_qwen2_tensors(this);
}

std::unique_ptr<llm_graph_context> tarn_model_qwen2vl::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_qwen2vl::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_decoder_recipe r;
    r.allow_host_rows = false;
    tarn_decoder(*this, r);
}

extern const tarn_arch_record tarn_arch_record_qwen2vl = {{LLM_ARCH_QWEN2VL}, tarn_arch_make<tarn_model_qwen2vl>};
