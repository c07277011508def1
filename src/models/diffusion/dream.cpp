// "dream": the qwen2 weight set run as a diffusion decoder: every token of a micro-batch attends
// to every other token of its sequence, without a KV cache.
#include "diffusion.h"
#include "models/qwen/qwen.h"

void tarn_model_dream::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    type = tarn_size_label(hparams.n_layer(), {{28, "7B"}});
    hparams.causal_attn = false;
}

void tarn_model_dream::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_qwen2::create_qwen2_tensors(this);
}

std::unique_ptr<llm_graph_context> tarn_model_dream::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_dream::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_decoder_recipe r;
    r.attn = tarn_decoder_attn::no_cache;
    r.ffn_scales = false;
    tarn_decoder(*this, r);
}

extern const tarn_arch_record tarn_arch_record_dream = {{LLM_ARCH_DREAM}, tarn_arch_make<tarn_model_dream>};
