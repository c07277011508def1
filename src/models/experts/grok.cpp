// "grok": GELU experts in every layer, optionally beside a dense GEGLU block (the sum scaled by
// 1/sqrt(2)); sandwich RMS norms around both blocks, soft-capped attention logits (in the
// attention core), scaled token embeddings and output logits times a multiplier.
#include "experts.h"

#include <stdexcept>
#include <string>

// Sets up a decoder whose scales and caps come from built-in defaults that the file may override.
// The tensor loader accepts several file layouts: the dense block may be absent, and the norm
// after the feed-forward may go by either of two names. The graph constructor lets tarn_decoder
// build the layers but switches off its output head, then computes the logits itself from the
// final hidden state.
void tarn_model_grok::load_arch_hparams(tarn_model_loader & ml) {
    tarn_hparams & hp = hparams;
    // Defaults go in before the optional reads below, which replace them when the file has the
    // key; set afterwards, they would wipe out the file's values.
    hp.yarn_beta_fast = 8.0f;
    hp.f_logit_scale = 0.57735026f;
    hp.f_embedding_scale = 78.383675f;
    hp.f_attn_out_scale = 0.088388346f;
    hp.f_attn_logit_softcapping = 30.0f;
    hp.f_router_logit_softcapping = 30.0f;
    // Zero means no final cap; the graph tests for it before dividing by the cap.
    hp.f_final_logit_softcapping = 0.0f;

    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    // Optional here: a length left at zero makes load_arch_tensors fall back to the dense width.
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, false);
    ml.get_key(LLM_KV_LOGIT_SCALE, hp.f_logit_scale, false);
    ml.get_key(LLM_KV_EMBEDDING_SCALE, hp.f_embedding_scale, false);
    ml.get_key(LLM_KV_ATTENTION_OUTPUT_SCALE, hp.f_attn_out_scale, false);
    ml.get_key(LLM_KV_ATTN_LOGIT_SOFTCAPPING, hp.f_attn_logit_softcapping, false);
    ml.get_key(LLM_KV_ROUTER_LOGIT_SOFTCAPPING, hp.f_router_logit_softcapping, false);
    ml.get_key(LLM_KV_FINAL_LOGIT_SOFTCAPPING, hp.f_final_logit_softcapping, false);
    ml.get_key(LLM_KV_ATTENTION_TEMPERATURE_LENGTH, hp.n_attn_temp_length, false);
    ml.get_key(LLM_KV_ROPE_SCALING_YARN_EXT_FACTOR, hp.yarn_ext_factor, false);
    ml.get_key(LLM_KV_ROPE_SCALING_YARN_ATTN_FACTOR, hp.yarn_attn_factor, false);
    ml.get_key(LLM_KV_ROPE_SCALING_YARN_BETA_FAST, hp.yarn_beta_fast, false);
    ml.get_key(LLM_KV_ROPE_SCALING_YARN_BETA_SLOW, hp.yarn_beta_slow, false);
    type = tarn_size_label(hp.n_layer(), {{64, "314B"}});
}

