// "arcee": the RMS-norm decoder with a squared-ReLU feed-forward block without gate.
#include "dense.h"

// Loads an RMS-norm decoder and hands its graph to the shared decoder builder, replacing only the
// feed-forward step with a callback. The loader creates just the up and down matrices for that
// step, and the callback passes null for the gate to match.
void tarn_model_arcee::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    type = tarn_size_label(hparams.n_layer(), {{36, "4B"}});
}

void tarn_model_arcee::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    // Layer 0 sets the feed-forward width for all layers.
    const int64_t n_ff = hparams.n_ff(0);
    tarn_create_qwen_plain_weights(m);
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        tarn_create_rope_factors(m, layer, il, hparams.n_rot(0));
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_arcee::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_arcee::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_decoder_recipe r;
    r.allow_host_rows = false;
    r.ffn_scales = false;
    r.name_attn_out = true;
    r.ffn_sum_name = "ffn_out";
    r.ffn = [this](struct nabla_tensor * cur, int il) {
        const tarn_layer & layer = model->layers[il];
        // The block runs in sequence: up, activation, down. Squared ReLU zeroes negative values
        // and squares the rest, so -2 gives 0 and 3 gives 9.
        cur = build_ffn(cur, layer.ffn_up, nullptr, nullptr, nullptr, nullptr, nullptr, layer.ffn_down, nullptr,
                        nullptr, nullptr, LLM_FFN_RELU_SQR, LLM_FFN_SEQ, il);
        cb(cur, "ffn_out", il);
        return cur;
    };
    tarn_decoder(*this, r);
}

extern const tarn_arch_record tarn_arch_record_arcee = {{LLM_ARCH_ARCEE}, tarn_arch_make<tarn_model_arcee>};
