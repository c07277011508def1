// "k2-horizon": a pre-norm decoder whose norms are grouped RMS norms, with per-head Q/K norms, an
// optional base-2 softplus output gate on the attention, and dense or expert SwiGLU blocks. In
// expert layers the attention values may come from a value router: each token's value is the
// weighted sum of its chosen value experts' SiLU-activated projections.
#include "kimi.h"
#include "loader/tarn-model-loader.h"

#include <cmath>
#include <stdexcept>
#include <string>

// Loads and runs a decoder in three stages. Hyperparameters are read first and combinations that
// the graph cannot build are refused; the weights are then created from those values; each graph
// is last built from whichever weights exist. Null pointers carry decisions between the stages: a
// null value-expert tensor means a plain value projection, and a null attention gate means ungated
// attention. The weight loader and the graph ask the same dense-or-expert question per layer, so
// both must keep getting the same answer.
void tarn_model_k2_horizon::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ROPE_SCALING_YARN_BETA_FAST, hparams.yarn_beta_fast, false);
    ml.get_key(LLM_KV_ROPE_SCALING_YARN_BETA_SLOW, hparams.yarn_beta_slow, false);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key(LLM_KV_ATTENTION_GROUP_NORM_GROUPS, hparams.n_norm_groups, false);
    // A count of zero becomes one group, which is the ordinary RMS norm over the full row. This
    // must stay ahead of the modulo check further down, which would otherwise divide by zero.
    if (hparams.n_norm_groups == 0) {
        hparams.n_norm_groups = 1;
    }
    // The feed-forward expert keys are read only when the file has experts, so a dense file need
    // not carry the required expert length. The gating default below is also set only in this
    // branch.
    if (hparams.n_expert > 0) {
        ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp_arr, hparams.n_layer_all, true);
        ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hparams.n_layer_dense_lead, false);
        ml.get_key(LLM_KV_MOE_EVERY_N_LAYERS, hparams.moe_every_n_layers, false);
        ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hparams.n_expert_shared, false);
        ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hparams.n_ff_shexp, false);
        ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hparams.expert_weights_scale, false);
        ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hparams.expert_weights_norm, false);
        ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hparams.expert_gating_func, false);
        if (hparams.expert_gating_func == 0) {
            hparams.expert_gating_func = TARN_EXPERT_GATING_FUNC_SIGMOID;
        }
    }
    // Read outside the branch above, so these counts are also checked in a file without experts,
    // although the router itself is built only in expert layers.
    ml.get_key(LLM_KV_ATTENTION_VALUE_EXPERT_COUNT, hparams.n_value_expert, false);
    ml.get_key(LLM_KV_ATTENTION_VALUE_EXPERT_USED_COUNT, hparams.n_value_expert_used, false);

    // Refused here rather than when the first graph is built: a file that cannot run never loads.
    if (hparams.n_value_expert > 0) {
        tarn_graph_require(hparams.n_value_expert <= TARN_MAX_EXPERTS, "hparams.n_value_expert <= TARN_MAX_EXPERTS");
        // With zero experts used, the summing loop in build_value_router would never run and its
        // result would stay null.
        tarn_graph_require(hparams.n_value_expert_used > 0, "hparams.n_value_expert_used > 0");
        // The router takes the top n_value_expert_used entries out of n_value_expert, so it cannot
        // ask for more than there are.
        tarn_graph_require(hparams.n_value_expert_used <= hparams.n_value_expert,
                           "hparams.n_value_expert_used <= hparams.n_value_expert");
    } else {
        tarn_graph_require(hparams.n_value_expert_used == 0, "hparams.n_value_expert_used == 0");
    }
    // Same condition as in build_group_norm, tested on the embedding width: 4096 with 4 groups
    // passes, 4096 with 3 leaves a remainder of 1 and is refused.
    tarn_graph_require(hparams.n_embd % hparams.n_norm_groups == 0, "n_groups > 0 && cur->ne[0] % n_groups == 0");
    // Mirrors the default case in build_value_router. It applies only if a router will really be
    // built, which takes experts, value experts and at least one layer after the leading dense
    // ones.
    if (hparams.n_expert > 0 && hparams.n_value_expert > 0 && hparams.n_layer_dense_lead < hparams.n_layer() &&
        hparams.expert_gating_func != TARN_EXPERT_GATING_FUNC_SOFTMAX &&
        hparams.expert_gating_func != TARN_EXPERT_GATING_FUNC_SIGMOID) {
        throw std::runtime_error("unsupported K2 Horizon value-router gating function");
    }

    const char * label = "?B";
    // The layer count picks the size label, and with 36 layers the width decides as well: 2560
    // gives 4B, 4096 gives 7B, and another width keeps "?B". An unknown count is not an error.
    switch (hparams.n_layer()) {
        case 28: label = "1B"; break;
        case 36: label = hparams.n_embd == 2560 ? "4B" : hparams.n_embd == 4096 ? "7B" : "?B"; break;
        case 48: label = "36B"; break;
        case 64: label = "32B"; break;
        default: break;
    }
    type = tarn_model_type_code(label);
}

