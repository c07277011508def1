// "cogvlm": every layer holds a text weight set and a visual expert; a micro-batch of token ids
// runs the text set, one of image embeddings the visual set, in all layers. Its rope is always the
// plain rotation with base 10000, whatever the context's rope or YaRN settings.
#include "vision.h"

#include <cmath>
#include <stdexcept>

void tarn_model_cogvlm::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    type = tarn_size_label(hparams.n_layer(), {{32, "13B"}});
}

// Starting from the base class's values keeps every field not named here. With base 10000 and
// scale 1, a rotated width of 128 turns the first pair by pos radians and the second by pos *
// 10000^(-2/128), about 0.866 * pos.
tarn_rope_params tarn_model_cogvlm::layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const {
    tarn_rope_params rp = tarn_model_base::layer_attn_params(cp, il);
    rp.n_ctx_orig = 0;
    rp.freq_base = 10000.0f;
    rp.freq_scale = 1.0f;
    // An extension factor of 0 switches the YaRN mixing off, so the two beta bounds have nothing
    // to act on, and an attention factor of 1 leaves the magnitude of the rotated vectors alone.
    rp.ext_factor = 0.0f;
    rp.attn_factor = 1.0f;
    rp.beta_fast = 0.0f;
    rp.beta_slow = 0.0f;
    rp.factors = nullptr;
    return rp;
}

void tarn_model_cogvlm::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // The width of one projection, heads times head size. A fused weight maps n_embd to 3 * u
    // values, Q, K and V side by side, and the output weight maps u back to n_embd: 32 heads of
    // 128 give u = 4096 and 12288 fused values per token.
    const int64_t u = (int64_t) hparams.n_head(0) * hparams.n_embd_head_k(0);
    const int64_t n_ff = hparams.n_ff(0);
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    // The visual sets run parallel to layers and share its index. They hold no norms: attn_norm
    // and ffn_norm exist once per layer and serve both kinds of micro-batch, so a change to either
    // affects text and images alike.
    vis.assign(hparams.n_layer_all, {});
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        vis_layer & v = vis[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        layer.wqkv = tarn_arch_tensor(m, LLM_TENSOR_ATTN_QKV, "weight", il, {n_embd, 3 * u});
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {u, n_embd});
        v.wqkv = tarn_arch_tensor(m, LLM_TENSOR_VIS_ATTN_QKV, "weight", il, {n_embd, 3 * u});
        v.wo = tarn_arch_tensor(m, LLM_TENSOR_VIS_ATTN_OUTPUT, "weight", il, {u, n_embd});
        // loaded but unused: the rope override drops frequency factors
        layer.rope_freqs = tarn_arch_tensor(m, LLM_TENSOR_ROPE_FREQS, "weight", il, {(int64_t) hparams.n_rot(0) / 2},
                                            TENSOR_NOT_REQUIRED | (il != 0 ? TENSOR_DUPLICATED : 0));
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
        // The visual feed-forward weights have the same shapes as the text ones. The graph relies
        // on this when it swaps one set for the other without changing anything else in the layer.
        v.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_VIS_GATE, "weight", il, {n_embd, n_ff});
        v.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_VIS_DOWN, "weight", il, {n_ff, n_embd});
        v.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_VIS_UP, "weight", il, {n_embd, n_ff});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_cogvlm::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

