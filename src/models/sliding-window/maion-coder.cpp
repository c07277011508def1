// "maion-coder": interleaved sliding-window attention where only windowed layers rotate,
// sandwich norms around both blocks, and expert layers every n-th layer whose experts work in a
// smaller latent width while the router sees the full-width input.
#include "sliding-window.h"

#include <stdexcept>

// Reads the settings that the tensor shapes and the graph depend on, and stops with an error on
// values that would make either meaningless.
void tarn_model_maion_coder::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    // The expert width may be one number or one per layer; load_arch_tensors asks for it layer by
    // layer.
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp_arr, hparams.n_layer_all, true);
    ml.get_key(LLM_KV_INTERLEAVE_MOE_LAYER_STEP, hparams.n_moe_layer_step);
    ml.get_key(LLM_KV_MOE_LATENT_SIZE, hparams.moe_latent_size);
    // The step is used as a divisor when expert layers are picked, and the other two are tensor
    // dimensions, so zero is refused here before any of them is used.
    if (hparams.n_moe_layer_step == 0 || hparams.moe_latent_size == 0 || hparams.n_expert == 0) {
        throw std::runtime_error("maion-coder requires a positive MoE layer step, latent size and expert count");
    }
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa);
    uint32_t n_pattern = 0;
    // Fetches only the length of the pattern, so that it can be compared with the layer count
    // before the flags themselves are read.
    ml.get_arr_n(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, n_pattern, true);
    if (hparams.n_swa == 0 || n_pattern != hparams.n_layer_all) {
        throw std::runtime_error(
            "maion-coder requires a positive sliding window and a sliding window pattern for each layer");
    }
    ml.get_arr(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hparams.swa_layers, true);
    // Must follow the read of the pattern: a layer rotates exactly when its window flag is set.
    hparams.rope_layers = hparams.swa_layers;
    // Windowed layers take the base and scale of the main rope settings; no separate windowed
    // values are read from the file.
    hparams.freq_base_swa = hparams.freq_base_train;
    hparams.freq_scale_swa = hparams.freq_scale_train;
    type = tarn_model_type_code("?B");
    hparams.swa_type = TARN_SWA_TYPE_STANDARD;
}

// Gives each layer either a dense FFN or an expert block, never both. The graph later tells them
// apart by which tensors are set.
void tarn_model_maion_coder::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_embd_head_k = hparams.n_embd_head_k(0);
    const int64_t n_q = n_embd_head_k * hparams.n_head(0);
    const int64_t n_ff = hparams.n_ff(0);
    const int64_t n_expert = hparams.n_expert;
    const int64_t n_lat = hparams.moe_latent_size;
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_vocab});
    // These lists live beside the layer structs and are indexed by layer, so they must be sized
    // before the loop writes to them. Entries the loop doesn't set stay null, such as the latent
    // projections of dense layers.
    for (auto * v : {&attn_post_norm, &ffn_post_norm, &ffn_latent_down, &ffn_latent_up}) {
        v->assign(hparams.n_layer_all, nullptr);
    }
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        create_tensor_qkv(m, layer, il, n_embd, n_q, hparams.n_embd_k_gqa(0), hparams.n_embd_v_gqa(0), 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_q, n_embd});
        layer.attn_q_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {n_embd_head_k});
        layer.attn_k_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "weight", il, {n_embd_head_k});
        attn_post_norm[il] = tarn_arch_tensor(m, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il, {n_embd});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        ffn_post_norm[il] = tarn_arch_tensor(m, LLM_TENSOR_POST_FFW_NORM, "weight", il, {n_embd});
        // Counts layers from 1, so the last layer of each group of n_moe_layer_step is the expert
        // one: a step of 2 makes layers 1, 3 and 5 expert layers, and a step of 1 makes all of
        // them so. The continue leaves ffn_gate_inp unset, which marks the layer as dense for the
        // graph.
        if ((il + 1) % hparams.n_moe_layer_step != 0) {
            layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff});
            layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
            layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
            continue;
        }
        const int64_t n_ff_exp = hparams.n_ff_exp(il);
        // The router takes the full n_embd, while the expert tensors below take and return n_lat.
        // The down and up projections join the two widths.
        layer.ffn_gate_inp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {n_embd, n_expert});
        ffn_latent_down[il] = tarn_arch_tensor(m, LLM_TENSOR_FFN_LATENT_DOWN, "weight", il, {n_embd, n_lat});
        layer.ffn_gate_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_EXPS, "weight", il, {n_lat, n_ff_exp, n_expert});
        layer.ffn_up_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_EXPS, "weight", il, {n_lat, n_ff_exp, n_expert});
        layer.ffn_down_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {n_ff_exp, n_lat, n_expert});
        ffn_latent_up[il] = tarn_arch_tensor(m, LLM_TENSOR_FFN_LATENT_UP, "weight", il, {n_lat, n_embd});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_maion_coder::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

// Only fills in a recipe; tarn_decoder does the building, so every field must be set before that
// call.
tarn_model_maion_coder::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * m = static_cast<const tarn_model_maion_coder *>(model);
    tarn_decoder_recipe r;
    r.allow_host_rows = false;
    r.record_layer_inp = true;
    r.attn = tarn_decoder_attn::iswa;
    // full-attention layers have no rotary dimensions, so rope leaves them unchanged
    r.qk_norm = tarn_decoder_qk_norm::head;
    // The recipe holds a pointer to the model's own list and does not copy it.
    r.attn_post_norm = &m->attn_post_norm;
    r.ffn = [this, m](struct nabla_tensor * cur, int il) {
        const tarn_layer & layer = model->layers[il];
        // A null router means the tensor loader treated this layer as dense, so the layer step
        // needs no second test here.
        if (layer.ffn_gate_inp == nullptr) {
            return build_ffn(cur, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down,
                             nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        }
        // routing sees the full width, the experts the latent projection
        struct nabla_tensor * logits = build_lora_mm(layer.ffn_gate_inp, cur);
        struct nabla_tensor * x_lat = build_lora_mm(m->ffn_latent_down[il], cur);
        // The router scores are handed over ready-made. Computed inside from x_lat they would not
        // fit, since ffn_gate_inp expects n_embd inputs and x_lat has only the latent width.
        struct nabla_tensor * y =
            build_moe_ffn(x_lat, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps,
                          nullptr, n_expert, hparams.n_expert_used((uint32_t) il), LLM_FFN_SILU, true, 0.0f,
                          TARN_EXPERT_GATING_FUNC_SOFTMAX, il, logits);
        // Back to the full width, which the post-FFN norm and the residual stream expect.
        return build_lora_mm(m->ffn_latent_up[il], y);
    };
    r.ffn_post_norm = &m->ffn_post_norm;
    tarn_decoder(*this, r);
}

extern const tarn_arch_record tarn_arch_record_maion_coder = {{LLM_ARCH_MAION_CODER},
                                                              tarn_arch_make<tarn_model_maion_coder>};
