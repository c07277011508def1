// "qwen2": separate Q/K/V projections with biases and an optional output bias.
#include "qwen.h"

// Reads the qwen2 settings, creates its weights and builds its decoder graph. Tensor shapes come
// from hparams, so load_arch_hparams has to run before load_arch_tensors. The weight creation
// takes a base model pointer instead of using its own object, which lets qwen2vl fill the same set
// of tensors. The graph constructor does the whole build: it fills a recipe and hands it to
// tarn_decoder.
void tarn_model_qwen2::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    const uint32_t n = hparams.n_layer();
    const uint32_t e = hparams.n_embd;
    const char * label = "?B";
    // Layer count alone does not settle the size, so width or head count breaks the tie: 28 layers
    // with n_embd 1536 give "1.5B", 28 with another width give "7B". An unlisted count keeps "?B"
    // and loading goes on.
    switch (n) {
        case 24: label = e == 1024 ? "0.5B" : "1B"; break;
        case 28: label = e == 1536 ? "1.5B" : "7B"; break;
        case 32: label = "7B"; break;
        case 36: label = "3B"; break;
        case 40: label = hparams.n_head(0) == 20 ? "4B" : "13B"; break;
        case 48: label = "14B"; break;
        case 64: label = "32B"; break;
        case 80: label = "70B"; break;
        default: break;
    }
    type = tarn_model_type_code(label);
}

void tarn_model_qwen2::create_qwen2_tensors(tarn_model_base * m) {
    const tarn_hparams & hp = m->hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t n_vocab = m->vocab.n_tokens();
    const int64_t n_embd_v_gqa = hp.n_embd_v_gqa(0);
    const int64_t n_ff = hp.n_ff(0);
    m->tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    m->output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    // A model without this bias still loads, because the tensor is marked as not required.
    m->output_b = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "bias", -1, {n_vocab}, m->TENSOR_NOT_REQUIRED);
    for (int il = 0; il < (int) hp.n_layer(); il++) {
        tarn_layer & layer = m->layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        // K and V both take the width read for layer 0, so the layers are assumed to share one
        // head layout.
        create_tensor_qkv(m, layer, il, n_embd, n_embd, n_embd_v_gqa, n_embd_v_gqa, 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd, n_embd});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
    }
}

void tarn_model_qwen2::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    create_qwen2_tensors(this);
}

std::unique_ptr<llm_graph_context> tarn_model_qwen2::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_qwen2::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_decoder_recipe r;
    r.allow_host_rows = false;
    r.output_bias = true;
    tarn_decoder(*this, r);
}

extern const tarn_arch_record tarn_arch_record_qwen2 = {{LLM_ARCH_QWEN2}, tarn_arch_make<tarn_model_qwen2>};
