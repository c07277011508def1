// "flint": expert decoder with per-head RMS-normed Q and K, attention sinks, windowed and full
// layers and rope flags read per layer from the file, dense leading layers and one shared expert
// beside the routed ones.
#include "experts.h"

#include <stdexcept>

// Teaches the loader one expert decoder: its hyperparameters, its tensors and its compute graph.
// The hyperparameters have to be read first, because the tensor shapes and the split between dense
// and expert layers are taken from them. The tensors land in the common layer structs, with the
// sinks and the router bias kept beside them in vectors indexed by layer. The graph constructor
// then describes the architecture in a recipe, pointing at those vectors, and tarn_decoder builds
// the layers from it.
void tarn_model_flint::load_arch_hparams(tarn_model_loader & ml) {
    tarn_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hp.n_layer_dense_lead);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, true);
    ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    // Optional: a file without this key leaves the value hparams already holds.
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hp.expert_gating_func);
    ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp);
    // The window and rope flags are separate arrays, so whether a layer is windowed does not
    // decide whether it is rotated.
    ml.get_arr(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hp.swa_layers, true);
    ml.get_arr(LLM_KV_ATTENTION_ROPE_PATTERN, hp.rope_layers, true);
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    hp.swa_type = TARN_SWA_TYPE_STANDARD;
    type = tarn_model_type_code("?B");
}

tarn_rope_params tarn_model_flint::layer_attn_params(const tarn_rope_cparams & cp, uint32_t il) const {
    return tarn_layer_attn_params_ctx_freq(*this, cp, il);
}

void tarn_model_flint::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const tarn_hparams & hp = hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // Head counts and widths are taken from layer 0 and reused for the whole stack, so the shapes
    // below assume layers of equal size.
    const int64_t n_head = hp.n_head(0);
    const int64_t n_embd_head_k = hp.n_embd_head_k(0);
    // The joint query width need not equal n_embd: 64 heads of 128 give 8192 even if n_embd is
    // 4096, and wo projects back down.
    const int64_t n_embd_q = n_embd_head_k * n_head;
    const int64_t n_ff = hp.n_ff(0);
    const int64_t n_ff_exp = hp.n_ff_exp(0);
    const int64_t n_ff_shexp = hp.n_ff_shexp;
    const int64_t n_expert = hp.n_expert;
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_vocab});
    // Sized before the loop because entries are set by index. Dense layers keep a null
    // exp_probs_b.
    attn_sinks.assign(hp.n_layer(), nullptr);
    exp_probs_b.assign(hp.n_layer(), nullptr);
    for (int il = 0; il < (int) hp.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        create_tensor_qkv(m, layer, il, n_embd, n_embd_q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd_q, n_embd});
        // As long as one head, not the full projection, so the heads share the same norm weights.
        layer.attn_k_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "weight", il, {n_embd_head_k});
        layer.attn_q_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {n_embd_head_k});
        attn_sinks[il] = tarn_arch_tensor(m, LLM_TENSOR_ATTN_SINKS, "weight", il, {n_head});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        // With a lead of 3, layers 0 to 2 are dense and layer 3 is the first with experts. The
        // graph repeats this test; if the two disagreed, it would reach for tensors that were not
        // created here.
        if ((uint32_t) il < hp.n_layer_dense_lead) {
            layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff});
            layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
            layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
            continue;
        }
        layer.ffn_gate_inp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {n_embd, n_expert});
        exp_probs_b[il] = tarn_arch_tensor(m, LLM_TENSOR_EXP_PROBS_B, "bias", il, {n_expert}, TENSOR_NOT_REQUIRED);
        // Placed after the dense branch, so a file whose layers are all dense may have no experts.
        if (n_expert == 0) {
            throw std::runtime_error("n_expert must be > 0");
        }
        if (hp.n_expert_used(0) == 0) {
            throw std::runtime_error("n_expert_used must be > 0");
        }
        // The experts are stacked along the last dimension, one slice per expert.
        layer.ffn_gate_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_EXPS, "weight", il, {n_embd, n_ff_exp, n_expert});
        layer.ffn_down_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {n_ff_exp, n_embd, n_expert});
        layer.ffn_up_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_EXPS, "weight", il, {n_embd, n_ff_exp, n_expert});
        layer.ffn_gate_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il, {n_embd, n_ff_shexp});
        layer.ffn_down_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il, {n_ff_shexp, n_embd});
        layer.ffn_up_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_SHEXP, "weight", il, {n_embd, n_ff_shexp});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_flint::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_flint::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * self = static_cast<const tarn_model_flint *>(model);
    tarn_decoder_recipe r;
    r.record_layer_inp = true;
    r.attn = tarn_decoder_attn::iswa;
    // rotary dimension count 0 on a layer whose rope flag is 0: the rope passes it through
    r.qk_norm = tarn_decoder_qk_norm::head;
    // The recipe holds the address of the model's vector, so the model must outlive graph
    // building.
    r.sinks = &self->attn_sinks;
    // The choice is made while the graph is built, so a layer contains one kind of block and no
    // runtime branch.
    r.ffn = [this, self](struct nabla_tensor * cur, int il) {
        return (uint32_t) il < hparams.n_layer_dense_lead
                   ? tarn_build_dense_ffn(*this, cur, il)
                   : tarn_build_shared_expert_ffn(*this, cur, il, self->exp_probs_b[il], hparams.expert_weights_norm,
                                                  (int32_t) hparams.expert_gating_func);
    };
    tarn_decoder(*this, r);
}

// A namespace-scope const has internal linkage by default; extern lets other source files refer to
// the record.
extern const tarn_arch_record tarn_arch_record_flint = {{LLM_ARCH_FLINT}, tarn_arch_make<tarn_model_flint>};
