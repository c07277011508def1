// "qwen3next": a hybrid expert decoder of gated delta-net recurrent layers and, every few layers,
// gated full-attention layers; every layer ends in routed experts plus a sigmoid-gated shared
// expert. The layer skeleton, the gated attention, the weights and the next-n graph here are
// shared with qwen35 and qwen35moe (qwen35.cpp).
#include "qwen.h"
#include "models/delta-net/delta-net.h"
#include "memory/tarn-memory-hybrid.h"
#include "loader/tarn-model-loader.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace {

// Builds decoders that mix recurrent delta-net layers with gated attention, and the small next-n
// graph that runs after them. A tarn_delta_kind value steers the shared functions: it decides
// which weights tarn_create_qwen_delta_layer asks for and which branch the two graph builders
// take, so both sides must be given the same kind. Per-layer weights are split between tarn_layer
// and the model's dx array, both indexed by layer. Settings must be loaded before tensors, and
// tensors before either graph is built.
std::string named(const char * prefix, const char * name) { return std::string(prefix) + name; }

// The word goes into the next-n error texts and the head call. A kind without a case of its own
// gets the default word.
const char * arch_word(tarn_delta_kind kind) {
    switch (kind) {
        case tarn_delta_kind::qwen3next: return "QWEN3NEXT";
        case tarn_delta_kind::qwen35: return "QWEN35";
        case tarn_delta_kind::qwen35moe: return "QWEN35MOE";
        default: return "ZONOS3";
    }
}

}   // namespace

// ---- what qwen3next, qwen35 and qwen35moe share ----

