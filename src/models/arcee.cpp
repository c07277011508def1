// "arcee": the RMS-norm decoder with a squared-ReLU feed-forward block without gate.
#include "models.h"

// Reads the hyperparameters, creates the tensors and builds the compute graph of a plain decoder
// that leaves most work to shared helpers. The tensor shapes are computed from the
// hyperparameters, so those must be read first; the graph then finds the tensors through the
// model's layer records. The graph hands a recipe to the shared layer loop, and its own part is
// the feed-forward callback inside that recipe.
void tarn_model_arcee::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    type = tarn_size_label(hparams.n_layer(), {{36, "4B"}});
}

void tarn_model_arcee::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // Head size times head count need not equal n_embd: 20 heads of 128 give 2560 even if n_embd
    // is 2048, so wo maps n_q back to n_embd. Layer 0's sizes are used for every layer.
    const int64_t n_q = (int64_t) hparams.n_embd_head_k(0) * hparams.n_head(0);
    const int64_t n_ff = hparams.n_ff(0);
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        create_tensor_qkv(m, layer, il, n_embd, n_q, hparams.n_embd_k_gqa(0), hparams.n_embd_v_gqa(0), 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_q, n_embd});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        tarn_create_rope_factors(m, layer, il, hparams.n_rot(0));
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_arcee::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_arcee::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_qwen_recipe r;
    r.ffn_scales = false;
    r.name_attn_out = true;
    r.name_ffn_sum = true;
    // The null arguments leave out biases, scales and the gate, so the block is up, squared ReLU,
    // down: an activation of -2 becomes 0 and one of 3 becomes 9.
    r.ffn = [this](struct nabla_tensor * cur, int il) {
        const tarn_layer & layer = model->layers[il];
        cur = build_ffn(cur, layer.ffn_up, nullptr, nullptr, nullptr, nullptr, nullptr, layer.ffn_down, nullptr,
                        nullptr, nullptr, LLM_FFN_RELU_SQR, LLM_FFN_SEQ, il);
        cb(cur, "ffn_out", il);
        return cur;
    };
    tarn_qwen_head(*this, tarn_qwen_layers(*this, r), nullptr, true);
}
