// "plamo3": an attention-only decoder with fused QKV, per-head Q/K RMS norms before rope, RMS
// norms before and after both blocks and a fused SwiGLU block. With a sliding window some layers
// attend within it over the interleaved window cache (graph 1); otherwise the plain cache (graph 0).
#include "dense.h"

#include <cmath>

// Loads a decoder whose head counts and sizes may differ from layer to layer, and builds its graph
// in a loop of its own. The sliding-window setting read at load time decides which of two graph
// kinds build_graph makes, and the kind decides which attention input and which attention call are
// used. Each layer cuts Q, K and V out of one projection, attends, and passes the result to a
// shared feed-forward helper together with the layer's input. The post norms sit in vectors of the
// model itself, so the graph reaches them through a cast.
void tarn_model_plamo3::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    uint32_t n_swa = 0;
    // A missing key and a stored window of 0 mean the same: no window, and the else branch sets
    // the type that selects graph 0.
    if (ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, n_swa, false) && n_swa != 0) {
        hparams.n_swa = n_swa;
        hparams.swa_type = TARN_SWA_TYPE_STANDARD;
        ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.freq_base_swa, false);
        tarn_load_swa_layers(hparams, ml, 8, false);
    } else {
        hparams.swa_type = TARN_SWA_TYPE_NONE;
    }
    type = tarn_size_label(hparams.n_layer(), {{24, "2B"}});
}

void tarn_model_plamo3::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    // Both vectors must have their full length before the loop, which assigns by index; entries
    // past n_layer() stay null.
    attn_post_norm.assign(hparams.n_layer_all, nullptr);
    ffn_post_norm.assign(hparams.n_layer_all, nullptr);
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        const int64_t nh = hparams.n_head(il);
        const int64_t nkv = hparams.n_head_kv(il);
        const int64_t hk = hparams.n_embd_head_k(il);
        const int64_t hv = hparams.n_embd_head_v(il);
        const int64_t n_ff = hparams.n_ff(il);
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        // One row holds nh query heads, then nkv key heads, then nkv value heads. With nh = 32,
        // nkv = 4 and hk = hv = 64 that is 2048 + 4 * 128 = 2560 values.
        layer.wqkv = tarn_arch_tensor(m, LLM_TENSOR_ATTN_QKV, "weight", il, {n_embd, nh * hk + nkv * (hk + hv)});
        // Only hk weights, not nh * hk: the same weights serve each head, so the norm has to run
        // after the split into heads.
        layer.attn_q_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {hk});
        layer.attn_k_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "weight", il, {hk});
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {nh * hv, n_embd});
        // The post norms are requested with a null suffix where the other tensors pass "weight";
        // keep that difference when editing.
        attn_post_norm[il] = tarn_arch_tensor(m, LLM_TENSOR_POST_ATTENTION_NORM, nullptr, il, {n_embd});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        ffn_post_norm[il] = tarn_arch_tensor(m, LLM_TENSOR_POST_FFW_NORM, nullptr, il, {n_embd});
        // Twice n_ff because the gate and the gated values share this matrix; their product is
        // n_ff wide, which is what ffn_down takes.
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, 2 * n_ff});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_plamo3::build_graph(const llm_graph_params & params) const {
    // The kind has to follow swa_type, since each graph asks for the cache input of its own kind.
    if (hparams.swa_type != TARN_SWA_TYPE_NONE) {
        return std::make_unique<graph<1>>(params);
    }
    return std::make_unique<graph<0>>(params);
}

