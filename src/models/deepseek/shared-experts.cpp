// What the shared-expert and latent-attention decoders share: their hyper-parameter keys and
// load-time refusals, their expert and dense feed-forward weights and blocks, and the rope record
// that takes the context's frequency values on every layer.
#include "deepseek.h"

#include <stdexcept>
#include <string>

// The call is qualified with tarn_model::, so the base version runs even when the model's own
// class overrides layer_attn_params; an override can therefore use this helper without calling
// itself again. Only freq_base and freq_scale are then replaced, and they are the same for any il.
// The other fields stay as the base version set them for that layer.
tarn_rope_params layer_attn_params_ctx_rope(const tarn_model & model, const tarn_rope_cparams & cp, uint32_t il) {
    tarn_rope_params rp = model.tarn_model::layer_attn_params(cp, il);
    rp.freq_base = cp.rope_freq_base;
    rp.freq_scale = cp.rope_freq_scale;
    return rp;
}

// The last argument of get_key says whether the key is required, hence the negation of
// shared_optional. The expert feed-forward length may be one number or an array over n_layer_all
// entries, which counts the next-n layers too.
void tarn_read_shared_expert_keys(tarn_hparams & hparams, tarn_model_loader & ml, bool shared_optional) {
    ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hparams.n_layer_dense_lead, false);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp_arr, hparams.n_layer_all, true);
    ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hparams.n_expert_shared, !shared_optional);
}

void tarn_read_expert_weighting_keys(tarn_hparams & hparams, tarn_model_loader & ml) {
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hparams.expert_weights_scale, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hparams.expert_weights_norm, false);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hparams.expert_gating_func, false);
    // Zero stands for "not set", so a file that stores 0 is treated like one without the key. The
    // default here is sigmoid, while xing4_0 reads its own keys and falls back to softmax.
    if (hparams.expert_gating_func == 0) {
        // no gating at all would stop the process at the first graph
        hparams.expert_gating_func = TARN_EXPERT_GATING_FUNC_SIGMOID;
    }
}

// Works on values already read, so the dense lead, the gating function and the per-layer expert
// counts must be in hparams before the call. Bad values end in a std::runtime_error that names the
// key, which stops the load.
void tarn_check_expert_routing(const tarn_hparams & hparams, tarn_model_loader & ml, bool check_gating) {
    if (hparams.n_layer_dense_lead >= hparams.n_layer()) {
        return;   // every layer dense: no router runs
    }
    // The test relies on the gating values being consecutive: 1 to 4 pass, while 0 and 5 are
    // refused. A caller that has not settled a default for 0 can skip it with check_gating =
    // false.
    if (check_gating && (hparams.expert_gating_func < TARN_EXPERT_GATING_FUNC_SOFTMAX ||
                         hparams.expert_gating_func > TARN_EXPERT_GATING_FUNC_SQRT_SOFTPLUS)) {
        throw std::runtime_error(ml.kv(LLM_KV_EXPERT_GATING_FUNC) + " = " + std::to_string(hparams.expert_gating_func) +
                                 " is not a gating function (1 softmax, 2 sigmoid, 3 softmax over the chosen, "
                                 "4 sqrtsoftplus)");
    }
    // The graph code passes one n_expert_used for whichever layer it builds, so each layer must
    // agree with layer 0. Dense leading layers are compared as well, next-n layers lie beyond
    // n_layer() and are not, and a single-layer model has nothing to compare.
    for (uint32_t il = 1; il < hparams.n_layer(); il++) {
        if (hparams.n_expert_used(il) != hparams.n_expert_used(0)) {
            throw std::runtime_error(ml.kv(LLM_KV_EXPERT_USED_COUNT) +
                                     " differs between layers; this architecture uses one count for all layers");
        }
    }
}

// Shapes give the input width first: gate and up widen n_embd to n_ff, and down brings it back.
// The same flags apply to all three weights, so they are required or optional together.
void tarn_create_dense_ffn(tarn_model_base * m, tarn_layer & layer, int il, int64_t n_ff, int flags) {
    const int64_t n_embd = m->hparams.n_embd;
    layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff}, flags);
    layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd}, flags);
    layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff}, flags);
}

// Each bias is as long as its weight's output, so n_ff for gate and up but n_embd for down. Only
// the biases are optional. tarn_build_dense_ffn passes no bias tensors, so a layer that has them
// needs a graph block that does.
void tarn_create_dense_ffn_opt_bias(tarn_model_base * m, tarn_layer & layer, int il, int64_t n_ff) {
    const int64_t n_embd = m->hparams.n_embd;
    const int NR = m->TENSOR_NOT_REQUIRED;
    tarn_create_dense_ffn(m, layer, il, n_ff);
    layer.ffn_gate_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "bias", il, {n_ff}, NR);
    layer.ffn_down_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "bias", il, {n_embd}, NR);
    layer.ffn_up_b = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "bias", il, {n_ff}, NR);
}

