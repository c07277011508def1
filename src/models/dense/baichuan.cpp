// "baichuan": the RMS-norm SwiGLU decoder; the 7B form rotates, the 13B form uses ALiBi instead,
// and any other layer count has neither.
#include "dense.h"

void tarn_model_baichuan::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    const uint32_t n_layer = hparams.n_layer();
    type = tarn_size_label(n_layer, {{32, "7B"}, {40, "13B"}});
    if (n_layer != 32) {
        if (n_layer == 40) {
            hparams.f_max_alibi_bias = 8.0f;
        }
        hparams.rope_layers.fill(0);
    }
}

void tarn_model_baichuan::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_create_square_attn_weights(this, vocab.n_tokens());
}

std::unique_ptr<llm_graph_context> tarn_model_baichuan::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_baichuan::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_decoder_recipe r;
    r.allow_host_rows = false;
    r.ffn_scales = false;
    // Only the 7B form rotates; the others have no use for positions (ALiBi reads the mask).
    r.positions = model->type == tarn_model_type_code("7B");
    tarn_decoder(*this, r);
}

extern const tarn_arch_record tarn_arch_record_baichuan = {{LLM_ARCH_BAICHUAN}, tarn_arch_make<tarn_model_baichuan>};
