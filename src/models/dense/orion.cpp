// "orion": the base decoder with layer norms (weight and bias) and neox rope.
#include "dense.h"

// Loads the sizes, declares the tensors from them and builds a graph through the shared decoder.
// The tensor shapes come from hparams and the vocabulary, so both must be filled before
// load_arch_tensors runs. The graph itself has no layer loop: it fills a recipe that must agree
// with the tensors loaded here, and tarn_decoder does the rest.
void tarn_model_orion::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    type = tarn_model_type_code(hparams.n_layer() == 40 ? "14B" : "?B");
}

void tarn_model_orion::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // Layer 0's value width and feed-forward size are used for every layer, so the shapes below
    // hold only for a file whose layers are all alike.
    const int64_t n_embd_v_gqa = hparams.n_embd_v_gqa(0);
    const int64_t n_ff = hparams.n_ff(0);
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    output_norm_b = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "bias", -1, {n_embd});
    output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_vocab});
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        layer.attn_norm_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "bias", il, {n_embd});
        // K and V both take the value width, while Q is n_embd wide; that is why wo below is
        // square.
        create_tensor_qkv(m, layer, il, n_embd, n_embd, n_embd_v_gqa, n_embd_v_gqa, 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd, n_embd});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        layer.ffn_norm_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "bias", il, {n_embd});
        layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_orion::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_orion::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_decoder_recipe r;
    r.norm = LLM_NORM_LAYER;
    // Pairs with the "bias" tensors loaded beside each norm weight; the two have to change
    // together.
    r.norm_bias = true;
    r.ffn_scales = false;
    tarn_decoder(*this, r);
}

// A const at namespace scope is private to its file by default; extern lets other files refer to
// this record.
extern const tarn_arch_record tarn_arch_record_orion = {{LLM_ARCH_ORION}, tarn_arch_make<tarn_model_orion>};