void tarn_create_shexp_nextn_layer(tarn_model_base * m, tarn_layer & layer, tarn_shexp_layer & x, int il, int flags) {
    const int64_t n_embd = m->hparams.n_embd;
    const int64_t n_vocab = m->vocab.n_tokens();
    // Adds "not required" to the caller's flags for the three tensors a file may leave out: the
    // head's own embedding table, its output matrix and its output norm. The projection and the
    // two input norms keep the plain flags.
    const int fo = flags | m->TENSOR_NOT_REQUIRED;
    // Takes two n_embd vectors side by side and returns one, which is why the input width is
    // doubled.
    layer.nextn_eh_proj = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_EH_PROJ, "weight", il, {2 * n_embd, n_embd}, flags);
    x.nextn_enorm = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_ENORM, "weight", il, {n_embd}, flags);
    x.nextn_hnorm = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_HNORM, "weight", il, {n_embd}, flags);
    x.nextn_embed_tokens = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_EMBED_TOKENS, "weight", il, {n_embd, n_vocab}, fo);
    layer.nextn_shared_head_head =
        tarn_arch_tensor(m, LLM_TENSOR_NEXTN_SHARED_HEAD_HEAD, "weight", il, {n_embd, n_vocab}, fo);
    x.nextn_shared_head_norm = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_SHARED_HEAD_NORM, "weight", il, {n_embd}, fo);
}

// Checks what a next-n graph relies on and returns the extra weights of that layer. The order
// matters: the layer count is verified before layers and lx are indexed at n_layer, the first slot
// after the trunk. The cast holds only for models derived from tarn_model_shexp_base.
const tarn_shexp_layer & tarn_require_mla_nextn(const llm_graph_context & g, const char * who) {
    const std::string w(who);
    tarn_graph_require(g.hparams.n_layer_nextn > 0,
                       ("hparams.n_layer_nextn > 0 && \"" + w + " MTP requires n_layer_nextn > 0\"").c_str());
    tarn_graph_require(
        g.hparams.n_layer_nextn == 1,
        ("hparams.n_layer_nextn == 1 && \"" + w + " MTP currently only supports a single MTP block\"").c_str());
    tarn_graph_require(g.hparams.is_mla(), ("hparams.is_mla() && \"" + w + " MTP requires MLA\"").c_str());
    const tarn_layer & layer = g.model->layers[g.n_layer];
    const tarn_shexp_layer & x = static_cast<const tarn_model_shexp_base *>(g.model)->lx[g.n_layer];
    tarn_graph_require(layer.nextn_eh_proj != nullptr, "layer.nextn.eh_proj && \"MTP block missing nextn.eh_proj\"");
    tarn_graph_require(x.nextn_enorm != nullptr, "layer.nextn.enorm && \"MTP block missing nextn.enorm\"");
    tarn_graph_require(x.nextn_hnorm != nullptr, "layer.nextn.hnorm && \"MTP block missing nextn.hnorm\"");
    return x;
}

// tok starts as null and is filled in by tarn_build_mtp_input, so that call has to come before the
// join. Without an embedding table of its own, the head looks tokens up in the main model's table.
struct nabla_tensor * tarn_build_shexp_nextn_join(llm_graph_context & g, const tarn_shexp_layer & x, int il) {
    struct nabla_tensor * tok = nullptr;
    struct nabla_tensor * table = x.nextn_embed_tokens != nullptr ? x.nextn_embed_tokens : g.model->tok_embd;
    struct nabla_tensor * h = tarn_build_mtp_input(g, table, il, tok);
    return tarn_build_nextn_join(g, g.model->layers[il], x.nextn_enorm, x.nextn_hnorm, tok, h, il);
}

