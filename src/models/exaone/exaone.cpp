// "exaone": the standard pre-norm decoder with one set of rope factors for all layers.
// "exaone4": norms after the attention and feed-forward blocks instead of before them, per-head
// Q/K norms; with 64 layers every fourth layer attends fully without rope and the others through
// a sliding window (graph<1>); next-n layers are loaded as skipped.
#include "exaone.h"

// ---- exaone ----

void tarn_model_exaone::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    // The label depends on the layer count alone.
    type = tarn_size_label(hparams.n_layer(), {{32, "8B"}});
}

namespace {

// "rope_freqs" of every layer is one optional file tensor.
struct nabla_tensor * exaone_rope_freqs(tarn_model_base * m, int il, int flags = 0) {
    // Half of n_rot, since each factor serves a pair of rotated dimensions: n_rot 128 gives 64.
    // Only layer 0 requests the tensor without the duplicate flag, so it has to be the first to
    // ask.
    return tarn_arch_tensor(m, LLM_TENSOR_ROPE_FREQS, "weight", il, {(int64_t) m->hparams.n_rot(0) / 2},
                            flags | m->TENSOR_NOT_REQUIRED | (il != 0 ? m->TENSOR_DUPLICATED : 0));
}

}   // namespace

void tarn_model_exaone::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // Width of all query heads together. It is computed from the head size, so it may differ from
    // n_embd; wo takes n_q columns in and returns n_embd.
    const int64_t n_q = (int64_t) hparams.n_embd_head_k(0) * hparams.n_head(0);
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    // Stops at n_layer(), unlike exaone4 below, which goes on to n_layer_all for its next-n
    // layers.
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        create_tensor_qkv(m, layer, il, n_embd, n_q, hparams.n_embd_k_gqa(0), hparams.n_embd_v_gqa(0), 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_q, n_embd});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        layer.rope_freqs = exaone_rope_freqs(m, il);
        tarn_create_dense_ffn(m, layer, il, hparams.n_ff(0));
    }
}

std::unique_ptr<llm_graph_context> tarn_model_exaone::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_exaone::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    // Starts from the common SwiGLU settings and changes only what differs, so a change to that
    // shared recipe also reaches this model and exaone4.
    tarn_moe_decoder_recipe r = tarn_swiglu_decoder_recipe(*this);
    r.attn_out_bias = true;   // the layer's field; no file tensor fills it
    r.ffn_sum_name = "ffn_out";
    tarn_moe_decoder_output(*this, tarn_decoder_layers(*this, r));
}

// ---- exaone4 ----

void tarn_model_exaone4::load_arch_hparams(tarn_model_loader & ml) {
    // The layer count without next-n layers selects the windowed form. For other counts swa_type
    // is left alone here, and build_graph later chooses the cache by that field.
    if (hparams.n_layer() == 64) {
        hparams.swa_type = TARN_SWA_TYPE_STANDARD;
        // A default for the optional read further down: a 64-layer file without the window key
        // runs with 4096, one with the key uses its own size.
        hparams.n_swa = 4096;
        tarn_load_swa_layers(hparams, ml, 4, false);
        // only the windowed layers rope
        for (uint32_t il = 0; il < hparams.n_layer_all; il++) {
            // Needs swa_layers to be filled already, hence the place after tarn_load_swa_layers.
            hparams.rope_layers[il] = hparams.swa_layers[il];
        }
        // Set before the optional key is read, so a file without it gives windowed layers the
        // training base. The scale has no key of its own here and stays equal to the training
        // scale.
        hparams.freq_base_swa = hparams.freq_base_train;
        hparams.freq_scale_swa = hparams.freq_scale_train;
        ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.freq_base_swa, false);
    }
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa, false);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    type = tarn_size_label(hparams.n_layer(), {{30, "1.2B"}, {64, "32B"}});
}

// Uses the same helper as exaone-moe, so a change to the helper affects the rope values of both
// models.
tarn_rope_params tarn_model_exaone4::layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const {
    return layer_attn_params_ctx_rope(*this, cp, il);
}

