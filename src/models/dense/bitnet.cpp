// "bitnet": an RMS-norm decoder whose projections each carry one scale for the whole matrix, with
// extra RMS norms before the attention output and down projections; the token embedding doubles
// as the output matrix.
#include "dense.h"

#include <cmath>

// Loads the weights and optional scales of a decoder and builds its layers by hand, because two
// norms sit inside the sublayers. Attention and the feed-forward step are each asked to stop
// before their last projection; the graph then applies the sub-norm and does that projection
// itself. The sub-norm tensors live in two vectors on the model, indexed by layer, while the other
// layer weights sit in the shared layer structure. Two residual sums per layer carry the state on
// to the next.
void tarn_model_bitnet::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    type = tarn_size_label(hparams.n_layer(), {{26, "3B"}});
}

void tarn_model_bitnet::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_gqa = hparams.n_embd_v_gqa(0);
    const int64_t n_ff = hparams.n_ff(0);
    const int opt = TENSOR_NOT_REQUIRED;
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    // Both vectors are sized before the loop writes to them by index. Entries from n_layer up to
    // n_layer_all stay null.
    attn_sub_norm.assign(hparams.n_layer_all, nullptr);
    ffn_sub_norm.assign(hparams.n_layer_all, nullptr);
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        attn_sub_norm[il] = tarn_arch_tensor(m, LLM_TENSOR_ATTN_SUB_NORM, "weight", il, {n_embd});
        // The query matrix is square, so head count times head size has to equal n_embd; keys and
        // values use the width n_gqa.
        layer.wq = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q, "weight", il, {n_embd, n_embd});
        // A scale holds a single element and is optional, as are the scales of the other
        // projections.
        layer.wq_s = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q, "scale", il, {1}, opt);
        layer.wk = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K, "weight", il, {n_embd, n_gqa});
        layer.wk_s = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K, "scale", il, {1}, opt);
        layer.wv = tarn_arch_tensor(m, LLM_TENSOR_ATTN_V, "weight", il, {n_embd, n_gqa});
        layer.wv_s = tarn_arch_tensor(m, LLM_TENSOR_ATTN_V, "scale", il, {1}, opt);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd, n_embd});
        layer.wo_s = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "scale", il, {1}, opt);
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        // This norm has width n_ff, not n_embd, because it acts on the widened values just before
        // the down projection.
        ffn_sub_norm[il] = tarn_arch_tensor(m, LLM_TENSOR_FFN_SUB_NORM, "weight", il, {n_ff});
        layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff});
        layer.ffn_gate_s = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "scale", il, {1}, opt);
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
        layer.ffn_down_s = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "scale", il, {1}, opt);
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
        layer.ffn_up_s = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "scale", il, {1}, opt);
    }
}

std::unique_ptr<llm_graph_context> tarn_model_bitnet::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_bitnet::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * self = static_cast<const tarn_model_bitnet *>(model);
    const int64_t n_embd_head = hparams.n_embd_head_v(0);
    tarn_require_head_sizes(*this, false);
    tarn_require_memory(*this);
    // The usual scaling by the root of the head size: 64 values per head give 1 / 8 = 0.125.
    const float kq_scale = 1.0f / std::sqrt((float) n_embd_head);

    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd);
    struct nabla_tensor * inp_pos = build_inp_pos();
    llm_graph_input_attn_kv * inp_attn = build_attn_inp_kv();
    struct nabla_tensor * out_ids = build_inp_out_ids();

    // Its own loop: the attention output and the down projection each read an RMS sub-norm of their input.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        struct nabla_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "attn_norm", il);
        llm_graph_qkv qkv;
        build_qkv_simple(qkv, layer, cur, n_embd_head, hparams.n_head(0), hparams.n_head_kv(0), il);
        struct nabla_tensor * Q = build_rope(qkv.Q, inp_pos, il);
        struct nabla_tensor * K = build_rope(qkv.K, inp_pos, il);
        cb(Q, "Qcur", il);
        cb(K, "Kcur", il);
        cb(qkv.V, "Vcur", il);
        // the output projection comes after the sub-norm, so the attention runs without one
        cur = build_attn(inp_attn, nullptr, nullptr, nullptr, Q, K, qkv.V, nullptr, nullptr, nullptr, kq_scale, il);
        // The norm covers the joined output of all heads, which has width n_embd, so it must come
        // before the projection mixes them.
        cur = build_norm(cur, self->attn_sub_norm[il], nullptr, LLM_NORM_RMS, il);
        cb(cur, "attn_sub_norm", il);
        // The matrix scale goes in with the matrix, since build_attn was given neither.
        cur = build_lora_mm(layer.wo, cur, layer.wo_s);
        if (layer.bo != nullptr) {
            cur = nabla_add(ctx0, cur, layer.bo);
        }
        cb(cur, "attn_out", il);
        // In the last layer only the requested rows go on. This waits until after attention, which
        // needs the keys and values of every token. The residual input is cut with the same ids,
        // or the sum below would have mismatched token counts.
        if (il == (int) n_layer - 1 && out_ids != nullptr) {
            cur = nabla_get_rows(ctx0, cur, out_ids);
            inpL = nabla_get_rows(ctx0, inpL, out_ids);
        }
        struct nabla_tensor * ffn_inp = nabla_add(ctx0, cur, inpL);
        cb(ffn_inp, "ffn_inp", il);
        cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "ffn_norm", il);
        // The down projection is null, so the result is still at width n_ff, ready for the
        // sub-norm. The up and gate branches run in parallel from the same input.
        cur = build_ffn(cur, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr, layer.ffn_gate_s, nullptr,
                        nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        cb(cur, "ffn_sub_out", il);
        cur = build_norm(cur, self->ffn_sub_norm[il], nullptr, LLM_NORM_RMS, il);
        cb(cur, "ffn_sub_norm", il);
        // This brings the values back to n_embd, which the residual sum needs.
        cur = build_lora_mm(layer.ffn_down, cur, layer.ffn_down_s);
        cb(cur, "ffn_down", il);
        cur = nabla_add(ctx0, cur, ffn_inp);
        cb(cur, "l_out", il);
        // The control vector is added after the residual sum, so it reaches the next layer as part
        // of its input.
        cur = build_cvec(cur, il);
        cb(cur, "l_out", il);
        inpL = cur;
    }
    struct nabla_tensor * cur = build_norm(inpL, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "result_norm", -1);
    res->t_embd = cur;
    // The embedding matrix is used directly here; the loader creates no separate output tensor.
    cur = build_lora_mm(model->tok_embd, cur);
    cb(cur, "result_output", -1);
    res->t_logits = cur;
}

extern const tarn_arch_record tarn_arch_record_bitnet = {{LLM_ARCH_BITNET}, tarn_arch_make<tarn_model_bitnet>};