// Leading layers are dense and the rest hold experts: with n_layer_dense_lead = 3, layers 0 to 2
// are dense and layer 3 is the first expert layer. il must not be negative, because the unsigned
// cast would turn -1 into a huge index that passes the test.
bool tarn_model_k2_horizon::is_moe_layer(int il) const {
    return hparams.n_expert > 0 && (uint32_t) il >= hparams.n_layer_dense_lead;
}

// Creates the weights with shapes derived from layer 0's head counts and sizes. Tensors flagged NR
// may be absent from the file; their pointers then stay null and the graph constructor leaves out
// the matching step.
void tarn_model_k2_horizon::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_head = hparams.n_head(0);
    const int64_t n_head_kv = hparams.n_head_kv(0);
    const int64_t n_embd_head_k = hparams.n_embd_head_k(0);
    const int64_t n_embd_head_v = hparams.n_embd_head_v(0);
    const int64_t n_embd_k_gqa = hparams.n_embd_k_gqa(0);
    const int64_t n_embd_v_gqa = hparams.n_embd_v_gqa(0);
    const int64_t n_ff = hparams.n_ff(0);
    const int64_t n_expert = hparams.n_expert;
    const int64_t n_vexp = hparams.n_value_expert;
    const int NR = TENSOR_NOT_REQUIRED;

    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    // One null entry per layer up front, so that the graph can test an entry of a layer that never
    // received such a tensor, such as attn_v_exps in a dense layer.
    for (auto * v : {&attn_v_gate, &attn_v_gate_b, &attn_v_exps, &attn_gate, &exp_probs_b}) {
        v->assign(hparams.n_layer_all, nullptr);
    }
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        const bool moe = is_moe_layer(il);
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        layer.wq = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q, "weight", il, {n_embd, n_embd_head_k * n_head});
        layer.wk = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K, "weight", il, {n_embd, n_embd_k_gqa});
        // One weight row per head, which lines up with the {head size, heads, tokens} shape that Q
        // and K have when the graph norms them.
        layer.attn_q_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {n_embd_head_k, n_head},
                                             NR | TARN_TENSOR_RESHAPE);
        layer.attn_k_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "weight", il, {n_embd_head_k, n_head_kv},
                                             NR | TARN_TENSOR_RESHAPE);
        // A layer gets either the router's tensors or wv, never both. The graph picks its path by
        // testing attn_v_exps, so wv must not be relied on in a routed layer.
        if (moe && n_vexp > 0) {
            attn_v_gate[il] = tarn_arch_tensor(m, LLM_TENSOR_ATTN_V_GATE, "weight", il, {n_embd, n_vexp});
            attn_v_gate_b[il] = tarn_arch_tensor(m, LLM_TENSOR_ATTN_V_GATE, "bias", il, {n_vexp}, NR);
            attn_v_exps[il] = tarn_arch_tensor(m, LLM_TENSOR_ATTN_V_EXPS, "weight", il, {n_embd, n_embd_v_gqa, n_vexp});
        } else {
            layer.wv = tarn_arch_tensor(m, LLM_TENSOR_ATTN_V, "weight", il, {n_embd, n_embd_v_gqa});
        }
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd_head_v * n_head, n_embd});
        // As wide as the attention output before wo, because the gate is multiplied in at that
        // point.
        attn_gate[il] = tarn_arch_tensor(m, LLM_TENSOR_ATTN_GATE, "weight", il, {n_embd, n_embd_head_v * n_head}, NR);
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        if (moe) {
            const int64_t f = hparams.n_ff_exp(il);
            // The length array may hold zero for single layers, and a zero here would give expert
            // matrices without a hidden width.
            if (f == 0) {
                throw std::runtime_error("K2 Horizon MoE layer requires expert_feed_forward_length");
            }
            layer.ffn_gate_inp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {n_embd, n_expert});
            exp_probs_b[il] = tarn_arch_tensor(m, LLM_TENSOR_EXP_PROBS_B, "bias", il, {n_expert}, NR);
            layer.ffn_up_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_EXPS, "weight", il, {n_embd, f, n_expert});
            layer.ffn_gate_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_EXPS, "weight", il, {n_embd, f, n_expert});
            layer.ffn_down_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {f, n_embd, n_expert});
            if (hparams.n_expert_shared > 0) {
                // An explicit shared length wins; otherwise the width is the expert length times
                // the shared count, so f = 1024 with 2 shared experts gives 2048.
                const int64_t s =
                    hparams.n_ff_shexp != 0 ? (int64_t) hparams.n_ff_shexp : f * (int64_t) hparams.n_expert_shared;
                layer.ffn_up_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_SHEXP, "weight", il, {n_embd, s});
                layer.ffn_gate_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il, {n_embd, s});
                layer.ffn_down_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il, {s, n_embd});
            }
        } else {
            layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
            layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff});
            layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
        }
    }
}

