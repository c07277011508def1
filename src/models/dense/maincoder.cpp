// "maincoder": the base decoder with weighted per-head RMS norms of Q and K after rope and a head
// tied to the token embeddings when the file has none.
#include "dense.h"

void tarn_model_maincoder::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    type = tarn_model_type_code(hparams.n_layer() == 32 ? "1B" : "?B");
}

void tarn_model_maincoder::create_maincoder_tensors(tarn_model_base * m) {
    const tarn_hparams & hp = m->hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t n_vocab = m->vocab.n_tokens();
    const int64_t n_ff = hp.n_ff(0);
    m->tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    m->output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    for (int il = 0; il < (int) hp.n_layer(); il++) {
        tarn_layer & layer = m->layers[il];
        tarn_create_qk_norm_attn_weights(m, layer, il);
        tarn_create_dense_ffn(m, layer, il, n_ff);
    }
}

void tarn_model_maincoder::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    create_maincoder_tensors(this);
}

tarn_rope_params tarn_model_maincoder::layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const {
    tarn_rope_params rp = tarn_model_base::layer_attn_params(cp, il);
    // the K-norm reference travels with the rope record
    rp.extra = il < layers.size() ? layers[il].attn_k_norm : nullptr;
    return rp;
}

std::unique_ptr<llm_graph_context> tarn_model_maincoder::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_maincoder::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_decoder_recipe r;
    r.qk_norm = tarn_decoder_qk_norm::after_rope;
    r.ffn_scales = false;
    tarn_decoder(*this, r);
}

extern const tarn_arch_record tarn_arch_record_maincoder = {{LLM_ARCH_MAINCODER}, tarn_arch_make<tarn_model_maincoder>};
