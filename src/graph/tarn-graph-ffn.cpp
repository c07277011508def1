// Feed-forward builders of the graph-building context: the dense block with its activation and
// gate variants, and the mixture-of-experts block (routing, expert groups, weights, the expert
// products and their weighted sum).
#include "loader/tarn-arch.h"
#include "tarn-graph-context.h"
#include "base/tarn-impl.h"
#include "loader/tarn-model.h"
#include "memory/tarn-moe-cache.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

namespace {

// Limits at or below this leave SwiGLU unclamped.
constexpr float SWIGLU_LIMIT_MIN = 1e-6f;
// The sum of the chosen expert weights is kept at or above 2^-14.
constexpr float MOE_WEIGHT_SUM_MIN = 6.103515625e-05f;
// Upper bound on the expert outputs added up for one token, asserted in build_moe_ffn_impl before
// it allocates one view for each.
constexpr int64_t MOE_MAX_SUMMED = 1024;

// Picks the single fused clamp op instead of the stepwise one for the dense block. The list is
// separate from the one for experts: "maple", "hy_v4" and "hy_v4_flash" use the fused op for their
// experts but the stepwise form here. "dflash" qualifies only with a nonzero n_hc.
bool fused_swiglu_clamp_dense(const tarn_model & m) {
    return tarn_arch_named(m.arch, {"deepseek4", "deepseek41", "glm5-next"}) ||
           (tarn_arch_named(m.arch, {"dflash"}) && m.hparams.n_hc != 0);
}

bool fused_swiglu_clamp_experts(const tarn_model & m) {
    return tarn_arch_named(m.arch, {"maple", "deepseek4", "deepseek41", "hy_v4", "hy_v4_flash", "glm5-next"}) ||
           (tarn_arch_named(m.arch, {"dflash"}) && m.hparams.n_hc != 0);
}

// silu(gate) * up with up clamped to [-L, L] and the SiLU clamped above at L; names given per block.
struct nabla_tensor * swiglu_limited(const llm_graph_context & g, struct nabla_tensor * gate, struct nabla_tensor * up,
                                     float L, bool fused, const char * n_up, const char * n_silu,
                                     const char * n_silu_clamped, int il) {
    // The fused op does both clamps and the product at once, so the intermediate names passed in
    // go unused and the caller names the result.
    if (fused) {
        return nabla_swiglu_clamp_split(g.ctx0, gate, up, L);
    }
    // With L = 2, gate = 10 and up = -5, up becomes -2 and silu(10), about 10, becomes 2, giving
    // -4. The SiLU needs no lower clamp because it never falls below about -0.28, while up is
    // unbounded on both sides.
    up = nabla_clamp(g.ctx0, up, -L, L);
    g.cb(up, n_up, il);
    struct nabla_tensor * s = nabla_silu(g.ctx0, gate);
    g.cb(s, n_silu, il);
    s = nabla_clamp(g.ctx0, s, -INFINITY, L);
    g.cb(s, n_silu_clamped, il);
    return nabla_mul(g.ctx0, s, up);
}

}   // namespace

// ---- dense block ----