void tarn_create_shared_expert_layer(tarn_model_base * m, tarn_layer & layer, int il, int64_t n_ff_exp, int64_t shared,
                                     struct nabla_tensor ** exp_probs_b, bool fused_gate_up, int flags) {
    const int64_t n_embd = m->hparams.n_embd;
    const int64_t n_expert = m->hparams.n_expert;
    // before the router: a zero expert count would otherwise surface as that weight's shape error
    tarn_require_experts(m->hparams, nullptr);
    layer.ffn_gate_inp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {n_embd, n_expert}, flags);
    // A null pointer means the architecture has no routing bias. Otherwise the bias is looked up
    // but stays optional, whatever the flags say about the other weights.
    if (exp_probs_b != nullptr) {
        *exp_probs_b =
            tarn_arch_tensor(m, LLM_TENSOR_EXP_PROBS_B, "bias", il, {n_expert}, flags | m->TENSOR_NOT_REQUIRED);
    }
    // In the fused case create_tensor_gate_up_exps takes care of gate and up, so only down is
    // created here. The builders pass ffn_gate_up_exps along with the separate tensors, which lets
    // one graph serve either layout.
    if (fused_gate_up) {
        layer.ffn_down_exps =
            tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {n_ff_exp, n_embd, n_expert}, flags);
        create_tensor_gate_up_exps(m, layer, il, n_embd, n_ff_exp, n_expert, flags);
    } else {
        layer.ffn_gate_exps =
            tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_EXPS, "weight", il, {n_embd, n_ff_exp, n_expert}, flags);
        layer.ffn_down_exps =
            tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {n_ff_exp, n_embd, n_expert}, flags);
        layer.ffn_up_exps =
            tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_EXPS, "weight", il, {n_embd, n_ff_exp, n_expert}, flags);
    }
    // The shared experts form one plain block without an expert dimension. `shared` is their
    // combined width: with n_ff_exp = 1000 and 2 shared experts the caller passes 2000.
    layer.ffn_gate_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il, {n_embd, shared}, flags);
    layer.ffn_down_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il, {shared, n_embd}, flags);
    layer.ffn_up_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_SHEXP, "weight", il, {n_embd, shared}, flags);
}

struct nabla_tensor * tarn_build_shared_expert_ffn(const llm_graph_context & g, struct nabla_tensor * cur, int il,
                                                   struct nabla_tensor * exp_probs_b, bool norm_w, int32_t gating) {
    const tarn_layer & layer = g.model->layers[il];
    // The weight scale is taken from hparams, but normalisation and gating come from the
    // arguments, so a caller has to pass its own settings for these two.
    struct nabla_tensor * moe =
        g.build_moe_ffn(cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps,
                        exp_probs_b, g.n_expert, g.n_expert_used, LLM_FFN_SILU, norm_w, g.hparams.expert_weights_scale,
                        gating, il, nullptr, layer.ffn_gate_up_exps);
    g.cb(moe, "ffn_moe_out", il);
    return tarn_build_shared_expert_join(g, cur, moe, il);
}

struct nabla_tensor * tarn_build_shared_expert_join(const llm_graph_context & g, struct nabla_tensor * cur,
                                                    struct nabla_tensor * moe, int il, const char * prefix) {
    const tarn_layer & layer = g.model->layers[il];
    const std::string p(prefix);
    // The shared experts read cur, the same input the routed experts had, and not moe. Their
    // output is added without a routing weight, so they contribute to every token.
    struct nabla_tensor * sh =
        g.build_ffn(cur, layer.ffn_up_shexp, nullptr, nullptr, layer.ffn_gate_shexp, nullptr, nullptr,
                    layer.ffn_down_shexp, nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
    g.cb(sh, (p + "ffn_shexp").c_str(), il);
    struct nabla_tensor * out = nabla_add(g.ctx0, moe, sh);
    g.cb(out, (p + "ffn_out").c_str(), il);
    return out;
}

struct nabla_tensor * tarn_build_dense_ffn(const llm_graph_context & g, struct nabla_tensor * cur, int il) {
    const tarn_layer & layer = g.model->layers[il];
    // Gate and up both read cur; the SiLU of the gate multiplies the up result before down
    // projects it back to n_embd.
    struct nabla_tensor * out = g.build_ffn(cur, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr,
                                            layer.ffn_down, nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
    g.cb(out, "ffn_out", il);
    return out;
}

// Keys read without a final false are required: the shared-expert count, both latent ranks and the
// three indexer values. Unlike tarn_read_expert_weighting_keys, nothing here replaces a gating
// function of 0, so a caller that passes gating_required = false has to settle that case itself.
void tarn_read_dsa_keys(tarn_hparams & hparams, tarn_model_loader & ml, bool gating_required) {
    ml.get_arr(LLM_KV_ROPE_DIMENSION_SECTIONS, hparams.rope_sections, false);
    ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hparams.n_expert_shared);
    ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hparams.n_layer_dense_lead, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hparams.expert_weights_scale, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hparams.expert_weights_norm, false);
    ml.get_key(LLM_KV_ATTENTION_Q_LORA_RANK, hparams.n_lora_q);
    ml.get_key(LLM_KV_ATTENTION_KV_LORA_RANK, hparams.n_lora_kv);
    ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH_MLA, hparams.n_embd_head_k_mla_impl, false);
    ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH_MLA, hparams.n_embd_head_v_mla_impl, false);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_HEAD_COUNT, hparams.indexer_n_head);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_KEY_LENGTH, hparams.indexer_head_size);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_TOP_K, hparams.indexer_top_k);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hparams.expert_gating_func, gating_required);
}
