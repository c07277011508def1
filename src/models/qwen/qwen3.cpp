// "qwen3": per-head RMS norms of Q and K before rope, optional classification and dense output
// weights for the pooling stage. Its layer stack is also the trunk of the decision model.
#include "qwen.h"

// Loads the qwen3 settings and weights and builds its graph in two stages. The graph constructor
// builds nothing by itself: build_graph has to call build_body for the layers and final norm, then
// pass the result to tarn_qwen_head. Keeping the body apart from the head lets the same stack be
// used without this output stage.
void tarn_model_qwen3::load_qwen3_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    const uint32_t n = hparams.n_layer();
    const uint32_t e = hparams.n_embd;
    const char * label = "?B";
    // Width separates sizes of equal depth: 36 layers with n_embd 2560 give "4B", 36 with another
    // width give "8B". Counts not listed keep "?B".
    switch (n) {
        case 28: label = e == 1024 ? "0.6B" : "1.7B"; break;
        case 36: label = e == 2560 ? "4B" : "8B"; break;
        case 40: label = "14B"; break;
        case 64: label = "32B"; break;
        default: break;
    }
    type = tarn_model_type_code(label);
}

void tarn_model_qwen3::load_arch_hparams(tarn_model_loader & ml) { load_qwen3_hparams(ml); }

void tarn_model_qwen3::create_qwen3_tensors() {
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_ff = hparams.n_ff(0);
    const int NR = TENSOR_NOT_REQUIRED;
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    // read by the pooling stage of classification and embedding models
    cls_out = tarn_arch_tensor(m, LLM_TENSOR_CLS_OUTPUT, "weight", -1, {n_embd, (int64_t) hparams.n_cls_out}, NR);
    // Weight and bias are requested separately and both may be missing, so a reader has to test
    // each pointer. The weight maps n_embd to n_embd_out(), and the bias has the output length.
    dense_2_out_layers = tarn_arch_tensor(m, LLM_TENSOR_DENSE_2, "weight", -1, {n_embd, hparams.n_embd_out()}, NR);
    dense_2_out_layers_b = tarn_arch_tensor(m, LLM_TENSOR_DENSE_2, "bias", -1, {hparams.n_embd_out()}, NR);
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        // The helper gets no widths from here, unlike the feed-forward helper, which is given the
        // n_ff of layer 0 for every layer.
        tarn_create_qk_norm_attn_weights(m, layer, il);
        tarn_create_dense_ffn(m, layer, il, n_ff);
    }
}

void tarn_model_qwen3::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    create_qwen3_tensors();
}

std::unique_ptr<llm_graph_context> tarn_model_qwen3::build_graph(const llm_graph_params & params) const {
    auto g = std::make_unique<graph>(params);
    struct nabla_tensor * cur = g->build_body();
    tarn_qwen_head(*g, cur, nullptr, true);
    return g;
}

tarn_model_qwen3::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {}

struct nabla_tensor * tarn_model_qwen3::graph::build_body() {
    tarn_decoder_recipe r;
    r.allow_host_rows = false;
    r.qk_norm = tarn_decoder_qk_norm::head;
    r.record_layer_inp = true;
    // The same recipe goes to both calls, so the layers and the final norm follow one set of
    // choices. The result is the normed state, with no logits yet.
    return tarn_decoder_norm(*this, tarn_decoder_layers(*this, r), r);
}

extern const tarn_arch_record tarn_arch_record_qwen3 = {{LLM_ARCH_QWEN3}, tarn_arch_make<tarn_model_qwen3>};
