// "seed_oss": the dense recipe with a post-attention norm in place of the feed-forward norm.
#include "dense.h"

// Loads a decoder that has no separate feed-forward norm and points the shared recipe at its
// post-attention norms instead. Those norms live in a vector of the model, filled while the
// tensors are loaded and read when a graph is built, so loading must come first.
void tarn_model_seed_oss::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    type = tarn_size_label(hparams.n_layer(), {{64, "36B"}});
}

void tarn_model_seed_oss::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // One head size serves keys and values. With hd = 128, 32 heads and 8 key/value heads, n_q is
    // 4096 and n_kv 1024, and n_kv is passed below for both K and V.
    const int64_t hd = hparams.n_embd_head_k(0);
    const int64_t n_q = hd * hparams.n_head(0);
    const int64_t n_kv = hd * hparams.n_head_kv(0);
    const int64_t n_ff = hparams.n_ff(0);
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    // Sized before the loop, which stores by index.
    attn_post_norm.assign(hparams.n_layer_all, nullptr);
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        create_tensor_qkv(m, layer, il, n_embd, n_q, n_kv, n_kv, 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_q, n_embd});
        attn_post_norm[il] = tarn_arch_tensor(m, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il, {n_embd});
        layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_seed_oss::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_seed_oss::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    // The cast is needed to reach attn_post_norm, which the base model type does not have.
    const auto * m = static_cast<const tarn_model_seed_oss *>(model);
    tarn_decoder_recipe r;
    r.allow_host_rows = false;
    r.ffn_scales = false;
    r.name_attn_out = true;
    r.ffn_sum_name = "ffn_out";
    // The recipe holds the address of the model's vector, not a copy. layer.ffn_norm is not loaded
    // above, so without this line the decoder would have no weights for that norm.
    r.ffn_norm = &m->attn_post_norm;
    r.ffn_norm_name = "attn_post_norm";
    tarn_decoder(*this, r);
}

extern const tarn_arch_record tarn_arch_record_seed_oss = {{LLM_ARCH_SEED_OSS}, tarn_arch_make<tarn_model_seed_oss>};
