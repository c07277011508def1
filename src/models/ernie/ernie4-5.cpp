// "ernie4_5" and "ernie4_5-moe": one hyper-parameter and weight loader (also paddleocr's) for a
// pre-norm decoder whose attention-output bias is loaded but not applied; ernie4_5-moe puts experts
// (with an optional selection bias and shared experts) on every n_moe_layer_step-th layer after
// its dense lead.
#include "ernie.h"

#include <stdexcept>

namespace {

// Loads settings and weights for a family of decoders and builds the dense and the expert graph.
// The settings are read first; the tensor step and the expert graph then both ask is_expert_layer
// which kind of feed-forward block a layer has, so the weights declared and the weights used
// agree. Both graphs pass a recipe to tarn_decoder_layers and the result to
// tarn_moe_decoder_output. The message below is shared by the two places that refuse a zero layer
// step.
const char * const ERNIE_STEP_ZERO = "Ernie 4.5 MoE requires n_moe_layer_step > 0";

}   // namespace

void tarn_model_ernie4_5::load_arch_hparams(tarn_model_loader & ml) {
    // four sections: an array of exactly four or one value for all
    ml.get_key_or_arr(LLM_KV_ROPE_DIMENSION_SECTIONS, hparams.rope_sections, 4, false);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    // The dense architectures skip these keys, so a file of theirs need not contain them. Within
    // the block the shared-expert width and the dense lead are optional, while the expert width
    // and the layer step are required.
    if (arch == LLM_ARCH_ERNIE4_5_MOE) {
        ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp_arr, hparams.n_layer_all, true);
        ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hparams.n_ff_shexp, false);
        ml.get_key(LLM_KV_INTERLEAVE_MOE_LAYER_STEP, hparams.n_moe_layer_step);
        ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hparams.n_layer_dense_lead, false);
        // refused here rather than when the first graph is built
        if (hparams.n_moe_layer_step == 0) {
            throw std::runtime_error(ERNIE_STEP_ZERO);
        }
        tarn_check_expert_routing(hparams, ml, false);
    }
    type = tarn_size_label(hparams.n_layer(), {{18, "0.3B"}, {28, "21B.A3B"}, {54, "300B.A47B"}});
}

// The layer index is counted from one for the step test. With a dense lead of 3 and a step of 2,
// layers 3, 5 and 7 have experts (4, 6 and 8 divide by 2), while layer 1 is still in the lead. The
// step > 0 test must stand before the modulo, which would otherwise divide by zero.
bool tarn_model_ernie4_5::is_expert_layer(uint32_t il) const {
    const uint32_t step = hparams.n_moe_layer_step;
    return arch == LLM_ARCH_ERNIE4_5_MOE && step > 0 && il >= hparams.n_layer_dense_lead && (il + 1) % step == 0;
}

void tarn_model_ernie4_5::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // Query width is key head size times head count and need not equal n_embd, so the output
    // projection maps from n_q back to n_embd.
    const int64_t n_q = (int64_t) hparams.n_embd_head_k(0) * hparams.n_head(0);
    const int64_t n_gqa = hparams.n_embd_v_gqa(0);
    const int64_t n_expert = hparams.n_expert;
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    // One slot per layer, null by default. The expert graph passes the slot on as it is, so null
    // stands for a layer without a selection bias.
    exp_probs_b.assign(hparams.n_layer_all, nullptr);
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        create_tensor_qkv(m, layer, il, n_embd, n_q, n_gqa, n_gqa, 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_q, n_embd});
        // Optional, and used by the paddleocr graph, which turns on attn_out_bias in its recipe.
        layer.bo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "bias", il, {n_embd}, TENSOR_NOT_REQUIRED);
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        // A layer gets either dense or expert weights, not both, which is why the graph must
        // choose with the same test.
        if (!is_expert_layer((uint32_t) il)) {
            tarn_create_dense_ffn(m, layer, il, hparams.n_ff(0));
            continue;
        }
        const int64_t n_ff_exp = hparams.n_ff_exp(0);
        layer.ffn_gate_inp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {n_embd, n_expert});
        exp_probs_b[il] = tarn_arch_tensor(m, LLM_TENSOR_EXP_PROBS_B, "bias", il, {n_expert}, TENSOR_NOT_REQUIRED);
        layer.ffn_gate_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_EXPS, "weight", il, {n_embd, n_ff_exp, n_expert},
                                               TENSOR_NOT_REQUIRED);
        layer.ffn_down_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {n_ff_exp, n_embd, n_expert});
        layer.ffn_up_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_EXPS, "weight", il, {n_embd, n_ff_exp, n_expert});
        const int64_t shared = hparams.n_ff_shexp;
        // The expert graph tests the same width before it uses these tensors; the two conditions
        // have to stay in step.
        if (shared > 0) {
            layer.ffn_gate_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il, {n_embd, shared});
            layer.ffn_down_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il, {shared, n_embd});
            layer.ffn_up_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_SHEXP, "weight", il, {n_embd, shared});
        }
    }
}

std::unique_ptr<llm_graph_context> tarn_model_ernie4_5::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_ernie4_5::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    // the plain recipe leaves the loaded output bias out
    tarn_moe_decoder_output(*this, tarn_decoder_layers(*this, tarn_swiglu_decoder_recipe(*this)));
}

std::unique_ptr<llm_graph_context> tarn_model_ernie4_5_moe::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_ernie4_5_moe::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * self = static_cast<const tarn_model_ernie4_5_moe *>(model);
    // With a step of 0, is_expert_layer would report every layer as dense and the graph would look
    // for dense weights throughout, so building stops instead.
    if (hparams.n_moe_layer_step == 0) {
        throw std::runtime_error(ERNIE_STEP_ZERO);
    }
    // Starts from the same recipe as the dense graph and overrides only what differs, chiefly the
    // feed-forward callback.
    tarn_moe_decoder_recipe r = tarn_swiglu_decoder_recipe(*this);
    r.allow_host_rows = false;
    r.name_attn_out = true;
    r.ffn_sum_name = "ffn_out";
    r.ffn = [this, self](struct nabla_tensor * cur, int il) {
        const tarn_layer & layer = model->layers[il];
        if (!self->is_expert_layer((uint32_t) il)) {
            // Gate and up run in parallel with SiLU on the gate, for the layers in the dense lead
            // and those between expert layers.
            return build_ffn(cur, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down,
                             nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        }
        // the scale key is never read here: 0, no scaling
        if (hparams.n_ff_shexp > 0) {
            return tarn_build_shared_expert_ffn(*this, cur, il, self->exp_probs_b[il], true,
                                                TARN_EXPERT_GATING_FUNC_SOFTMAX);
        }
        // Without shared experts the routed output is the whole block: softmax over the router
        // scores, with n_expert_used of the n_expert experts taking part per token.
        struct nabla_tensor * moe = build_moe_ffn(cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps,
                                                  layer.ffn_down_exps, self->exp_probs_b[il], n_expert, n_expert_used,
                                                  LLM_FFN_SILU, true, 0.0f, TARN_EXPERT_GATING_FUNC_SOFTMAX, il);
        cb(moe, "ffn_moe_out", il);
        return moe;
    };
    tarn_moe_decoder_output(*this, tarn_decoder_layers(*this, r));
}

extern const tarn_arch_record tarn_arch_record_ernie4_5 = {{LLM_ARCH_ERNIE4_5}, tarn_arch_make<tarn_model_ernie4_5>};
extern const tarn_arch_record tarn_arch_record_ernie4_5_moe = {{LLM_ARCH_ERNIE4_5_MOE},
                                                               tarn_arch_make<tarn_model_ernie4_5_moe>};
