// "arctic": besides the usual pre-norm SwiGLU block of width n_embd, every layer runs experts on
// its own norm of the layer input and adds them after the residual sum.
#include "experts.h"

// Loads and builds a decoder whose layers each hold two feed-forward blocks, a dense one and a set
// of experts. The dense block and the attention follow the common SwiGLU recipe, and the expert
// branch is attached to it as a side callback. The branch needs a norm the common layer struct
// lacks, so the model keeps it in ffn_norm_exps, filled during tensor creation and read by the
// callback.
void tarn_model_arctic::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    // Both counts must match; 35 layers with another number of experts gets the unknown label.
    const bool known = hparams.n_expert == 128 && hparams.n_layer() == 35;
    type = tarn_model_type_code(known ? "10B+128x3.66B" : "?B");
}

void tarn_model_arctic::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // Taken from the V width and passed for K as well, so both projections must be equally wide.
    const int64_t n_gqa = hparams.n_embd_v_gqa(0);
    const int64_t n_ff = hparams.n_ff(0);   // the experts' width
    const int64_t n_expert = hparams.n_expert;
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    ffn_norm_exps.assign(hparams.n_layer_all, nullptr);
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        // Q is given n_embd columns, which requires head size times head count to equal n_embd.
        create_tensor_qkv(m, layer, il, n_embd, n_embd, n_gqa, n_gqa, 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd, n_embd});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        // the residual block is n_embd wide
        tarn_create_dense_ffn(m, layer, il, n_embd);
        layer.ffn_gate_inp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {n_embd, n_expert});
        ffn_norm_exps[il] = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM_EXPS, "weight", il, {n_embd});
        layer.ffn_gate_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_EXPS, "weight", il, {n_embd, n_ff, n_expert});
        layer.ffn_down_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {n_ff, n_embd, n_expert});
        layer.ffn_up_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_EXPS, "weight", il, {n_embd, n_ff, n_expert});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_arctic::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_arctic::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * self = static_cast<const tarn_model_arctic *>(model);
    tarn_moe_decoder_recipe r = tarn_swiglu_decoder_recipe(*this);
    r.allow_host_rows = false;
    r.ffn_sum_name = "ffn_out";
    // the expert branch reads the layer input (its output rows on the last layer)
    r.side = [this, self](struct nabla_tensor * inp, int il) {
        const tarn_layer & layer = model->layers[il];
        // Separate from layer.ffn_norm, so the two blocks of a layer each scale their input with
        // their own weights.
        struct nabla_tensor * cur = build_norm(inp, self->ffn_norm_exps[il], nullptr, LLM_NORM_RMS, il);
        cb(cur, "ffn_norm_exps", il);
        // The routing is fixed here and not read from the file: no selection bias, normalised
        // expert weights and a softmax over the router scores.
        cur =
            build_moe_ffn(cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps, nullptr,
                          n_expert, n_expert_used, LLM_FFN_SILU, true, 0.0f, TARN_EXPERT_GATING_FUNC_SOFTMAX, il);
        cb(cur, "ffn_moe_out", il);
        return cur;
    };
    // The layers are built first, and their result is the input of the output stage.
    tarn_moe_decoder_output(*this, tarn_decoder_layers(*this, r));
}

extern const tarn_arch_record tarn_arch_record_arctic = {{LLM_ARCH_ARCTIC}, tarn_arch_make<tarn_model_arctic>};
