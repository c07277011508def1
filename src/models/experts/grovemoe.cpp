// "grovemoe": per-head RMS-normed Q and K, and two expert banks driven by the same router logits:
// the ordinary experts, then chunk experts (one per group of ordinary experts) applied to their
// output and added with a small scale.
#include "experts.h"

#include <algorithm>
#include <stdexcept>

// Loads and builds a decoder in which one router scores two banks of experts in turn. The group
// size read from the file fixes how many chunk experts there are, and both the tensor loader and
// the graph derive that number by the same division. The chunk tensors sit in vectors on the
// model, next to the common layer structs. The graph's feed-forward callback computes the router
// logits once, runs both banks on them and returns the combined result to tarn_decoder.
void tarn_model_grovemoe::load_arch_hparams(tarn_model_loader & ml) {
    tarn_hparams & hp = hparams;
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, true);
    // Optional, with a fallback to the head width in load_arch_tensors. The group size below has
    // no fallback because it is a divisor.
    ml.get_key(LLM_KV_EXPERT_CHUNK_FEED_FORWARD_LENGTH, hp.n_ff_chexp, false);
    ml.get_key(LLM_KV_EXPERT_GROUP_SCALE, hp.expert_group_scale);
    ml.get_key(LLM_KV_EXPERTS_PER_GROUP, hp.n_group_experts);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    type = tarn_size_label(hp.n_layer(), {{48, "30B.A3B"}});
}

void tarn_model_grovemoe::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const tarn_hparams & hp = hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_embd_head_k = hp.n_embd_head_k(0);
    const int64_t n_embd_q = n_embd_head_k * hp.n_head(0);
    const int64_t n_embd_v_gqa = hp.n_embd_v_gqa(0);
    const int64_t n_ff = hp.n_ff(0);
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);

    // a bad count would divide by zero below; refused as a load error rather than an abort
    if (!(hp.n_expert > 0)) {
        throw std::runtime_error("NABLA_ASSERT(n_expert > 0 && \"n_expert must be > 0 for GROVEMOE\") failed");
    }
    // Checked because the expert width below may be derived by dividing by this count.
    if (!(hp.n_expert_used(0) > 0)) {
        throw std::runtime_error(
            "NABLA_ASSERT(n_expert_used > 0 && \"n_expert_used must be > 0 for GROVEMOE\") failed");
    }
    if (!(hp.n_group_experts > 0)) {
        throw std::runtime_error(
            "NABLA_ASSERT(hparams.n_group_experts > 0 && \"n_group_experts must be > 0 for GROVEMOE\") failed");
    }
    const int64_t n_expert = hp.n_expert;
    // Without an explicit length the dense width is shared among the experts in use: 8192 with 8
    // used gives 1024 each.
    const int64_t n_ff_exp = hp.n_ff_exp(0) != 0 ? (int64_t) hp.n_ff_exp(0) : n_ff / hp.n_expert_used(0);
    // The chunk fallback is the width of one attention head, so 128-wide heads give chunk experts
    // with 128 hidden units.
    const int64_t n_ff_chexp = hp.n_ff_chexp != 0 ? (int64_t) hp.n_ff_chexp : n_embd_head_k;
    // 64 experts in groups of 2 make 32 chunks. The division truncates, so 65 experts would also
    // give 32.
    const int64_t n_chunk = n_expert / hp.n_group_experts;

    // The loop assigns by index, so the vectors need their full length first.
    ffn_gate_chexps.assign(hp.n_layer(), nullptr);
    ffn_up_chexps.assign(hp.n_layer(), nullptr);
    ffn_down_chexps.assign(hp.n_layer(), nullptr);
    for (int il = 0; il < (int) hp.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        create_tensor_qkv(m, layer, il, n_embd, n_embd_q, n_embd_v_gqa, n_embd_v_gqa, 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd_q, n_embd});
        layer.attn_k_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "weight", il, {n_embd_head_k});
        layer.attn_q_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {n_embd_head_k});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        layer.ffn_gate_inp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {n_embd, n_expert});
        layer.ffn_gate_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_EXPS, "weight", il, {n_embd, n_ff_exp, n_expert});
        layer.ffn_down_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {n_ff_exp, n_embd, n_expert});
        layer.ffn_up_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_EXPS, "weight", il, {n_embd, n_ff_exp, n_expert});
        // Laid out like the ordinary experts, but with the chunk width and one slice per chunk.
        ffn_gate_chexps[il] =
            tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_CHEXPS, "weight", il, {n_embd, n_ff_chexp, n_chunk});
        ffn_down_chexps[il] =
            tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_CHEXPS, "weight", il, {n_ff_chexp, n_embd, n_chunk});
        ffn_up_chexps[il] = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_CHEXPS, "weight", il, {n_embd, n_ff_chexp, n_chunk});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_grovemoe::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_grovemoe::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * self = static_cast<const tarn_model_grovemoe *>(model);
    tarn_decoder_recipe r;
    r.qk_norm = tarn_decoder_qk_norm::head;
    r.attn_out_bias = true;
    r.ffn = [this, self](struct nabla_tensor * cur, int il) {
        const tarn_layer & layer = model->layers[il];
        // Has to equal the last dimension of the chunk tensors, so a change to the formula in
        // load_arch_tensors must be made here too.
        const int64_t n_chunk = n_expert / hparams.n_group_experts;
        // For the chunk bank this is capped at n_chunk, since no more chunks can be chosen than
        // exist: 8 used with 32 chunks stays 8, but with 4 chunks becomes 4.
        const int64_t n_used = hparams.n_expert_used(0);
        // Computed here and not inside build_moe_ffn because both banks need it. The two calls
        // therefore pass a null router tensor and hand over these logits.
        struct nabla_tensor * logits = build_lora_mm(layer.ffn_gate_inp, cur);
        cb(logits, "ffn_moe_logits", il);
        // The weights of the chosen experts are renormalised after the softmax, so the kept share
        // sums to about 1.
        struct nabla_tensor * moe =
            build_moe_ffn(cur, nullptr, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps, nullptr, n_expert,
                          n_used, LLM_FFN_SILU, true, hparams.expert_weights_scale, TARN_EXPERT_GATING_FUNC_SOFTMAX, il,
                          logits, nullptr, nullptr, nullptr, 1e-5f);
        cb(moe, "ffn_moe_out", il);
        // the chunk experts read the experts' output; the grouping rule maps ids to chunks
        struct nabla_tensor * adj =
            build_moe_ffn(moe, nullptr, self->ffn_up_chexps[il], self->ffn_gate_chexps[il], self->ffn_down_chexps[il],
                          nullptr, n_chunk, std::min(n_used, n_chunk), LLM_FFN_SILU, true, hparams.expert_weights_scale,
                          TARN_EXPERT_GATING_FUNC_SOFTMAX, il, logits, nullptr, nullptr, nullptr, 1e-5f);
        cb(adj, "ffn_adj_moe_out", il);
        // The chunk output is a correction on top of the first bank and does not replace it. With
        // a scale of 0.05, a value of 2.0 and a correction of 1.0 give 2.05; a scale of 0 would
        // leave the first bank's output unchanged.
        moe = nabla_add(ctx0, moe, nabla_scale(ctx0, adj, hparams.expert_group_scale));
        cb(moe, "ffn_final_moe_out", il);
        return moe;
    };
    // Runs the callback while this constructor is still active, so the locals it captured by
    // value, and this, remain valid.
    tarn_decoder(*this, r);
}

extern const tarn_arch_record tarn_arch_record_grovemoe = {{LLM_ARCH_GROVEMOE}, tarn_arch_make<tarn_model_grovemoe>};
