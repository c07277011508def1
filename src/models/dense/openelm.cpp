// "openelm": a dense decoder whose layers differ in width (own query heads, KV heads and
// feed-forward width, one head size), with per-head RMS norms of Q and K before rope and the
// token-embedding matrix as its head.
#include "dense.h"

#include <cmath>

// Loads and evaluates layers that share one head size but take their head counts and feed-forward
// width from per-layer values. load_arch_tensors sizes each fused QKV matrix from those counts,
// and the graph constructor slices the projected result with the same counts, so both must keep to
// the same arithmetic. Each layer then adds its attention and feed-forward results to the running
// state, which a final norm and the embedding matrix turn into logits.
void tarn_model_openelm::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    type = tarn_size_label(hparams.n_layer(), {{16, "270M"}, {20, "450M"}, {28, "1B"}, {36, "3B"}});
}

void tarn_model_openelm::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const tarn_hparams & hp = hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // Read from layer 0 and used in every layer's shapes; the graph reads the same value for its
    // slices.
    const int64_t hk = hp.n_embd_head_k(0);

    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    // The embedding tensor is requested a second time here, hence TENSOR_DUPLICATED. The graph can
    // then use model->output without a case for a missing head.
    output = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab}, TENSOR_DUPLICATED);
    // the head is always the embedding matrix; a file's own "output" is only marked as consumed so
    // that such a file still loads
    tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_vocab}, TENSOR_NOT_REQUIRED | TENSOR_SKIP);

    for (int il = 0; il < (int) hp.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        const int64_t nh = hp.n_head(il);
        const int64_t nkv = hp.n_head_kv(il);
        const int64_t n_ff = hp.n_ff(il);
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        // The output width counts query heads once and KV heads twice, for K and V. With hk = 64,
        // nh = 12 and nkv = 3 it is (12 + 6) * 64 = 1152.
        layer.wqkv = tarn_arch_tensor(m, LLM_TENSOR_ATTN_QKV, "weight", il, {n_embd, (nh + 2 * nkv) * hk});
        // The norm weights have the length of one head, so all heads of a layer share them.
        layer.attn_q_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {hk});
        layer.attn_k_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "weight", il, {hk});
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {nh * hk, n_embd});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_openelm::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_openelm::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_require_head_sizes(*this, false);
    tarn_require_memory(*this);
    const int64_t hk = hparams.n_embd_head_k(0);
    // A head size of 64 gives 0.125. One value is enough for the whole stack because only the
    // number of heads varies, not their size.
    const float kq_scale = 1.0f / std::sqrt((float) hk);

    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f, false);
    struct nabla_tensor * inp_pos = build_inp_pos();
    llm_graph_input_attn_kv * inp_attn = build_attn_inp_kv();
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();

    // Its own loop: every layer has its own head counts, split out of its fused QKV projection.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        const int64_t nh = hparams.n_head(il);
        const int64_t nkv = hparams.n_head_kv(il);
        struct nabla_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "attn_norm", il);

        // this layer's own split of the fused projection: nh query heads, nkv key and nkv value heads
        struct nabla_tensor * qkv = build_lora_mm(layer.wqkv, cur, layer.wqkv_s);
        cb(qkv, "wqkv", il);
        // Makes the head index a dimension of its own, so that Q, K and V become contiguous ranges
        // of heads for each token.
        qkv = nabla_reshape_3d(ctx0, qkv, hk, nh + 2 * nkv, n_tokens);
        // Size in bytes of one head's values for one token, the unit of the view offsets below.
        const size_t hs = nabla_row_size(qkv->type, hk);
        // The three views copy nothing and keep the strides of qkv, so stepping to the next token
        // skips all nh + 2 * nkv heads, not just those in the view.
        struct nabla_tensor * Q = nabla_view_3d(ctx0, qkv, hk, nh, n_tokens, qkv->nb[1], qkv->nb[2], 0);
        struct nabla_tensor * K = nabla_view_3d(ctx0, qkv, hk, nkv, n_tokens, qkv->nb[1], qkv->nb[2], hs * nh);
        // V starts after the query and key heads. With nh = 12 and nkv = 3, Q covers heads 0 to
        // 11, K 12 to 14 and V 15 to 17.
        struct nabla_tensor * V = nabla_view_3d(ctx0, qkv, hk, nkv, n_tokens, qkv->nb[1], qkv->nb[2], hs * (nh + nkv));
        cb(Q, "Qcur", il);
        cb(K, "Kcur", il);
        cb(V, "Vcur", il);
        // The norm runs over the first dimension, which is hk after the reshape, so each head is
        // normed by itself. It must stay ahead of the rope: the weights differ per element, and
        // scaling after the rotation would give other values. V is not normed.
        Q = build_norm(Q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
        cb(Q, "Qcur", il);
        K = build_norm(K, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
        cb(K, "Kcur", il);
        Q = build_rope(Q, inp_pos, il);
        cb(Q, "Qcur", il);
        K = build_rope(K, inp_pos, il);
        cb(K, "Kcur", il);
        cur = build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, Q, K, V, nullptr, nullptr, nullptr, kq_scale, il);
        // Attention has already seen every token, so the last layer can keep just the requested
        // rows. Both operands of the addition below must be cut alike.
        if (il == (int) n_layer - 1 && inp_out_ids != nullptr) {
            cur = nabla_get_rows(ctx0, cur, inp_out_ids);
            inpL = nabla_get_rows(ctx0, inpL, inp_out_ids);
        }
        struct nabla_tensor * ffn_inp = nabla_add(ctx0, inpL, cur);
        cb(ffn_inp, "ffn_inp", il);
        cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "ffn_norm", il);
        // No feed-forward width is passed; it follows from the shapes of this layer's matrices.
        cur = build_ffn(cur, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr, layer.ffn_gate_s,
                        layer.ffn_down, nullptr, layer.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        cb(cur, "ffn_out", il);
        cur = nabla_add(ctx0, cur, ffn_inp);
        cur = build_cvec(cur, il);
        cb(cur, "l_out", il);
        inpL = cur;
    }
    struct nabla_tensor * cur = build_norm(inpL, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "result_norm", -1);
    // Stored before the projection, so embeddings come from the normed state and not from the
    // logits.
    res->t_embd = cur;
    cur = build_lora_mm(model->output, cur, model->output_s);
    cb(cur, "result_output", -1);
    res->t_logits = cur;
}

// Ties the architecture id to the factory for this model type; extern gives the const record
// external linkage.
extern const tarn_arch_record tarn_arch_record_openelm = {{LLM_ARCH_OPENELM}, tarn_arch_make<tarn_model_openelm>};
