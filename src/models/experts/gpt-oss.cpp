// "gpt-oss": interleaved sliding-window attention with per-head sinks and an output bias,
// experts with biases routed by a softmax over the chosen logits and SwiGLU-OAI activations,
// the layer inputs recorded and the next-n hidden state kept.
#include "experts.h"

// Loads and builds an expert decoder whose layers are all routed, with no dense lead and no shared
// expert. Biases and norms that have no slot in the common layer struct live in vectors on the
// model, which the tensor loader fills and the graph reads by layer index. The graph constructor
// fills a recipe with pointers to those vectors and a feed-forward callback, tarn_decoder_layers
// builds the stack, and tarn_moe_decoder_output finishes it.
void tarn_model_openai_moe::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp_arr, hparams.n_layer_all, true);
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa);
    hparams.swa_type = TARN_SWA_TYPE_STANDARD;
    // by default even layers use the window and odd layers attend globally
    tarn_load_swa_layers(hparams, ml, 2, false);
    // The windowed layers start from the training rope values, and the optional key may then
    // replace the base. Copying after the read would discard the file's value.
    hparams.freq_base_swa = hparams.freq_base_train;
    hparams.freq_scale_swa = hparams.freq_scale_train;
    ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.freq_base_swa, false);
    type = tarn_size_label(hparams.n_layer(), {{24, "20B"}, {36, "120B"}});
}

void tarn_model_openai_moe::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // Head width is the rotary dimension count. With 64 dimensions, 64 heads and 8 key/value
    // heads, Q is 4096 wide and K and V are 512.
    const int64_t n_rot = hparams.n_rot(0);
    const int64_t n_head = hparams.n_head(0);
    const int64_t n_q = n_rot * n_head;
    const int64_t n_kv = n_rot * hparams.n_head_kv(0);
    const int64_t n_ff_exp = hparams.n_ff_exp(0);
    const int64_t n_expert = hparams.n_expert;
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_vocab});
    // The vectors span n_layer_all while the loop below fills n_layer() entries; the remainder, if
    // there is one, stays null.
    for (auto * v :
         {&attn_sinks, &attn_post_norm, &ffn_gate_inp_b, &ffn_gate_exps_b, &ffn_up_exps_b, &ffn_down_exps_b}) {
        v->assign(hparams.n_layer_all, nullptr);
    }
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        // Despite its name this serves as the norm before the experts: the graph passes it as
        // ffn_norm, and layer.ffn_norm is not set here.
        attn_post_norm[il] = tarn_arch_tensor(m, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il, {n_embd});
        create_tensor_qkv(m, layer, il, n_embd, n_q, n_kv, n_kv, 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_q, n_embd});
        attn_sinks[il] = tarn_arch_tensor(m, LLM_TENSOR_ATTN_SINKS, "weight", il, {n_head});
        layer.ffn_gate_inp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {n_embd, n_expert});
        layer.ffn_gate_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_EXPS, "weight", il, {n_embd, n_ff_exp, n_expert});
        layer.ffn_up_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_EXPS, "weight", il, {n_embd, n_ff_exp, n_expert});
        layer.ffn_down_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {n_ff_exp, n_embd, n_expert});
        layer.bo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "bias", il, {n_embd});
        ffn_gate_inp_b[il] = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "bias", il, {n_expert});
        // One bias vector per expert, as long as that projection's output: n_ff_exp for gate and
        // up, n_embd for down.
        ffn_gate_exps_b[il] = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_EXPS, "bias", il, {n_ff_exp, n_expert});
        ffn_up_exps_b[il] = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_EXPS, "bias", il, {n_ff_exp, n_expert});
        ffn_down_exps_b[il] = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "bias", il, {n_embd, n_expert});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_openai_moe::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_openai_moe::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * m = static_cast<const tarn_model_openai_moe *>(model);
    tarn_moe_decoder_recipe r;
    r.attn = tarn_decoder_attn::iswa;
    r.check_heads = false;
    // Must match the width used for the Q, K and V shapes in load_arch_tensors.
    r.n_embd_head = n_rot;
    r.record_layer_inp = true;
    r.name_attn_out = true;
    r.attn_out_bias = true;
    r.sinks = &m->attn_sinks;
    r.ffn_norm = &m->attn_post_norm;
    r.ffn_norm_name = "attn_post_norm";
    r.nextn = true;
    r.ffn = [this, m](struct nabla_tensor * cur, int il) {
        const tarn_layer & layer = model->layers[il];
        // Arguments run up, gate, down, each weight followed by its bias. Up and gate have equal
        // shapes, so swapping them would pass a shape check and silently change the result. The
        // weights are not normalised again because a softmax over the chosen logits already sums
        // to 1: logits 2 and 1 give about 0.731 and 0.269.
        return build_moe_ffn_impl(
            cur, layer.ffn_gate_inp, m->ffn_gate_inp_b[il], layer.ffn_up_exps, m->ffn_up_exps_b[il],
            layer.ffn_gate_exps, m->ffn_gate_exps_b[il], layer.ffn_down_exps, m->ffn_down_exps_b[il], nullptr, n_expert,
            n_expert_used, LLM_FFN_SWIGLU_OAI_MOE, false, hparams.expert_weights_scale,
            TARN_EXPERT_GATING_FUNC_SOFTMAX_WEIGHT, il, nullptr, nullptr, nullptr, nullptr, nullptr, 0.0f);
    };
    // The inner call runs first and its result feeds the output stage.
    tarn_moe_decoder_output(*this, tarn_decoder_layers(*this, r));
}

extern const tarn_arch_record tarn_arch_record_openai_moe = {{LLM_ARCH_GPT_OSS}, tarn_arch_make<tarn_model_openai_moe>};
