#pragma once
// The online softmax of the tensor-core flash-attention kernel, per column, as host-device
// functions: the kernel calls them on its register values, the tests run them over whole tiles on
// the host against the CPU operator. Probabilities and the accumulators are half in the kernel,
// so the maximum carries an offset that keeps every probability at or below e^-2.0793 (~1/8),
// and a column whose relative logits push its sum past 4 raises its maximum by a further 5.5448
// (a factor ~1/256 on the carried sum and accumulators).
#include "base/nabla-host-device.h"
#include "ptx/cuda-ptx-fast-math.h"

#include <math.h>
#include <stdint.h>

constexpr float k_fattn_mma_max_start = -0x1.fffffep+126f;   // -1.7014117e38, bits 0xFEFFFFFF
constexpr float k_fattn_mma_max_offset = 0x1.0a268p+1f;      // 2.0793, bits 0x40051340
constexpr float k_fattn_mma_rel_raise = 0x1.62dep+2f;        // 5.5448, bits 0x40B16F00
constexpr float k_fattn_mma_log2e = 0x1.715476p+0f;          // 1.4426950, bits 0x3FB8AA3B
constexpr float k_fattn_mma_rel_sum_limit = 4.0f;

// The candidate a score offers to the step maximum (a masked score of -inf never wins).
NABLA_HOST_DEVICE inline float fattn_mma_max_term(float score) { return score + k_fattn_mma_max_offset; }

// The carried maximum a lane enters into the step maximum: raised when relative logits are in use
// and the lane's partial sum has grown past the limit.
NABLA_HOST_DEVICE inline float fattn_mma_max_carried(float m_old, float lane_sum, bool rel) {
    return rel && lane_sum > k_fattn_mma_rel_sum_limit ? m_old + k_fattn_mma_rel_raise : m_old;
}

// A score's probability under the column maximum m.
NABLA_HOST_DEVICE inline float fattn_mma_prob(float score, float m) {
    return nabla_cuda_exp2_fast((score - m) * k_fattn_mma_log2e);
}

// The factor the carried sum and accumulators take when the maximum moves from m_old to m_new;
// 0 beyond 20 below.
NABLA_HOST_DEVICE inline float fattn_mma_rescale(float m_old, float m_new) {
    const float d = m_old - m_new;
    return d >= -20.0f ? nabla_cuda_exp2_fast(d * k_fattn_mma_log2e) : 0.0f;
}

// The score of one K/V position for one column: the scaled dot product (Q already scaled),
// soft-capped, then the relative logit and the slope-weighted mask value added.
NABLA_HOST_DEVICE inline float fattn_mma_score(float dot, bool use_softcap, float softcap, float rel, float slope,
                                               float mask) {
    float x = dot;
    if (use_softcap) {
        x = softcap * nabla_cuda_tanh_fast(x);
    }
    x += rel;
    return x + slope * mask;
}

// The sink logit joins the column's (maximum, sum); returns the factor for the accumulators.
NABLA_HOST_DEVICE inline float fattn_mma_fold_sink(float & m, float & sum, float sink) {
    const float m2 = fmaxf(m, sink);
    const float f = fattn_mma_rescale(m, m2);
    sum = sum * f + nabla_cuda_exp2_fast((sink - m2) * k_fattn_mma_log2e);
    m = m2;
    return f;
}

// The ALiBi slope of head h (1 when max_bias is not positive).
NABLA_HOST_DEVICE inline float fattn_mma_alibi_slope(int h, float max_bias, float m0, float m1, uint32_t n_head_log2) {
    if (!(max_bias > 0.0f)) {
        return 1.0f;
    }
    const float base = (uint32_t) h < n_head_log2 ? m0 : m1;
    const int exph = (uint32_t) h < n_head_log2 ? h + 1 : 2 * (h - (int) n_head_log2) + 1;
    return nabla_cuda_exp2_fast(nabla_cuda_log2_fast(base) * (float) exph);
}

// The merge of the warps' (maximum, sum) of one column at the end of a tile: M the common
// maximum, each warp's factor e_w (no cut-off) and S the merged sum.
NABLA_HOST_DEVICE inline float fattn_mma_warp_factor(float m_w, float M) {
    return nabla_cuda_exp2_fast((m_w - M) * k_fattn_mma_log2e);
}
