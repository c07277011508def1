// "rnd1": the qwen3moe layer with bidirectional attention inside the micro-batch and no cache.
#include "diffusion.h"
#include "models/qwen/qwen.h"

void tarn_model_rnd1::load_arch_hparams(tarn_model_loader & ml) {
    tarn_qwen_read_expert_width(hparams, ml);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    hparams.causal_attn = false;
    type = tarn_size_label(hparams.n_layer(), {{48, "30B.A3B"}});
}

void tarn_model_rnd1::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    // The qwen3moe class creates the tensors on this object, so a change to its layout also
    // changes this model, whose graph calls that class's build_experts.
    tarn_model_qwen3moe::create_qwen3moe_tensors(this);
}

std::unique_ptr<llm_graph_context> tarn_model_rnd1::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_rnd1::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_decoder_recipe r;
    // This recipe clears allow_host_rows, which dream, llada and llada-moe leave at its default.
    r.allow_host_rows = false;
    r.attn = tarn_decoder_attn::no_cache;
    r.qk_norm = tarn_decoder_qk_norm::head;
    // build_experts receives the graph as an argument because this graph type is not the qwen3moe
    // one.
    r.ffn = [this](struct nabla_tensor * x, int il) { return tarn_model_qwen3moe::build_experts(*this, x, il); };
    tarn_decoder(*this, r);
}

extern const tarn_arch_record tarn_arch_record_rnd1 = {{LLM_ARCH_RND1}, tarn_arch_make<tarn_model_rnd1>};
