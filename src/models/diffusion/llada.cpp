// "llada": a masked-diffusion decoder. Tarn-shaped layers, but attention has no causal mask and no
// cache: every token of a micro-batch sees every other, and every output row gets logits. The
// shared layer stack also serves "llada-moe" (routed experts and Q/K norms).
#include "diffusion.h"

#include <cmath>
#include <stdexcept>

void tarn_llada_layers(llm_graph_context & g, bool experts) {
    const tarn_model & model = *g.model;
    struct nabla_context * ctx0 = g.ctx0;
    tarn_require_head_sizes(g, true);
    const int64_t n_embd_head = g.hparams.n_embd_head_v(0);
    struct nabla_tensor * inpL = g.build_inp_embd(model.tok_embd, 1.0f);
    struct nabla_tensor * inp_pos = g.build_inp_pos();
    llm_graph_input_attn_no_cache * inp_attn = g.build_attn_inp_no_cache();
    struct nabla_tensor * inp_out_ids = g.build_inp_out_ids();
    const float kq_scale = 1.0f / std::sqrt((float) n_embd_head);
    for (int il = 0; il < (int) g.n_layer; il++) {
        const tarn_layer & layer = model.layers[il];
        struct nabla_tensor * cur = g.build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        g.cb(cur, "attn_norm", il);
        llm_graph_qkv qkv;
        g.build_qkv_simple(qkv, layer, cur, n_embd_head, g.n_head, g.n_head_kv, il);
        struct nabla_tensor * Q = qkv.Q;
        struct nabla_tensor * K = qkv.K;
        if (experts) {
            Q = g.build_norm(Q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            g.cb(Q, "Qcur_normed", il);
            K = g.build_norm(K, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
            g.cb(K, "Kcur_normed", il);
        }
        Q = g.build_rope(Q, inp_pos, il);
        K = g.build_rope(K, inp_pos, il);
        g.cb(Q, "Qcur", il);
        g.cb(K, "Kcur", il);
        g.cb(qkv.V, "Vcur", il);
        cur = g.build_attn_no_cache(inp_attn, layer.wo, nullptr, layer.wo_s, Q, K, qkv.V, nullptr, nullptr, nullptr,
                                    kq_scale, il);
        if (il == g.n_layer - 1 && inp_out_ids != nullptr) {
            cur = nabla_get_rows(ctx0, cur, inp_out_ids);
            inpL = nabla_get_rows(ctx0, inpL, inp_out_ids);
        }
        struct nabla_tensor * ffn_inp = nabla_add(ctx0, cur, inpL);
        g.cb(ffn_inp, "ffn_inp", il);
        cur = g.build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        g.cb(cur, "ffn_norm", il);
        if (experts) {
            cur = g.build_moe_ffn(cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps,
                                  nullptr, g.n_expert, g.n_expert_used, LLM_FFN_SILU, false,
                                  g.hparams.expert_weights_scale, TARN_EXPERT_GATING_FUNC_SOFTMAX, il);
            g.cb(cur, "ffn_moe_out", il);
        } else {
            // the file's optional feed-forward biases are not part of this graph
            cur = g.build_ffn(cur, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr, layer.ffn_gate_s,
                              layer.ffn_down, nullptr, layer.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            g.cb(cur, "ffn_out", il);
        }
        cur = nabla_add(ctx0, cur, ffn_inp);
        cur = g.build_cvec(cur, il);
        g.cb(cur, "l_out", il);
        inpL = cur;
    }
    struct nabla_tensor * cur = g.build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
    g.cb(cur, "result_norm", -1);
    g.res->t_embd = cur;
    cur = g.build_lora_mm(model.output, cur, model.output_s);
    g.cb(cur, "result_output", -1);
    g.res->t_logits = cur;
}

void tarn_model_llada::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    hparams.causal_attn = false;
    type = tarn_size_label(hparams.n_layer(), {{32, "8B"}});
}

void tarn_model_llada::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_q = (int64_t) hparams.n_embd_head_k(0) * hparams.n_head(0);
    const int64_t n_ff = hparams.n_ff(0);
    const int NR = TENSOR_NOT_REQUIRED;
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        create_tensor_qkv(m, layer, il, n_embd, n_q, hparams.n_embd_k_gqa(0), hparams.n_embd_v_gqa(0), 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_q, n_embd});
        layer.bo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "bias", il, {n_embd}, NR);
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        layer.rope_freqs = tarn_arch_tensor(m, LLM_TENSOR_ROPE_FREQS, "weight", il, {hparams.n_rot(0) / 2},
                                            NR | (il != 0 ? TENSOR_DUPLICATED : 0));
        tarn_create_dense_ffn_opt_bias(m, layer, il, n_ff);
    }
}

tarn_rope_params tarn_model_llada::layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const {
    // "rope_freqs" is loaded but never scales the rotation
    tarn_rope_params rp = tarn_model_base::layer_attn_params(cp, il);
    rp.factors = nullptr;
    return rp;
}

std::unique_ptr<llm_graph_context> tarn_model_llada::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_llada::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_llada_layers(*this, false);
}

extern const tarn_arch_record tarn_arch_record_llada = {{LLM_ARCH_LLADA}, tarn_arch_make<tarn_model_llada>};
