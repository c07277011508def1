// "phi3": a pre-norm RMS decoder with one fused gate-and-up projection and long/short rope
// factors. Its graph also runs phimoe, whose norms carry biases and whose layers hold experts.
#include "phi.h"

#include "base/tarn-impl.h"

// Loads phi3 and builds a graph flexible enough for a second model. build_phi3_graph is static and
// chooses the cache form from params.model alone, so phimoe can call it without a phi3 object. The
// graph hands tarn_decoder a recipe whose feed-forward callback picks experts or the dense block
// layer by layer, depending on which tensors the loader created. The recipe's own head is switched
// off; the constructor applies the output weight and an optional bias once tarn_decoder has set
// res->t_embd.
void tarn_model_phi3::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    type = tarn_size_label(hparams.n_layer(), {{24, "1B"}, {32, "3B"}, {40, "14B"}});
    uint32_t n_swa = 0;
    if (ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, n_swa, false) && n_swa != 0) {
        // the window the files declare is not honoured; plain attention is what runs
        TARN_LOG_WARN("%s: Phi SWA is currently disabled - results might be suboptimal for some models (see %s)\n",
                      "load_arch_hparams", "docs/map.md#phi-sliding-window");
        // The declared window was read into a local, and these fields are reset together: a file
        // that declares 2048 ends with n_swa 0 and type none, which makes build_phi3_graph choose
        // graph<0>.
        hparams.swa_type = TARN_SWA_TYPE_NONE;
        hparams.n_swa = 0;
        hparams.set_swa_pattern(1, false);
    }
}

void tarn_model_phi3::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_embd_v_gqa = hparams.n_embd_v_gqa(0);
    const int64_t n_ff = hparams.n_ff(0);
    const int64_t n_rot = hparams.n_rot(0);
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        create_tensor_qkv(m, layer, il, n_embd, n_embd, n_embd_v_gqa, n_embd_v_gqa, TENSOR_NOT_REQUIRED);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd, n_embd});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        // Down takes n_ff inputs although up yields twice that, because SwiGLU multiplies one half
        // by the activated other half: with n_ff 8192, up gives 16384 values and 8192 reach down.
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
        // gate rows first, then up rows
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, 2 * n_ff});
        // whatever the scaling type: one file tensor for every layer
        const int flags = TENSOR_NOT_REQUIRED | (il != 0 ? TENSOR_DUPLICATED : 0);
        // One factor per rotated pair of dimensions, so n_rot 96 needs 48. Layers after the first
        // add TENSOR_DUPLICATED to the flags, as the file holds these tensors once.
        layer.rope_long = tarn_arch_tensor(m, LLM_TENSOR_ROPE_FACTORS_LONG, "weight", il, {n_rot / 2}, flags);
        layer.rope_short = tarn_arch_tensor(m, LLM_TENSOR_ROPE_FACTORS_SHORT, "weight", il, {n_rot / 2}, flags);
    }
}

std::unique_ptr<llm_graph_context> tarn_model_phi3::build_phi3_graph(const llm_graph_params & params) {
    if (params.model->hparams.swa_type != TARN_SWA_TYPE_NONE) {
        return std::make_unique<graph<1>>(params);
    }
    return std::make_unique<graph<0>>(params);
}

std::unique_ptr<llm_graph_context> tarn_model_phi3::build_graph(const llm_graph_params & params) const {
    return build_phi3_graph(params);
}

template <int kind> tarn_model_phi3::graph<kind>::graph(const llm_graph_params & params) : llm_graph_context(params) {
    // phi3 holds no norm biases, attention output bias or experts; phimoe does
    tarn_decoder_recipe r;
    r.check_rot = false;
    r.allow_host_rows = false;
    r.norm_bias = true;
    r.attn = kind == 1 ? tarn_decoder_attn::iswa : tarn_decoder_attn::kv;
    r.attn_out_bias = true;
    r.ffn = [this](struct nabla_tensor * cur, int il) {
        const tarn_layer & layer = model->layers[il];
        // The router's presence makes the choice: phi3's loader never creates ffn_gate_inp, while
        // phimoe's creates it on each layer.
        if (layer.ffn_gate_inp != nullptr) {
            cur = build_moe_ffn(cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps,
                                nullptr, n_expert, n_expert_used, LLM_FFN_SILU, true, hparams.expert_weights_scale,
                                TARN_EXPERT_GATING_FUNC_SOFTMAX, il);
            cb(cur, "ffn_moe_out", il);
        } else {
            // No gate tensor is passed, since the gate is already half of what ffn_up produces.
            cur = build_ffn(cur, layer.ffn_up, nullptr, nullptr, nullptr, nullptr, nullptr, layer.ffn_down, nullptr,
                            nullptr, nullptr, LLM_FFN_SWIGLU, LLM_FFN_SEQ, il);
            cb(cur, "ffn_out", il);
        }
        return cur;
    };
    r.head = false;
    tarn_decoder(*this, r);
    struct nabla_tensor * cur = build_lora_mm(model->output, res->t_embd, model->output_s);
    // Whether or not a bias exists, the name result_output ends up on the final logits; only with
    // a bias does the bare product get a name of its own.
    if (model->output_b != nullptr) {
        cb(cur, "result_output_no_bias", -1);
        cur = nabla_add(ctx0, cur, model->output_b);
    }
    cb(cur, "result_output", -1);
    res->t_logits = cur;
}

// The header declares the constructor template but its body is in this source file, so both forms
// are instantiated here for code elsewhere to link against.
template struct tarn_model_phi3::graph<0>;
template struct tarn_model_phi3::graph<1>;

extern const tarn_arch_record tarn_arch_record_phi3 = {{LLM_ARCH_PHI3}, tarn_arch_make<tarn_model_phi3>};
