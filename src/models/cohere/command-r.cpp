// "command-r" and "cohere2": attention and the feed-forward block run side by side on one
// layer-normed input and both join the residual; the output is tied to the token embedding and
// scaled by the logit scale. cohere2 interleaves sliding-window layers, which alone rotate.
#include "cohere.h"

#include <cmath>

void tarn_model_command_r::load_arch_hparams(tarn_model_loader & ml) {
    // Optional here but required for cohere2. If the field is zero, the graph leaves the logits
    // unscaled.
    ml.get_key(LLM_KV_LOGIT_SCALE, hparams.f_logit_scale, false);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    type = tarn_size_label(hparams.n_layer(), {{40, "35B"}});
}

void tarn_model_cohere2::load_arch_hparams(tarn_model_loader & ml) {
    hparams.swa_type = TARN_SWA_TYPE_STANDARD;
    // Fills swa_layers, so it must come before the loop that copies those entries into
    // rope_layers.
    tarn_load_swa_layers(hparams, ml, 4, false);
    // Full-attention layers do not rotate.
    for (uint32_t il = 0; il < hparams.n_layer_all; il++) {
        hparams.rope_layers[il] = hparams.swa_layers[il];
    }
    // The training values are the defaults for windowed layers. The optional key read next may
    // replace the base, while the scale stays as copied, so the order of these lines matters.
    hparams.freq_base_swa = hparams.freq_base_train;
    hparams.freq_scale_swa = hparams.freq_scale_train;
    ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.freq_base_swa, false);
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa);
    ml.get_key(LLM_KV_LOGIT_SCALE, hparams.f_logit_scale);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    type = tarn_size_label(hparams.n_layer(), {{32, "8B"}});
}

tarn_rope_params tarn_model_cohere2::layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const {
    return layer_attn_params_ctx_rope(*this, cp, il);
}

// Static and given the base type, so both models can pass themselves in; all results are written
// through m. When qk_norm is false the two norm weights are not created, and the graph tests for
// that.
void tarn_model_command_r::create_parallel_tensors(tarn_model_base * m, bool qk_norm) {
    const tarn_hparams & hp = m->hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t n_vocab = m->vocab.n_tokens();
    const int64_t n_embd_head_k = hp.n_embd_head_k(0);
    const int64_t n_embd_v_gqa = hp.n_embd_v_gqa(0);
    const int64_t n_ff = hp.n_ff(0);
    m->tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    m->output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    // Always tied: no "output" weight is looked up.
    m->output = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab}, m->TENSOR_DUPLICATED);
    for (int il = 0; il < (int) hp.n_layer(); il++) {
        tarn_layer & layer = m->layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        if (qk_norm) {
            // The weight has one row per head: a head size of 128 and 96 heads give a 128 by 96
            // tensor. The K norm uses the K/V head count instead, as there may be fewer of those
            // heads.
            layer.attn_q_norm =
                tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {n_embd_head_k, (int64_t) hp.n_head(il)});
            layer.attn_k_norm =
                tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "weight", il, {n_embd_head_k, (int64_t) hp.n_head_kv(il)});
        }
        // Q is as wide as n_embd, so head size times head count must match it. K and V both take
        // the V width.
        create_tensor_qkv(m, layer, il, n_embd, n_embd, n_embd_v_gqa, n_embd_v_gqa, 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd, n_embd});
        layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
    }
}

void tarn_model_command_r::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    // The layer count decides whether Q and K norms exist, as no key is read for it. A 40-layer
    // model has none; from 64 layers on both weights are created as required tensors, so a file
    // without them does not fit.
    create_parallel_tensors(this, hparams.n_layer() >= 64);
}

void tarn_model_cohere2::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    // No Q or K norms at any layer count; the graph for kind 1 does not look at them either.
    create_parallel_tensors(this, false);
}

std::unique_ptr<llm_graph_context> tarn_model_command_r::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph<0>>(params);
}

std::unique_ptr<llm_graph_context> tarn_model_cohere2::build_graph(const llm_graph_params & params) const {
    // The graph template is inherited from command-r, and kind 1 picks the sliding-window cache.
    return std::make_unique<graph<1>>(params);
}