struct nabla_tensor * llm_graph_context::build_ffn(struct nabla_tensor * cur, struct nabla_tensor * up,
                                                   struct nabla_tensor * up_b, struct nabla_tensor * up_s,
                                                   struct nabla_tensor * gate, struct nabla_tensor * gate_b,
                                                   struct nabla_tensor * gate_s, struct nabla_tensor * down,
                                                   struct nabla_tensor * down_b, struct nabla_tensor * down_s,
                                                   struct nabla_tensor * act_scales, int32_t op, int32_t gate_kind,
                                                   int il) const {
    // Without an up tensor the block input itself stands in for the up product, and the bias, gate
    // and activation steps carry on from it.
    struct nabla_tensor * tmp = up != nullptr ? build_lora_mm(up, cur, up_s, 0) : cur;
    cb(tmp, "ffn_up", il);
    if (up_b != nullptr) {
        tmp = nabla_add(ctx0, tmp, up_b);
        cb(tmp, "ffn_up_b", il);
    }

    // With no gate the activation works directly on the up product.
    struct nabla_tensor * x = tmp;
    if (gate != nullptr) {
        // A sequential gate is applied to the up product, so the two matrices are chained. A
        // parallel gate reads the block input instead, leaving x and tmp as two separate operands
        // for the gated activations below.
        if (gate_kind == LLM_FFN_SEQ) {
            x = build_lora_mm(gate, tmp, gate_s, 0);
            cb(x, "ffn_gate", il);
        } else if (gate_kind == LLM_FFN_PAR) {
            x = build_lora_mm(gate, cur, gate_s, 0);
            cb(x, "ffn_gate", il);
        } else {
            x = cur;
        }
        if (gate_b != nullptr) {
            x = nabla_add(ctx0, x, gate_b);
            cb(x, "ffn_gate_b", il);
        }
    }
    // A parallel gate kind without a gate tensor counts as ungated, so the activations below then
    // take their one-operand form.
    const bool par = gate != nullptr && gate_kind == LLM_FFN_PAR;

    switch (op) {
        case LLM_FFN_SILU: {
            // The limit is set per layer. A negative il has no entry in the array, so it reads as
            // 0, which selects the unclamped path.
            const float L = il >= 0 ? hparams.swiglu_clamp_shexp[(size_t) il] : 0.0f;
            if (par && L > SWIGLU_LIMIT_MIN) {
                x = swiglu_limited(*this, x, tmp, L, fused_swiglu_clamp_dense(*model), "ffn_up_clamped", "ffn_silu",
                                   "ffn_silu_clamped", il);
                cb(x, "ffn_swiglu_limited", il);
            } else if (par) {
                // The split form takes x as the gate and tmp as the value, so the product with up
                // is already part of the activation.
                x = nabla_swiglu_split(ctx0, x, tmp);
                cb(x, "ffn_swiglu", il);
            } else {
                x = nabla_silu(ctx0, x);
                cb(x, "ffn_silu", il);
            }
            break;
        }
        case LLM_FFN_GELU:
        case LLM_FFN_GELU_ERF: {
            const bool erf = op == LLM_FFN_GELU_ERF;
            if (par) {
                x = erf ? nabla_geglu_erf_split(ctx0, x, tmp) : nabla_geglu_split(ctx0, x, tmp);
                cb(x, erf ? "ffn_geglu_erf" : "ffn_geglu", il);
            } else {
                x = erf ? nabla_gelu_erf(ctx0, x) : nabla_gelu(ctx0, x);
                cb(x, erf ? "ffn_gelu_erf" : "ffn_gelu", il);
                // The scales divide only the ungated GELU result; the gated form ignores them.
                if (act_scales != nullptr) {
                    x = nabla_div(ctx0, x, act_scales);
                    cb(x, "ffn_act", il);
                }
            }
            break;
        }
        case LLM_FFN_RELU:
            if (par) {
                x = nabla_reglu_split(ctx0, x, tmp);
                cb(x, "ffn_reglu", il);
            } else {
                x = nabla_relu(ctx0, x);
                cb(x, "ffn_relu", il);
            }
            break;
        // Squares after the ReLU, so negative inputs give 0 rather than a positive square: -3
        // becomes 0 and 3 becomes 9. A parallel gate is multiplied in after the switch, not here.
        case LLM_FFN_RELU_SQR:
            x = nabla_relu(ctx0, x);
            cb(x, "ffn_relu", il);
            x = nabla_sqr(ctx0, x);
            cb(x, "ffn_sqr(relu)", il);
            break;
        case LLM_FFN_SWIGLU:
            x = nabla_swiglu(ctx0, x);
            cb(x, "ffn_swiglu", il);
            break;
        case LLM_FFN_GEGLU:
            x = nabla_geglu(ctx0, x);
            cb(x, "ffn_geglu", il);
            break;
        case LLM_FFN_GEGLU_ERF:
            x = nabla_geglu_erf(ctx0, x);
            cb(x, "ffn_geglu_erf", il);
            break;
        case LLM_FFN_REGLU:
            x = nabla_reglu(ctx0, x);
            cb(x, "ffn_reglu", il);
            break;
        case LLM_FFN_SWIGLU_OAI_MOE:
            // This activation needs both operands. Without a parallel gate x and tmp would not be
            // a gate and value pair, so the build stops.
            if (!par) {
                NABLA_ABORT("LLM_FFN_SWIGLU_OAI_MOE requires a parallel gate");
            }
            x = nabla_swiglu_oai(ctx0, x, tmp, 1.702f, 7.0f);
            cb(x, "ffn_swiglu_oai", il);
            break;
        case LLM_FFN_SITU: NABLA_ABORT("not yet supported");
        default: NABLA_ABORT("fatal error");
    }

    // Multiplies in the up product for ops whose activation above used x alone. The test relies on
    // the numeric order of the op constants: a new constant placed between these two would also be
    // multiplied by tmp, so an op that already consumes tmp must stay outside the range.
    if (par && op >= LLM_FFN_RELU_SQR && op <= LLM_FFN_REGLU) {
        x = nabla_mul(ctx0, x, tmp);
        cb(x, "ffn_gate_par", il);
    }

    // Without a down tensor the activation result is returned at its inner width.
    if (down != nullptr) {
        x = build_lora_mm(down, x, down_s, 0);
    }
    // The product is named here only when a bias follows. Otherwise it is returned unnamed by this
    // block, as is the biased sum, and naming is up to the caller.
    if (down_b != nullptr) {
        cb(x, "ffn_down", il);
        x = nabla_add(ctx0, x, down_b);
    }
    return x;
}

