// "codeshell": layer norms and projections with biases, rope, and a GELU block without a gate; the
// decoder recipe builds its graph.
#include "classic.h"

// Loads the codeshell weights and leaves the whole graph to the shared GELU recipe. The tensor
// loader fills the model-wide fields and one slot set per layer, and build_graph then creates a
// graph whose constructor passes itself to tarn_decoder, which finds those weights through the
// graph's model. The slot names are therefore the only link between loading and building: a weight
// stored in another slot would not reach the recipe.
void tarn_model_codeshell::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    type = tarn_size_label(hparams.n_layer(), {{42, "7B"}});
}

void tarn_model_codeshell::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // Taken from layer 0 and used for every layer, as is n_ff, so the shapes below fit only files
    // whose layers all share these widths.
    const int64_t n_gqa = hparams.n_embd_v_gqa(0);
    const int64_t n_ff = hparams.n_ff(0);
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab}, TENSOR_NOT_REQUIRED);
    if (tok_embd == nullptr) {
        // the output matrix doubles as the token table
        tok_embd = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_vocab}, TENSOR_DUPLICATED);
    }
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    output_norm_b = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "bias", -1, {n_embd});
    // Requested without a flag, so unlike the token table it has no fallback here. When the table
    // is absent, tok_embd and output name the same file tensor, once for lookup and once as the
    // head.
    output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_vocab});
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        layer.attn_norm_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "bias", il, {n_embd});
        // n_gqa goes in for keys and values alike, although it is the value width.
        create_tensor_qkv(m, layer, il, n_embd, n_embd, n_gqa, n_gqa, 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd, n_embd});
        layer.bo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "bias", il, {n_embd});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        layer.ffn_norm_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "bias", il, {n_embd});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
        layer.ffn_down_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "bias", il, {n_embd});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
        layer.ffn_up_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "bias", il, {n_ff});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_codeshell::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_codeshell::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_decoder(*this, tarn_classic_gelu_recipe(*this));
}

extern const tarn_arch_record tarn_arch_record_codeshell = {{LLM_ARCH_CODESHELL}, tarn_arch_make<tarn_model_codeshell>};