std::unique_ptr<llm_graph_context> tarn_model_k2_horizon::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

// Cuts each row into n_groups equal pieces, norms each piece by its own RMS, then joins them and
// applies the full-width weight w. With width 4096 and 4 groups, each RMS covers 1024 values. x
// must be two-dimensional, since only ne[0] and ne[1] are carried over; taking the row count from
// x lets it also work after the output rows were picked. A null w skips the weighting.
struct nabla_tensor * tarn_model_k2_horizon::graph::build_group_norm(struct nabla_tensor * x,
                                                                     struct nabla_tensor * w) const {
    const int64_t n_groups = hparams.n_norm_groups;
    tarn_graph_require(n_groups > 0 && x->ne[0] % n_groups == 0, "n_groups > 0 && cur->ne[0] % n_groups == 0");
    // Reshaping needs contiguous data, so a strided view is copied first.
    struct nabla_tensor * y = nabla_is_contiguous(x) ? x : nabla_cont(ctx0, x);
    y = nabla_reshape_3d(ctx0, y, x->ne[0] / n_groups, n_groups, x->ne[1]);
    y = nabla_rms_norm(ctx0, y, hparams.f_norm_rms_eps);
    y = nabla_reshape_2d(ctx0, y, x->ne[0], x->ne[1]);
    return w != nullptr ? nabla_mul(ctx0, y, w) : y;
}

// Computes the values for an expert layer in place of wv: score the value experts, choose k per
// token, project the token through those only, and sum the weighted results. The result has
// n_embd_v_gqa elements per token, the same shape wv would give, so the caller treats both alike.
// Needs attn_v_gate and attn_v_exps of this layer to be loaded.
struct nabla_tensor * tarn_model_k2_horizon::graph::build_value_router(int il, struct nabla_tensor * cur) const {
    const auto & km = *static_cast<const tarn_model_k2_horizon *>(model);
    const int64_t k = hparams.n_value_expert_used;
    const int64_t E = hparams.n_value_expert;
    const int64_t d = hparams.n_embd_v_gqa(il);
    const int64_t n_tok = cur->ne[1];

    struct nabla_tensor * logits = build_lora_mm(km.attn_v_gate[il], cur);
    cb(logits, "v_moe_logits", il);
    struct nabla_tensor * probs = nullptr;
    switch (hparams.expert_gating_func) {
        case TARN_EXPERT_GATING_FUNC_SOFTMAX: probs = nabla_soft_max(ctx0, logits); break;
        case TARN_EXPERT_GATING_FUNC_SIGMOID: probs = nabla_sigmoid(ctx0, logits); break;
        default: throw std::runtime_error("unsupported K2 Horizon value-router gating function");
    }
    cb(probs, "v_moe_probs", il);
    // Choice and weight are kept apart. With k = 1, probabilities 0.5 and 0.4 and biases 0 and
    // 0.2, the second expert is chosen at 0.6 but weighted with 0.4.
    struct nabla_tensor * choice = probs;
    if (km.attn_v_gate_b[il] != nullptr) {
        choice = nabla_add(ctx0, probs, km.attn_v_gate_b[il]);
        cb(choice, "v_moe_probs_biased", il);
    }
    struct nabla_tensor * top = nabla_argsort_top_k(ctx0, choice, (int) k);
    cb(top->src[0], "v_moe_argsort", il);
    cb(top, "v_moe_topk", il);
    // the chosen experts' unbiased probabilities: the bias only steers the choice
    struct nabla_tensor * w = nabla_get_rows(ctx0, nabla_reshape_3d(ctx0, probs, 1, E, n_tok), top);
    // Makes the k weights of a token sum to one: 0.6 and 0.2 become 0.75 and 0.25. The lower clamp
    // keeps the division from blowing up when all chosen probabilities are close to zero.
    if (hparams.expert_weights_norm) {
        struct nabla_tensor * w2 = nabla_reshape_2d(ctx0, w, k, n_tok);
        struct nabla_tensor * sum = nabla_clamp(ctx0, nabla_sum_rows(ctx0, w2), 6.1035156e-05f, INFINITY);
        w = nabla_reshape_3d(ctx0, nabla_div(ctx0, w2, sum), 1, k, n_tok);
        cb(w, "v_moe_weights_norm", il);
    }
    // A scale of 0 adds no node, just like 1, so it leaves the weights alone instead of zeroing
    // the values.
    if (hparams.expert_weights_scale != 0.0f && hparams.expert_weights_scale != 1.0f) {
        w = nabla_scale(ctx0, w, hparams.expert_weights_scale);
        cb(w, "v_moe_weights_scaled", il);
    }
    cb(w, "v_moe_weights", il);

