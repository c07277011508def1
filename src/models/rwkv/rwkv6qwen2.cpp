// "rwkv6qwen2": the RWKV-6 time-mix inside an RMS-normed block with a SwiGLU feed-forward network;
// one token-shift vector per layer, grouped key/value heads, and gated linear attention in place
// of the wkv6 recurrence when the file has no bonus weights ("time_mix_first").
#include "rwkv.h"

// Loads the rwkv6qwen2 weights and hands the graph to the shared SwiGLU builder, supplying only
// the RWKV-6 time mix as a callback. Which optional tensors the file holds decides the path:
// missing bonus weights switch the recurrence, and missing biases are skipped. The key and value
// widths chosen at load must agree with the head grouping that the time mix applies later.
void tarn_model_rwkv6qwen2::load_arch_hparams(tarn_model_loader & ml) { tarn_load_rwkv6_hparams(*this, ml); }

void tarn_model_rwkv6qwen2::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int NR = TENSOR_NOT_REQUIRED;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_ff = hparams.n_ff(0);
    const int64_t extra = hparams.time_mix_extra_dim;
    const int64_t decay_extra = hparams.time_decay_extra_dim;
    const int64_t S = hparams.wkv_head_size;
    const int64_t H = S != 0 ? n_embd / S : 0;
    const int64_t n_head_kv = hparams.n_head_kv(0);
    // Key and value are narrower when heads are grouped: with S = 64, n_embd = 2048 and 8
    // key/value heads, H is 32 and the width is 64 * 8 = 512. The time mix repeats them back to H
    // heads under the same condition, but asks for the count of its own layer, so all layers must
    // share the count of layer 0.
    const int64_t n_embd_kv = n_head_kv == 0 || n_head_kv == H ? n_embd : S * n_head_kv;

    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    // May be absent; the final norm then gets a null bias.
    output_norm_b = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "bias", -1, {n_embd}, NR);
    output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_vocab});

    rwkv.assign(hparams.n_layer_all, tarn_rwkv_layer());
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        tarn_rwkv_layer & w = rwkv[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});

        w.time_mix_w1 = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_W1, "weight", il, {n_embd, 5 * extra});
        w.time_mix_w2 = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_W2, "weight", il, {extra, n_embd, 5});
        w.time_mix_lerp_x = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_LERP_X, "weight", il, {n_embd, 1, 1});
        // The fused form is required, so the separate interpolation weights are not loaded and
        // stay null; the time mix tests the fused tensor first.
        w.time_mix_lerp_fused = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_LERP_FUSED, "weight", il, {n_embd, 1, 1, 5});
        // When this is null the time mix scales the key by one minus the decay, gates with a
        // sigmoid, and skips the per-head norm.
        w.time_mix_first = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_FIRST, "weight", il, {S, H}, NR);
        w.time_mix_decay = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_DECAY, "weight", il, {n_embd});
        w.time_mix_decay_w1 = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_DECAY_W1, "weight", il, {n_embd, decay_extra});
        w.time_mix_decay_w2 = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_DECAY_W2, "weight", il, {decay_extra, n_embd});
        w.time_mix_key = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_KEY, "weight", il, {n_embd, n_embd_kv});
        w.time_mix_value = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_VALUE, "weight", il, {n_embd, n_embd_kv});
        w.time_mix_receptance = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_RECEPTANCE, "weight", il, {n_embd, n_embd});
        w.time_mix_gate = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_GATE, "weight", il, {n_embd, n_embd});
        // The key and value biases follow the grouped width, since they are added before the heads
        // are repeated. The receptance has all H heads, so its bias is n_embd long.
        w.time_mix_key_b = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_KEY, "bias", il, {n_embd_kv}, NR);
        w.time_mix_value_b = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_VALUE, "bias", il, {n_embd_kv}, NR);
        w.time_mix_receptance_b = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_RECEPTANCE, "bias", il, {n_embd}, NR);
        w.time_mix_output = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_OUTPUT, "weight", il, {n_embd, n_embd});

        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        // Gate and up projections both widen n_embd to n_ff; the down projection maps their
        // combined result back.
        layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_rwkv6qwen2::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_rwkv6qwen2::graph::graph(const llm_graph_params & params) : llm_build_rwkv6_base(params) {
    // Capturing by reference is enough because the builder calls the lambda only inside its layer
    // loop and does not keep it after returning.
    tarn_build_rwkv_swiglu_graph(
        *this, [&](llm_graph_input_rs * rs_inp, struct nabla_tensor * att_norm, struct nabla_tensor * x_prev, int il) {
            return build_rwkv6_time_mix(rs_inp, att_norm, x_prev, ubatch, il);
        });
}

// `extern` gives this const record external linkage, which it would otherwise lack.
extern const tarn_arch_record tarn_arch_record_rwkv6qwen2 = {{LLM_ARCH_RWKV6QWEN2},
                                                             tarn_arch_make<tarn_model_rwkv6qwen2>};
