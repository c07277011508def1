// "hunyuan_vl" and "hunyuan-dense": the Hunyuan decoder with a dense SwiGLU block, per-head Q/K
// norms after rope and a rope base scaled by the file's NTK alpha.
#include "hunyuan.h"

// Serves two architectures with one implementation, since the dense type derives from this one and
// overrides nothing. Hyperparameters come first, including a one-time change to the rope base,
// then tensors shaped from them, then a graph described wholly by recipe flags. Cached keys are
// corrected by the helper shared with the mixture decoder.
void tarn_model_hunyuan_vl::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_arr(LLM_KV_ROPE_DIMENSION_SECTIONS, hparams.rope_sections, false);
    // Zero or negative alpha leaves the base as read. The update is in place, so a second run
    // would scale it again.
    if (hparams.rope_scaling_alpha > 0.0f) {
        const float d = (float) hparams.n_embd_head_k(0);
        // The exponent makes the slowest rotating pair's wavelength, base^((d-2)/d), grow by
        // exactly alpha. With d = 128, alpha = 1000 and base 10000, the exponent is about 1.016
        // and the base becomes roughly 11.2 million. d must exceed 2.
        hparams.freq_base_train *= powf(hparams.rope_scaling_alpha, d / (d - 2.0f));
    }
    // Chosen by embedding width, not layer count; an unlisted width keeps this placeholder and
    // still loads.
    const char * label = "?B";
    switch (hparams.n_embd) {
        case 1024: label = "0.5B"; break;
        case 2048: label = "1.8B"; break;
        case 3072: label = "4B"; break;
        case 4096: label = "7B"; break;
        default: break;
    }
    type = tarn_model_type_code(label);
}

tarn_rope_params tarn_model_hunyuan_vl::layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const {
    return tarn_hunyuan_key_norm_params(*this, cp, il);
}

void tarn_model_hunyuan_vl::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // Layer 0's head layout and feed-forward width size every block, so layers cannot differ in
    // shape.
    const int64_t n_embd_head_k = hparams.n_embd_head_k(0);
    const int64_t n_q = n_embd_head_k * hparams.n_head(0);
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        create_tensor_qkv(m, layer, il, n_embd, n_q, hparams.n_embd_k_gqa(0), hparams.n_embd_v_gqa(0), 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_q, n_embd});
        layer.attn_k_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "weight", il, {n_embd_head_k});
        layer.attn_q_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {n_embd_head_k});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        tarn_create_dense_ffn(m, layer, il, hparams.n_ff(0));
    }
}

std::unique_ptr<llm_graph_context> tarn_model_hunyuan_vl::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_hunyuan_vl::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_decoder_recipe r;
    r.record_layer_inp = true;
    // Tied to layer_attn_params above: moving the norm before rope would make its key correction
    // wrong.
    r.qk_norm = tarn_decoder_qk_norm::after_rope;
    r.name_attn_out = true;
    // No ffn callback is set, unlike in the mixture graph, so tarn_decoder supplies the
    // feed-forward block itself.
    r.ffn_scales = false;
    tarn_decoder(*this, r);
}

// Registers the derived type, which inherits the loaders, rope correction and graph above
// unchanged.
extern const tarn_arch_record tarn_arch_record_hunyuan_dense = {{LLM_ARCH_HUNYUAN_DENSE},
                                                                tarn_arch_make<tarn_model_hunyuan_dense>};
extern const tarn_arch_record tarn_arch_record_hunyuan_vl = {{LLM_ARCH_HUNYUAN_VL},
                                                             tarn_arch_make<tarn_model_hunyuan_vl>};
