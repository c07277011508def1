// "bloom": layer norms and projections with biases, a GELU block without a gate, no position input
// (ALiBi biases of maximum 8 instead) and a layer norm on the input rows; the decoder recipe builds
// its graph.
#include "classic.h"

void tarn_model_bloom::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    hparams.f_max_alibi_bias = 8.0f;
    // the mask carries the distances the ALiBi slopes scale
    hparams.use_alibi = true;
    const uint32_t n = hparams.n_layer();
    const uint32_t e = hparams.n_embd;
    const char * label = "?B";
    if (n == 24) {
        label = "1B";
    } else if (n == 30) {
        label = e == 2560 ? "3B" : e == 4096 ? "7B" : "?B";
    }
    type = tarn_model_type_code(label);
}

void tarn_model_bloom::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    tok_norm = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD_NORM, "weight", 0, {n_embd});
    tok_norm_b = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD_NORM, "bias", 0, {n_embd});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    output_norm_b = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "bias", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    tarn_create_classic_layers(m);
}

std::unique_ptr<llm_graph_context> tarn_model_bloom::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_bloom::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * self = static_cast<const tarn_model_bloom *>(model);
    tarn_decoder_recipe r = tarn_classic_gelu_recipe(*this);
    r.check_rot = false;
    r.positions = false;
    r.embd = [this, self](struct nabla_tensor * inp, struct nabla_tensor *) {
        // placed with layer 0, so it is named as a node of that layer
        inp = build_norm(inp, self->tok_norm, self->tok_norm_b, LLM_NORM_LAYER, 0);
        cb(inp, "inp_norm", 0);
        return inp;
    };
    tarn_decoder(*this, r);
}

extern const tarn_arch_record tarn_arch_record_bloom = {{LLM_ARCH_BLOOM}, tarn_arch_make<tarn_model_bloom>};
