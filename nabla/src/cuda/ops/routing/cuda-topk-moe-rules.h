#pragma once
// The rules of the fused expert routing that one warp applies to a row, written once for the
// device and the host: gating, weight and score of an expert, the winner between two candidates,
// the top-two merge of two lanes and the ranking of expert groups.
#include "base/nabla-host-device.h"
#include "ptx/cuda-ptx-fast-math.h"

#include <cmath>

// The most negative finite float: the weight of a NaN probability, below every real score and
// above the -inf of an expert that cannot be chosen.
#define NABLA_CUDA_MOE_NAN_SCORE (-3.4028235e38f)

NABLA_HOST_DEVICE inline float nabla_cuda_moe_sigmoid(float x) {
    return nabla_cuda_div_fast(1.0f, 1.0f + nabla_cuda_exp_fast(-x));
}

// The square root of softplus; softplus is x itself above 20.
NABLA_HOST_DEVICE inline float nabla_cuda_moe_sqrt_softplus(float x) {
    const float s = x > 20.0f ? x : log1pf(nabla_cuda_exp_fast(x));
    return nabla_cuda_sqrt_fast(s);
}

NABLA_HOST_DEVICE inline float nabla_cuda_moe_weight(float p) { return p != p ? NABLA_CUDA_MOE_NAN_SCORE : p; }

// The selection score of weight w with a bias b of the expert.
NABLA_HOST_DEVICE inline float nabla_cuda_moe_biased(float w, float b) {
    const float s = w + b;
    return s != s ? NABLA_CUDA_MOE_NAN_SCORE : s;
}

// Whether candidate (s, e) beats the current (best_s, best_e): a larger score, or the same score
// at a lower expert index.
NABLA_HOST_DEVICE inline bool nabla_cuda_moe_beats(float s, int e, float best_s, int best_e) {
    return s > best_s || (s == best_s && e < best_e);
}

// Merges another lane's best two scores (of, os) into this lane's (first, second).
NABLA_HOST_DEVICE inline void nabla_cuda_moe_top2_merge(float & first, float & second, float of, float os) {
    const float lo = fminf(first, of);
    first = fmaxf(first, of);
    second = fmaxf(lo, fmaxf(second, os));
}

// Whether group j ranks before group g: a greater group score, or an equal one at a lower index.
NABLA_HOST_DEVICE inline bool nabla_cuda_moe_group_outranks(float sj, int j, float sg, int g) {
    return sj > sg || (sj == sg && j < g);
}

// Whether group g of n_groups (scores in order) survives when n_group_used are kept.
NABLA_HOST_DEVICE inline bool nabla_cuda_moe_group_survives(const float * scores, int n_groups, int g,
                                                            int n_group_used) {
    int ahead = 0;
    for (int j = 0; j < n_groups; ++j) {
        ahead += nabla_cuda_moe_group_outranks(scores[j], j, scores[g], g) ? 1 : 0;
    }
    return ahead < n_group_used;
}
