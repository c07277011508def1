// The decoder recipe the Qwen-family graphs share (pre-normalised layers, grouped-query attention
// with rotary positions, a gated feed-forward or expert block, final norm) and small helpers of
// their loaders.
#include "qwen.h"

#include <cmath>

struct nabla_tensor * tarn_qwen_layers(llm_graph_context & g, const tarn_qwen_recipe & r) {
    const tarn_hparams & hparams = g.hparams;
    const tarn_model & model = *g.model;
    struct nabla_context * ctx0 = g.ctx0;
    tarn_require_head_sizes(g, r.check_rot);
    if (r.attn == 0) {
        tarn_require_memory(g);
    }
    const int64_t n_embd_head = hparams.n_embd_head_v(0);
    const int64_t n_embd = g.n_embd;

    struct nabla_tensor * inp = g.build_inp_embd(model.tok_embd, 1.0f, false);
    struct nabla_tensor * inp_pos = r.positions ? g.build_inp_pos() : nullptr;
    llm_graph_input_attn_kv * inp_kv = nullptr;
    llm_graph_input_attn_no_cache * inp_nc = nullptr;
    if (r.attn == 0) {
        inp_kv = g.build_attn_inp_kv();
    } else {
        inp_nc = g.build_attn_inp_no_cache();
    }
    struct nabla_tensor * inp_out_ids = g.build_inp_out_ids();
    const float kq_scale = 1.0f / std::sqrt((float) n_embd_head);

    // Rows wider than n_embd carry deepstack blocks after the main embedding.
    const int64_t n_deep = r.deepstack ? (int64_t) hparams.n_deepstack_layers : 0;
    struct nabla_tensor * inpL = inp;
    if (inp->ne[0] != n_embd) {
        inpL = nabla_view_2d(ctx0, inp, n_embd, inp->ne[1], inp->nb[1], 0);
    }

    for (int il = 0; il < (int) g.n_layer; il++) {
        const tarn_layer & layer = model.layers[il];
        if (r.record_layer_inp && (size_t) il < g.res->t_layer_inp.size()) {
            g.res->t_layer_inp[il] = inpL;
        }
        struct nabla_tensor * cur = g.build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        g.cb(cur, "attn_norm", il);

        llm_graph_qkv qkv;
        g.build_qkv_simple(qkv, layer, cur, n_embd_head, g.n_head, g.n_head_kv, il);
        struct nabla_tensor * Q = qkv.Q;
        struct nabla_tensor * K = qkv.K;
        if (r.qk_norm) {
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
        if (r.attn == 0) {
            cur = g.build_attn(inp_kv, layer.wo, nullptr, layer.wo_s, Q, K, qkv.V, nullptr, nullptr, nullptr, kq_scale,
                               il);
        } else {
            cur = g.build_attn_no_cache(inp_nc, layer.wo, nullptr, layer.wo_s, Q, K, qkv.V, nullptr, nullptr, nullptr,
                                        kq_scale, il);
        }
        if (r.name_attn_out) {
            g.cb(cur, "attn_out", il);
        }
        if (il == g.n_layer - 1 && inp_out_ids != nullptr) {
            cur = nabla_get_rows(ctx0, cur, inp_out_ids);
            inpL = nabla_get_rows(ctx0, inpL, inp_out_ids);
        }
        struct nabla_tensor * ffn_inp = nabla_add(ctx0, cur, inpL);
        g.cb(ffn_inp, "ffn_inp", il);

        struct nabla_tensor * fnorm = r.ffn_norm_override != nullptr ? (*r.ffn_norm_override)[il] : layer.ffn_norm;
        cur = g.build_norm(ffn_inp, fnorm, nullptr, LLM_NORM_RMS, il);
        g.cb(cur, r.ffn_norm_name, il);
        if (r.ffn) {
            cur = r.ffn(cur, il);
        } else {
            cur = g.build_ffn(cur, layer.ffn_up, nullptr, r.ffn_scales ? layer.ffn_up_s : nullptr, layer.ffn_gate,
                              nullptr, r.ffn_scales ? layer.ffn_gate_s : nullptr, layer.ffn_down, nullptr,
                              r.ffn_scales ? layer.ffn_down_s : nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            g.cb(cur, "ffn_out", il);
        }
        cur = nabla_add(ctx0, cur, ffn_inp);
        if (r.name_ffn_sum) {
            g.cb(cur, "ffn_out", il);
        }
        cur = g.build_cvec(cur, il);
        g.cb(cur, "l_out", il);
        if (il < n_deep) {
            // The deepstack checks at load keep this off the last layer, whose rows are reduced.
            struct nabla_tensor * ds = nabla_view_2d(ctx0, inp, n_embd, inp->ne[1], inp->nb[1],
                                                     (size_t) (il + 1) * n_embd * nabla_element_size(inp));
            cur = nabla_add(ctx0, cur, ds);
            g.cb(cur, "deepstack_out", il);
        }
        inpL = cur;
    }
    struct nabla_tensor * cur = g.build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
    g.cb(cur, "result_norm", -1);
    g.res->t_embd = cur;
    return cur;
}

struct nabla_tensor * tarn_qwen_head(llm_graph_context & g, struct nabla_tensor * cur, struct nabla_tensor * bias,
                                     bool scaled) {
    cur = g.build_lora_mm(g.model->output, cur, scaled ? g.model->output_s : nullptr);
    if (bias != nullptr) {
        cur = nabla_add(g.ctx0, cur, bias);
    }
    g.cb(cur, "result_output", -1);
    g.res->t_logits = cur;
    return cur;
}

void tarn_qwen_read_expert_width(tarn_hparams & hparams, tarn_model_loader & ml) {
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp_arr, hparams.n_layer_all, false);
}

void tarn_create_qwen_plain_weights(tarn_model_base * m, int64_t n_wo_in) {
    const tarn_hparams & hp = m->hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t n_vocab = m->vocab.n_tokens();
    const int64_t n_q = (int64_t) hp.n_embd_head_k(0) * hp.n_head(0);
    const int64_t n_wo = n_wo_in != 0 ? n_wo_in : n_q;
    m->tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    m->output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    for (int il = 0; il < (int) hp.n_layer(); il++) {
        tarn_layer & layer = m->layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        create_tensor_qkv(m, layer, il, n_embd, n_q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_wo, n_embd});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
    }
}
