// "gemma", "gemma2" and "gemma3": pre-norm decoders with a GELU-gated feed-forward block and
// embeddings scaled by sqrt(n_embd). Gemma 2 and 3 add norms after each block, alternate
// sliding-window and dense layers and scale the queries before attention; Gemma 2 soft-caps the
// attention and output logits, Gemma 3 normalises Q and K per head and caps the output only when
// the file asks for it.
#include "gemma.h"

#include <cmath>

namespace {

// How one Gemma generation departs from the shared layer shape.
struct gemma_layer_opts {
    int64_t n_embd_head = 0;
    float q_scale = 1.0f;
    bool qk_norm = false;                                                  // per-head RMS norms of Q and K before rope
    bool iswa = false;                                                     // the interleaved sliding-window cache
    const std::vector<struct nabla_tensor *> * attn_post_norm = nullptr;   // null: none
    const std::vector<struct nabla_tensor *> * ffn_post_norm = nullptr;
    bool ffn_post_norm_indexed = false;   // its name carries the layer index
};

// The layer stack on the scaled input x; returns the last layer's output.
struct nabla_tensor * gemma_layers(llm_graph_context & g, struct nabla_tensor * x, const gemma_layer_opts & o) {
    const tarn_model & model = *g.model;
    struct nabla_context * ctx0 = g.ctx0;
    struct nabla_tensor * inp_pos = g.build_inp_pos();
    llm_graph_input_attn_kv * inp_kv = nullptr;
    llm_graph_input_attn_kv_iswa * inp_iswa = nullptr;
    if (o.iswa) {
        inp_iswa = g.build_attn_inp_kv_iswa();
    } else {
        inp_kv = g.build_attn_inp_kv();
    }
    struct nabla_tensor * inp_out_ids = g.build_inp_out_ids();

