// "lfm2moe": short-convolution layers where a layer has no KV heads, attention with per-head
// Q/K norms elsewhere, dense feed-forward blocks on the leading layers and biased-choice experts
// after them. Its graph is the lfm2 builder's, which applies the expert selection bias.
#include "lfm.h"

#include <stdexcept>

void tarn_model_lfm2moe::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_SHORTCONV_L_CACHE, hparams.n_shortconv_l_cache);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    // The final false makes this key optional. The count splits the layers in load_arch_tensors:
    // with 2, layers 0 and 1 are dense and layer 2 is the first with experts.
    ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hparams.n_layer_dense_lead, false);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp_arr, hparams.n_layer_all, true);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hparams.expert_gating_func);
    for (uint32_t il = 0; il < hparams.n_layer(); il++) {
        hparams.recurrent_layer_arr[il] = hparams.n_head_kv(il) == 0;
    }
    type = tarn_size_label(hparams.n_layer(), {{24, "8B.A1B"}, {40, "24B.A2B"}});
}

void tarn_model_lfm2moe::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // Layer 0 supplies the feed-forward, expert and head widths for the whole model, so tensors in
    // later layers are requested with these same sizes.
    const int64_t n_ff = hparams.n_ff(0);
    const int64_t n_ff_exp = hparams.n_ff_exp(0);
    const int64_t n_expert = hparams.n_expert;
    const int64_t n_embd_head_k = hparams.n_embd_head_k(0);
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    // the embedding norm is the final norm
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD_NORM_ALT, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    // Sized and cleared before the loop, which writes by layer index. Dense layers keep a null
    // bias, and attention layers keep an empty convolution entry in the vector below.
    exp_probs_b.assign(hparams.n_layer_all, nullptr);
    shortconv.assign(hparams.n_layer_all, tarn_shortconv_weights{});
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        if ((uint32_t) il < hparams.n_layer_dense_lead) {
            layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff});
            layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
            layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
        } else {
            layer.ffn_gate_inp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {n_embd, n_expert});
            // the expert block cannot run without experts: refuse the file here
            tarn_require_experts(hparams, nullptr);
            // The third dimension is the expert index, so each of the three tensors holds n_expert
            // matrices side by side. With 32 experts, this one carries 32 separate n_embd by
            // n_ff_exp slices.
            layer.ffn_gate_exps =
                tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_EXPS, "weight", il, {n_embd, n_ff_exp, n_expert});
            layer.ffn_up_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_EXPS, "weight", il, {n_embd, n_ff_exp, n_expert});
            layer.ffn_down_exps =
                tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {n_ff_exp, n_embd, n_expert});
            exp_probs_b[il] = tarn_arch_tensor(m, LLM_TENSOR_EXP_PROBS_B, "bias", il, {n_expert});
        }
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        if (hparams.is_recr((uint32_t) il)) {
            const int64_t l = hparams.n_shortconv_l_cache;
            tarn_shortconv_weights & w = shortconv[il];
            w.conv = tarn_arch_tensor(m, LLM_TENSOR_SHORTCONV_CONV, "weight", il, {l, n_embd});
            // Three n_embd-wide parts come out per token, yet out_proj accepts only one, so the
            // block must combine them in between. For n_embd 1024 this projection yields 3072
            // values.
            w.in_proj = tarn_arch_tensor(m, LLM_TENSOR_SHORTCONV_IN_PROJ, "weight", il, {n_embd, 3 * n_embd});
            w.out_proj = tarn_arch_tensor(m, LLM_TENSOR_SHORTCONV_OUT_PROJ, "weight", il, {n_embd, n_embd});
            // Convolution layers own no Q, K, V or attention output tensors. Anything both layer
            // kinds need must be created above this point.
            continue;
        }
        const int64_t n_embd_k_gqa = hparams.n_embd_k_gqa((uint32_t) il);
        const int64_t n_embd_v_gqa = hparams.n_embd_v_gqa((uint32_t) il);
        // Key and value widths must match in each attention layer. The message quotes the
        // condition that has to hold, not the one that was met.
        if (n_embd_k_gqa != n_embd_v_gqa) {
            throw std::runtime_error("n_embd_v_gqa == n_embd_k_gqa");
        }
        layer.attn_q_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {n_embd_head_k});
        layer.attn_k_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "weight", il, {n_embd_head_k});
        create_tensor_qkv(m, layer, il, n_embd, n_embd, n_embd_k_gqa, n_embd_v_gqa, 0);
        // A square output projection fits only if the heads' joined width equals n_embd, which is
        // also the Q width requested above.
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd, n_embd});
    }
    const int64_t n_embd_out = hparams.n_embd_out();
    dense_2_out_layers =
        tarn_arch_tensor(m, LLM_TENSOR_DENSE_2, "weight", -1, {n_embd, n_embd_out}, TENSOR_NOT_REQUIRED);
    dense_2_out_layers_b = tarn_arch_tensor(m, LLM_TENSOR_DENSE_2, "bias", -1, {n_embd_out}, TENSOR_NOT_REQUIRED);
}

// Without extern, a const at namespace scope would have internal linkage and no other source file
// could refer to this record.
extern const tarn_arch_record tarn_arch_record_lfm2moe = {{LLM_ARCH_LFM2MOE}, tarn_arch_make<tarn_model_lfm2moe>};
