// "smollm3": the dense recipe with adjacent-pair rope, skipped on every fourth layer.
#include "dense.h"

// Marks at load time which layers rotate, takes the common weights from a shared helper and adds
// the feed-forward matrices itself. The graph is the shared decoder's, so the rope pattern reaches
// it through hparams and not through the recipe.
void tarn_model_smollm3::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    // The step and the table below state the same pattern, each with its own 4; change both
    // together.
    hparams.n_no_rope_layer_step = 4;
    for (uint32_t il = 0; il < hparams.n_layer_all; il++) {
        // Layers 0, 1 and 2 rotate and layer 3 does not, then 7, 11 and so on; a 36-layer model
        // has 9 layers without rope.
        hparams.rope_layers[il] = (il + 1) % 4 != 0;
    }
    type = tarn_size_label(hparams.n_layer(), {{36, "3B"}});
}

void tarn_model_smollm3::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_ff = hparams.n_ff(0);
    tarn_create_qwen_plain_weights(m);
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_smollm3::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_smollm3::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_decoder_recipe r;
    r.allow_host_rows = false;
    r.ffn_scales = false;
    r.name_attn_out = true;
    r.ffn_sum_name = "ffn_out";
    tarn_decoder(*this, r);
}

extern const tarn_arch_record tarn_arch_record_smollm3 = {{LLM_ARCH_SMOLLM3}, tarn_arch_make<tarn_model_smollm3>};