// ---- mixture of experts ----

struct nabla_tensor * llm_graph_context::build_moe_ffn(
    struct nabla_tensor * cur, struct nabla_tensor * gate_inp, struct nabla_tensor * up_exps,
    struct nabla_tensor * gate_exps, struct nabla_tensor * down_exps, struct nabla_tensor * exp_probs_b,
    int64_t n_expert_, int64_t n_expert_used_, int32_t op, bool norm_w, float w_scale, int32_t gating, int il,
    struct nabla_tensor * logits_in, struct nabla_tensor * gate_up_exps, struct nabla_tensor * selected_in,
    struct nabla_tensor * post_norm_w, float post_norm_eps) const {
    // Forwards to the full builder with null for the five bias tensors: router, up, gate, down and
    // merged gate-up.
    return build_moe_ffn_impl(cur, gate_inp, nullptr, up_exps, nullptr, gate_exps, nullptr, down_exps, nullptr,
                              exp_probs_b, n_expert_, n_expert_used_, op, norm_w, w_scale, gating, il, logits_in,
                              gate_up_exps, nullptr, selected_in, post_norm_w, post_norm_eps);
}

// Builds the whole expert block for cur of shape [n_embd, n_tok] and returns a tensor of the same
// shape. The caller supplies either logits_in or gate_inp for the router, and either gate_up_exps
// or up_exps with an optional gate_exps for the experts. The choice in selected and the matching
// weights share one slot order, so any change to one of them must keep the other aligned.
struct nabla_tensor * llm_graph_context::build_moe_ffn_impl(
    struct nabla_tensor * cur, struct nabla_tensor * gate_inp, struct nabla_tensor * gate_inp_b,
    struct nabla_tensor * up_exps, struct nabla_tensor * up_exps_b, struct nabla_tensor * gate_exps,
    struct nabla_tensor * gate_exps_b, struct nabla_tensor * down_exps, struct nabla_tensor * down_exps_b,
    struct nabla_tensor * exp_probs_b, int64_t n_expert_, int64_t n_expert_used_, int32_t op, bool norm_w,
    float w_scale, int32_t gating, int il, struct nabla_tensor * logits_in, struct nabla_tensor * gate_up_exps,
    struct nabla_tensor * gate_up_exps_b, struct nabla_tensor * selected_in, struct nabla_tensor * post_norm_w,
    float post_norm_eps) const {
    const int64_t n_embd_ = cur->ne[0];
    const int64_t n_tok = cur->ne[1];
    const bool arch_tarn4 = tarn_arch_named(model->arch, {"tarn4"});
    const bool arch_grove = tarn_arch_named(model->arch, {"grovemoe"});

    // 1. router
    struct nabla_tensor * logits = logits_in;
    // Given logits skip the router product, and gate_inp is then not read. The router bias below
    // is still added to them.
    if (logits == nullptr) {
        logits = build_lora_mm(gate_inp, cur, nullptr, 0);
        cb(logits, "ffn_moe_logits", il);
    }
    if (gate_inp_b != nullptr) {
        logits = nabla_add(ctx0, logits, gate_inp_b);
        cb(logits, "ffn_moe_logits_biased", il);
    }

    // 2. probabilities
    struct nabla_tensor * probs = nullptr;
    // SOFTMAX_WEIGHT passes the raw logits on as probs: they rank the experts now, and the softmax
    // is taken later over the chosen ones only.
    switch (gating) {
        case TARN_EXPERT_GATING_FUNC_SOFTMAX: probs = nabla_soft_max(ctx0, logits); break;
        case TARN_EXPERT_GATING_FUNC_SIGMOID: probs = nabla_sigmoid(ctx0, logits); break;
        case TARN_EXPERT_GATING_FUNC_SOFTMAX_WEIGHT: probs = logits; break;
        case TARN_EXPERT_GATING_FUNC_SQRT_SOFTPLUS: probs = nabla_sqrt(ctx0, nabla_softplus(ctx0, logits)); break;
        default: NABLA_ABORT("fatal error");
    }
    cb(probs, "ffn_moe_probs", il);

    // 3. what the choice ranks (the probabilities themselves stay unbiased)
    struct nabla_tensor * selection = probs;
    // The bias can change which experts win but not how much they count. With probabilities 0.5
    // and 0.3 and biases 0 and 0.4, the second ranks first at 0.7 yet still gets weight 0.3.
    if (exp_probs_b != nullptr) {
        selection = nabla_add(ctx0, probs, exp_probs_b);
        cb(selection, "ffn_moe_probs_biased", il);
    }
    // Both cases replace the ranking built above, so exp_probs_b has no influence on the choice
    // for these architectures. The weights still come from probs.
    if (arch_tarn4) {
        selection = logits;
    } else if (arch_grove) {
        selection = nabla_sigmoid(ctx0, logits);
        cb(selection, "ffn_moe_probs_biased", il);
    }

    // 4. expert groups: keep the best groups by the sum of their two best entries
    const int64_t G = hparams.n_expert_groups;
    // Needs n_expert_ divisible by G, at least two experts per group, and enough experts in the
    // kept groups to fill n_expert_used_; otherwise masked experts could be chosen. For example,
    // 64 experts in 8 groups give per = 8.
    if (G > 1 && n_tok > 0) {
        const int64_t per = n_expert_ / G;
        // The reshapes below need contiguous data, so a strided selection is copied first.
        struct nabla_tensor * sel = nabla_is_contiguous(selection) ? selection : nabla_cont(ctx0, selection);
        struct nabla_tensor * grouped = nabla_reshape_3d(ctx0, sel, per, G, n_tok);
        struct nabla_tensor * top2 = nabla_argsort_top_k(ctx0, grouped, 2);
        // Viewing each entry as a row of length 1 lets get_rows fetch single values by index,
        // giving the two best values of every group. A group with best entries 0.3 and 0.3 (0.6)
        // then beats one with 0.4 and 0.1 (0.5).
        struct nabla_tensor * vals = nabla_get_rows(ctx0, nabla_reshape_4d(ctx0, sel, 1, per, G, n_tok), top2);
        struct nabla_tensor * score = nabla_sum_rows(ctx0, nabla_reshape_3d(ctx0, vals, 2, G, n_tok));
        score = nabla_reshape_2d(ctx0, score, G, n_tok);
        struct nabla_tensor * groups = nabla_argsort_top_k(ctx0, score, (int) hparams.n_group_used);
        cb(groups, "ffn_moe_group_topk", il);
        // Starts from a table of minus infinity and copies back only the rows of the winning
        // groups, so experts elsewhere rank below every finite entry in the top-k that follows.
        // The probabilities used as weights are not masked.
        struct nabla_tensor * masked = nabla_fill(ctx0, grouped, -INFINITY);
        masked = nabla_set_rows(ctx0, masked, nabla_get_rows(ctx0, grouped, groups), groups);
        selection = nabla_reshape_2d(ctx0, masked, n_expert_, n_tok);
        cb(selection, "ffn_moe_probs_masked", il);
    }

    // 5. the chosen experts
    struct nabla_tensor * selected = selected_in;
    // A choice passed in by the caller replaces the top-k, so the ranking and group masking above
    // do not affect the result.
    if (selected == nullptr) {
        selected = nabla_argsort_top_k(ctx0, selection, (int) n_expert_used_);
        cb(selected->src[0], "ffn_moe_argsort", il);
    }
    cb(selected, "ffn_moe_topk", il);

    // 6. grouped experts of grovemoe read the full probability table
    int64_t n_rows = n_expert_;
    // Here the call runs on a set of experts whose size differs from the layer's full count. Each
    // id is divided by the group size, so with 2 experts per group id 5 becomes 2.5 before the
    // cast back to integer. The new ids serve for the weight lookup and also for the expert
    // products below.
    if (arch_grove && n_expert_ != (int64_t) hparams.n_expert) {
        struct nabla_tensor * f = nabla_cast(ctx0, selected, NABLA_TYPE_F32);
        f = nabla_scale(ctx0, f, 1.0f / (float) hparams.n_group_experts);
        selected = nabla_cast(ctx0, f, NABLA_TYPE_I32);
        n_rows = hparams.n_expert;
    }

    // 7-10. weights of the chosen experts
    struct nabla_tensor * p = nabla_is_contiguous(probs) ? probs : nabla_cont(ctx0, probs);
    // One-element rows make get_rows return one weight per chosen expert, shaped [1,
    // n_expert_used, n_tok], which broadcasts over the expert outputs. probs must hold exactly
    // n_rows entries per token.
    struct nabla_tensor * weights = nabla_get_rows(ctx0, nabla_reshape_3d(ctx0, p, 1, n_rows, n_tok), selected);
    cb(weights, "ffn_moe_weights", il);
    // The softmax runs along the first dimension, so the weights are reshaped to put the chosen
    // experts there and then back. Chosen logits 2 and 1 become about 0.73 and 0.27, whatever the
    // logits of the experts left out.
    if (gating == TARN_EXPERT_GATING_FUNC_SOFTMAX_WEIGHT) {
        struct nabla_tensor * w = nabla_reshape_2d(ctx0, weights, n_expert_used_, n_tok);
        w = nabla_soft_max(ctx0, w);
        weights = nabla_reshape_3d(ctx0, w, 1, n_expert_used_, n_tok);
        cb(weights, "ffn_moe_weights_softmax", il);
    }
    // Divides by the sum per token, so 0.3 and 0.1 become 0.75 and 0.25. Each branch guards
    // against a zero sum: the first two add a small term, while the last raises only sums below
    // the floor and leaves larger ones exact.
    if (norm_w) {
        struct nabla_tensor * w = nabla_reshape_2d(ctx0, weights, n_expert_used_, n_tok);
        struct nabla_tensor * sum = nabla_sum_rows(ctx0, w);
        cb(sum, "ffn_moe_weights_sum", il);
        const bool tiny = tarn_arch_named(model->arch, {"deepseek41"}) ||
                          (tarn_arch_named(model->arch, {"dflash"}) && hparams.hc_single_pass);
        if (tiny) {
            sum = nabla_scale_bias(ctx0, sum, 1.0f, 1e-20f);
        } else if (hparams.f_expert_weights_eps > 0.0f) {
            sum = nabla_scale_bias(ctx0, sum, 1.0f, hparams.f_expert_weights_eps);
        } else {
            sum = nabla_clamp(ctx0, sum, MOE_WEIGHT_SUM_MIN, INFINITY);
        }
        cb(sum, "ffn_moe_weights_sum_clamped", il);
        w = nabla_div(ctx0, w, sum);
        cb(w, "ffn_moe_weights_norm", il);
        weights = nabla_reshape_3d(ctx0, w, 1, n_expert_used_, n_tok);
    }
    // Both 0 and 1 mean no scaling, so a scale left at zero does not wipe out the block's output.
    if (w_scale != 0.0f && w_scale != 1.0f) {
        weights = nabla_scale(ctx0, weights, w_scale);
        cb(weights, "ffn_moe_weights_scaled", il);
    }
    // Puts the router, the choice and the weights into the graph ahead of the expert products
    // built below.
    nabla_graph_expand(gf, weights);

    // 12. random routing keeps the computed choice in the graph but routes by the random ids
    if (cparams.moe_random_routing && n_expert_ == (int64_t) hparams.n_expert &&
        n_expert_used_ <= (int64_t) hparams.n_expert_used_max() && n_tok <= (int64_t) ubatch.n_tokens) {
        // A view of zero width selects no rows, so this get_rows refers to the computed choice
        // without fetching any weights.
        struct nabla_tensor * none = nabla_view_2d(ctx0, selected, 0, selected->ne[1], selected->nb[1], 0);
        nabla_graph_expand(gf, nabla_get_rows(ctx0, weights, none));
        selected = build_inp_moe_ids(n_expert_used_, n_tok);
        if (down_exps->buffer != nullptr && nabla_backend_buffer_is_host(down_exps->buffer)) {
            selected = nabla_cont(ctx0, selected);
        }
    }
    nabla_graph_expand(gf, cur);

    // 14. expert cache
    moe_cache_lookup lookup;
    // Must come after the random routing, because the lookup has to see the ids that are really
    // used. weights_on_input tells the cache that the expert inputs already carry their weights.
    if (moe_cache != nullptr) {
        moe_cache_block block;
        block.il = il;
        block.up = up_exps;
        block.gate = gate_exps;
        block.down = down_exps;
        block.gate_up = gate_up_exps;
        block.weights_on_input = arch_tarn4;
        lookup = moe_cache->build_lookup(*this, block, selected);
    }

    // 15. the input of every chosen expert (weighted here for tarn4)
    struct nabla_tensor * x = nabla_view_3d(ctx0, cur, n_embd_, 1, n_tok, cur->nb[1], cur->nb[1], 0);
    // Every chosen expert needs its own copy once the weights differ per expert, hence the repeat
    // before the product. The weighting of the outputs further down is skipped for this case.
    if (arch_tarn4) {
        x = nabla_mul(ctx0, nabla_repeat_4d(ctx0, x, n_embd_, n_expert_used_, n_tok, 1), weights);
        cb(x, "ffn_moe_weighted", il);
    }

    // Computes the expert products for one set of ids: up and gate, activation, then down. It is
    // called either directly or by the cache through a callback, so everything inside must use the
    // ids, remap and cached arguments rather than the outer selected.
    auto expert_ffn = [&](struct nabla_tensor * inp, struct nabla_tensor * ids, struct nabla_tensor * remap,
                          bool cached) {
        auto mm = [&](struct nabla_tensor * w, struct nabla_tensor * a) {
            return build_lora_mm_id(w, a, ids, remap, cached);
        };
        struct nabla_tensor * up = nullptr;
        struct nabla_tensor * gate = nullptr;
        if (gate_up_exps != nullptr) {
            struct nabla_tensor * gu = mm(gate_up_exps, inp);
            cb(gu, "ffn_moe_gate_up", il);
            if (gate_up_exps_b != nullptr) {
                gu = nabla_add_id(ctx0, gu, gate_up_exps_b, ids);
                cb(gu, "ffn_moe_gate_up_biased", il);
            }
            // The merged product holds the gate in its first half and up in its second. With a
            // width of 8192, h is 4096 and the up view starts 4096 elements into each row. Both
            // are views, so nothing is copied.
            const int64_t h = gu->ne[0] / 2;
            gate = nabla_view_3d(ctx0, gu, h, gu->ne[1], gu->ne[2], gu->nb[1], gu->nb[2], 0);
            cb(gate, "ffn_moe_gate", il);
            up = nabla_view_3d(ctx0, gu, h, gu->ne[1], gu->ne[2], gu->nb[1], gu->nb[2], nabla_row_size(gu->type, h));
            cb(up, "ffn_moe_up", il);
        } else {
            up = mm(up_exps, inp);
            cb(up, "ffn_moe_up", il);
            if (up_exps_b != nullptr) {
                up = nabla_add_id(ctx0, up, up_exps_b, ids);
                cb(up, "ffn_moe_up_biased", il);
            }
            // Without a gate tensor the up product takes the gate's place, because the ungated
            // activations below read gate.
            gate = up;
            if (gate_exps != nullptr) {
                gate = mm(gate_exps, inp);
                cb(gate, "ffn_moe_gate", il);
            }
            if (gate_exps_b != nullptr) {
                gate = nabla_add_id(ctx0, gate, gate_exps_b, ids);
                cb(gate, "ffn_moe_gate_biased", il);
            }
        }
        const bool has_gate = gate_exps != nullptr || gate_up_exps != nullptr;

        struct nabla_tensor * act = nullptr;
        switch (op) {
            case LLM_FFN_SILU: {
                const float L = il >= 0 ? hparams.swiglu_clamp_exp[(size_t) il] : 0.0f;
                if (gate_exps != nullptr && L > SWIGLU_LIMIT_MIN) {
                    act = swiglu_limited(*this, gate, up, L, fused_swiglu_clamp_experts(*model), "ffn_moe_up_clamped",
                                         "ffn_moe_silu", "ffn_moe_silu_clamped", il);
                    cb(act, "ffn_moe_swiglu_limited", il);
                } else if (has_gate) {
                    act = nabla_swiglu_split(ctx0, gate, up);
                    cb(act, "ffn_moe_swiglu", il);
                } else {
                    act = nabla_silu(ctx0, gate);
                    cb(act, "ffn_moe_silu", il);
                }
                break;
            }
            case LLM_FFN_GELU:
                act = has_gate ? nabla_geglu_split(ctx0, gate, up) : nabla_gelu(ctx0, gate);
                cb(act, has_gate ? "ffn_moe_geglu" : "ffn_moe_gelu", il);
                break;
            case LLM_FFN_RELU:
                act = has_gate ? nabla_reglu_split(ctx0, gate, up) : nabla_relu(ctx0, gate);
                cb(act, has_gate ? "ffn_moe_reglu" : "ffn_moe_relu", il);
                break;
            case LLM_FFN_RELU_SQR:
                // There is no up product to multiply in after this switch, unlike in the dense
                // block, so a gated form is refused instead of silently dropping up.
                if (has_gate) {
                    NABLA_ABORT("fatal error: gated squared relu not implemented");
                }
                act = nabla_sqr(ctx0, nabla_relu(ctx0, gate));
                cb(act, "ffn_moe_relu_sqr", il);
                break;
            case LLM_FFN_SWIGLU_OAI_MOE:
                act = nabla_swiglu_oai(ctx0, gate, up, 1.702f, 7.0f);
                cb(act, "ffn_moe_swiglu_oai", il);
                break;
            case LLM_FFN_SITU: {
                // Computes b * tanh(gate / b) * sigmoid(gate) * up, where up is bounded the same
                // way by c when c is positive and left as it is otherwise. With b = 2 and gate = 4
                // the gate factor is 2 * 0.964 * 0.982, about 1.89. b must be nonzero, since its
                // inverse is taken.
                NABLA_ASSERT(has_gate);
                const float b = hparams.situ_beta;
                const float c = hparams.situ_linear_beta;
                struct nabla_tensor * a = nabla_scale(ctx0, nabla_tanh(ctx0, nabla_scale(ctx0, gate, 1.0f / b)), b);
                a = nabla_mul(ctx0, a, nabla_sigmoid(ctx0, gate));
                struct nabla_tensor * u = up;
                if (c > 0.0f) {
                    u = nabla_scale(ctx0, nabla_tanh(ctx0, nabla_scale(ctx0, up, 1.0f / c)), c);
                }
                act = nabla_mul(ctx0, a, u);
                cb(act, "ffn_moe_situ", il);
                break;
            }
            default: NABLA_ABORT("fatal error");
        }

        // rows scaled down by a power of two so that their largest value stays within 1024
        struct nabla_tensor * s = nullptr;
        if (tarn_arch_named(model->arch, {"flint", "laguna", "mistral4", "mellum"})) {
            const int n = (int) act->ne[0];
            // Pooling over the full row width gives one maximum magnitude per row, so each expert
            // and token gets its own scale.
            struct nabla_tensor * m = nabla_pool_1d(ctx0, nabla_abs(ctx0, act), NABLA_OP_POOL_MAX, n, n, 0);
            struct nabla_tensor * k =
                nabla_scale(ctx0, nabla_log(ctx0, nabla_scale(ctx0, m, 0.0009765625f)), 1.442695f);
            // k is log2(max / 1024) rounded up. A maximum of 5000 gives 2.29, so k = 3, s = 8 and
            // the largest value becomes 625. Rows already within 1024, including all-zero rows
            // whose logarithm is minus infinity, clamp to k = 0 and s = 1. The cap of 127 keeps
            // 2^k finite in a float.
            k = nabla_clamp(ctx0, nabla_ceil(ctx0, k), 0.0f, 127.0f);
            s = nabla_exp(ctx0, nabla_scale(ctx0, k, 0.6931472f));
            act = nabla_div(ctx0, act, s);
        }
        struct nabla_tensor * down = mm(down_exps, act);
        cb(down, "ffn_moe_down", il);
        // The down product is linear, so multiplying by s afterwards restores the scale taken out
        // before it. Biases and norms must therefore be applied outside this lambda, after the
        // scale is back.
        return s != nullptr ? nabla_mul(ctx0, down, s) : down;
    };

    // 16. expert outputs [n_embd, n_expert_used, n_tokens]
    struct nabla_tensor * out = nullptr;
    if (lookup.slots != nullptr) {
        // the cache's products over the slots, plus the CPU's over the experts it computes
        moe_cache_product_fn product = [](struct nabla_tensor * inp, struct nabla_tensor * ids,
                                          struct nabla_tensor * remap, bool cached, void * ud) {
            // A lambda without captures converts to a plain function pointer, so expert_ffn
            // travels through ud and is cast back here. It is a local of this method, so the
            // pointer must not be kept after the method returns.
            return (*(decltype(expert_ffn) *) ud)(inp, ids, remap, cached);
        };
        out = moe_cache->build_merged(*this, lookup, x, selected, product, &expert_ffn);
    } else {
        out = expert_ffn(x, selected, nullptr, true);
    }

    // Looked up by the ids in selected on both paths, so the bias does not depend on whether the
    // cache took part.
    if (down_exps_b != nullptr) {
        out = nabla_add_id(ctx0, out, down_exps_b, selected);
        cb(out, "ffn_moe_down_biased", il);
    }
    // Has to come before the weighting of the outputs: the norm rescales each row, so weights
    // applied earlier would be largely cancelled by it.
    if (post_norm_w != nullptr) {
        out = nabla_rms_norm(ctx0, nabla_mul(ctx0, out, post_norm_w), post_norm_eps);
        cb(out, "ffn_moe_post_exp_norm", il);
    }
    if (!arch_tarn4) {
        out = nabla_mul(ctx0, out, weights);
        cb(out, "ffn_moe_weighted", il);
    }
    nabla_graph_expand(gf, out);

    // 20. sum over the chosen experts; the views are ordered together, the additions after them
    // never more slots than this call chose (grovemoe's chunk experts choose fewer than the layer's count)
    const int64_t n =
        il >= 0 ? std::min((int64_t) hparams.n_expert_used((uint32_t) il), n_expert_used_) : n_expert_used_;
    // The lower bound guarantees that views[0] exists, and the check below keeps every view offset
    // inside out.
    NABLA_ASSERT(n >= 1 && n <= MOE_MAX_SUMMED);
    NABLA_ASSERT(n <= out->ne[1]);
    std::vector<struct nabla_tensor *> views((size_t) n);
    for (int64_t i = 0; i < n; i++) {
        // View i gathers slot i of every token: token t starts at i * nb[1] + t * nb[2], so the
        // result is [n_embd, n_tok] with gaps between its rows.
        views[(size_t) i] = nabla_view_2d(ctx0, out, n_embd_, n_tok, out->nb[2], (size_t) i * out->nb[1]);
        nabla_graph_expand(gf, views[(size_t) i]);
    }
    struct nabla_tensor * moe_out = nullptr;
    if (n == 1) {
        // A lone view would still share out's memory and strides, so it is copied into a
        // contiguous tensor. With more slots the first addition already produces a new one.
        moe_out = nabla_cont(ctx0, views[0]);
    } else {
        moe_out = views[0];
        for (int64_t i = 1; i < n; i++) {
            moe_out = nabla_add(ctx0, moe_out, views[(size_t) i]);
            // Expanding after each step fixes the additions in slot order, as a chain that follows
            // all the views.
            nabla_graph_expand(gf, moe_out);
        }
    }
    cb(moe_out, "ffn_moe_out", il);
    return moe_out;
}