    struct nabla_tensor * e =
        build_lora_mm_id(km.attn_v_exps[il], nabla_reshape_3d(ctx0, cur, cur->ne[0], 1, n_tok), top);
    // The activation comes before the weight; because SiLU is not linear, swapping the two would
    // change the result.
    e = nabla_mul(ctx0, nabla_silu(ctx0, e), w);
    cb(e, "v_moe_weighted", il);
    struct nabla_tensor * out = nullptr;
    for (int64_t i = 0; i < k; i++) {
        // e holds {d, k, tokens}. Stepping by nb[2] walks the tokens and the offset i * nb[1]
        // selects the i-th chosen expert, so each slice is a {d, tokens} view without a copy.
        struct nabla_tensor * slice = nabla_view_2d(ctx0, e, d, n_tok, e->nb[2], (size_t) i * e->nb[1]);
        nabla_graph_expand(gf, slice);
        out = out == nullptr ? slice : nabla_add(ctx0, out, slice);
        if (i > 0) {
            nabla_graph_expand(gf, out);
        }
    }
    // With a single expert no addition takes place and out is still a view into e; the copy gives
    // the result its own storage.
    if (k == 1) {
        out = nabla_cont(ctx0, out);
    }
    cb(out, "Vcur_routed", il);
    return out;
}

