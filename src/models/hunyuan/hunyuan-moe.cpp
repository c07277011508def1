// "hunyuan-moe": pre-norm RMS decoder whose per-head Q/K norms come after rope, with softmax-routed
// experts beside an always-on shared expert.
#include "hunyuan.h"

// Loads the mixture decoder in three steps that must run in order: hyperparameters fix the tensor
// shapes, the tensors fill the layers, and the graph constructor wires them through a recipe run
// by tarn_decoder. The feed-forward block is the part written out here, as a callback in that
// recipe. This first function is shared with the dense Hunyuan decoder, and both models'
// layer_attn_params overrides forward to it.
tarn_rope_params tarn_hunyuan_key_norm_params(const tarn_model_base & model, const tarn_rope_cparams & cp,
                                              uint32_t il) {
    // The qualified name bypasses virtual dispatch. The overrides call this function, so a plain
    // virtual call would recurse without end.
    tarn_rope_params rp = model.tarn_model_base::layer_attn_params(cp, il);
    // Rotation keeps a key's RMS but mixes its elements in pairs, so only the per-element weight
    // has to be undone before a re-rotation.
    rp.extra = model.layers[il].attn_k_norm;
    return rp;
}

void tarn_model_hunyuan_moe::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp_arr, hparams.n_layer_all, true);
    ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hparams.n_ff_shexp, false);
    type = tarn_size_label(hparams.n_layer(), {{32, "A13B"}});
}

tarn_rope_params tarn_model_hunyuan_moe::layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const {
    return tarn_hunyuan_key_norm_params(*this, cp, il);
}

void tarn_model_hunyuan_moe::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // Head size, head count and K/V widths come from layer 0, so every block must share one
    // attention layout.
    const int64_t n_embd_head_k = hparams.n_embd_head_k(0);
    // The joined query width need not equal n_embd: 32 heads of 128 give 4096 whatever the
    // embedding width, and wo maps that back to n_embd.
    const int64_t n_q = n_embd_head_k * hparams.n_head(0);
    const int64_t n_ff = hparams.n_ff(0);
    const int64_t n_expert = hparams.n_expert;
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        // A shared width of 0 falls back to the layer's own n_ff: with n_ff(il) at 3072 the shared
        // expert is 3072 wide.
        const int64_t n_ff_sh = hparams.n_ff_shexp != 0 ? (int64_t) hparams.n_ff_shexp : (int64_t) hparams.n_ff(il);
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        create_tensor_qkv(m, layer, il, n_embd, n_q, hparams.n_embd_k_gqa(0), hparams.n_embd_v_gqa(0), 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_q, n_embd});
        // One head's width, so all heads of the layer share these weights.
        layer.attn_k_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "weight", il, {n_embd_head_k});
        layer.attn_q_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {n_embd_head_k});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        layer.ffn_gate_inp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {n_embd, n_expert});
        layer.ffn_gate_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_EXPS, "weight", il, {n_embd, n_ff, n_expert});
        layer.ffn_down_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {n_ff, n_embd, n_expert});
        layer.ffn_up_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_EXPS, "weight", il, {n_embd, n_ff, n_expert});
        layer.ffn_gate_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il, {n_embd, n_ff_sh});
        layer.ffn_up_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_SHEXP, "weight", il, {n_embd, n_ff_sh});
        layer.ffn_down_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il, {n_ff_sh, n_embd});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_hunyuan_moe::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_hunyuan_moe::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_decoder_recipe r;
    // Must agree with layer_attn_params, whose key-norm correction assumes keys were normed after
    // rotation.
    r.qk_norm = tarn_decoder_qk_norm::after_rope;
    r.name_attn_out = true;
    // Both branches read the same input, so cur may be overwritten only after the two are built.
    // No residual is added here.
    r.ffn = [this](struct nabla_tensor * cur, int il) {
        const tarn_layer & layer = model->layers[il];
        struct nabla_tensor * shared =
            build_ffn(cur, layer.ffn_up_shexp, nullptr, layer.ffn_up_shexp_s, layer.ffn_gate_shexp, nullptr,
                      layer.ffn_gate_shexp_s, layer.ffn_down_shexp, nullptr, layer.ffn_down_shexp_s, nullptr,
                      LLM_FFN_SILU, LLM_FFN_PAR, il);
        cb(shared, "ffn_mlp", il);
        // Up precedes gate in this call, the reverse of their creation above. Their shapes are
        // identical, so a swap would pass any shape check and only spoil the output.
        struct nabla_tensor * moe = build_moe_ffn(
            cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps, nullptr, n_expert,
            n_expert_used, LLM_FFN_SILU, true, hparams.expert_weights_scale, TARN_EXPERT_GATING_FUNC_SOFTMAX, il);
        cb(moe, "ffn_moe_out", il);
        cur = nabla_add(ctx0, moe, shared);
        cb(cur, "ffn_out", il);
        return cur;
    };
    // The callback captures this, and the whole graph is built before the constructor returns.
    tarn_decoder(*this, r);
}

// A namespace-scope const is private to its source file by default; extern lets other files link
// to the record.
extern const tarn_arch_record tarn_arch_record_hunyuan_moe = {{LLM_ARCH_HUNYUAN_MOE},
                                                              tarn_arch_make<tarn_model_hunyuan_moe>};
