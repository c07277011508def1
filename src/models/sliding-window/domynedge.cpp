// "domynedge": interleaved sliding-window attention with per-layer window and rope flags from the
// file, per-layer head sizes (each layer scales its scores by its own), a plain RMS query norm and
// a weighted key norm before rope, and RMS norms after the attention and after the FFN.
#include "sliding-window.h"

#include "base/tarn-impl.h"

#include <stdexcept>

void tarn_model_domyn_edge::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa);
    ml.get_key(LLM_KV_ROPE_DIMENSION_COUNT_SWA, hparams.n_rot_swa);
    if (hparams.n_rot_swa > hparams.n_embd_head_k_swa) {
        throw std::runtime_error(
            tarn_format("invalid n_rot_swa: %u, max %u", hparams.n_rot_swa, hparams.n_embd_head_k_swa));
    }
    hparams.swa_type = TARN_SWA_TYPE_STANDARD;
    ml.get_arr(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hparams.swa_layers);
    ml.get_arr(LLM_KV_ATTENTION_ROPE_PATTERN, hparams.rope_layers);
    hparams.freq_base_swa = hparams.freq_base_train;
    hparams.freq_scale_swa = hparams.freq_scale_train;
    type = tarn_size_label(hparams.n_layer(), {{36, "4B"}});
}

tarn_rope_params tarn_model_domyn_edge::layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const {
    return layer_attn_params_ctx_rope(*this, cp, il);
}

void tarn_model_domyn_edge::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    attn_post_norm.assign(hparams.n_layer_all, nullptr);
    ffn_post_norm.assign(hparams.n_layer_all, nullptr);
    for (int il = 0; il < (int) hparams.n_layer_all; il++) {
        tarn_layer & layer = layers[il];
        const int64_t hd = hparams.n_embd_head_k(il);
        // the graph runs every layer with its own head count, so the shapes follow it too
        const int64_t q_w = hd * hparams.n_head(il);
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        attn_post_norm[il] = tarn_arch_tensor(m, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il, {n_embd});
        create_tensor_qkv(m, layer, il, n_embd, q_w, hparams.n_embd_k_gqa(il), hparams.n_embd_v_gqa(il), 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {q_w, n_embd});
        layer.attn_k_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "weight", il, {hd});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        ffn_post_norm[il] = tarn_arch_tensor(m, LLM_TENSOR_POST_FFW_NORM, "weight", il, {n_embd});
        tarn_create_dense_ffn(m, layer, il, hparams.n_ff(il));
    }
}

std::unique_ptr<llm_graph_context> tarn_model_domyn_edge::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_domyn_edge::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * m = static_cast<const tarn_model_domyn_edge *>(model);
    tarn_decoder_recipe r;
    r.check_heads = false;
    r.layer_heads = true;
    r.attn = tarn_decoder_attn::iswa;
    // the files carry no query norm weight: the query norm is a plain RMS
    r.qk_norm = tarn_decoder_qk_norm::head;
    r.q_rope_name = "Qcur_rope";
    r.k_rope_name = "Kcur_rope";
    r.name_attn_out = true;
    r.attn_post_norm = &m->attn_post_norm;
    r.ffn_scales = false;
    r.ffn_post_norm = &m->ffn_post_norm;
    tarn_decoder(*this, r);
}

extern const tarn_arch_record tarn_arch_record_domyn_edge = {{LLM_ARCH_DOMYNEDGE},
                                                             tarn_arch_make<tarn_model_domyn_edge>};
