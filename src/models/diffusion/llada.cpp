// "llada": a masked-diffusion decoder. Tarn-shaped layers, but attention has no causal mask and no
// cache: every token of a micro-batch sees every other, and every output row gets logits. The
// file's optional attention-output and feed-forward biases are loaded but not part of this graph.
#include "diffusion.h"

void tarn_model_llada::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    hparams.causal_attn = false;
    type = tarn_size_label(hparams.n_layer(), {{32, "8B"}});
}

void tarn_model_llada::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_q = (int64_t) hparams.n_embd_head_k(0) * hparams.n_head(0);
    const int64_t n_ff = hparams.n_ff(0);
    const int NR = TENSOR_NOT_REQUIRED;
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        create_tensor_qkv(m, layer, il, n_embd, n_q, hparams.n_embd_k_gqa(0), hparams.n_embd_v_gqa(0), 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_q, n_embd});
        layer.bo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "bias", il, {n_embd}, NR);
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        layer.rope_freqs = tarn_arch_tensor(m, LLM_TENSOR_ROPE_FREQS, "weight", il, {hparams.n_rot(0) / 2},
                                            NR | (il != 0 ? TENSOR_DUPLICATED : 0));
        tarn_create_dense_ffn_opt_bias(m, layer, il, n_ff);
    }
}

tarn_rope_params tarn_model_llada::layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const {
    // "rope_freqs" is loaded but never scales the rotation
    tarn_rope_params rp = tarn_model_base::layer_attn_params(cp, il);
    rp.factors = nullptr;
    return rp;
}

std::unique_ptr<llm_graph_context> tarn_model_llada::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_llada::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_decoder_recipe r;
    r.attn = tarn_decoder_attn::no_cache;
    tarn_decoder(*this, r);
}

extern const tarn_arch_record tarn_arch_record_llada = {{LLM_ARCH_LLADA}, tarn_arch_make<tarn_model_llada>};