    for (int il = 0; il < (int) g.n_layer; il++) {
        const tarn_layer & layer = model.layers[il];
        struct nabla_tensor * cur = g.build_norm(x, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        g.cb(cur, "attn_norm", il);

        llm_graph_qkv qkv;
        g.build_qkv_simple(qkv, layer, cur, o.n_embd_head, g.n_head, g.n_head_kv, il);
        struct nabla_tensor * Q = qkv.Q;
        struct nabla_tensor * K = qkv.K;
        if (o.qk_norm) {
            Q = g.build_norm(Q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            g.cb(Q, "Qcur_normed", il);
        }
        Q = g.build_rope(Q, inp_pos, il);
        if (o.qk_norm) {
            K = g.build_norm(K, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
            g.cb(K, "Kcur_normed", il);
        }
        K = g.build_rope(K, inp_pos, il);
        g.cb(Q, "Qcur", il);
        g.cb(K, "Kcur", il);
        g.cb(qkv.V, "Vcur", il);
        // the queries carry the softmax scale, so attention runs with 1.0
        Q = nabla_scale(ctx0, Q, o.q_scale);
        if (o.attn_post_norm == nullptr) {
            g.cb(Q, "Qcur_scaled", il);
        }
        if (o.iswa) {
            cur = g.build_attn_iswa(inp_iswa, layer.wo, nullptr, layer.wo_s, Q, K, qkv.V, nullptr, nullptr, nullptr,
                                    1.0f, il);
        } else {
            cur = g.build_attn(inp_kv, layer.wo, nullptr, layer.wo_s, Q, K, qkv.V, nullptr, nullptr, nullptr, 1.0f, il);
        }
        if (il == (int) g.n_layer - 1 && inp_out_ids != nullptr) {
            cur = nabla_get_rows(ctx0, cur, inp_out_ids);
            x = nabla_get_rows(ctx0, x, inp_out_ids);
        }
        if (o.attn_post_norm != nullptr) {
            cur = g.build_norm(cur, (*o.attn_post_norm)[il], nullptr, LLM_NORM_RMS, il);
            g.cb(cur, "attn_post_norm", il);
        }
        struct nabla_tensor * sa = nabla_add(ctx0, cur, x);
        g.cb(sa, "sa_out", il);

        cur = g.build_norm(sa, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        g.cb(cur, "ffn_norm", il);
        cur = g.build_ffn(cur, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down,
                          nullptr, nullptr, nullptr, LLM_FFN_GELU, LLM_FFN_PAR, il);
        g.cb(cur, "ffn_out", il);
        if (o.ffn_post_norm != nullptr) {
            cur = g.build_norm(cur, (*o.ffn_post_norm)[il], nullptr, LLM_NORM_RMS, -1);
            g.cb(cur, "ffn_post_norm", o.ffn_post_norm_indexed ? il : -1);
        }
        cur = nabla_add(ctx0, cur, sa);
        cur = g.build_cvec(cur, il);
        g.cb(cur, "l_out", il);
        x = cur;
    }
    return x;
}

// Final norm and head; the logits are soft-capped as c * tanh(z / c) when c is not 0.
void gemma_output(llm_graph_context & g, struct nabla_tensor * x, bool cap, float c) {
    const tarn_model & model = *g.model;
    struct nabla_tensor * cur = g.build_norm(x, model.output_norm, nullptr, LLM_NORM_RMS, -1);
    g.cb(cur, "result_norm", -1);
    g.res->t_embd = cur;
    cur = g.build_lora_mm(model.output, cur, model.output_s);
    if (cap) {
        cur = nabla_scale(g.ctx0, cur, 1.0f / c);
        cur = nabla_tanh(g.ctx0, cur);
        cur = nabla_scale(g.ctx0, cur, c);
    }
    g.cb(cur, "result_output", -1);
    g.res->t_logits = cur;
}

// The query scale of Gemma 2 and 3: the largest models use n_embd / n_head (integer division).
float gemma_query_scale(const tarn_hparams & hp, uint32_t type) {
    if (type == tarn_model_type_code("27B")) {
        return 1.0f / std::sqrt((float) (hp.n_embd / hp.n_head(0)));
    }
    return 1.0f / std::sqrt((float) hp.n_embd_head_k(0));
}

// The per-layer weights of the three generations; `post` adds the post-block norms, `qk` the
// per-head Q and K norms.
void gemma_layer_tensors(tarn_model_base * m, std::vector<struct nabla_tensor *> * attn_post,
                         std::vector<struct nabla_tensor *> * ffn_post, bool qk) {
    const tarn_hparams & hp = m->hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t n_embd_head_k = hp.n_embd_head_k(0);
    const int64_t n_q = n_embd_head_k * hp.n_head(0);
    const int64_t n_ff = hp.n_ff(0);
    if (attn_post != nullptr) {
        attn_post->assign(hp.n_layer_all, nullptr);
        ffn_post->assign(hp.n_layer_all, nullptr);
    }
    for (int il = 0; il < (int) hp.n_layer(); il++) {
        tarn_layer & layer = m->layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        create_tensor_qkv(m, layer, il, n_embd, n_q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_q, n_embd});
        if (attn_post != nullptr) {
            (*attn_post)[il] = tarn_arch_tensor(m, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il, {n_embd});
        }
        if (qk) {
            layer.attn_k_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "weight", il, {n_embd_head_k});
            layer.attn_q_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {n_embd_head_k});
        }
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
        if (ffn_post != nullptr) {
            (*ffn_post)[il] = tarn_arch_tensor(m, LLM_TENSOR_POST_FFW_NORM, "weight", il, {n_embd});
        }
    }
}

void gemma_globals(tarn_model_base * m, bool optional_output) {
    const int64_t n_embd = m->hparams.n_embd;
    const int64_t n_vocab = m->vocab.n_tokens();
    m->tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    m->output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    if (optional_output) {
        tarn_create_tied_output(m, n_embd, n_vocab);
    } else {
        m->output = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab}, m->TENSOR_DUPLICATED);
    }
}

}   // namespace

// ---- gemma ----

void tarn_model_gemma::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    type = tarn_size_label(hparams.n_layer(), {{18, "2B"}, {28, "7B"}});
}

void tarn_model_gemma::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    gemma_globals(this, false);
    gemma_layer_tensors(this, nullptr, nullptr, false);
}

std::unique_ptr<llm_graph_context> tarn_model_gemma::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_gemma::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_require_memory(*this);
    gemma_layer_opts o;
    o.n_embd_head = hparams.n_embd_head_v(0);
    o.q_scale = 1.0f / std::sqrt((float) o.n_embd_head);
    struct nabla_tensor * x = build_inp_embd(model->tok_embd, 1.0f, false);
    // every row, also rows handed in as embeddings
    x = nabla_scale(ctx0, x, std::sqrt((float) n_embd));
    cb(x, "inp_scaled", -1);
    gemma_output(*this, gemma_layers(*this, x, o), false, 0.0f);
}

// ---- gemma2 ----

void tarn_model_gemma2::load_arch_hparams(tarn_model_loader & ml) {
    hparams.swa_type = TARN_SWA_TYPE_STANDARD;
    hparams.n_swa = 4096;
    tarn_load_swa_layers(hparams, ml, 2, false);
    hparams.freq_base_swa = hparams.freq_base_train;
    hparams.freq_scale_swa = hparams.freq_scale_train;
    hparams.attn_soft_cap = true;
    ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.freq_base_swa, false);
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa, false);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key(LLM_KV_ATTN_LOGIT_SOFTCAPPING, hparams.f_attn_logit_softcapping, false);
    ml.get_key(LLM_KV_FINAL_LOGIT_SOFTCAPPING, hparams.f_final_logit_softcapping, false);
    type = tarn_size_label(hparams.n_layer(), {{26, "2B"}, {42, "9B"}, {46, "27B"}});
    hparams.f_attention_scale = gemma_query_scale(hparams, type);
}

