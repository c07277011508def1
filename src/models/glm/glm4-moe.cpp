// "glm4moe": a pre-norm decoder with optional per-head Q/K norms before rope, leading dense SwiGLU
// layers, then sigmoid-routed experts with a selection bias beside always-on shared experts. Its
// files may carry one next-n layer, which the MTP graph runs over the trunk's final hidden states.
#include "glm.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace {

// Callers pass "" for trunk layers and "mtp_" for the next-n layer, so one block gives
// "ffn_moe_out" in the trunk and "mtp_ffn_moe_out" in the MTP graph.
std::string named(const char * prefix, const char * name) { return std::string(prefix) + name; }

// Attention half of a layer on its normed input: projections, optional per-head norms, rope and
// the attention over the KV cache.
struct nabla_tensor * glm4_moe_attention(const llm_graph_context & g, llm_graph_input_attn_kv * inp_attn,
                                         struct nabla_tensor * cur, struct nabla_tensor * inp_pos, int il,
                                         const char * prefix) {
    const tarn_layer & layer = g.model->layers[il];
    // The head size of layer 0 stands for every layer, as it does for the shapes in
    // load_arch_tensors.
    const int64_t n_embd_head = g.hparams.n_embd_head_v(0);
    llm_graph_qkv qkv;
    g.build_qkv_simple(qkv, layer, cur, n_embd_head, g.n_head, g.n_head_kv, il);
    struct nabla_tensor * Q = qkv.Q;
    struct nabla_tensor * K = qkv.K;
    // Both norms are loaded as optional, so a null weight means the file has none and the
    // projection goes on unchanged. They must come before the rope: the weights scale each
    // component on its own, so norming after the rotation would give different queries and keys.
    if (layer.attn_q_norm != nullptr) {
        Q = g.build_norm(Q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
        g.cb(Q, named(prefix, "Qcur_normed").c_str(), il);
    }
    if (layer.attn_k_norm != nullptr) {
        K = g.build_norm(K, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
        g.cb(K, named(prefix, "Kcur_normed").c_str(), il);
    }
    Q = g.build_rope(Q, inp_pos, il);
    K = g.build_rope(K, inp_pos, il);
    g.cb(Q, named(prefix, "Qcur").c_str(), il);
    g.cb(K, named(prefix, "Kcur").c_str(), il);
    g.cb(qkv.V, named(prefix, "Vcur").c_str(), il);
    // Dot products grow with the head size, so the scores are scaled by 1 / sqrt(n_embd_head); a
    // head of 128 gives about 0.088.
    const float kq_scale = 1.0f / std::sqrt((float) n_embd_head);
    return g.build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, Q, K, qkv.V, nullptr, nullptr, nullptr, kq_scale, il);
}

}   // namespace

void tarn_model_glm4_moe::load_arch_hparams(tarn_model_loader & ml) {
    tarn_read_shared_expert_keys(hparams, ml);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    // Optional: a file without sections still loads and runs on tokens. The trunk graph takes
    // embeddings only when the first two sections are both positive.
    ml.get_arr(LLM_KV_ROPE_DIMENSION_SECTIONS, hparams.rope_sections, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hparams.expert_weights_scale, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hparams.expert_weights_norm, false);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hparams.expert_gating_func, false);
    // Zero counts as "not set", so a file that names no gating function gets sigmoid routing.
    if (hparams.expert_gating_func == 0) {
        hparams.expert_gating_func = TARN_EXPERT_GATING_FUNC_SIGMOID;
    }
    // the expert block always adds the shared experts; without them it cannot run
    if (hparams.n_layer_dense_lead < hparams.n_layer_all && hparams.n_expert_shared == 0) {
        // The test compares with n_layer_all, so next-n layers count as well: 46 dense lead layers
        // plus one next-n layer make 46 < 47, and the file still needs shared experts.
        throw std::runtime_error("glm4moe: mixture-of-experts layers need shared experts (" +
                                 ml.kv(LLM_KV_EXPERT_SHARED_COUNT) + " is 0)");
    }
    // The label goes by trunk layers only; a file with 46 of them and one next-n layer is still
    // "106B.A12B".
    type = tarn_size_label(hparams.n_layer(), {{46, "106B.A12B"}, {48, "102B.A12B"}, {92, "355B.A32B"}});
}

