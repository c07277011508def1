// "jais": layer-normed decoder without any positional input but the ALiBi bias of its attention,
// scaled by 1/d instead of 1/sqrt(d); fused biased QKV and a SwiGLU block with biases.
#include "classic.h"

// Loads a decoder with gated feed-forward blocks and builds it by setting fields of the shared
// recipe, with no layer loop or callback of its own. The loader fills a bias for every norm and
// projection inside the layers, and the recipe's bias switches in the graph constructor correspond
// to these slots. Position reaches the model only through the attention bias, so no position table
// is loaded.
void tarn_model_jais::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    // Passing false marks this key as optional, unlike the epsilon above.
    ml.get_key(LLM_KV_ATTENTION_MAX_ALIBI_BIAS, hparams.f_max_alibi_bias, false);
    type = tarn_size_label(hparams.n_layer(), {{24, "1.3B"}, {40, "13B"}});
}

void tarn_model_jais::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // Width of the fused projection and of its bias: queries take n_embd, keys and values
    // n_embd_v_gqa(0) each. If that equals n_embd, say 2048, the sum is 3 * 2048 = 6144. The cast
    // makes the doubling run in 64 bits.
    const int64_t n_qkv = n_embd + 2 * (int64_t) hparams.n_embd_v_gqa(0);
    const int64_t n_ff = hparams.n_ff(0);
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    output_norm_b = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "bias", -1, {n_embd});
    output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_vocab});
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        layer.attn_norm_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "bias", il, {n_embd});
        layer.wqkv = tarn_arch_tensor(m, LLM_TENSOR_ATTN_QKV, "weight", il, {n_embd, n_qkv});
        layer.bqkv = tarn_arch_tensor(m, LLM_TENSOR_ATTN_QKV, "bias", il, {n_qkv});
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd, n_embd});
        layer.bo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "bias", il, {n_embd});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        layer.ffn_norm_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "bias", il, {n_embd});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
        layer.ffn_down_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "bias", il, {n_embd});
        // Gate and up projection have the same shape because their outputs are multiplied element
        // by element before ffn_down brings the n_ff values back to n_embd.
        layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff});
        layer.ffn_gate_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "bias", il, {n_ff});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
        layer.ffn_up_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "bias", il, {n_ff});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_jais::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_jais::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_decoder_recipe r;
    // No rotation is applied, so the rotary dimension count has no need to equal the head size.
    r.check_rot = false;
    r.positions = false;   // ALiBi reads the mask
    r.norm = LLM_NORM_LAYER;
    r.norm_bias = true;
    // 1/d, not 1/sqrt(d): the model was trained so
    r.kq_scale = 1.0f / (float) hparams.n_embd_head_v(0);
    // The scale set just above is much smaller than the usual one: for a head size of 64 it is
    // 1/64 = 0.015625 instead of 0.125. Putting the square root back would sharpen the attention
    // weights and change the model's output.
    r.attn_out_bias = true;
    r.ffn_biases = true;
    r.ffn_scales = false;
    tarn_decoder(*this, r);
}

extern const tarn_arch_record tarn_arch_record_jais = {{LLM_ARCH_JAIS}, tarn_arch_make<tarn_model_jais>};
