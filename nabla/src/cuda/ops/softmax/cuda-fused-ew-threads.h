#pragma once
// The element functions of the fused softcap, clip-rows and situ kernels, written once for the
// device and the host.
#include "ptx/cuda-ptx-fast-math.h"

#include <stdint.h>

NABLA_HOST_DEVICE inline float nabla_cuda_softcap(float x, float scale, float softcap) {
    return nabla_cuda_tanh_fast(x * scale) * softcap;
}

// Value col of row r being clipped: x, times the weight row r mod rows_w with a weight.
template <bool has_weight>
NABLA_HOST_DEVICE inline float nabla_cuda_clip_rows_value(const float * x, const float * w, int64_t r, int ncols,
                                                          int rows_w, int col) {
    const float v = x[r * ncols + col];
    if constexpr (has_weight) {
        const int64_t rw = (r <= UINT32_MAX) ? (int64_t) ((uint32_t) r % (uint32_t) rows_w) : r % rows_w;
        return nabla_cuda_mul_rn(v, w[rw * ncols + col]);
    } else {
        return v;
    }
}

// The squares of thread tid's columns (tid + j * nth) in eight partial sums, partial j mod 8, each
// product and sum rounded on its own, added in order at the end.
template <bool has_weight>
NABLA_HOST_DEVICE inline float nabla_cuda_clip_rows_partial(int tid, int nth, int64_t r, int ncols, const float * x,
                                                            const float * w, int rows_w) {
    float p[8] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    int j = 0;
    for (int col = tid; col < ncols; col += nth, ++j) {
        const float v = nabla_cuda_clip_rows_value<has_weight>(x, w, r, ncols, rows_w, col);
        p[j % 8] = nabla_cuda_add_rn(p[j % 8], nabla_cuda_mul_rn(v, v));
    }
    float s = 0.0f;
    for (int i = 0; i < 8; ++i) {
        s = nabla_cuda_add_rn(s, p[i]);
    }
    return s;
}

// numerator / (sqrt(sum of squares) + b), clamped to [lo, hi].
NABLA_HOST_DEVICE inline float nabla_cuda_clip_row_factor(float sum, float numerator, float b, float lo, float hi) {
    const float f = nabla_cuda_div_fast(numerator, nabla_cuda_add_rn(nabla_cuda_sqrt_fast(sum), b));
    return fminf(fmaxf(f, lo), hi);
}

// Where element i of a result with rows of ne0 reads g and u, whose rows are stride floats apart.
NABLA_HOST_DEVICE inline int64_t nabla_cuda_situ_offset(int64_t i, int64_t ne0, int64_t stride) {
    int64_t row, col;
    if (i <= UINT32_MAX && ne0 <= UINT32_MAX) {
        row = (uint32_t) i / (uint32_t) ne0;
        col = (uint32_t) i % (uint32_t) ne0;
    } else {
        row = i / ne0;
        col = i % ne0;
    }
    return row * stride + col;
}

// (s2 tanh(s0 g + b0) + b2) sigmoid(g) (s8 tanh(s6 u + b6) + b8).
NABLA_HOST_DEVICE inline float nabla_cuda_situ(float g, float u, float s0, float b0, float s2, float b2, float s6,
                                               float b6, float s8, float b8) {
    const float a = nabla_cuda_fma(s2, nabla_cuda_tanh_fast(nabla_cuda_fma(s0, g, b0)), b2);
    const float c = nabla_cuda_fma(s8, nabla_cuda_tanh_fast(nabla_cuda_fma(s6, u, b6)), b8);
    const float sig = nabla_cuda_rcp_fast(1.0f + nabla_cuda_exp2_fast(-g * NABLA_CUDA_LOG2_E));
    return nabla_cuda_mul_rn(nabla_cuda_mul_rn(sig, a), c);
}