void tarn_model_grok::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const tarn_hparams & hp = hparams;
    // Refused before a tensor is created, since the router and expert tensors below are sized by
    // this count.
    if (hp.n_expert == 0) {
        throw std::runtime_error(std::string(tarn_arch_name(arch)) + " model cannot have zero experts");
    }
    const int64_t n_embd = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_embd_v_gqa = hp.n_embd_v_gqa(0);
    const int64_t n_ff = hp.n_ff(0);
    const int64_t n_ff_exp = hp.n_ff_exp(0) != 0 ? (int64_t) hp.n_ff_exp(0) : n_ff;
    const int64_t n_expert = hp.n_expert;
    const int NR = TENSOR_NOT_REQUIRED;

    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    // The graph multiplies by model->output directly, so this helper has to leave it set.
    tarn_create_tied_output(m, n_embd, n_vocab);
    attn_out_norm.assign(hp.n_layer(), nullptr);
    ffn_post_norm.assign(hp.n_layer(), nullptr);
    for (int il = 0; il < (int) hp.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        // The query heads together span exactly n_embd, which makes wo square.
        create_tensor_qkv(m, layer, il, n_embd, n_embd, n_embd_v_gqa, n_embd_v_gqa, 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd, n_embd});
        attn_out_norm[il] = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT_NORM, "weight", il, {n_embd});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        // The dense block is optional. The graph decides on it from ffn_up alone, so a file that
        // has ffn_up needs ffn_down as well.
        layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff}, NR);
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd}, NR);
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff}, NR);
        layer.ffn_gate_inp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {n_embd, n_expert});
        layer.ffn_gate_exps =
            tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_EXPS, "weight", il, {n_embd, n_ff_exp, n_expert}, NR);
        layer.ffn_down_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {n_ff_exp, n_embd, n_expert});
        layer.ffn_up_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_EXPS, "weight", il, {n_embd, n_ff_exp, n_expert});
        // The same norm is stored under one of two names. The first lookup may come back null; the
        // second is not marked optional, so one of them has to be present.
        ffn_post_norm[il] = tarn_arch_tensor(m, LLM_TENSOR_LAYER_OUTPUT_NORM, "weight", il, {n_embd}, NR);
        if (ffn_post_norm[il] == nullptr) {
            ffn_post_norm[il] = tarn_arch_tensor(m, LLM_TENSOR_POST_FFW_NORM, "weight", il, {n_embd});
        }
    }
}

std::unique_ptr<llm_graph_context> tarn_model_grok::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_grok::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * self = static_cast<const tarn_model_grok *>(model);
    tarn_decoder_recipe r;
    r.kq_scale = 1.0f;   // the attention core scales and caps this architecture's logits itself
    r.attn_out_bias = true;
    r.attn_post_norm = &self->attn_out_norm;
    r.attn_post_norm_name = "attn_out_norm";
    r.ffn = [this](struct nabla_tensor * cur, int il) {
        const tarn_layer & layer = model->layers[il];
        // Router probabilities are taken over all experts, then the kept ones are renormalised:
        // keeping 0.5 and 0.3 gives weights 0.625 and 0.375.
        struct nabla_tensor * moe =
            build_moe_ffn(cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps, nullptr,
                          n_expert, hparams.n_expert_used(0), LLM_FFN_GELU, true, hparams.expert_weights_scale,
                          TARN_EXPERT_GATING_FUNC_SOFTMAX, il, nullptr, nullptr, nullptr, nullptr, 1e-5f);
        cb(moe, "ffn_moe_out", il);
        if (layer.ffn_up != nullptr) {
            // Reads the same cur as the experts, so the two blocks run side by side and not in
            // sequence.
            struct nabla_tensor * dense =
                build_ffn(cur, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down,
                          nullptr, nullptr, nullptr, LLM_FFN_GELU, LLM_FFN_PAR, il);
            cb(dense, "ffn_out", il);
            // The factor applies only when both blocks exist: outputs 3 and 1 become about 2.83,
            // while a layer without the dense block returns its expert output unscaled.
            moe = nabla_scale(ctx0, nabla_add(ctx0, dense, moe), 0.70710677f);
            cb(moe, "ffn_out", il);
        }
        return moe;
    };
    r.ffn_post_norm = &self->ffn_post_norm;
    r.ffn_sum_name = "ffn_out";
    r.head = false;   // the logits are scaled and may be soft-capped
    tarn_decoder(*this, r);
    // Valid only after tarn_decoder has run, which leaves the final hidden state here.
    struct nabla_tensor * cur = res->t_embd;
    cur = nabla_scale(ctx0, build_lora_mm(model->output, cur, model->output_s), hparams.f_logit_scale);
    const float cap = hparams.f_final_logit_softcapping;
    if (cap != 0.0f) {
        // Computes cap * tanh(x / cap), which keeps logits within the cap and barely moves small
        // ones. With a cap of 30, a logit of 3 becomes about 2.99 and 30 becomes about 22.85. The
        // order of the logits is preserved.
        cur = nabla_scale(ctx0, nabla_tanh(ctx0, nabla_scale(ctx0, cur, 1.0f / cap)), cap);
    }
    cb(cur, "result_output", -1);
    // Fills the slot that the disabled head would otherwise have supplied.
    res->t_logits = cur;
}

extern const tarn_arch_record tarn_arch_record_grok = {{LLM_ARCH_GROK}, tarn_arch_make<tarn_model_grok>};