void tarn_model_exaone4::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t hk = hparams.n_embd_head_k(0);
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    // Both vectors get one slot per layer, next-n layers included, before the loop writes to them
    // by index. The graph later hands their addresses to the recipe.
    attn_post_norm.assign(hparams.n_layer_all, nullptr);
    ffn_post_norm.assign(hparams.n_layer_all, nullptr);
    for (int il = 0; il < (int) hparams.n_layer_all; il++) {
        tarn_layer & layer = layers[il];
        const bool nextn = il >= (int) hparams.n_layer();
        const int f = nextn ? TENSOR_SKIP : 0;   // counted, never loaded: no graph here runs them
        create_tensor_qkv(m, layer, il, n_embd, hk * hparams.n_head(0), hparams.n_embd_k_gqa(0),
                          hparams.n_embd_v_gqa(0), f);
        // The input side is n_embd, while Q is hk * n_head wide, so the two must be equal: a head
        // of 128 with 40 heads needs n_embd 5120.
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd, n_embd}, f);
        // The helper is called without the skip flag, so next-n layers are kept out of it and
        // their rope_freqs is not set here.
        if (!nextn) {
            layer.rope_freqs = exaone_rope_freqs(m, il);
        }
        attn_post_norm[il] = tarn_arch_tensor(m, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il, {n_embd}, f);
        layer.attn_q_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {hk}, f);
        layer.attn_k_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "weight", il, {hk}, f);
        tarn_create_dense_ffn(m, layer, il, hparams.n_ff(0), f);
        ffn_post_norm[il] = tarn_arch_tensor(m, LLM_TENSOR_POST_FFW_NORM, "weight", il, {n_embd}, f);
        if (nextn) {
            layer.nextn_eh_proj = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_EH_PROJ, "weight", il, {2 * n_embd, n_embd}, f);
            // The returned pointers are dropped because no code here reads them; the calls still
            // announce the tensors to the loader.
            tarn_arch_tensor(m, LLM_TENSOR_NEXTN_ENORM, "weight", il, {n_embd}, f);
            tarn_arch_tensor(m, LLM_TENSOR_NEXTN_HNORM, "weight", il, {n_embd}, f);
            tarn_arch_tensor(m, LLM_TENSOR_NEXTN_SHARED_HEAD_NORM, "weight", il, {n_embd}, f | TENSOR_NOT_REQUIRED);
        }
    }
}

std::unique_ptr<llm_graph_context> tarn_model_exaone4::build_graph(const llm_graph_params & params) const {
    // Must agree with load_arch_hparams: the windowed cache is used exactly when the type set
    // there is the standard window.
    if (hparams.swa_type == TARN_SWA_TYPE_STANDARD) {
        return std::make_unique<graph<1>>(params);
    }
    return std::make_unique<graph<0>>(params);
}

template <int kind>
tarn_model_exaone4::graph<kind>::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * self = static_cast<const tarn_model_exaone4 *>(model);
    const int64_t n_embd_head = hparams.n_embd_head_k(0);
    // K and V heads must have one size, and the rotation must span the whole head: a head of 128
    // requires n_rot 128.
    tarn_graph_require(n_embd_head == (int64_t) hparams.n_embd_head_v(0), "n_embd_head == hparams.n_embd_head_v()");
    tarn_graph_require(n_embd_head == (int64_t) n_rot, "n_embd_head == n_rot");
    tarn_moe_decoder_recipe r = tarn_swiglu_decoder_recipe(*this);
    r.check_heads = false;
    // The one setting that depends on kind; everything else in the recipe is the same for both
    // caches.
    r.attn = kind == 1 ? tarn_decoder_attn::iswa : tarn_decoder_attn::kv;
    r.attn_norm = false;   // Q, K and V read the layer input itself
    r.qk_norm = tarn_decoder_qk_norm::head;
    r.name_attn_out = true;
    // The recipe receives a pointer to the model's vector, not a copy, so the model must outlive
    // the building of the graph.
    r.attn_post_norm = &self->attn_post_norm;
    r.ffn_pre_norm = false;
    r.ffn_post_norm = &self->ffn_post_norm;
    tarn_moe_decoder_output(*this, tarn_decoder_layers(*this, r));
}

// The constructor template is defined in this source file and only declared in the header. These
// instantiations emit both kinds for any other source file that uses them.
template struct tarn_model_exaone4::graph<0>;
template struct tarn_model_exaone4::graph<1>;

extern const tarn_arch_record tarn_arch_record_exaone = {{LLM_ARCH_EXAONE}, tarn_arch_make<tarn_model_exaone>};
extern const tarn_arch_record tarn_arch_record_exaone4 = {{LLM_ARCH_EXAONE4}, tarn_arch_make<tarn_model_exaone4>};