void tarn_model_gemma2::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    gemma_globals(this, false);
    gemma_layer_tensors(this, &attn_post_norm, &ffn_post_norm, false);
}

std::unique_ptr<llm_graph_context> tarn_model_gemma2::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_gemma2::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_require_memory(*this);
    const auto * self = static_cast<const tarn_model_gemma2 *>(model);
    gemma_layer_opts o;
    o.n_embd_head = hparams.n_embd_head_k(0);
    o.q_scale = hparams.f_attention_scale;
    o.iswa = true;
    o.attn_post_norm = &self->attn_post_norm;
    o.ffn_post_norm = &self->ffn_post_norm;
    struct nabla_tensor * x = build_inp_embd(model->tok_embd, 1.0f, false);
    x = nabla_scale(ctx0, x, std::sqrt((float) n_embd));
    cb(x, "inp_scaled", -1);
    gemma_output(*this, gemma_layers(*this, x, o), true, hparams.f_final_logit_softcapping);
}

// ---- gemma3 ----

void tarn_model_gemma3::load_arch_hparams(tarn_model_loader & ml) {
    uint32_t n_swa = 0;
    if (ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, n_swa, false) && n_swa > 0) {
        hparams.n_swa = n_swa;
        hparams.swa_type = TARN_SWA_TYPE_STANDARD;
        tarn_load_swa_layers(hparams, ml, 6, false);
        ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.freq_base_swa, false);
    } else {
        hparams.n_swa = n_swa;
        hparams.swa_type = TARN_SWA_TYPE_NONE;
    }
    hparams.f_final_logit_softcapping = 0.0f;
    ml.get_key(LLM_KV_FINAL_LOGIT_SOFTCAPPING, hparams.f_final_logit_softcapping, false);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    type = tarn_size_label(hparams.n_layer(),
                           {{18, "270M"}, {26, "1B"}, {32, "8B"}, {34, "4B"}, {48, "12B"}, {62, "27B"}});
    hparams.f_attention_scale = gemma_query_scale(hparams, type);
}

void tarn_model_gemma3::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    gemma_globals(this, true);
    const int64_t n_embd = hparams.n_embd;
    // read only by the embedding output stage
    dense_2_out_layers = tarn_arch_tensor(this, LLM_TENSOR_DENSE_2, "weight", -1,
                                          {n_embd, (int64_t) hparams.dense_2_feat_out}, TENSOR_NOT_REQUIRED);
    dense_3_out_layers = tarn_arch_tensor(this, LLM_TENSOR_DENSE_3, "weight", -1,
                                          {(int64_t) hparams.dense_3_feat_in, n_embd}, TENSOR_NOT_REQUIRED);
    gemma_layer_tensors(this, &attn_post_norm, &ffn_post_norm, true);
}

std::unique_ptr<llm_graph_context> tarn_model_gemma3::build_graph(const llm_graph_params & params) const {
    if (hparams.swa_type == TARN_SWA_TYPE_STANDARD) {
        return std::make_unique<graph<1>>(params);
    }
    return std::make_unique<graph<0>>(params);
}

template <int kind> tarn_model_gemma3::graph<kind>::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_require_memory(*this);
    const auto * self = static_cast<const tarn_model_gemma3 *>(model);
    gemma_layer_opts o;
    o.n_embd_head = hparams.n_embd_head_k(0);
    o.q_scale = hparams.f_attention_scale;
    o.qk_norm = true;
    o.iswa = kind == 1;
    o.attn_post_norm = &self->attn_post_norm;
    o.ffn_post_norm = &self->ffn_post_norm;
    o.ffn_post_norm_indexed = true;
    // the input scales token rows only: rows handed in as embeddings arrive at their own scale
    struct nabla_tensor * x = build_inp_embd(model->tok_embd, std::sqrt((float) n_embd), false);
    cb(x, "inp_scaled", -1);
    const float c = hparams.f_final_logit_softcapping;
    gemma_output(*this, gemma_layers(*this, x, o), c != 0.0f, c);
}

template struct tarn_model_gemma3::graph<0>;
template struct tarn_model_gemma3::graph<1>;

extern const tarn_arch_record tarn_arch_record_gemma = {{LLM_ARCH_GEMMA}, tarn_arch_make<tarn_model_gemma>};
extern const tarn_arch_record tarn_arch_record_gemma2 = {{LLM_ARCH_GEMMA2}, tarn_arch_make<tarn_model_gemma2>};
extern const tarn_arch_record tarn_arch_record_gemma3 = {{LLM_ARCH_GEMMA3}, tarn_arch_make<tarn_model_gemma3>};