template <int kind> tarn_model_plamo3::graph<kind>::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_require_memory(*this);
    // The cast holds because this graph is made by this model's build_graph; the base type has no
    // post-norm vectors.
    const auto * self = static_cast<const tarn_model_plamo3 *>(model);
    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f);
    struct nabla_tensor * inp_pos = build_inp_pos();
    llm_graph_input_attn_kv * inp_kv = nullptr;
    llm_graph_input_attn_kv_iswa * inp_iswa = nullptr;
    // Exactly one of the two inputs is set, and the loop repeats this test to use the same one.
    if (kind == 0) {
        inp_kv = build_attn_inp_kv();
    } else {
        inp_iswa = build_attn_inp_kv_iswa();
    }
    struct nabla_tensor * out_ids = build_inp_out_ids();

    // Its own loop: every layer has its own head counts and sizes, split out of its fused QKV projection.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        const int64_t hk = hparams.n_embd_head_k(il);
        const int64_t hv = hparams.n_embd_head_v(il);
        const int64_t nh = hparams.n_head(il);
        const int64_t nkv = hparams.n_head_kv(il);
        // Computed inside the loop because hk can change per layer; hk = 64 gives 1 / 8 = 0.125.
        const float kq_scale = 1.0f / std::sqrt((float) hk);
        struct nabla_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "attn_norm", il);
        struct nabla_tensor * qkv = build_lora_mm(layer.wqkv, cur);
        cb(qkv, "wqkv", il);
        const size_t es = nabla_element_size(qkv);
        // The three views share qkv's memory and step from token to token by its full row stride.
        // With the sizes 32, 4 and 64 and 4-byte elements, Q starts at byte 0, K at 64 * 32 * 4 =
        // 8192 and V at 64 * 36 * 4 = 9216, ending at 10240, the row's end.
        struct nabla_tensor * Q = nabla_view_3d(ctx0, qkv, hk, nh, n_tokens, hk * es, qkv->nb[1], 0);
        struct nabla_tensor * K = nabla_view_3d(ctx0, qkv, hk, nkv, n_tokens, hk * es, qkv->nb[1], hk * nh * es);
        struct nabla_tensor * V =
            nabla_view_3d(ctx0, qkv, hv, nkv, n_tokens, hv * es, qkv->nb[1], hk * (nh + nkv) * es);
        cb(Q, "Qcur", il);
        cb(K, "Kcur", il);
        cb(V, "Vcur", il);
        // Q and K are normed before the rotation; V gets neither step.
        Q = build_norm(Q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
        cb(Q, "attn_q_norm", il);
        K = build_norm(K, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
        cb(K, "attn_k_norm", il);
        Q = build_rope(Q, inp_pos, il);
        K = build_rope(K, inp_pos, il);
        if (kind == 0) {
            cur = build_attn(inp_kv, layer.wo, nullptr, layer.wo_s, Q, K, V, nullptr, nullptr, nullptr, kq_scale, il);
        } else {
            cur = build_attn_iswa(inp_iswa, layer.wo, nullptr, layer.wo_s, Q, K, V, nullptr, nullptr, nullptr, kq_scale,
                                  il);
        }
        cb(cur, "attn_out", il);
        // Attention needs all the tokens, so rows are dropped only after the last layer's
        // attention. The attention result and the layer input are cut alike, since they are
        // combined afterwards and must have the same rows.
        if (il == (int) n_layer - 1 && out_ids != nullptr) {
            cur = nabla_get_rows(ctx0, cur, out_ids);
            inpL = nabla_get_rows(ctx0, inpL, out_ids);
        }
        // No residual is added in this loop itself: the helper gets both the attention result and
        // inpL for that.
        cur = tarn_build_plamo_sandwich_ffn(*this, layer, self->attn_post_norm[il], self->ffn_post_norm[il], cur, inpL,
                                            il, "ffn_norm");
        cb(cur, "ffn_residual", il);
        cur = build_cvec(cur, il);
        cb(cur, "l_out", il);
        inpL = cur;
    }
    struct nabla_tensor * cur = build_norm(inpL, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    res->t_embd = cur;
    res->t_logits = build_lora_mm(model->output, cur, model->output_s);
}

// Both kinds are instantiated here, where the constructor's body is visible.
template struct tarn_model_plamo3::graph<0>;
template struct tarn_model_plamo3::graph<1>;

extern const tarn_arch_record tarn_arch_record_plamo3 = {{LLM_ARCH_PLAMO3}, tarn_arch_make<tarn_model_plamo3>};
