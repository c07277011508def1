// "internlm2": pre-norm RMS decoder with rope and a SwiGLU block; Q, K and V from separate or
// fused projections without biases.
#include "dense.h"

void tarn_model_internlm2::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    type = tarn_size_label(hparams.n_layer(), {{32, "7B"}, {48, "20B"}});
}

void tarn_model_internlm2::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_embd_v_gqa = hparams.n_embd_v_gqa(0);
    const int64_t n_ff = hparams.n_ff(0);
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_vocab});
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        create_tensor_qkv(m, layer, il, n_embd, n_embd, n_embd_v_gqa, n_embd_v_gqa, 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd, n_embd});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        tarn_create_dense_ffn(m, layer, il, n_ff);
    }
}

std::unique_ptr<llm_graph_context> tarn_model_internlm2::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_internlm2::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_moe_decoder_output(*this, tarn_decoder_layers(*this, tarn_swiglu_decoder_recipe(*this)));
}

extern const tarn_arch_record tarn_arch_record_internlm2 = {{LLM_ARCH_INTERNLM2}, tarn_arch_make<tarn_model_internlm2>};
