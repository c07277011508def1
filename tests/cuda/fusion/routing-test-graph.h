#pragma once
// Expert routing as the expert block builds it (src/graph/tarn-graph-ffn.cpp): router
// probabilities, selection bias, group limit, top-k, gathered weights, normalisation and a final
// scale, with the pattern the fusion matcher should hand over. Shared by the fusion matcher's and
// the fused routing kernel's tests.
#include "nabla.h"
#include "ops/routing/cuda-topk-moe.h"

#include <cmath>
#include <cstdint>

namespace tarn_test {

enum class routing_gating {
    softmax,
    sigmoid,
    softplus_sqrt,
    delayed   // softmax over the k gathered logits
};
enum class routing_norm {
    none,
    clamp,
    scale
};

struct routing_recipe {
    int64_t n_expert = 64;
    int64_t n_tokens = 4;
    int k = 8;
    routing_gating gate = routing_gating::softmax;
    bool bias = false;   // the caller hands the bias tensor to build_routing
    int n_groups = 0;
    int n_group_used = 0;
    routing_norm normalize = routing_norm::none;
    float clamp_min = 6.103515625e-5f;   // CLAMP normalisation's bounds
    float clamp_max = INFINITY;
    float norm_factor = 1.0f;   // SCALE normalisation's factor and additive term
    float norm_eps = 1e-20f;
    float w_scale = 1.0f;        // a final SCALE unless 1
    float w_scale_bias = 0.0f;   // its additive term
};

struct routing {
    nabla_tensor * logits = nullptr;
    nabla_tensor * first = nullptr;         // where the run starts
    nabla_tensor * gating_node = nullptr;   // the softmax, sigmoid or softplus
    nabla_tensor * bias = nullptr;
    nabla_tensor * ids = nullptr;
    nabla_tensor * gathered = nullptr;   // the GET_ROWS of the weights
    nabla_tensor * weights = nullptr;
    nabla_tensor * clamp = nullptr;
    nabla_tensor * scale = nullptr;
    nabla_cuda_topk_moe_pattern pattern = {};
};

// Over logits of n_expert values per token; bias may be null.
inline routing build_routing(nabla_context * c, nabla_tensor * logits, nabla_tensor * bias, const routing_recipe & r) {
    routing out;
    out.logits = logits;
    out.bias = bias;
    const int64_t n = r.n_expert, T = r.n_tokens;
    nabla_tensor * probs = logits;
    switch (r.gate) {
        case routing_gating::softmax:
            probs = out.gating_node = nabla_soft_max(c, logits);
            out.pattern.softmax = true;
            break;
        case routing_gating::sigmoid:
            probs = out.gating_node = nabla_sigmoid(c, logits);
            out.pattern.sigmoid = true;
            break;
        case routing_gating::softplus_sqrt:
            out.gating_node = nabla_softplus(c, logits);
            probs = nabla_sqrt(c, out.gating_node);
            out.pattern.softplus_sqrt = true;
            break;
        case routing_gating::delayed: out.pattern.delayed_softmax = true; break;
    }
    out.first = out.gating_node;
    nabla_tensor * selection = probs;
    if (bias != nullptr) {
        selection = nabla_add(c, probs, bias);
        out.pattern.has_bias = true;
    }
    if (r.n_groups > 0) {
        const int64_t G = r.n_groups, per = n / G;
        nabla_tensor * grouped = nabla_reshape_3d(c, selection, per, G, T);
        nabla_tensor * top2 = nabla_argsort_top_k(c, grouped, 2);
        nabla_tensor * vals = nabla_get_rows(c, nabla_reshape_4d(c, selection, 1, per, G, T), top2);
        nabla_tensor * score = nabla_sum_rows(c, nabla_reshape_3d(c, vals, 2, G, T));
        score = nabla_reshape_2d(c, score, G, T);
        nabla_tensor * groups = nabla_argsort_top_k(c, score, r.n_group_used);
        nabla_tensor * masked = nabla_fill(c, grouped, -INFINITY);
        masked = nabla_set_rows(c, masked, nabla_get_rows(c, grouped, groups), groups);
        selection = nabla_reshape_2d(c, masked, n, T);
        out.pattern.n_groups = r.n_groups;
        out.pattern.n_groups_used = r.n_group_used;
    }
    out.ids = nabla_argsort_top_k(c, selection, r.k);
    if (r.gate == routing_gating::delayed) {
        out.first = out.ids->src[0];
    }
    nabla_tensor * weights = nabla_get_rows(c, nabla_reshape_3d(c, probs, 1, n, T), out.ids);
    out.gathered = weights;
    if (r.gate == routing_gating::delayed) {
        out.gating_node = nabla_soft_max(c, nabla_reshape_2d(c, weights, r.k, T));
        weights = nabla_reshape_3d(c, out.gating_node, 1, r.k, T);
    }
    if (r.normalize != routing_norm::none) {
        nabla_tensor * w = nabla_reshape_2d(c, weights, r.k, T);
        nabla_tensor * sum = nabla_sum_rows(c, w);
        sum = r.normalize == routing_norm::clamp ? nabla_clamp(c, sum, r.clamp_min, r.clamp_max)
                                                 : nabla_scale_bias(c, sum, r.norm_factor, r.norm_eps);
        out.clamp = sum;
        out.pattern.normalize = true;
        out.pattern.norm_scale_one = r.normalize == routing_norm::scale;
        weights = nabla_reshape_3d(c, nabla_div(c, w, sum), 1, r.k, T);
    }
    if (r.w_scale != 1.0f) {
        weights = out.scale = nabla_scale_bias(c, weights, r.w_scale, r.w_scale_bias);
        out.pattern.final_scale = true;
    }
    out.weights = weights;
    return out;
}

}   // namespace tarn_test
