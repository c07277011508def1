// "talkie": a rotary decoder whose RMS norms carry no weights, except a gain per query head after
// the rotation; every layer adds its own multiple of the normed input embedding to its output, and
// the logits are scaled by a fixed factor.
#include "dense.h"

#include <cmath>

void tarn_model_talkie::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key(LLM_KV_LOGIT_SCALE, hparams.f_logit_scale);
    type = tarn_size_label(hparams.n_layer(), {{40, "13B"}});
}

void tarn_model_talkie::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_vocab});
    layer_output_scale.assign(hparams.n_layer_all, nullptr);
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        const int64_t n_q = (int64_t) hparams.n_head(il) * hparams.n_embd_head_k(il);
        const int64_t n_v = hparams.n_embd_v_gqa(il);
        const int64_t n_ff = hparams.n_ff(il);
        create_tensor_qkv(m, layer, il, n_embd, n_q, n_v, n_v, 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_q, n_embd});
        layer.attn_q_norm =
            tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {1, (int64_t) hparams.n_head(il)});
        layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
        layer_output_scale[il] = tarn_arch_tensor(m, LLM_TENSOR_LAYER_OUTPUT_SCALE, "weight", il, {1});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_talkie::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_talkie::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * self = static_cast<const tarn_model_talkie *>(model);
    const int64_t n_embd_head = hparams.n_embd_head_k(0);
    tarn_graph_require(n_embd_head == (int64_t) hparams.n_embd_head_v(0), "n_embd_head == hparams.n_embd_head_v()");
    tarn_graph_require(n_embd_head == n_rot, "n_embd_head == n_rot");
    tarn_require_memory(*this);
    const float kq_scale = 1.0f / std::sqrt((float) n_embd_head);

    struct nabla_tensor * e0 = build_norm(build_inp_embd(model->tok_embd, 1.0f), nullptr, nullptr, LLM_NORM_RMS, -1);
    cb(e0, "inp_norm", -1);
    struct nabla_tensor * inpL = e0;
    struct nabla_tensor * inp_pos = build_inp_pos();
    llm_graph_input_attn_kv * inp_attn = build_attn_inp_kv();
    struct nabla_tensor * out_ids = build_inp_out_ids();

    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        struct nabla_tensor * cur = build_norm(inpL, nullptr, nullptr, LLM_NORM_RMS, il);
        cb(cur, "attn_norm", il);
        llm_graph_qkv qkv;
        build_qkv_simple(qkv, layer, cur, n_embd_head, hparams.n_head(il), hparams.n_head_kv(il), il);
        struct nabla_tensor * Q = build_rope(qkv.Q, inp_pos, il);
        struct nabla_tensor * K = build_rope(qkv.K, inp_pos, il);
        // the norms come after the rotation; only the query heads carry a gain
        Q = build_norm(Q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
        cb(Q, "Qcur_norm", il);
        K = build_norm(K, nullptr, nullptr, LLM_NORM_RMS, il);
        cb(K, "Kcur_norm", il);
        cb(qkv.V, "Vcur", il);
        cur = build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, Q, K, qkv.V, nullptr, nullptr, nullptr, kq_scale, il);
        cb(cur, "attn_out", il);
        struct nabla_tensor * skip = e0;
        if (il == (int) n_layer - 1 && out_ids != nullptr) {
            cur = nabla_get_rows(ctx0, cur, out_ids);
            inpL = nabla_get_rows(ctx0, inpL, out_ids);
            skip = nabla_get_rows(ctx0, skip, out_ids);
        }
        struct nabla_tensor * ffn_inp = nabla_add(ctx0, cur, inpL);
        cb(ffn_inp, "ffn_inp", il);
        cur = build_norm(ffn_inp, nullptr, nullptr, LLM_NORM_RMS, il);
        cb(cur, "ffn_norm", il);
        cur = build_ffn(cur, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down, nullptr,
                        layer.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        cb(cur, "ffn_out", il);
        struct nabla_tensor * t = nabla_mul(ctx0, skip, self->layer_output_scale[il]);
        cb(t, "embd_skip", il);
        cur = build_cvec(nabla_add(ctx0, nabla_add(ctx0, cur, ffn_inp), t), il);
        cb(cur, "l_out", il);
        inpL = cur;
    }
    struct nabla_tensor * cur = build_norm(inpL, nullptr, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "result_norm", -1);
    res->t_embd = cur;
    cur = nabla_scale(ctx0, build_lora_mm(model->output, cur), hparams.f_logit_scale);
    cb(cur, "result_output", -1);
    res->t_logits = cur;
}

extern const tarn_arch_record tarn_arch_record_talkie = {{LLM_ARCH_TALKIE}, tarn_arch_make<tarn_model_talkie>};
