// "pangu-embedded": the base decoder with a required attention-output bias and neox rope that
// applies no frequency factors (the file's factor weights are loaded but unused).
#include "dense.h"

// Loads a decoder whose query width is independent of the embedding width, then hands its graph to
// the shared recipe. Sizes are read first, because the tensor shapes are computed from them. Rope
// factors go into each layer at load time, but layer_attn_params drops them again whenever a
// layer's rope settings are asked for.
void tarn_model_pangu_embed::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    const uint32_t n = hparams.n_layer();
    // 26 layers give "1B" and 34 give "7B"; any other count is labelled "?B" and loading goes on.
    type = tarn_model_type_code(n == 26 ? "1B" : n == 34 ? "7B" : "?B");
}

void tarn_model_pangu_embed::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // Head size times head count, which need not equal n_embd: 16 heads of 128 make 2048 even if
    // n_embd is 1536, and wo maps that back to n_embd. The cast makes the product 64-bit.
    const int64_t n_q = (int64_t) hparams.n_embd_head_k(0) * hparams.n_head(0);
    const int64_t n_ff = hparams.n_ff(0);
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        create_tensor_qkv(m, layer, il, n_embd, n_q, hparams.n_embd_k_gqa(0), hparams.n_embd_v_gqa(0), 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_q, n_embd});
        // Requested without a not-required flag, because the recipe sets attn_out_bias for every
        // layer.
        layer.bo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "bias", il, {n_embd});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        tarn_create_rope_factors(m, layer, il, hparams.n_rot(0));
        layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
    }
}

tarn_rope_params tarn_model_pangu_embed::layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const {
    // The base method fills all the settings for this context and layer; only the factors pointer
    // is then cleared, so the other values stay as the base chose them.
    tarn_rope_params rp = tarn_model_base::layer_attn_params(cp, il);
    rp.factors = nullptr;
    return rp;
}

std::unique_ptr<llm_graph_context> tarn_model_pangu_embed::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_pangu_embed::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_decoder_recipe r;
    r.attn_out_bias = true;
    r.ffn_scales = false;
    r.ffn_sum_name = "ffn_out";
    tarn_decoder(*this, r);
}

extern const tarn_arch_record tarn_arch_record_pangu_embed = {{LLM_ARCH_PANGU_EMBEDDED},
                                                              tarn_arch_make<tarn_model_pangu_embed>};
