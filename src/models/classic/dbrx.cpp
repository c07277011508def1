// "dbrx": layer norms without biases, one fused Q/K/V projection clamped to the file's limit, a
// norm between attention and the experts of every layer (softmax routing, weights always
// normalised, never scaled).
#include "classic.h"

#include <stdexcept>

// Loads a mixture-of-experts decoder and describes its graph to the shared MoE recipe code. The
// per-layer weights go into the common layer slots, except the norm before the experts, which
// lives in a vector of this class and reaches the recipe by pointer. The graph constructor fills
// in the recipe, has the layers built from it and passes the result to the shared output step.
void tarn_model_dbrx::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    ml.get_key(LLM_KV_ATTENTION_CLAMP_KQV, hparams.f_clamp_kqv);
    type = tarn_size_label(hparams.n_layer(), {{40, "16x12B"}});
}

void tarn_model_dbrx::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    // Checked before any tensor is requested, because n_expert is a dimension of the router and of
    // all three expert weights.
    if (hparams.n_expert == 0) {
        throw std::runtime_error("DBRX model cannot have zero experts");
    }
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_gqa = hparams.n_embd_v_gqa(0);
    const int64_t n_ff = hparams.n_ff(0);   // the experts' width
    const int64_t n_expert = hparams.n_expert;
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_vocab});
    // Sized before the loop, which writes by index. Entries from n_layer() up to n_layer_all, if
    // there are any, stay null.
    attn_out_norm.assign(hparams.n_layer_all, nullptr);
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        // One matrix yields queries, keys and values side by side: n_embd outputs for the queries
        // and n_gqa each for keys and values. With n_embd 6144 and n_gqa 1024 that is 6144 + 2048
        // = 8192 outputs.
        layer.wqkv = tarn_arch_tensor(m, LLM_TENSOR_ATTN_QKV, "weight", il, {n_embd, n_embd + 2 * n_gqa});
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd, n_embd});
        attn_out_norm[il] = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT_NORM, "weight", il, {n_embd});
        // Maps each row to one routing score per expert; with 16 experts a token gets 16 scores.
        layer.ffn_gate_inp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {n_embd, n_expert});
        // The expert weights are stacked along the third dimension, so one tensor holds this
        // matrix for all experts of the layer.
        layer.ffn_gate_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_EXPS, "weight", il, {n_embd, n_ff, n_expert});
        layer.ffn_down_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {n_ff, n_embd, n_expert});
        layer.ffn_up_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_EXPS, "weight", il, {n_embd, n_ff, n_expert});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_dbrx::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_dbrx::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * self = static_cast<const tarn_model_dbrx *>(model);
    tarn_moe_decoder_recipe r;
    r.check_rot = true;
    r.norm = LLM_NORM_LAYER;
    // Borrowed, not copied: the recipe points into the model's vector, which must stay in place
    // while the layers are built. The common ffn_norm slot is not filled by the loader above.
    r.ffn_norm = &self->attn_out_norm;
    r.ffn_norm_name = "attn_out_norm";
    r.ffn_sum_name = "ffn_out";
    // Captures the graph by pointer, which is sound because the recipe is a local of this
    // constructor and is used up before it returns.
    r.ffn = [this](struct nabla_tensor * cur, int il) {
        const tarn_layer & layer = model->layers[il];
        // the scale key is never read here: 0, no scaling
        return build_moe_ffn(cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps,
                             nullptr, n_expert, n_expert_used, LLM_FFN_SILU, true, 0.0f,
                             TARN_EXPERT_GATING_FUNC_SOFTMAX, il);
    };
    // The inner call runs first and returns the rows after the last layer; the outer one uses the
    // same norm kind as the layers.
    tarn_moe_decoder_output(*this, tarn_decoder_layers(*this, r), LLM_NORM_LAYER);
}

extern const tarn_arch_record tarn_arch_record_dbrx = {{LLM_ARCH_DBRX}, tarn_arch_make<tarn_model_dbrx>};
