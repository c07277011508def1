// What the layer-normed classic decoders (gpt2, gptneox, falcon) share: the head-size checks made
// at load, the per-layer weight list of gpt2 and gptneox, and the output stage.
#include "classic.h"

#include <stdexcept>

// Supplies the steps that layer-normed decoders have in common at load and at the end of their
// graph. The head check throws before a graph can be built on sizes that do not fit, the weight
// loop fills m->layers with fused Q/K/V projections and biases, and the output stage turns the
// last layer's rows into embeddings and logits stored in g.res. The model's layers must already be
// allocated, as the loop indexes them without resizing.
void tarn_require_classic_heads(const tarn_hparams & hparams, bool check_rot) {
    const uint32_t n_embd_head = hparams.n_embd_head_v(0);
    if (n_embd_head != hparams.n_embd_head_k(0)) {
        throw std::runtime_error("n_embd_head == hparams.n_embd_head_k()");
    }
    if (check_rot && n_embd_head != hparams.n_rot(0)) {
        throw std::runtime_error("n_embd_head == n_rot");
    }
}

void tarn_create_classic_layers(tarn_model_base * m) {
    const tarn_hparams & hp = m->hparams;
    const int64_t n_embd = hp.n_embd;
    // Q, K and V lie in one fused projection: n_embd for Q, and the value width once each for K
    // and V. With n_embd = 1024 and full-width K/V that is 1024 + 2 * 1024 = 3072.
    const int64_t n_qkv = n_embd + 2 * (int64_t) hp.n_embd_v_gqa(0);
    const int64_t n_ff = hp.n_ff(0);
    for (int il = 0; il < (int) hp.n_layer(); il++) {
        tarn_layer & layer = m->layers[il];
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
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
        layer.ffn_up_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "bias", il, {n_ff});
    }
}

void tarn_classic_output(llm_graph_context & g, struct nabla_tensor * inpL) {
    const tarn_model & model = *g.model;
    struct nabla_tensor * cur = g.build_norm(inpL, model.output_norm, model.output_norm_b, LLM_NORM_LAYER, -1);
    g.cb(cur, "result_norm", -1);
    // Taken before the head is applied, so the embeddings are the normed rows and not the logits.
    g.res->t_embd = cur;
    cur = g.build_lora_mm(model.output, cur, model.output_s);
    // The head bias is optional; without one the logits are the plain projection.
    if (model.output_b != nullptr) {
        cur = nabla_add(g.ctx0, cur, model.output_b);
    }
    g.cb(cur, "result_output", -1);
    g.res->t_logits = cur;
}