// Returns the random expert ids as an [n_used, n_tok] tensor. The input is created once for the
// graph result, at the largest size, and every shape handed out is remembered, so layers asking
// for the same shape share one tensor and therefore the same ids.
struct nabla_tensor * llm_graph_context::build_inp_moe_ids(int64_t n_used, int64_t n_tok) const {
    if (res->t_moe_ids.empty()) {
        auto inp = std::make_unique<llm_graph_input_moe_ids>(hparams.n_expert);
        // Sized by the largest per-layer expert count, so that the views for layers using fewer
        // experts fit inside it.
        inp->ids = nabla_new_tensor_2d(ctx0, NABLA_TYPE_I32, hparams.n_expert_used_max(), n_tokens);
        nabla_set_input(inp->ids);
        cb(inp->ids, "inp_moe_ids", -1);
        // The full-size tensor must stay the first entry, because later views are cut from it. It
        // is stored before inp is moved into the result, after which inp is null.
        res->t_moe_ids.push_back(inp->ids);
        res->add_input(std::move(inp));
    }
    for (struct nabla_tensor * t : res->t_moe_ids) {
        if (t->ne[0] == n_used && t->ne[1] == n_tok) {
            return t;
        }
    }
    struct nabla_tensor * base = res->t_moe_ids[0];
    // Keeps the base's row stride, so each token gets the first n_used ids of its own row: with a
    // base 8 wide and n_used = 4, ids 0 to 3 are taken and 4 to 7 skipped. The caller must keep
    // n_used and n_tok within the base.
    struct nabla_tensor * v = nabla_view_2d(ctx0, base, n_used, n_tok, base->nb[1], 0);
    res->t_moe_ids.push_back(v);
    return v;
}