struct nabla_tensor * tarn_build_qwen_gated_attention(const llm_graph_context & g, llm_graph_input_attn_kv * inp,
                                                      struct nabla_tensor * cur, struct nabla_tensor * pos, int il,
                                                      bool view_form, const char * prefix,
                                                      llm_graph_input_attn_no_cache * inp_no_cache) {
    struct nabla_context * ctx0 = g.ctx0;
    const tarn_hparams & hp = g.hparams;
    const tarn_layer & layer = g.model->layers[il];
    // One head size serves Q, K and V, and it comes from layer 0, so key and value heads have to
    // be equally long in every attention layer.
    const int64_t d = hp.n_embd_head_v(0);
    const int64_t H = hp.n_head(0);
    const int64_t H_kv = hp.n_head_kv(0);
    const int64_t n_tokens = cur->ne[1];
    tarn_require_head_sizes(g, false);

    // every query head is followed by its gate half
    llm_graph_qkv qkv;
    // Q is asked for at twice the head size. With d 256 and 16 heads a token's row has 8192
    // values: head 0 at 0 to 255, its gate at 256 to 511, head 1 from 512 on.
    g.build_qkv(qkv, layer, cur, 2 * d, H, d, H_kv, d, H_kv, il, false);
    g.cb(qkv.Q, named(prefix, "Qcur_full").c_str(), il);
    g.cb(qkv.K, named(prefix, "Kcur").c_str(), il);
    g.cb(qkv.V, named(prefix, "Vcur").c_str(), il);
    struct nabla_tensor * Qfull = qkv.Q;
    // View strides and offsets are in bytes, so element counts are multiplied by this size.
    const size_t es = nabla_element_size(Qfull);
    struct nabla_tensor * Q = nullptr;
    struct nabla_tensor * gate = nullptr;
    if (view_form) {
        // The stride between heads is 2 * d elements though only d are taken, which steps over the
        // gate half. The gate view below uses the same strides and starts d elements later.
        Q = nabla_view_3d(ctx0, Qfull, d, H, n_tokens, (size_t) (2 * d) * es, Qfull->nb[1], 0);
        g.cb(Q, named(prefix, "Qcur_reshaped").c_str(), il);
        gate = nabla_view_3d(ctx0, Qfull, d, H, n_tokens, (size_t) (2 * d) * es, Qfull->nb[1], (size_t) d * es);
    } else {
        // Reaches the same elements as the branch above, but reshapes first and takes its strides
        // from the reshaped tensor. The two forms differ in the graph nodes and the tensor names
        // they produce, not in the values.
        struct nabla_tensor * q4 = nabla_reshape_4d(ctx0, Qfull, 2 * d, H, n_tokens, 1);
        Q = nabla_view_4d(ctx0, q4, d, H, n_tokens, 1, q4->nb[1], q4->nb[2], q4->nb[3], 0);
        g.cb(Q, named(prefix, "Qcur_view").c_str(), il);
        gate = nabla_view_4d(ctx0, q4, d, H, n_tokens, 1, q4->nb[1], q4->nb[2], q4->nb[3], (size_t) d * es);
        g.cb(gate, named(prefix, "gate").c_str(), il);
    }
    struct nabla_tensor * K = nabla_reshape_3d(ctx0, qkv.K, d, H_kv, n_tokens);
    struct nabla_tensor * V = nabla_reshape_3d(ctx0, qkv.V, d, H_kv, n_tokens);
    // The norm runs over the d values of one head, after the split and before the rotation. Its
    // weight has length d, so all heads of a layer share it.
    Q = g.build_norm(Q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
    g.cb(Q, named(prefix, "Qcur_normed").c_str(), il);
    K = g.build_norm(K, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
    g.cb(K, named(prefix, "Kcur_normed").c_str(), il);
    // The gate view has gaps where the query halves lie, so it is copied into contiguous memory
    // before being flattened to one row of d * H values per token, the layout needed for the
    // product with the attention output.
    gate = nabla_cont_2d(ctx0, gate, d * H, n_tokens);
    if (view_form) {
        g.cb(gate, named(prefix, "gate_reshaped").c_str(), il);
    }
    // Only Q and K carry positions; V and the gate stay unrotated.
    Q = g.build_rope(Q, pos, il);
    K = g.build_rope(K, pos, il);
    g.cb(Q, named(prefix, "Qcur").c_str(), il);
    g.cb(K, named(prefix, "Kcur").c_str(), il);
    g.cb(V, named(prefix, "Vcur").c_str(), il);

    // A scale of 0 means not set, and the usual 1 / sqrt(d) applies: d 256 gives 0.0625.
    const float kq_scale = hp.f_attention_scale != 0.0f ? hp.f_attention_scale : 1.0f / std::sqrt((float) d);
    // No output weight is handed over, because the gate has to act on the raw attention result;
    // layer.wo is applied further down. When inp_no_cache is given, inp is not used at all, so it
    // matters only for the cached path.
    struct nabla_tensor * a =
        inp_no_cache != nullptr
            ? g.build_attn_no_cache(inp_no_cache, nullptr, nullptr, nullptr, Q, K, V, nullptr, nullptr, nullptr,
                                    kq_scale, il)
            : g.build_attn(inp, nullptr, nullptr, nullptr, Q, K, V, nullptr, nullptr, nullptr, kq_scale, il);
    g.cb(a, named(prefix, "attn_pregate").c_str(), il);
    gate = nabla_sigmoid(ctx0, gate);
    g.cb(gate, named(prefix, "gate_sigmoid").c_str(), il);
    // Element by element, each head value is scaled by its own gate between 0 and 1. Doing this
    // after the output projection would not work, as that mixes the heads.
    a = nabla_mul(ctx0, a, gate);
    g.cb(a, named(prefix, "attn_gated").c_str(), il);
    a = g.build_lora_mm(layer.wo, a, layer.wo_s);
    g.cb(a, named(prefix, "attn_output").c_str(), il);
    return a;
}

struct nabla_tensor * tarn_build_gated_shared_expert_moe(const llm_graph_context & g, const tarn_delta_layer & dx,
                                                         struct nabla_tensor * cur, int il, const char * prefix) {
    const tarn_hparams & hp = g.hparams;
    // Router and expert weights come from tarn_layer, but the shared expert's gate comes from dx,
    // so the caller must pass the dx entry of this same layer.
    const tarn_layer & layer = g.model->layers[il];
    // the weights are never rescaled: expert_weights_scale stays 0 for these architectures
    struct nabla_tensor * moe =
        g.build_moe_ffn(cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps, nullptr,
                        g.n_expert, g.n_expert_used, LLM_FFN_SILU, true, hp.expert_weights_scale,
                        TARN_EXPERT_GATING_FUNC_SOFTMAX, il, nullptr, layer.ffn_gate_up_exps);
    g.cb(moe, named(prefix, "ffn_moe_out").c_str(), il);
    // A layer without a shared expert ends here, before the gate weight in dx is touched.
    if (layer.ffn_up_shexp == nullptr) {
        return moe;
    }
    struct nabla_tensor * s = g.build_ffn(cur, layer.ffn_up_shexp, nullptr, layer.ffn_up_shexp_s, layer.ffn_gate_shexp,
                                          nullptr, layer.ffn_gate_shexp_s, layer.ffn_down_shexp, nullptr,
                                          layer.ffn_down_shexp_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
    g.cb(s, named(prefix, "ffn_shexp").c_str(), il);
    // The weight is a single vector of length E, which yields one logit per token.
    struct nabla_tensor * gate = g.build_lora_mm(dx.ffn_gate_inp_shexp, cur);
    // An empty prefix marks the main graph. Only there do the raw gate and the sum get names; the
    // next-n caller names the sum itself.
    if (prefix[0] == '\0') {
        g.cb(gate, "shared_expert_gate", il);
    }
    gate = nabla_sigmoid(g.ctx0, gate);
    g.cb(gate, named(prefix, "shared_expert_gate_sigmoid").c_str(), il);
    // One factor per token scales the whole shared output: a logit of 0 gives 0.5, a strongly
    // negative one nearly removes the shared expert.
    s = nabla_mul(g.ctx0, s, gate);
    g.cb(s, named(prefix, "ffn_shexp_gated").c_str(), il);
    struct nabla_tensor * out = nabla_add(g.ctx0, moe, s);
    if (prefix[0] == '\0') {
        g.cb(out, "ffn_out", il);
    }
    return out;
}

void tarn_create_qwen_delta_layer(tarn_model_delta_hybrid * m, tarn_delta_kind kind, int il, int flags) {
    const tarn_hparams & hp = m->hparams;
    tarn_layer & layer = m->layers[il];
    tarn_delta_layer & x = m->dx[il];
    // The caller's flags go into every request below, so it can change how a whole layer is
    // created. Optional tensors add the not-required bit on top.
    const int f = flags;
    const int NR = m->TENSOR_NOT_REQUIRED;
    const int64_t E = hp.n_embd;
    const int64_t d = hp.n_embd_head_k(0);
    const int64_t H = hp.n_head(0);
    const int64_t S = hp.ssm_d_state;
    // The recurrent head counts are kept in settings with state-space names: ssm_n_group supplies
    // H_k and ssm_dt_rank supplies H_v, each head being S values wide.
    const int64_t H_k = hp.ssm_n_group;
    const int64_t H_v = hp.ssm_dt_rank;
    const int64_t K = hp.ssm_d_conv;
    // Width of the joint Q, K and V projection, with Q and K at H_k * S each and V at H_v * S. For
    // S 128, H_k 16 and H_v 32 that is 4096 + 2 * 2048 = 8192.
    const int64_t C = H_v * S + 2 * H_k * S;
    // Layers at or past n_layer() are next-n blocks and get extra tensors at the end.
    const bool nextn = il >= (int) hp.n_layer();

    layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {E}, f);
    x.attn_post_norm = tarn_arch_tensor(m, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il, {E}, f);
    // The recurrent plan must already be loaded, as it decides which of two disjoint weight sets
    // the layer gets. The graph asks the same question again and relies on the same answer.
    if (!hp.is_recr(il)) {
        // The query output is doubled to make room for the gate half that the attention builder
        // splits off.
        create_tensor_qkv(m, layer, il, E, 2 * d * H, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), f);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {d * H, E}, f);
        layer.attn_q_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {d}, f);
        layer.attn_k_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "weight", il, {d}, f);
    } else {
        if (kind == tarn_delta_kind::qwen3next) {
            // This one matrix is as wide as the next two together: with the sizes above, 2 * (4096
            // + 2048) = 12288 = 8192 + 4096. All three are optional, so a model can bring either
            // form.
            layer.ssm_in = tarn_arch_tensor(m, LLM_TENSOR_SSM_IN, "weight", il, {E, 2 * (H_v * S + H_k * S)}, f | NR);
            layer.wqkv = tarn_arch_tensor(m, LLM_TENSOR_ATTN_QKV, "weight", il, {E, C}, f | NR);
            x.attn_gate = tarn_arch_tensor(m, LLM_TENSOR_ATTN_GATE, "weight", il, {E, H_v * S}, f | NR);
        } else if (kind == tarn_delta_kind::qwen35) {
            // The joint matrix is tried first. Only when it is missing are the two separate ones
            // requested, and then they are mandatory.
            layer.wqkv_gate = tarn_arch_tensor(m, LLM_TENSOR_ATTN_QKV_GATE, "weight", il, {E, 2 * (H_v * S + H_k * S)},
                                               f | NR | m->TENSOR_FILES_ONLY);
            if (layer.wqkv_gate == nullptr) {
                layer.wqkv = tarn_arch_tensor(m, LLM_TENSOR_ATTN_QKV, "weight", il, {E, C}, f);
                x.attn_gate = tarn_arch_tensor(m, LLM_TENSOR_ATTN_GATE, "weight", il, {E, H_v * S}, f);
            }
        } else {
            layer.wqkv = tarn_arch_tensor(m, LLM_TENSOR_ATTN_QKV, "weight", il, {E, C}, f | NR);
            x.attn_gate = tarn_arch_tensor(m, LLM_TENSOR_ATTN_GATE, "weight", il, {E, H_v * S}, f | NR);
        }
        // A kernel of length K for each of the C channels, so it must match the joint projection
        // width.
        x.ssm_conv1d = tarn_arch_tensor(m, LLM_TENSOR_SSM_CONV1D, "weight", il, {K, C}, f);
        x.ssm_dt_b = tarn_arch_tensor(m, LLM_TENSOR_SSM_DT, "bias", il, {H_v}, f);
        x.ssm_a = tarn_arch_tensor(m, LLM_TENSOR_SSM_A, nullptr, il, {H_v}, f);
        // Here a single matrix yields two values per value head. The other kinds can hold the same
        // two as separate beta and alpha matrices.
        if (kind == tarn_delta_kind::qwen3next) {
            x.ssm_ba = tarn_arch_tensor(m, LLM_TENSOR_SSM_BA, "weight", il, {E, 2 * H_v}, f);
        } else {
            if (kind == tarn_delta_kind::qwen35) {
                x.ssm_beta_alpha = tarn_arch_tensor(m, LLM_TENSOR_SSM_BETA_ALPHA, "weight", il, {E, 2 * H_v},
                                                    f | NR | m->TENSOR_FILES_ONLY);
            }
            // For kinds other than qwen35 nothing above has set this field, so a fresh dx entry
            // always takes this branch and the split pair becomes mandatory.
            if (x.ssm_beta_alpha == nullptr) {
                layer.ssm_beta = tarn_arch_tensor(m, LLM_TENSOR_SSM_BETA, "weight", il, {E, H_v}, f);
                layer.ssm_alpha = tarn_arch_tensor(m, LLM_TENSOR_SSM_ALPHA, "weight", il, {E, H_v}, f);
            }
        }
        // The norm weight spans one head of S values, while the output projection takes all H_v
        // heads side by side.
        x.ssm_norm = tarn_arch_tensor(m, LLM_TENSOR_SSM_NORM, "weight", il, {S}, f);
        layer.ssm_out = tarn_arch_tensor(m, LLM_TENSOR_SSM_OUT, "weight", il, {H_v * S, E}, f);
    }
    if (kind == tarn_delta_kind::qwen35) {
        const int64_t F = hp.n_ff(0);
        layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {E, F}, f);
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {F, E}, f);
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {E, F}, f);
    } else {
        const int64_t X = hp.n_expert;
        // The divisor is held at 1 or more, so an unset count of used experts cannot divide by
        // zero: n_ff 5120 gives 512 with 10 used and stays 5120 with 0.
        const int64_t F = hp.n_ff_exp(0) != 0 ? (int64_t) hp.n_ff_exp(0)
                                              : (int64_t) hp.n_ff(0) / std::max<int64_t>(1, hp.n_expert_used(0));
        // The fallback differs by kind: qwen3next reads the n_ff of this very layer, the others
        // that of layer 0.
        const int64_t F_sh = hp.n_ff_shexp != 0                   ? (int64_t) hp.n_ff_shexp
                             : kind == tarn_delta_kind::qwen3next ? (int64_t) hp.n_ff(il)
                                                                  : (int64_t) hp.n_ff(0);
        layer.ffn_gate_inp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {E, X}, f);
        layer.ffn_down_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {F, E, X}, f);
        create_tensor_gate_up_exps(m, layer, il, E, F, X, f);
        x.ffn_gate_inp_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP_SHEXP, "weight", il, {E}, f);
        layer.ffn_gate_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il, {E, F_sh}, f);
        layer.ffn_up_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_SHEXP, "weight", il, {E, F_sh}, f);
        layer.ffn_down_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il, {F_sh, E}, f);
    }
    if (nextn) {
        const int64_t n_vocab = m->vocab.n_tokens();
        // The input is 2 * E wide because it takes a token embedding and a trunk state joined end
        // to end. This matrix and the two norms are required by the next-n graph.
        layer.nextn_eh_proj = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_EH_PROJ, "weight", il, {2 * E, E}, f);
        x.nextn_enorm = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_ENORM, "weight", il, {E}, f);
        x.nextn_hnorm = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_HNORM, "weight", il, {E}, f);
        // Optional, since the next-n graph uses the model's own token table when this one is null.
        x.nextn_embed_tokens = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_EMBED_TOKENS, "weight", il, {E, n_vocab}, f | NR);
        layer.nextn_shared_head_head =
            tarn_arch_tensor(m, LLM_TENSOR_NEXTN_SHARED_HEAD_HEAD, "weight", il, {E, n_vocab}, f | NR);
        x.nextn_shared_head_norm = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_SHARED_HEAD_NORM, "weight", il, {E}, f | NR);
    }
}

