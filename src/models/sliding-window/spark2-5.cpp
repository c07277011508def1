// "spark2_5": the dense recipe on an interleaved sliding-window cache, per-layer head counts,
// one sigmoid gate per head and token on the attention output, and GELU-gated feed-forward.
#include "sliding-window.h"

#include <cmath>

// Loads and wires a decoder in which head counts, and with them the Q, K, V and gate shapes, may
// change from layer to layer while the head size stays the same. The hyper-parameters have to be
// read first, since the tensor shapes are computed from them and the graph constructor tests the
// window type again. The gate weights are kept on the model beside the shared layer record, so the
// graph casts its model pointer to reach them. In each layer the normed input x feeds both the
// attention and its gate, which meet just before the output projection.
void tarn_model_spark2_5::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa);
    ml.get_arr(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hparams.swa_layers);
    hparams.swa_type = TARN_SWA_TYPE_STANDARD;
    // The trained values are stored first and stand if the optional key read after them is absent.
    hparams.freq_base_swa = hparams.freq_base_train;
    hparams.freq_scale_swa = hparams.freq_scale_train;
    ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.freq_base_swa, false);
    type = tarn_size_label(hparams.n_layer(), {{28, "1.7B"}});
}

void tarn_model_spark2_5::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // One feed-forward width, that of layer 0, shapes every layer; only the attention tensors are
    // sized layer by layer.
    const int64_t n_ff = hparams.n_ff(0);
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    attn_gate.assign(hparams.n_layer_all, nullptr);
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        const int64_t n_head = hparams.n_head(il);
        const int64_t n_head_kv = hparams.n_head_kv(il);
        // With a head size of 64, a layer of 8 heads and 2 key/value heads gets n_q = 512 and a
        // key width of 128.
        const int64_t n_q = (int64_t) hparams.n_embd_head_k(il) * n_head;
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        create_tensor_qkv(m, layer, il, n_embd, n_q, (int64_t) hparams.n_embd_head_k(il) * n_head_kv,
                          (int64_t) hparams.n_embd_head_v(il) * n_head_kv, 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_q, n_embd});
        // One output per head, not per channel. The tensor is required, so the graph uses it
        // without a null test.
        attn_gate[il] = tarn_arch_tensor(m, LLM_TENSOR_ATTN_GATE, "weight", il, {n_embd, n_head});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_spark2_5::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_spark2_5::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_require_head_sizes(*this, true);
    if (hparams.swa_type != TARN_SWA_TYPE_STANDARD) {
        throw std::runtime_error("hparams.swa_type == TARN_SWA_TYPE_STANDARD");
    }
    tarn_require_memory(*this);
    const auto * m = static_cast<const tarn_model_spark2_5 *>(model);
    // Layer 0's head size is used in every reshape and in the attention scale below, which is why
    // differing head counts are fine but differing head sizes are not.
    const int64_t n_embd_head = hparams.n_embd_head_v(0);
    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f, false);
    struct nabla_tensor * inp_pos = build_inp_pos();
    llm_graph_input_attn_kv_iswa * inp_attn = build_attn_inp_kv_iswa();
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();
    const float kq_scale = 1.0f / std::sqrt((float) n_embd_head);

    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        const int64_t n_head_l = hparams.n_head(il);
        struct nabla_tensor * x = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(x, "attn_norm", il);
        llm_graph_qkv qkv;
        build_qkv_simple(qkv, layer, x, n_embd_head, n_head_l, hparams.n_head_kv(il), il);
        struct nabla_tensor * Q = build_rope(qkv.Q, inp_pos, il);
        struct nabla_tensor * K = build_rope(qkv.K, inp_pos, il);
        cb(Q, "Qcur_rope", il);
        cb(K, "Kcur_rope", il);
        // No output projection is handed over: the heads must still be separable when the gate is
        // applied, and wo would mix them.
        struct nabla_tensor * cur =
            build_attn_iswa(inp_attn, nullptr, nullptr, nullptr, Q, K, qkv.V, nullptr, nullptr, nullptr, kq_scale, il);
        struct nabla_tensor * gate = nabla_sigmoid(ctx0, build_lora_mm(m->attn_gate[il], x));
        cb(gate, "attn_gate", il);
        // The attention result arrives with all heads joined in one row per token. Splitting it to
        // [head size, heads, tokens] gives the gate a dimension to line up with.
        cur = nabla_reshape_3d(ctx0, cur, n_embd_head, n_head_l, cur->ne[1]);
        // The gate becomes [1, heads, tokens], so its one value stretches over a whole head: with
        // 8 heads of 64, each of the 8 numbers scales 64 channels.
        cur = nabla_mul(ctx0, cur, nabla_reshape_3d(ctx0, gate, 1, n_head_l, gate->ne[1]));
        // The heads are joined again for wo. The token count is read from ne[2] because the split
        // above moved it there from ne[1].
        cur = nabla_reshape_2d(ctx0, cur, n_embd_head * n_head_l, cur->ne[2]);
        cb(cur, "attn_gated", il);
        cur = build_lora_mm(layer.wo, cur, layer.wo_s);
        cb(cur, "attn_out_proj", il);
        // The row selection comes after the gating, since the gate has a row for every token. Both
        // summands are cut by the same indices, so the residual sum still adds matching tokens.
        if (il == n_layer - 1 && inp_out_ids != nullptr) {
            cur = nabla_get_rows(ctx0, cur, inp_out_ids);
            inpL = nabla_get_rows(ctx0, inpL, inp_out_ids);
        }
        struct nabla_tensor * ffn_inp = nabla_add(ctx0, cur, inpL);
        cb(ffn_inp, "ffn_inp", il);
        cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "ffn_norm", il);
        // ffn_gate and ffn_up both take rows of n_embd, so each reads the normed input directly
        // and not the other's output.
        cur = build_ffn(cur, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down, nullptr,
                        nullptr, nullptr, LLM_FFN_GELU, LLM_FFN_PAR, il);
        cb(cur, "ffn_out", il);
        cur = nabla_add(ctx0, cur, ffn_inp);
        cur = build_cvec(cur, il);
        cb(cur, "l_out", il);
        // The next layer starts from the sum after build_cvec, so whatever that step changes
        // carries through the rest of the stack.
        inpL = cur;
    }
    struct nabla_tensor * cur = build_norm(inpL, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "result_norm", -1);
    res->t_embd = cur;
    tarn_qwen_head(*this, cur, nullptr, false);
}

extern const tarn_arch_record tarn_arch_record_spark2_5 = {{LLM_ARCH_SPARK2_5}, tarn_arch_make<tarn_model_spark2_5>};
