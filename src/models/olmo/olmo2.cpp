// "olmo2": RMS norms after the attention and feed-forward blocks instead of before them, RMS
// norms over the whole Q and K projections before rope, and optional sliding-window layers that
// rope without frequency scaling.
#include "olmo.h"

// Turns an OLMo2 file into hyper-parameters, weights and a graph that the shared tarn_decoder
// assembles from a recipe. The window type settled in load_arch_hparams later decides the cache
// form: build_graph takes graph<1> for the standard sliding window and graph<0> otherwise. The two
// post-norm lists belong to the model, not to tarn_layer, and the recipe receives their addresses,
// so load_arch_tensors has to fill them before a graph is built.
void tarn_model_olmo2::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    uint32_t n_swa = 0;
    // The window key is optional. A missing key and a stored window of 0 both end in the else
    // branch and the plain cache.
    if (ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, n_swa, false) && n_swa > 0) {
        hparams.n_swa = n_swa;
        hparams.swa_type = TARN_SWA_TYPE_STANDARD;
        tarn_load_swa_layers(hparams, ml, 4, false);
        // The training base goes in first so that freq_base_swa still has a value when the
        // optional key below is absent.
        hparams.freq_base_swa = hparams.freq_base_train;
        hparams.freq_scale_swa = 1.0f;
        ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.freq_base_swa, false);
    } else {
        hparams.swa_type = TARN_SWA_TYPE_NONE;
    }
    const uint32_t n = hparams.n_layer();
    type = tarn_model_type_code(n == 16 ? "1B" : n == 32 ? "7B" : n == 40 ? "13B" : n == 64 ? "32B" : "?B");
}

void tarn_model_olmo2::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_embd_v_gqa = hparams.n_embd_v_gqa(0);
    const int64_t n_ff = hparams.n_ff(0);
    // The K norm spans all KV heads at once, so its width is head size times KV heads: n_embd 4096
    // with 32 heads and 8 KV heads gives 128 * 8 = 1024, while the Q norm stays at 4096.
    const int64_t n_k_norm = (n_embd / hparams.n_head(0)) * hparams.n_head_kv(0);
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_vocab});
    // Both lists are sized by n_layer_all but filled only up to n_layer(); entries beyond that, if
    // any, stay null.
    attn_post_norm.assign(hparams.n_layer_all, nullptr);
    ffn_post_norm.assign(hparams.n_layer_all, nullptr);
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        create_tensor_qkv(m, layer, il, n_embd, n_embd, n_embd_v_gqa, n_embd_v_gqa, 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd, n_embd});
        layer.attn_q_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {n_embd});
        layer.attn_k_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "weight", il, {n_k_norm});
        attn_post_norm[il] = tarn_arch_tensor(m, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il, {n_embd});
        layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
        ffn_post_norm[il] = tarn_arch_tensor(m, LLM_TENSOR_POST_FFW_NORM, "weight", il, {n_embd});
    }
}

tarn_rope_params tarn_model_olmo2::layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const {
    tarn_rope_params rp = tarn_model_base::layer_attn_params(cp, il);
    // Replaces the base the parent class chose, on windowed and full layers alike, so the branch
    // below changes only the scaling fields.
    rp.freq_base = cp.rope_freq_base;
    if (hparams.is_swa(il)) {
        // no frequency scaling and no YaRN on windowed layers
        rp.freq_scale = 1.0f;
        rp.ext_factor = 0.0f;
        rp.attn_factor = 1.0f;
    }
    return rp;
}

std::unique_ptr<llm_graph_context> tarn_model_olmo2::build_graph(const llm_graph_params & params) const {
    if (hparams.swa_type == TARN_SWA_TYPE_STANDARD) {
        return std::make_unique<graph<1>>(params);
    }
    return std::make_unique<graph<0>>(params);
}

template <int kind> tarn_model_olmo2::graph<kind>::graph(const llm_graph_params & params) : llm_graph_context(params) {
    // static_cast checks nothing: the model in params must really be a tarn_model_olmo2, or the
    // list addresses taken below are invalid.
    const auto * self = static_cast<const tarn_model_olmo2 *>(model);
    // norms after attention and after the block instead of before them
    tarn_decoder_recipe r;
    r.attn = kind == 0 ? tarn_decoder_attn::kv : tarn_decoder_attn::iswa;
    // No input norm is created by load_arch_tensors, so this switch and ffn_pre_norm must both
    // stay off.
    r.attn_norm = false;
    r.qk_norm = tarn_decoder_qk_norm::width;
    r.attn_post_norm = &self->attn_post_norm;
    r.ffn_pre_norm = false;
    r.ffn_scales = false;
    r.ffn_post_norm = &self->ffn_post_norm;
    r.ffn_post_norm_indexed = false;
    r.ffn_sum_name = "ffn_out";
    tarn_decoder(*this, r);
}

template struct tarn_model_olmo2::graph<0>;
template struct tarn_model_olmo2::graph<1>;

extern const tarn_arch_record tarn_arch_record_olmo2 = {{LLM_ARCH_OLMO2}, tarn_arch_make<tarn_model_olmo2>};
