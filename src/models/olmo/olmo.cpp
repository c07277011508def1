// "olmo": the base decoder with plain layer norms (no weight, no bias), optional clamping of
// Q, K and V, and a head tied to the token embeddings when the file has none.
#include "olmo.h"

void tarn_model_olmo::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    ml.get_key(LLM_KV_ATTENTION_CLAMP_KQV, hparams.f_clamp_kqv, false);
    const uint32_t n = hparams.n_layer();
    type = tarn_model_type_code(n == 22 ? "1B" : n == 32 ? "7B" : n == 80 ? "70B" : "?B");
}

void tarn_model_olmo::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_embd_v_gqa = hparams.n_embd_v_gqa(0);
    const int64_t n_ff = hparams.n_ff(0);
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    tarn_create_tied_output(m, n_embd, n_vocab);
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        create_tensor_qkv(m, layer, il, n_embd, n_embd, n_embd_v_gqa, n_embd_v_gqa, 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd, n_embd});
        layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_olmo::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_olmo::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    // the norms carry no weights, and the projections clamp to the file's limit themselves
    tarn_decoder_recipe r;
    r.norm = LLM_NORM_LAYER;
    r.ffn_scales = false;
    r.ffn_sum_name = "ffn_out";
    tarn_decoder(*this, r);
}

extern const tarn_arch_record tarn_arch_record_olmo = {{LLM_ARCH_OLMO}, tarn_arch_make<tarn_model_olmo>};