// Builds the whole forward pass while constructing. Each layer adds attention and then
// feed-forward output to the running stream inpL, and both sub-layers read a grouped norm of it.
tarn_model_k2_horizon::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto & km = *static_cast<const tarn_model_k2_horizon *>(model);
    const int64_t n_embd_head = hparams.n_embd_head_v(0);
    // Q, K and V are all reshaped with this one head size, so key and value heads must be equally
    // wide.
    tarn_graph_require(n_embd_head == hparams.n_embd_head_k(0), "n_embd_head == hparams.n_embd_head_k()");
    tarn_require_memory(*this);

    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f);
    struct nabla_tensor * inp_pos = build_inp_pos();
    llm_graph_input_attn_kv * inp_attn = build_attn_inp_kv();
    struct nabla_tensor * out_ids = build_inp_out_ids();
    const float kq_scale = 1.0f / std::sqrt((float) n_embd_head);

    // Its own loop: grouped RMS norms, per-layer head counts and values that a value router may mix.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        if ((size_t) il < res->t_layer_inp.size()) {
            res->t_layer_inp[il] = inpL;
        }
        struct nabla_tensor * cur = build_group_norm(inpL, layer.attn_norm);
        cb(cur, "attn_norm", il);
        const int64_t n_head = hparams.n_head(il);
        const int64_t n_head_kv = hparams.n_head_kv(il);
        struct nabla_tensor * q = build_lora_mm(layer.wq, cur);
        struct nabla_tensor * k = build_lora_mm(layer.wk, cur);
        struct nabla_tensor * v =
            km.attn_v_exps[il] != nullptr ? build_value_router(il, cur) : build_lora_mm(layer.wv, cur);
        struct nabla_tensor * Q = nabla_reshape_3d(ctx0, q, n_embd_head, n_head, n_tokens);
        struct nabla_tensor * K = nabla_reshape_3d(ctx0, k, n_embd_head, n_head_kv, n_tokens);
        struct nabla_tensor * V = nabla_reshape_3d(ctx0, v, n_embd_head, n_head_kv, n_tokens);
        // Normed after the split into heads, so each head has its own RMS, and before the rotation
        // is applied.
        if (layer.attn_q_norm != nullptr) {
            Q = build_norm(Q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
        }
        if (layer.attn_k_norm != nullptr) {
            K = build_norm(K, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
        }
        Q = build_rope(Q, inp_pos, il);
        K = build_rope(K, inp_pos, il);
        cb(Q, "Qcur", il);
        cb(K, "Kcur", il);
        cb(V, "Vcur", il);
        struct nabla_tensor * o = nullptr;
        // Without a gate, build_attn applies wo itself. With one, wo is withheld so that the gate
        // can scale the raw head outputs, and it is applied by hand afterwards.
        if (km.attn_gate[il] == nullptr) {
            o = build_attn(inp_attn, layer.wo, nullptr, layer.wo_s, Q, K, V, nullptr, nullptr, nullptr, kq_scale, il);
        } else {
            o = build_attn(inp_attn, nullptr, nullptr, nullptr, Q, K, V, nullptr, nullptr, nullptr, kq_scale, il);
            // log2(1 + 2^g): a softplus in base 2
            struct nabla_tensor * g = build_lora_mm(km.attn_gate[il], cur);
            // The constants are ln 2 and 1 / ln 2. For g = 0 this gives 0.6931 * 1.4427 = 1, so a
            // zero gate logit passes the attention output through unchanged.
            g = nabla_scale(ctx0, nabla_softplus(ctx0, nabla_scale(ctx0, g, 0.6931472f)), 1.442695f);
            cb(g, "attn_gate", il);
            o = build_lora_mm(layer.wo, nabla_mul(ctx0, o, g), layer.wo_s);
        }
        cb(o, "attn_out", il);
        // Attention needed every row, but the last feed-forward block only has to run for rows
        // whose output is wanted. Both the output and the residual are cut, or the addition below
        // would mismatch.
        if (il == (int) n_layer - 1 && out_ids != nullptr) {
            o = nabla_get_rows(ctx0, o, out_ids);
            inpL = nabla_get_rows(ctx0, inpL, out_ids);
        }
        struct nabla_tensor * ffn_inp = nabla_add(ctx0, o, inpL);
        cb(ffn_inp, "ffn_inp", il);
        cur = build_group_norm(ffn_inp, layer.ffn_norm);
        cb(cur, "ffn_norm", il);
        struct nabla_tensor * f = nullptr;
        if (km.is_moe_layer(il)) {
            f = build_moe_ffn(cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps,
                              km.exp_probs_b[il], hparams.n_expert, hparams.n_expert_used(il), LLM_FFN_SILU,
                              hparams.expert_weights_norm, hparams.expert_weights_scale,
                              (int32_t) hparams.expert_gating_func, il, nullptr, nullptr, nullptr, nullptr, 1e-5f);
            // Loaded only when n_expert_shared is above zero; the shared block sees the same
            // normed input and is added to the routed result.
            if (layer.ffn_gate_shexp != nullptr) {
                struct nabla_tensor * sh =
                    build_ffn(cur, layer.ffn_up_shexp, nullptr, layer.ffn_up_shexp_s, layer.ffn_gate_shexp, nullptr,
                              layer.ffn_gate_shexp_s, layer.ffn_down_shexp, nullptr, layer.ffn_down_shexp_s, nullptr,
                              LLM_FFN_SILU, LLM_FFN_PAR, il);
                cb(sh, "ffn_shexp", il);
                f = nabla_add(ctx0, f, sh);
            }
        } else {
            f = build_ffn(cur, layer.ffn_up, nullptr, layer.ffn_up_s, layer.ffn_gate, nullptr, layer.ffn_gate_s,
                          layer.ffn_down, nullptr, layer.ffn_down_s, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        }
        cb(f, "ffn_out", il);
        inpL = build_cvec(nabla_add(ctx0, f, ffn_inp), il);
        cb(inpL, "l_out", il);
    }
    struct nabla_tensor * cur = build_group_norm(inpL, model->output_norm);
    cb(cur, "result_norm", -1);
    // The embedding output is the normed state before the output matrix, already reduced to the
    // wanted rows.
    res->t_embd = cur;
    cur = build_lora_mm(model->output, cur, model->output_s);
    cb(cur, "result_output", -1);
    res->t_logits = cur;
}

// Ties the architecture id to the factory for this model. The extern is needed because a const
// object at namespace scope otherwise has internal linkage and could not be found from other
// sources.
extern const tarn_arch_record tarn_arch_record_k2_horizon = {{LLM_ARCH_K2_HORIZON},
                                                             tarn_arch_make<tarn_model_k2_horizon>};
