// "qwen3moe": per-head Q/K norms and softmax-routed experts with normalised weights. Its weight
// set and expert block serve rnd1 and qwen3vlmoe as well.
#include "qwen.h"

#include <stdexcept>

// Loads a qwen3 decoder with routed experts and builds its graph. Weight creation and the expert
// block take the model or graph as an argument, so other architectures can call them on their own
// objects. The graph constructor wraps build_experts in a callback and gives it to tarn_decoder,
// which supplies the attention part around it. There is no shared expert beside the routed ones.
void tarn_model_qwen3moe::load_arch_hparams(tarn_model_loader & ml) {
    tarn_qwen_read_expert_width(hparams, ml);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    type = tarn_size_label(hparams.n_layer(), {{48, "30B.A3B"}, {94, "235B.A22B"}});
}

void tarn_model_qwen3moe::create_qwen3moe_tensors(tarn_model_base * m) {
    const tarn_hparams & hp = m->hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t n_vocab = m->vocab.n_tokens();
    const int64_t n_expert = hp.n_expert;
    m->tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    m->output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    // Only n_layer() layers are filled, and each takes its expert width from layer 0.
    for (int il = 0; il < (int) hp.n_layer(); il++) {
        tarn_layer & layer = m->layers[il];
        tarn_create_qk_norm_attn_weights(m, layer, il);
        layer.ffn_gate_inp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {n_embd, n_expert});
        if (n_expert == 0) {
            throw std::runtime_error("n_expert must be > 0 for QWEN3MOE");
        }
        // Guards the division below, where n_ff is shared out over the experts used per token.
        if (hp.n_expert_used(0) == 0) {
            throw std::runtime_error("n_expert_used must be > 0 for QWEN3MOE");
        }
        // An explicit expert width wins. Otherwise n_ff 6144 with 8 experts used gives 768 each,
        // rounded down.
        const int64_t e = hp.n_ff_exp(0) != 0 ? (int64_t) hp.n_ff_exp(0) : (int64_t) (hp.n_ff(0) / hp.n_expert_used(0));
        layer.ffn_gate_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_EXPS, "weight", il, {n_embd, e, n_expert});
        layer.ffn_down_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {e, n_embd, n_expert});
        layer.ffn_up_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_EXPS, "weight", il, {n_embd, e, n_expert});
    }
}

void tarn_model_qwen3moe::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    create_qwen3moe_tensors(this);
}

struct nabla_tensor * tarn_model_qwen3moe::build_experts(const llm_graph_context & g, struct nabla_tensor * cur,
                                                         int il) {
    const tarn_layer & layer = g.model->layers[il];
    // The true after LLM_FFN_SILU rescales the chosen weights to a sum of one: two experts at 0.5
    // and 0.25 count as 2/3 and 1/3.
    cur = g.build_moe_ffn(cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps, nullptr,
                          g.n_expert, g.n_expert_used, LLM_FFN_SILU, true, 0.0f, TARN_EXPERT_GATING_FUNC_SOFTMAX, il);
    g.cb(cur, "ffn_moe_out", il);
    return cur;
}

std::unique_ptr<llm_graph_context> tarn_model_qwen3moe::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_qwen3moe::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_decoder_recipe r;
    r.allow_host_rows = false;
    r.qk_norm = tarn_decoder_qk_norm::head;
    r.record_layer_inp = true;
    // The callback adds no residual; it returns just the expert output for the normed input it
    // gets.
    r.ffn = [this](struct nabla_tensor * x, int il) { return build_experts(*this, x, il); };
    tarn_decoder(*this, r);
}

extern const tarn_arch_record tarn_arch_record_qwen3moe = {{LLM_ARCH_QWEN3MOE}, tarn_arch_make<tarn_model_qwen3moe>};