// kind is known at compile time, but the tests on it are ordinary ones, so both branches must
// compile for both kinds.
template <int kind>
tarn_model_command_r::graph<kind>::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_require_head_sizes(*this, false);
    tarn_require_memory(*this);
    const int64_t n_embd_head = hparams.n_embd_head_v(0);
    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f);
    struct nabla_tensor * inp_pos = build_inp_pos();
    // Exactly one of these two is set, by kind, and the attention call below chooses with the same
    // test. The other stays null and must not be used.
    llm_graph_input_attn_kv * inp_kv = nullptr;
    llm_graph_input_attn_kv_iswa * inp_iswa = nullptr;
    if (kind == 0) {
        inp_kv = build_attn_inp_kv();
    } else {
        inp_iswa = build_attn_inp_kv_iswa();
    }
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();
    // Scores are divided by the square root of the head size; for a head of 64 the factor is
    // 0.125.
    const float kq_scale = 1.0f / std::sqrt((float) n_embd_head);
    const float f_logit_scale = hparams.f_logit_scale;

    // Its own loop: the attention and feed-forward blocks read the same normed input and add in parallel.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        struct nabla_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_LAYER, il);
        cb(cur, "attn_norm", il);

        llm_graph_qkv qkv;
        build_qkv_simple(qkv, layer, cur, n_embd_head, n_head, n_head_kv, il);
        struct nabla_tensor * Q = qkv.Q;
        struct nabla_tensor * K = qkv.K;
        // Each head normed over its own values, weighted by its own row.
        if (kind == 0 && layer.attn_q_norm != nullptr) {
            Q = build_norm(Q, layer.attn_q_norm, nullptr, LLM_NORM_LAYER, il);
            cb(Q, "Qcur", il);
        }
        // Runs on every layer of both kinds. For cohere2, the full-attention layers are told apart
        // by their rope_layers entry, not by a branch here.
        Q = build_rope(Q, inp_pos, il);
        // Tested separately from Q, so each norm depends on its own weight.
        if (kind == 0 && layer.attn_k_norm != nullptr) {
            K = build_norm(K, layer.attn_k_norm, nullptr, LLM_NORM_LAYER, il);
            cb(K, "Kcur", il);
        }
        K = build_rope(K, inp_pos, il);
        cb(Q, "Qcur", il);
        cb(K, "Kcur", il);
        cb(qkv.V, "Vcur", il);
        // Both calls take the same projections and scale and differ only in the cache input. The
        // null after the output weight means that there is no bias.
        struct nabla_tensor * attn = kind == 0 ? build_attn(inp_kv, layer.wo, nullptr, layer.wo_s, Q, K, qkv.V, nullptr,
                                                            nullptr, nullptr, kq_scale, il)
                                               : build_attn_iswa(inp_iswa, layer.wo, nullptr, layer.wo_s, Q, K, qkv.V,
                                                                 nullptr, nullptr, nullptr, kq_scale, il);
        // Rows are dropped only after the last attention step, which still needs every token as
        // key and value.
        if (il == n_layer - 1 && inp_out_ids != nullptr) {
            // The feed-forward block of the last layer only sees the selected rows as well.
            attn = nabla_get_rows(ctx0, attn, inp_out_ids);
            // The residual has to shrink with the attention output, or the sum after the
            // feed-forward block would mix different row counts.
            inpL = nabla_get_rows(ctx0, inpL, inp_out_ids);
            cur = nabla_get_rows(ctx0, cur, inp_out_ids);
        }
        // The two calls differ only in the _s tensors, which are passed for cohere2 and left null
        // for command-r.
        struct nabla_tensor * ffn =
            kind == 0 ? build_ffn(cur, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down,
                                  nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il)
                      : build_ffn(cur, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr, layer.ffn_gate_s,
                                  layer.ffn_down, nullptr, layer.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        cb(ffn, "ffn_out", il);
        // Until here cur was the normed input; from here it is the layer output. The residual is
        // inpL, the value before the norm.
        cur = nabla_add(ctx0, nabla_add(ctx0, ffn, inpL), attn);
        cur = build_cvec(cur, il);
        cb(cur, "l_out", il);
        inpL = cur;
    }

    struct nabla_tensor * cur = build_norm(inpL, model->output_norm, nullptr, LLM_NORM_LAYER, -1);
    cb(cur, "result_norm", -1);
    // The embedding result is taken after the final norm and before cur is reused for the logits.
    res->t_embd = cur;
    cur = build_lora_mm(model->output, cur, model->output_s);
    // A zero scale is skipped, since multiplying by it would erase all logits.
    if (f_logit_scale != 0.0f) {
        cur = nabla_scale(ctx0, cur, f_logit_scale);
    }
    cb(cur, "result_output", -1);
    res->t_logits = cur;
}

// Both kinds are instantiated explicitly here, where the constructor body is visible; the header
// only declares it.
template struct tarn_model_command_r::graph<0>;
template struct tarn_model_command_r::graph<1>;

// extern gives the two const records external linkage, which const objects at namespace scope do
// not have by default.
extern const tarn_arch_record tarn_arch_record_command_r = {{LLM_ARCH_COMMAND_R}, tarn_arch_make<tarn_model_command_r>};
extern const tarn_arch_record tarn_arch_record_cohere2 = {{LLM_ARCH_COHERE2}, tarn_arch_make<tarn_model_cohere2>};
