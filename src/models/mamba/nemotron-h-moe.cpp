// The next-token-prediction head of "nemotron_h_moe": one attention-plus-experts block over the
// trunk's normalised hidden state and the next token, then a layer norm and the output head.
#include "mamba.h"

#include <cmath>
#include <stdexcept>

// Builds the graph of the one block that sits past the trunk, at layer index n_layer. Its weights
// are checked before the input nodes are built, so a missing tensor is reported by name of its
// role and not met as a null later. The joined stream then passes attention and the experts, with
// a residual add after both. The output rows are picked in one of two places, set by reduce_early.
// The results leave through res->t_h_nextn and res->t_logits.
tarn_model_nemotron_h_moe::graph_mtp::graph_mtp(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * m = static_cast<const tarn_model_nemotron_h_moe *>(model);
    // Trunk layers take indices 0 to n_layer - 1, so with a trunk of 52 layers this block's
    // tensors are at index 52.
    const int il = (int) n_layer;
    if (n_layer_nextn != 1) {
        throw std::runtime_error("NEMOTRON_H_MOE MTP currently supports a single MTP block");
    }
    tarn_require_head_sizes(*this, false);
    const tarn_layer & layer = model->layers[il];
    const tarn_glm4_nextn_layer & nx = m->nextn[il];
    if (layer.nextn_eh_proj == nullptr || nx.enorm == nullptr || nx.hnorm == nullptr || layer.ffn_gate_inp == nullptr) {
        throw std::runtime_error("NEMOTRON_H_MOE MTP block is missing its next-n weights");
    }
    struct nabla_tensor * table = nx.embed_tokens != nullptr ? nx.embed_tokens : model->tok_embd;
    if (table == nullptr) {
        throw std::runtime_error("NEMOTRON_H_MOE MTP requires token embeddings");
    }
    if (nx.shared_head_norm == nullptr) {
        throw std::runtime_error("NEMOTRON_H_MOE MTP: missing final head norm");
    }
    struct nabla_tensor * head = layer.nextn_shared_head_head != nullptr ? layer.nextn_shared_head_head : model->output;
    // The scale must come from the same place as the head: a block with its own head and no scale
    // gets null, not the trunk's scale.
    struct nabla_tensor * head_s =
        layer.nextn_shared_head_head != nullptr ? layer.nextn_shared_head_head_s : model->output_s;
    if (head == nullptr) {
        throw std::runtime_error("NEMOTRON_H_MOE MTP requires an output projection");
    }
    tarn_require_memory(*this);
    const int64_t n_embd_head = n_embd_head_v;
    const float kq_scale =
        hparams.f_attention_scale != 0.0f ? hparams.f_attention_scale : 1.0f / std::sqrt((float) n_embd_head);
    // False only when the hidden state is wanted for all tokens, that is with embeddings_nextn set
    // and its mask off.
    const bool reduce_early = !cparams.embeddings_nextn || cparams.embeddings_nextn_masked;

    struct nabla_tensor * e = nullptr;
    struct nabla_tensor * h = tarn_build_mtp_input(*this, table, il, e);
    struct nabla_tensor * out_ids = build_inp_out_ids();
    llm_graph_input_attn_kv * inp_attn = build_attn_inp_kv();

    struct nabla_tensor * cur = tarn_build_nextn_join(*this, layer, nx.enorm, nx.hnorm, e, h, il);

    struct nabla_tensor * a = build_norm(cur, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
    cb(a, "mtp_attn_norm", il);
    llm_graph_qkv qkv;
    build_qkv_simple(qkv, layer, a, n_embd_head, hparams.n_head(il), hparams.n_head_kv(il), il);
    a = build_attn(inp_attn, layer.wo, layer.bo, layer.wo_s, qkv.Q, qkv.K, qkv.V, nullptr, nullptr, nullptr, kq_scale,
                   il);
    cb(a, "mtp_attn_out", il);
    struct nabla_tensor * r = nabla_add(ctx0, a, cur);
    cb(r, "mtp_attn_residual", il);
    if (out_ids != nullptr && reduce_early) {
        // Attention has to see all tokens first; from here on the experts work on the output rows
        // alone. The residual is already added, so one tensor needs cutting.
        r = nabla_get_rows(ctx0, r, out_ids);
    }

    struct nabla_tensor * p = build_norm(r, m->attn_post_norm[il], nullptr, LLM_NORM_RMS, il);
    cb(p, "mtp_attn_post_norm", il);
    // Computed from the full-width p, since the router's weights are n_embd wide while pl below
    // may be narrower.
    struct nabla_tensor * logits = build_lora_mm(layer.ffn_gate_inp, p);
    cb(logits, "mtp_ffn_moe_logits", il);
    struct nabla_tensor * shexp =
        build_ffn(p, layer.ffn_up_shexp, nullptr, layer.ffn_up_shexp_s, nullptr, nullptr, nullptr, layer.ffn_down_shexp,
                  nullptr, layer.ffn_down_shexp_s, nullptr, LLM_FFN_RELU_SQR, LLM_FFN_PAR, il);
    cb(shexp, "mtp_ffn_shexp", il);
    struct nabla_tensor * pl = m->ffn_latent_down[il] != nullptr ? build_lora_mm(m->ffn_latent_down[il], p) : p;
    struct nabla_tensor * moe =
        build_moe_ffn(pl, layer.ffn_gate_inp, layer.ffn_up_exps, nullptr, layer.ffn_down_exps, m->exp_probs_b[il],
                      n_expert, n_expert_used, LLM_FFN_RELU_SQR, hparams.expert_weights_norm,
                      hparams.expert_weights_scale, TARN_EXPERT_GATING_FUNC_SIGMOID, il, logits);
    cb(moe, "mtp_ffn_moe_out", il);
    // Back to n_embd, the width of the shared expert's output and of r.
    if (m->ffn_latent_up[il] != nullptr) {
        moe = build_lora_mm(m->ffn_latent_up[il], moe);
    }
    struct nabla_tensor * f = nabla_add(ctx0, moe, shexp);
    cb(f, "mtp_ffn_out", il);
    struct nabla_tensor * o = nabla_add(ctx0, f, r);
    cb(o, "mtp_post_ffn", il);

    // a layer norm (not RMS) with the layer-norm epsilon
    struct nabla_tensor * hn2 = build_norm(o, nx.shared_head_norm, nullptr, LLM_NORM_LAYER, -1);
    cb(hn2, "h_nextn", -1);
    res->t_h_nextn = hn2;
    // Late cut: t_h_nextn already points at the uncut tensor, and the head runs just on the rows
    // in out_ids.
    if (out_ids != nullptr && !reduce_early) {
        nabla_graph_expand(gf, hn2);
        hn2 = nabla_get_rows(ctx0, hn2, out_ids);
    }
    cur = build_lora_mm(head, hn2, head_s);
    cb(cur, "result_output", -1);
    res->t_logits = cur;
}