void tarn_build_qwen_delta_graph(llm_build_delta_net_base & g, tarn_delta_kind kind) {
    const auto * m = static_cast<const tarn_model_delta_hybrid *>(g.model);
    struct nabla_context * ctx0 = g.ctx0;
    const bool q35 = kind == tarn_delta_kind::qwen35;
    // For qwen3next this check happens later, inside the attention builder, so it is reached only
    // through an attention layer.
    if (kind != tarn_delta_kind::qwen3next) {
        tarn_require_head_sizes(g, false);
    }
    struct nabla_tensor * inpL = g.build_inp_embd(g.model->tok_embd, 1.0f);
    g.cb(inpL, kind == tarn_delta_kind::qwen3next ? "model.embed_tokens" : "model.input_embed", -1);
    llm_graph_input_mem_hybrid * inp = g.build_inp_mem_hybrid();
    struct nabla_tensor * pos = g.build_inp_pos();
    struct nabla_tensor * out_ids = g.build_inp_out_ids();
    // unmasked next-n output: every row reaches the final norm, the head takes the output rows
    const bool keep_rows = g.cparams.embeddings_nextn && !g.cparams.embeddings_nextn_masked;

    // Its own loop: its recurrent layers are gated delta-net mixers over the hybrid memory instead of attention.
    for (int il = 0; il < (int) g.n_layer; il++) {
        const tarn_layer & layer = g.model->layers[il];
        const tarn_delta_layer & x = m->dx[il];
        // Layer inputs are recorded only as far as the result has slots for them.
        if ((size_t) il < g.res->t_layer_inp.size()) {
            g.res->t_layer_inp[il] = inpL;
        }
        struct nabla_tensor * cur = g.build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        g.cb(cur, "attn_norm", il);
        nabla_graph_expand(g.gf, cur);
        // Both mixers take the normed state and return rows of model width, so the residual code
        // below does not care which one ran. They draw on different halves of the hybrid memory
        // input.
        if (g.hparams.is_recr(il)) {
            cur = tarn_build_delta_net_layer(g, kind, x, inp->get_recr(), cur, il);
        } else {
            cur = tarn_build_qwen_gated_attention(g, inp->get_attn(), cur, pos, il, kind != tarn_delta_kind::qwen3next,
                                                  "");
        }
        // In the last layer only rows that produce output go on, which spares the feed-forward
        // work for the rest: 512 tokens with one output leave a single row. State and residual
        // must be cut together, or the addition below would pair different rows. Cutting earlier
        // would take tokens away from the mixers of the remaining layers.
        if (il == (int) g.n_layer - 1 && !keep_rows && out_ids != nullptr) {
            cur = nabla_get_rows(ctx0, cur, out_ids);
            inpL = nabla_get_rows(ctx0, inpL, out_ids);
        }
        cur = nabla_add(ctx0, cur, inpL);
        g.cb(cur, "attn_residual", il);
        struct nabla_tensor * r = cur;
        cur = g.build_norm(cur, x.attn_post_norm, nullptr, LLM_NORM_RMS, il);
        g.cb(cur, "attn_post_norm", il);
        if (q35) {
            // A router in a dense model would mean the weights do not fit the kind, so the build
            // stops instead of ignoring it.
            tarn_graph_require(layer.ffn_gate_inp == nullptr, "model.layers[il].ffn_gate_inp == nullptr");
            cur = g.build_ffn(cur, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr, layer.ffn_gate_s,
                              layer.ffn_down, nullptr, layer.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        } else {
            if (kind == tarn_delta_kind::qwen35moe || kind == tarn_delta_kind::clover) {
                tarn_graph_require(layer.ffn_gate_inp != nullptr, "model.layers[il].ffn_gate_inp != nullptr");
            }
            cur = tarn_build_gated_shared_expert_moe(g, x, cur, il, "");
        }
        g.cb(cur, "ffn_out", il);
        cur = nabla_add(ctx0, cur, r);
        g.cb(cur, q35 ? "post_ffn" : "post_moe", il);
        // The control vector is applied after the residual sum, so the next layer sees the
        // adjusted state.
        cur = g.build_cvec(cur, il);
        g.cb(cur, "l_out", il);
        inpL = cur;
    }

    struct nabla_tensor * h = g.build_norm(inpL, g.model->output_norm, nullptr, LLM_NORM_RMS, -1);
    g.cb(h, "h_nextn", -1);
    // Stored before any row is picked here, so with keep_rows the next-n block gets the state of
    // every token. Without it the last layer has already cut the rows.
    g.res->t_h_nextn = h;
    // Makes up for the cut skipped in the last layer, so the head computes logits for the output
    // rows only.
    if (keep_rows && out_ids != nullptr) {
        h = nabla_get_rows(ctx0, h, out_ids);
    }
    g.cb(h, "result_norm", -1);
    g.res->t_embd = h;
    if (q35 && g.model->cls_out != nullptr) {
        // The projection replaces the embedding result but not h, so the logits below still come
        // from the unprojected state.
        struct nabla_tensor * e = g.build_lora_mm(g.model->cls_out, h);
        if (g.model->cls_out_b != nullptr) {
            e = nabla_add(ctx0, e, g.model->cls_out_b);
        }
        g.cb(e, "result_embd_proj", -1);
        g.res->t_embd = e;
        // The logits do not depend on this tensor, so it has to be added to the graph on its own.
        nabla_graph_expand(g.gf, e);
    }
    struct nabla_tensor * logits = g.build_lora_mm(g.model->output, h, g.model->output_s);
    g.cb(logits, "result_output", -1);
    g.res->t_logits = logits;
}

void tarn_build_qwen_mtp_graph(llm_graph_context & g, tarn_delta_kind kind) {
    const auto * m = static_cast<const tarn_model_delta_hybrid *>(g.model);
    struct nabla_context * ctx0 = g.ctx0;
    const tarn_hparams & hp = g.hparams;
    const std::string w = arch_word(kind);
    const bool next = kind == tarn_delta_kind::qwen3next;
    // Each condition is spelled out again in its message, with the kind's word in front. Zero
    // blocks and more than one block are refused separately, so the error says which case it is.
    tarn_graph_require(hp.n_layer_nextn > 0,
                       ("hparams.n_layer_nextn > 0 && \"" + w + " MTP requires n_layer_nextn > 0\"").c_str());
    tarn_graph_require(
        hp.n_layer_nextn == 1,
        ("hparams.n_layer_nextn == 1 && \"" + w + " MTP currently only supports a single MTP block\"").c_str());
    tarn_require_head_sizes(g, false);
    // The first index past the ordinary layers is the next-n block; the checks above ensure
    // exactly one exists there.
    const int il = (int) g.n_layer;
    const tarn_layer & layer = g.model->layers[il];
    const tarn_delta_layer & x = m->dx[il];
    // These three weights are used without further tests below, so a missing one ends the build
    // here with a readable message.
    tarn_graph_require(layer.nextn_eh_proj != nullptr, "layer.nextn.eh_proj && \"MTP block missing nextn.eh_proj\"");
    tarn_graph_require(x.nextn_enorm != nullptr, "layer.nextn.enorm && \"MTP block missing nextn.enorm\"");
    tarn_graph_require(x.nextn_hnorm != nullptr, "layer.nextn.hnorm && \"MTP block missing nextn.hnorm\"");
    // The dense kind has no router, so only the expert kinds are checked for one.
    if (kind != tarn_delta_kind::qwen35) {
        tarn_graph_require(layer.ffn_gate_inp != nullptr, "layer.ffn_gate_inp && \"MTP block missing ffn_gate_inp\"");
    }
    tarn_require_memory(g);

    // 2.-6. [enorm(token row); hnorm(trunk state)] projected back to the model width
    struct nabla_tensor * tok = nullptr;
    // The block's own token table wins if it was loaded; otherwise the trunk's table is used.
    struct nabla_tensor * table = x.nextn_embed_tokens != nullptr ? x.nextn_embed_tokens : g.model->tok_embd;
    // Delivers two tensors: the trunk state as the return value and the token rows through tok,
    // which is null until this call.
    struct nabla_tensor * h = tarn_build_mtp_input(g, table, il, tok);
    struct nabla_tensor * pos = g.build_inp_pos();
    struct nabla_tensor * out_ids = g.build_inp_out_ids();
    llm_graph_input_attn_kv * inp_attn = g.build_attn_inp_kv();
    struct nabla_tensor * hn = g.build_norm(h, x.nextn_hnorm, nullptr, LLM_NORM_RMS, il);
    g.cb(hn, "mtp_hnorm", il);
    struct nabla_tensor * en = g.build_norm(tok, x.nextn_enorm, nullptr, LLM_NORM_RMS, il);
    g.cb(en, "mtp_enorm", il);
    // The token half comes first and the trunk half second along dimension 0, giving 2 * E values
    // per token. The order is fixed by what nextn_eh_proj expects; swapping them would keep the
    // shapes valid and spoil the result.
    struct nabla_tensor * c = nabla_concat(ctx0, en, hn, 0);
    g.cb(c, "mtp_concat", il);
    struct nabla_tensor * e = g.build_lora_mm(layer.nextn_eh_proj, c, layer.nextn_eh_proj_s);
    g.cb(e, "mtp_eh_proj", il);

    // 7.-9.
    struct nabla_tensor * cur = g.build_norm(e, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
    g.cb(cur, "mtp_attn_norm", il);
    // The block always runs attention, so the recurrent plan must not mark its index as recurrent,
    // or the weights read here would not have been created.
    struct nabla_tensor * a = tarn_build_qwen_gated_attention(g, inp_attn, cur, pos, il, true, "mtp_");
    g.cb(a, "mtp_attn_out", il);
    // qwen3next drops unneeded rows before its feed-forward step, cutting attention output and
    // residual alike so they still line up. The other kinds keep all rows and leave the picking to
    // the head.
    if (next && out_ids != nullptr) {
        a = nabla_get_rows(ctx0, a, out_ids);
        e = nabla_get_rows(ctx0, e, out_ids);
    }
    cur = nabla_add(ctx0, a, e);
    g.cb(cur, "mtp_attn_residual", il);
    struct nabla_tensor * r = cur;
    cur = g.build_norm(cur, x.attn_post_norm, nullptr, LLM_NORM_RMS, il);
    g.cb(cur, "mtp_attn_post_norm", il);

    // 10.
    if (kind == tarn_delta_kind::qwen35) {
        cur = g.build_ffn(cur, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr, layer.ffn_gate_s,
                          layer.ffn_down, nullptr, layer.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
    } else {
        cur = tarn_build_gated_shared_expert_moe(g, x, cur, il, "mtp_");
    }
    g.cb(cur, "mtp_ffn_out", il);
    // The residual is the state after attention, taken before the post-attention norm.
    cur = nabla_add(ctx0, cur, r);
    g.cb(cur, "mtp_post_ffn", il);

    // 11.-13. qwen3next already holds only the output rows
    tarn_nextn_head_output(g, layer, x.nextn_shared_head_norm, cur, next ? nullptr : out_ids, -1, -1, w.c_str());
    if (next) {
        g.cb(g.res->t_h_nextn, "h_nextn", -1);   // no rows picked: the head norm keeps its name
    }
}

// ---- qwen3next ----

void tarn_model_qwen3next::load_arch_hparams(tarn_model_loader & ml) {
    // Both expert widths are optional; zeros are resolved later when the layer tensors are
    // created.
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp_arr, hparams.n_layer_all, false);
    ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hparams.n_ff_shexp, false);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    tarn_load_delta_ssm_keys(hparams, ml, "qwen3next");
    tarn_load_recurrent_plan(hparams, ml, false, true, "qwen3next");
    type = tarn_size_label(hparams.n_layer(), {{48, "80B.A3B"}});
}

void tarn_model_qwen3next::load_arch_tensors(tarn_model_loader & ml) {
    // Refused before any tensor is requested, since the expert count is a dimension of the router
    // and expert weights.
    if (hparams.n_expert == 0) {
        throw std::runtime_error(std::string(tarn_arch_name(arch)) + " model cannot have zero experts");
    }
    const auto flags = create_tensor_nextn(ml, LLM_TENSOR_ATTN_NORM);
    const int64_t E = hparams.n_embd;
    tok_embd = tarn_arch_tensor(this, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {E, (int64_t) vocab.n_tokens()});
    output_norm = tarn_arch_tensor(this, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {E});
    tarn_create_tied_output(this, E, vocab.n_tokens());
    // The entries must exist before the loop, which writes each layer's delta-net weights into
    // them.
    dx.assign(hparams.n_layer_all, tarn_delta_layer());
    // Covers the next-n layers too: with n_layer() 48 and n_layer_all 49, only layer 48 gets
    // flags.second.
    for (int il = 0; il < (int) hparams.n_layer_all; il++) {
        tarn_create_qwen_delta_layer(this, tarn_delta_kind::qwen3next, il,
                                     il < (int) hparams.n_layer() ? flags.first : flags.second);
    }
}

std::unique_ptr<llm_graph_context> tarn_model_qwen3next::build_graph(const llm_graph_params & params) const {
    // One loaded model serves both graphs; the request type decides between the next-n block and
    // the full decoder.
    if (params.gtype == LLM_GRAPH_TYPE_MTP) {
        return std::make_unique<graph_mtp>(params);
    }
    return std::make_unique<graph>(params);
}

tarn_model_qwen3next::graph::graph(const llm_graph_params & params) : llm_build_delta_net_base(params) {
    tarn_build_qwen_delta_graph(*this, tarn_delta_kind::qwen3next);
}

tarn_model_qwen3next::graph_mtp::graph_mtp(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_build_qwen_mtp_graph(*this, tarn_delta_kind::qwen3next);
}

extern const tarn_arch_record tarn_arch_record_qwen3next = {{LLM_ARCH_QWEN3NEXT}, tarn_arch_make<tarn_model_qwen3next>};
