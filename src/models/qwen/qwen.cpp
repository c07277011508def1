// "qwen": the first Qwen decoder, with one fused Q/K/V projection and a feed-forward block half
// as wide as the stored length.
#include "qwen.h"

void tarn_model_qwen::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    type = tarn_size_label(hparams.n_layer(), {{32, "7B"}, {40, "13B"}});
}

void tarn_model_qwen::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // the stored length counts both halves of the gated block
    const int64_t n_ff = hparams.n_ff(0) / 2;
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_vocab});
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        layer.wqkv = tarn_arch_tensor(m, LLM_TENSOR_ATTN_QKV, "weight", il, {n_embd, 3 * n_embd});
        layer.bqkv = tarn_arch_tensor(m, LLM_TENSOR_ATTN_QKV, "bias", il, {3 * n_embd});
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd, n_embd});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_qwen::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_qwen::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_decoder_recipe r;
    r.allow_host_rows = false;
    r.check_rot = false;   // qwen alone accepts a rotary dimension count other than the head size
    r.ffn_scales = false;
    tarn_decoder(*this, r);
}

extern const tarn_arch_record tarn_arch_record_qwen = {{LLM_ARCH_QWEN}, tarn_arch_make<tarn_model_qwen>};