void tarn_model_glm4_moe::load_arch_tensors(tarn_model_loader & ml) {
    tarn_model_base * m = this;
    // The pair holds the load flags for trunk layers (first) and for next-n layers (second); the
    // loop below picks one per layer.
    const auto flags = create_tensor_nextn(ml, LLM_TENSOR_ATTN_NORM);
    tarn_require_experts(hparams, "GLM4_MOE MoE layers");
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_embd_head_k = hparams.n_embd_head_k(0);
    const int64_t n_qo = n_embd_head_k * hparams.n_head(0);
    const int64_t n_ff = hparams.n_ff(0);
    // Width of one expert. If the file gives none, the dense width is divided among the experts a
    // token uses: n_ff 8192 with 8 used gives 1024.
    const int64_t n_ff_e =
        hparams.n_ff_exp(0) != 0 ? (int64_t) hparams.n_ff_exp(0) : n_ff / (int64_t) hparams.n_expert_used(0);
    // The shared experts are stored as one wide block, not as separate ones: two of width 1408
    // make a single block of 2816.
    const int64_t n_ff_s = n_ff_e * hparams.n_expert_shared;
    const int64_t n_expert = hparams.n_expert;
    const int NR = TENSOR_NOT_REQUIRED;
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    // These lists live beside the base class's layers and are indexed by the same absolute layer
    // number, so they must cover the next-n layers too. Entries that are not filled stay null,
    // such as exp_probs_b on dense lead layers.
    attn_post_norm.assign(hparams.n_layer_all, nullptr);
    exp_probs_b.assign(hparams.n_layer_all, nullptr);
    nextn.assign(hparams.n_layer_all, tarn_glm4_nextn_layer());
    for (int il = 0; il < (int) hparams.n_layer_all; il++) {
        tarn_layer & layer = layers[il];
        const bool is_nextn = il >= (int) hparams.n_layer();
        const int f = is_nextn ? flags.second : flags.first;
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd}, f);
        create_tensor_qkv(m, layer, il, n_embd, n_qo, hparams.n_embd_k_gqa(0), hparams.n_embd_v_gqa(0), f);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_qo, n_embd}, f);
        // The weights span one head, not the whole projection, so the same norm serves every head.
        // NR is added to f so that the layer's own flags still apply.
        layer.attn_q_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {n_embd_head_k}, f | NR);
        layer.attn_k_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "weight", il, {n_embd_head_k}, f | NR);
        attn_post_norm[il] = tarn_arch_tensor(m, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il, {n_embd}, f);
        if (il < (int) hparams.n_layer_dense_lead) {
            layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff}, f);
            layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff}, f);
            layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd}, f);
        } else {
            // This tensor also marks the kind of layer: build_ffn_block takes a null ffn_gate_inp
            // for a dense layer. Giving it to a dense lead layer would send that layer down the
            // expert path.
            layer.ffn_gate_inp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {n_embd, n_expert}, f);
            exp_probs_b[il] = tarn_arch_tensor(m, LLM_TENSOR_EXP_PROBS_B, "bias", il, {n_expert}, f);
            layer.ffn_gate_exps =
                tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_EXPS, "weight", il, {n_embd, n_ff_e, n_expert}, f);
            layer.ffn_up_exps =
                tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_EXPS, "weight", il, {n_embd, n_ff_e, n_expert}, f);
            layer.ffn_down_exps =
                tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {n_ff_e, n_embd, n_expert}, f);
            if (hparams.n_expert_shared > 0) {
                layer.ffn_gate_shexp =
                    tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il, {n_embd, n_ff_s}, f);
                layer.ffn_up_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_SHEXP, "weight", il, {n_embd, n_ff_s}, f);
                layer.ffn_down_shexp =
                    tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il, {n_ff_s, n_embd}, f);
            }
        }
        // The helper in glm4.cpp puts the join projection and the optional output head into layer,
        // and the norms and the optional embedding table into nextn[il].
        if (is_nextn) {
            tarn_create_glm4_nextn_layer(m, layer, nextn[il], il, f);
        }
        // output projections accumulate in the higher precision
        for (struct nabla_tensor * w : {layer.wo, layer.ffn_down, layer.ffn_down_shexp}) {
            // Some of these are null by design: expert layers have no ffn_down, and dense layers
            // have no ffn_down_shexp.
            if (w != nullptr) {
                weight_op_prec[w] = 15;
            }
        }
    }
}

