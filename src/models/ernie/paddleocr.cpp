// "paddleocr": the dense ernie4_5 decoder (its hyper-parameter and weight loaders are ernie4_5's)
// with M-RoPE positions and an optional attention-output bias.
#include "ernie.h"

std::unique_ptr<llm_graph_context> tarn_model_paddleocr::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_paddleocr::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    // four position components per token (rope type 8)
    tarn_decoder_recipe r;
    r.attn_out_bias = true;
    r.ffn_scales = false;
    tarn_decoder(*this, r);
}

extern const tarn_arch_record tarn_arch_record_paddleocr = {{LLM_ARCH_PADDLEOCR}, tarn_arch_make<tarn_model_paddleocr>};
