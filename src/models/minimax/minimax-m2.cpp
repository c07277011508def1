// "minimax-m2": whole-width RMS norms of Q and K before rope, experts chosen with a selection
// bias under the file's gating function, and the layer inputs recorded.
#include "minimax.h"

#include <stdexcept>

void tarn_model_minimax_m2::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp_arr, hparams.n_layer_all, true);
    // The read is optional: without the key, the value already in hparams stays and goes through
    // the same range check. A value of 0 is therefore refused wherever it came from.
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hparams.expert_gating_func, false);
    // the expert block runs gating functions 1 to 4 only: refuse the file now rather than at decode
    if (hparams.expert_gating_func < 1 || hparams.expert_gating_func > 4) {
        throw std::runtime_error("minimax-m2 model needs a supported " + ml.kv(LLM_KV_EXPERT_GATING_FUNC));
    }
    type = tarn_size_label(hparams.n_layer(), {{62, "230B.A10B"}});
}

void tarn_model_minimax_m2::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_q = (int64_t) hparams.n_embd_head_k(0) * hparams.n_head(0);
    const int64_t n_embd_v_gqa = hparams.n_embd_v_gqa(0);
    const int64_t n_embd_k_gqa = hparams.n_embd_k_gqa(0);
    // the expert weights follow the dense width, not the expert width key
    const int64_t n_ff = hparams.n_ff(0);
    const int64_t n_expert = hparams.n_expert;
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_vocab});
    // Filled with nulls for the full layer count first, so an index past n_layer() finds a null
    // pointer rather than the end of the vector.
    exp_probs_b.assign(hparams.n_layer_all, nullptr);
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        create_tensor_qkv(m, layer, il, n_embd, n_q, n_embd_v_gqa, n_embd_v_gqa, 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_q, n_embd});
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        // The norm weights span all heads joined, n_q for queries and the grouped key width for
        // keys. They have to agree with the width setting of qk_norm in the graph's recipe:
        // per-head norms would need weights of one head's size.
        layer.attn_q_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {n_q});
        layer.attn_k_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "weight", il, {n_embd_k_gqa});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        layer.ffn_gate_inp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {n_embd, n_expert});
        layer.ffn_gate_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_EXPS, "weight", il, {n_embd, n_ff, n_expert});
        layer.ffn_down_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {n_ff, n_embd, n_expert});
        layer.ffn_up_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_EXPS, "weight", il, {n_embd, n_ff, n_expert});
        exp_probs_b[il] = tarn_arch_tensor(m, LLM_TENSOR_EXP_PROBS_B, "bias", il, {n_expert});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_minimax_m2::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_minimax_m2::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * m = static_cast<const tarn_model_minimax_m2 *>(model);
    // The attention part and the residuals are left to the shared decoder helpers. This graph only
    // sets the options in which it differs and supplies the feed-forward block as a callback.
    tarn_moe_decoder_recipe r;
    r.qk_norm = tarn_decoder_qk_norm::width;
    r.record_layer_inp = true;
    // The callback needs both pointers: this for the graph's builder functions and settings, m for
    // the selection bias, which lives in the concrete model and not in tarn_layer. It is handed
    // the layer index and must use the bias of that same layer, since each layer has its own.
    r.ffn = [this, m](struct nabla_tensor * cur, int il) {
        const tarn_layer & layer = model->layers[il];
        return build_moe_ffn(cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps,
                             m->exp_probs_b[il], n_expert, n_expert_used, LLM_FFN_SILU, true,
                             hparams.expert_weights_scale, (int32_t) hparams.expert_gating_func, il);
    };
    // The layers are built first because their final activations are the argument of the output
    // step, which completes the graph.
    tarn_moe_decoder_output(*this, tarn_decoder_layers(*this, r));
}

// Without extern this const object would have internal linkage, and other source files could not
// refer to the record.
extern const tarn_arch_record tarn_arch_record_minimax_m2 = {{LLM_ARCH_MINIMAX_M2},
                                                             tarn_arch_make<tarn_model_minimax_m2>};
