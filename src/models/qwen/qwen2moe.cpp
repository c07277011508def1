// "qwen2moe": softmax-routed experts whose probabilities are used unnormalised, plus one shared
// expert scaled by a per-token sigmoid gate.
#include "qwen.h"

#include <stdexcept>

// Loads a qwen2 decoder whose feed-forward step is a mixture of experts, and builds its graph.
// Each layer gets a router, a stack of routed experts and one shared expert; the shared expert's
// gate vectors live in ffn_gate_inp_shexp on the model, outside tarn_layer. The graph constructor
// passes a feed-forward callback to tarn_decoder, and that callback reads both places by layer
// index, so load_arch_tensors must have filled them first.
void tarn_model_qwen2moe::load_arch_hparams(tarn_model_loader & ml) {
    tarn_qwen_read_expert_width(hparams, ml);
    ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hparams.n_ff_shexp, false);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    type = tarn_size_label(hparams.n_layer(), {{24, "A2.7B"}, {28, "57B.A14B"}});
}

void tarn_model_qwen2moe::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_embd_v_gqa = hparams.n_embd_v_gqa(0);
    const int64_t n_expert = hparams.n_expert;
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    // The output matrix is required here; there is no fall back to the token embedding as in
    // qwen2.
    output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_vocab});
    // Sized by n_layer_all while the loop below fills only the first n_layer() entries, so any
    // later entry stays null.
    ffn_gate_inp_shexp.assign(hparams.n_layer_all, nullptr);
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        create_tensor_qkv(m, layer, il, n_embd, n_embd, n_embd_v_gqa, n_embd_v_gqa, 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd, n_embd});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        layer.ffn_gate_inp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {n_embd, n_expert});
        if (n_expert == 0) {
            throw std::runtime_error("n_expert must be > 0 for QWEN2MOE");
        }
        // The count divides n_ff in the width fallback below, so a zero has to stop the load
        // before that point.
        if (hparams.n_expert_used(0) == 0) {
            throw std::runtime_error("n_expert_used must be > 0 for QWEN2MOE");
        }
        // An expert width of 0 means none was given, and n_ff is then split over the experts used
        // per token: n_ff 8000 with 8 used gives 1000. The division drops any remainder.
        const int64_t e = hparams.n_ff_exp(0) != 0 ? (int64_t) hparams.n_ff_exp(0)
                                                   : (int64_t) (hparams.n_ff(0) / hparams.n_expert_used(0));
        layer.ffn_gate_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_EXPS, "weight", il, {n_embd, e, n_expert});
        // The down projection swaps the first two sizes of gate and up, since it maps from the
        // expert width back to n_embd. The last dimension picks the expert in all three.
        layer.ffn_down_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {e, n_embd, n_expert});
        layer.ffn_up_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_EXPS, "weight", il, {n_embd, e, n_expert});
        // The shared expert falls back to the whole n_ff, not to a share of it, because there is
        // just one.
        const int64_t s = hparams.n_ff_shexp != 0 ? (int64_t) hparams.n_ff_shexp : (int64_t) hparams.n_ff(0);
        ffn_gate_inp_shexp[il] = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP_SHEXP, "weight", il, {n_embd});
        layer.ffn_gate_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il, {n_embd, s});
        layer.ffn_down_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il, {s, n_embd});
        layer.ffn_up_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_SHEXP, "weight", il, {n_embd, s});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_qwen2moe::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_qwen2moe::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * m = static_cast<const tarn_model_qwen2moe *>(model);
    tarn_decoder_recipe r;
    r.allow_host_rows = false;
    // The callback captures the graph and the model as pointers. The recipe that holds it is a
    // local of this constructor, so both are alive for as long as the recipe is.
    r.ffn = [this, m](struct nabla_tensor * x, int il) {
        const tarn_layer & layer = model->layers[il];
        // The false after LLM_FFN_SILU leaves the chosen probabilities as the softmax gave them:
        // two experts at 0.5 and 0.2 keep a total weight of 0.7. qwen3moe passes true in this
        // place.
        struct nabla_tensor * moe =
            build_moe_ffn(x, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps, nullptr,
                          n_expert, n_expert_used, LLM_FFN_SILU, false, 0.0f, TARN_EXPERT_GATING_FUNC_SOFTMAX, il);
        cb(moe, "ffn_moe_out", il);
        // the router vector is stored as one row: a [n_embd, 1] product gives one logit per token
        struct nabla_tensor * g = build_lora_mm(m->ffn_gate_inp_shexp[il], x);
        cb(g, "ffn_shexp_gate_inp", il);
        struct nabla_tensor * gate = nabla_sigmoid(ctx0, g);
        cb(gate, "ffn_shexp_gate", il);
        struct nabla_tensor * sh =
            build_ffn(x, layer.ffn_up_shexp, nullptr, nullptr, layer.ffn_gate_shexp, nullptr, nullptr,
                      layer.ffn_down_shexp, nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        cb(sh, "ffn_shexp", il);
        // The gate holds one value between 0 and 1 per token and scales that token's whole row: a
        // logit of 0 halves the shared expert's output.
        sh = nabla_mul(ctx0, sh, gate);
        cb(sh, "ffn_shexp_out", il);
        struct nabla_tensor * out = nabla_add(ctx0, moe, sh);
        cb(out, "ffn_out", il);
        return out;
    };
    tarn_decoder(*this, r);
}

extern const tarn_arch_record tarn_arch_record_qwen2moe = {{LLM_ARCH_QWEN2MOE}, tarn_arch_make<tarn_model_qwen2moe>};