// Both graphs call this, so the trunk and the next-n layer share one feed-forward path. It returns
// the block's output without the residual; graph_mtp adds that itself.
struct nabla_tensor * tarn_model_glm4_moe::build_ffn_block(const llm_graph_context & g, struct nabla_tensor * cur,
                                                           int il, const char * prefix) const {
    const tarn_layer & layer = layers[il];
    if (layer.ffn_gate_inp == nullptr) {
        return g.build_ffn(cur, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr, layer.ffn_gate_s,
                           layer.ffn_down, nullptr, layer.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
    }
    struct nabla_tensor * moe = g.build_moe_ffn(
        cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps, exp_probs_b[il],
        g.n_expert, g.n_expert_used, LLM_FFN_SILU, hparams.expert_weights_norm, hparams.expert_weights_scale,
        (int32_t) hparams.expert_gating_func, il, nullptr, nullptr, nullptr, nullptr, 1e-5f);
    g.cb(moe, named(prefix, "ffn_moe_out").c_str(), il);
    // The shared experts read the same normed input as the routed ones, not their result, so the
    // two outputs can simply be summed.
    struct nabla_tensor * shared = g.build_ffn(
        cur, layer.ffn_up_shexp, nullptr, layer.ffn_up_shexp_s, layer.ffn_gate_shexp, nullptr, layer.ffn_gate_shexp_s,
        layer.ffn_down_shexp, nullptr, layer.ffn_down_shexp_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
    g.cb(shared, named(prefix, "ffn_shexp_out").c_str(), il);
    return nabla_add(g.ctx0, moe, shared);
}

std::unique_ptr<llm_graph_context> tarn_model_glm4_moe::build_graph(const llm_graph_params & params) const {
    if (params.gtype == LLM_GRAPH_TYPE_MTP) {
        return std::make_unique<graph_mtp>(params);
    }
    return std::make_unique<graph>(params);
}

tarn_model_glm4_moe::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    // The cast gives access to attn_post_norm and build_ffn_block, which belong to this model and
    // not to its base.
    const auto * self = static_cast<const tarn_model_glm4_moe *>(model);
    tarn_glm4_require_text_or_mrope(*this);
    tarn_decoder_recipe r;
    r.check_rot = false;
    r.qk_norm = tarn_decoder_qk_norm::head_held;
    // Despite its name, this norm is applied to the input of the feed-forward block, after the
    // attention residual has been added, so it goes in the ffn_norm slot. The glm4 graph puts the
    // tensor of the same name in the attn_post_norm slot instead.
    r.ffn_norm = &self->attn_post_norm;
    r.ffn_norm_name = "post_attn_norm";
    r.ffn = [this, self](struct nabla_tensor * cur, int il) { return self->build_ffn_block(*this, cur, il, ""); };
    r.ffn_out_name = "ffn_out";
    tarn_nextn_decoder(*this, r, true);
}

tarn_model_glm4_moe::graph_mtp::graph_mtp(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * self = static_cast<const tarn_model_glm4_moe *>(model);
    // Two separate checks, so that a file with no next-n layer and one with several fail with
    // different messages.
    tarn_graph_require(hparams.n_layer_nextn > 0,
                       "hparams.n_layer_nextn > 0 && \"GLM4_MOE MTP requires n_layer_nextn > 0\"");
    tarn_graph_require(hparams.n_layer_nextn == 1,
                       "hparams.n_layer_nextn == 1 && \"GLM4_MOE MTP currently only supports a single MTP block\"");
    tarn_require_head_sizes(*this, false);
    tarn_require_memory(*this);
    const int32_t offset = cparams.nextn_layer_offset;
    tarn_graph_require(offset >= 0 && offset < (int32_t) hparams.n_layer_nextn,
                       "offset >= 0 && offset < (int) hparams.n_layer_nextn && "
                       "\"nextn_layer_offset out of range [0, n_layer_nextn)\"");
    // Next-n layers follow the trunk in the layer list. With exactly one of them the offset can
    // only be 0, so a 46-layer trunk gives il = 46.
    const int il = (int) n_layer + offset;
    const tarn_layer & layer = model->layers[il];
    const tarn_glm4_nextn_layer & x = self->nextn[il];
    // Next-n tensors load under their own flags, so those this graph cannot do without are checked
    // before any node uses them. The embedding table, head and head norm are optional and are not
    // checked.
    tarn_graph_require(layer.nextn_eh_proj != nullptr, "layer.nextn_eh_proj && \"MTP block missing nextn.eh_proj\"");
    tarn_graph_require(x.enorm != nullptr, "layer.nextn.enorm && \"MTP block missing nextn.enorm\"");
    tarn_graph_require(x.hnorm != nullptr, "layer.nextn.hnorm && \"MTP block missing nextn.hnorm\"");
    tarn_graph_require(layer.ffn_gate_inp != nullptr, "layer.ffn_gate_inp && \"MTP block missing ffn_gate_inp\"");

    auto inp = std::make_unique<llm_graph_input_embd_h>((int64_t) hparams.n_embd_inp(), n_embd);
    inp->tokens = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, n_tokens);
    nabla_set_input(inp->tokens);
    inp->embd = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, (int64_t) hparams.n_embd_inp(), n_tokens);
    nabla_set_input(inp->embd);
    // The whole micro-batch takes its embeddings from one source below, either tokens or ready
    // vectors, so a mix of both cannot be served.
    tarn_graph_require(!ubatch.is_mixed(), "!(ubatch).is_mixed() && \"mixed token/embd ubatch is not supported here\"");
    struct nabla_tensor * e = nullptr;
    if (ubatch.token != nullptr) {
        // A next-n layer may bring its own embedding table; without one, the tokens are looked up
        // in the trunk's.
        struct nabla_tensor * table = x.embed_tokens != nullptr ? x.embed_tokens : model->tok_embd;
        e = nabla_get_rows(ctx0, table, inp->tokens);
    } else {
        e = inp->embd;
    }
    cb(e, "mtp_tok_embd", il);
    struct nabla_tensor * h = build_inp_mtp_h(inp.get(), n_embd);
    // h is recorded as an input only when no h_rows tensor was set up for it. This has to happen
    // before the move below, which leaves inp empty.
    if (inp->h_rows == nullptr) {
        inp->h = h;
    }
    res->add_input(std::move(inp));
    struct nabla_tensor * inp_pos = build_inp_pos();
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();
    llm_graph_input_attn_kv * inp_attn = build_attn_inp_kv();

    // Token embedding and hidden state, n_embd values each, become one stream of n_embd: eh_proj
    // has 2 * n_embd inputs, so 8192 go to 4096 when n_embd is 4096.
    struct nabla_tensor * inpL = tarn_build_nextn_join(*this, layer, x.enorm, x.hnorm, e, h, il);

    struct nabla_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
    cb(cur, "mtp_attn_norm", il);
    cur = glm4_moe_attention(*this, inp_attn, cur, inp_pos, il, "mtp_");
    cb(cur, "mtp_attn_out", il);
    // The residual is inpL from before attn_norm, not the normed input.
    struct nabla_tensor * ffn_inp = nabla_add(ctx0, cur, inpL);
    cb(ffn_inp, "mtp_ffn_inp", il);
    // The norm covers the sum of attention and residual. ffn_inp itself stays un-normed, because
    // it is the residual added after the feed-forward block.
    cur = build_norm(ffn_inp, self->attn_post_norm[il], nullptr, LLM_NORM_RMS, il);
    cb(cur, "mtp_post_attn_norm", il);
    cur = self->build_ffn_block(*this, cur, il, "mtp_");
    cb(cur, "mtp_ffn_out", il);
    cur = nabla_add(ctx0, cur, ffn_inp);
    cb(cur, "mtp_post_ffn", il);

    // shared_head_norm was loaded as optional and may be null here.
    tarn_nextn_head_output(*this, layer, x.shared_head_norm, cur, inp_out_ids, il, -1, "GLM4_MOE");
}

// A const at namespace scope is local to its file by default; extern makes the record visible to
// other files.
extern const tarn_arch_record tarn_arch_record_glm4_moe = {{LLM_ARCH_GLM4MOE}, tarn_arch_make<tarn_model_glm4_moe>};