// The weight set is chosen while the graph is built, not while it runs, so a graph holds nodes for
// one set only and fits only the kind of micro-batch it was built from.
tarn_model_cogvlm::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * self = static_cast<const tarn_model_cogvlm *>(model);
    const int64_t n_embd_head = hparams.n_embd_head_v(0);
    tarn_require_head_sizes(*this, true);
    tarn_require_memory(*this);
    // The flag below holds for the whole micro-batch. With both kinds in one batch, part of the
    // tokens would run through the other kind's weights, so such a batch is refused before any
    // tensor is made.
    if (ubatch.is_mixed()) {
        throw std::runtime_error("mixed token/embd ubatch is not supported here");
    }
    const float kq_scale = 1.0f / std::sqrt((float) n_embd_head);
    const bool text = ubatch.token != nullptr;

    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f, false);
    struct nabla_tensor * inp_pos = build_inp_pos();
    llm_graph_input_attn_kv * inp_attn = build_attn_inp_kv();
    struct nabla_tensor * out_ids = build_inp_out_ids();

    // Its own loop: image micro-batches run every layer on the visual expert's own attention and feed-forward weights.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        const tarn_model_cogvlm::vis_layer & v = self->vis[il];
        struct nabla_tensor * wqkv = text ? layer.wqkv : v.wqkv;
        struct nabla_tensor * wo = text ? layer.wo : v.wo;
        // vis_layer has no counterpart to wo_s, so the visual path passes null; the text tensor
        // belongs to the text output weight and must not be combined with the visual one.
        struct nabla_tensor * wo_s = text ? layer.wo_s : nullptr;

        struct nabla_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "attn_norm", il);
        struct nabla_tensor * qkv = build_lora_mm(wqkv, cur);
        cb(qkv, "wqkv", il);
        // Q, K and V are views into the same fused row, so nothing is copied. The offsets count in
        // n_embd elements: with n_embd = 4096 and 4-byte floats, K starts at byte 16384 and V at
        // byte 32768. This fits the 3 * u layout of the weight when heads times head size equals
        // n_embd and K and V have as many heads as Q.
        const size_t es = nabla_element_size(qkv);
        const size_t head_nb = (size_t) n_embd_head * sizeof(float);
        struct nabla_tensor * Q =
            nabla_view_3d(ctx0, qkv, n_embd_head, hparams.n_head(0), n_tokens, head_nb, qkv->nb[1], 0);
        struct nabla_tensor * K = nabla_view_3d(ctx0, qkv, n_embd_head, hparams.n_head_kv(0), n_tokens, head_nb,
                                                qkv->nb[1], (size_t) n_embd * es);
        struct nabla_tensor * V = nabla_view_3d(ctx0, qkv, n_embd_head, hparams.n_head_kv(0), n_tokens, head_nb,
                                                qkv->nb[1], (size_t) (2 * n_embd) * es);
        // Only Q and K are rotated: position enters through their scores, while V carries content
        // and stays as projected.
        Q = build_rope(Q, inp_pos, il);
        K = build_rope(K, inp_pos, il);
        cb(Q, "Qcur", il);
        cb(K, "Kcur", il);
        cb(V, "Vcur", il);
        cur = build_attn(inp_attn, wo, nullptr, wo_s, Q, K, V, nullptr, nullptr, nullptr, kq_scale, il);
        cb(cur, "attn_out", il);
        // The attention above has already seen every token, so from here the last layer needs only
        // the rows whose output was asked for. The residual is cut with the same ids to keep the
        // sum below row for row.
        if (il == (int) n_layer - 1 && out_ids != nullptr) {
            cur = nabla_get_rows(ctx0, cur, out_ids);
            inpL = nabla_get_rows(ctx0, inpL, out_ids);
        }
        struct nabla_tensor * ffn_inp = nabla_add(ctx0, cur, inpL);
        cb(ffn_inp, "ffn_inp", il);
        cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "ffn_norm", il);
        cur = build_ffn(cur, text ? layer.ffn_up : v.ffn_up, nullptr, nullptr, text ? layer.ffn_gate : v.ffn_gate,
                        nullptr, nullptr, text ? layer.ffn_down : v.ffn_down, nullptr, nullptr, nullptr, LLM_FFN_SILU,
                        LLM_FFN_PAR, il);
        cur = nabla_add(ctx0, cur, ffn_inp);
        cb(cur, "ffn_out", il);
        cur = build_cvec(cur, il);
        cb(cur, "l_out", il);
        inpL = cur;
    }
    struct nabla_tensor * cur = build_norm(inpL, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "result_norm", -1);
    res->t_embd = cur;
    // The final norm and the output matrix have no visual variant, so image micro-batches also end
    // in logits over the token vocabulary.
    cur = build_lora_mm(model->output, cur, model->output_s);
    cb(cur, "result_output", -1);
    res->t_logits = cur;
}

extern const tarn_arch_record tarn_arch_record_cogvlm = {{LLM_ARCH_COGVLM}, tarn_arch_make<tarn_model_cogvlm>};
