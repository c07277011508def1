// "qwen3vlmoe": the qwen3moe decoder with multi-section positions and deepstack feature blocks.
#include "qwen.h"

// Joins two existing models: hyper-parameters come from the qwen3vl reader with the expert width
// switched on, weights from the qwen3moe creator, and the graph is the shared decoder with the
// qwen3moe expert block plugged in as its feed-forward step.
void tarn_model_qwen3vlmoe::load_arch_hparams(tarn_model_loader & ml) {
    tarn_qwen3vl_read_common(hparams, ml, true);
    type = tarn_size_label(hparams.n_layer(), {{48, "30B.A3B"}, {94, "235B.A22B"}});
}

void tarn_model_qwen3vlmoe::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_qwen3moe::create_qwen3moe_tensors(this);
}

std::unique_ptr<llm_graph_context> tarn_model_qwen3vlmoe::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_qwen3vlmoe::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_decoder_recipe r;
    r.allow_host_rows = false;
    r.qk_norm = tarn_decoder_qk_norm::head;
    r.deepstack = true;
    // The callback captures this graph by pointer, so it must not outlive it; here both the recipe
    // and the tarn_decoder call stay inside the constructor.
    r.ffn = [this](struct nabla_tensor * x, int il) { return tarn_model_qwen3moe::build_experts(*this, x, il); };
    tarn_decoder(*this, r);
}

extern const tarn_arch_record tarn_arch_record_qwen3vlmoe = {{LLM_ARCH_QWEN3VLMOE},
                                                             tarn_arch_make<tarn_model_qwen3vlmoe>};
