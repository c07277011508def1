#pragma once
// What one thread of the softmax kernels computes, between the block reductions, written once for
// the device and the host: the kernels (softmax-*.cu) call these with their own thread index and
// the block's reduced maximum and sum; host tests run every thread of a row the same way.
#include "ptx/cuda-ptx-fast-math.h"
#include "cuda-softmax-plan.h"

#include <cuda_fp16.h>

#include <stdint.h>

// The ALiBi slope of head h: 1 without slopes, else base0^(h+1) for the first n_head_pow2 heads
// and base1^(2 (h - n_head_pow2) + 1) after them, each power as exp2(log2(base) * exponent). The
// flash-attention launcher applies the same slopes.
NABLA_HOST_DEVICE inline float nabla_cuda_alibi_slope(float max_bias, uint32_t h, uint32_t n_head_pow2,
                                                      float slope_base0, float slope_base1) {
    if (max_bias <= 0.0f) {
        return 1.0f;
    }
    const float base = h < n_head_pow2 ? slope_base0 : slope_base1;
    const int exph = h < n_head_pow2 ? (int) h + 1 : 2 * (int) (h - n_head_pow2) + 1;
    return nabla_cuda_exp2_fast(nabla_cuda_log2_fast(base) * (float) exph);
}

// Where row (i01, i02, i03) of a launch over (ne01, ne02, ne03) blocks starts in x and dst, and in
// the mask (elements of T; the mask is broadcast over heads and sequences by index modulo).
struct nabla_cuda_soft_max_row {
    int64_t x;
    int64_t mask;
};

template <typename T>
NABLA_HOST_DEVICE inline nabla_cuda_soft_max_row nabla_cuda_soft_max_row_of(const nabla_cuda_soft_max_params & p,
                                                                            uint32_t i01, uint32_t i02, uint32_t i03,
                                                                            uint32_t grid_x, uint32_t grid_y) {
    const uint32_t r = (grid_y * i03 + i02) * grid_x + i01;
    const int64_t i12 = (p.ne12 <= UINT32_MAX) ? (int64_t) (i02 % (uint32_t) p.ne12) : (int64_t) i02 % p.ne12;
    const int64_t i13 = (p.ne13 <= UINT32_MAX) ? (int64_t) (i03 % (uint32_t) p.ne13) : (int64_t) i03 % p.ne13;
    const int64_t mask_bytes = (int64_t) i01 * p.nb11 + i12 * p.nb12 + i13 * p.nb13;
    return {(int64_t) r * p.ncols, mask_bytes / (int64_t) sizeof(T)};
}

template <typename T> NABLA_HOST_DEVICE inline float nabla_cuda_soft_max_mask_value(const T * mask, int64_t col) {
    if constexpr (sizeof(T) == sizeof(float)) {
        return mask[col];
    } else {
        return __half2float(mask[col]);
    }
}

// Phase one of thread tid of nth: v = scale * x + slope * mask for its columns col = tid + j * nth,
// stored into vals (indexed by column), and the maximum of its values and max0. Fixed-length
// instances pass their length and block as ncols and nth.
template <typename T>
NABLA_HOST_DEVICE inline float nabla_cuda_soft_max_load(int tid, int nth, int64_t ncols, const float * x,
                                                        const T * mask, float scale, float slope, float * vals,
                                                        float max0) {
    float max_val = max0;
    for (int64_t col = tid; col < ncols; col += nth) {
        const float v = mask ? scale * x[col] + slope * nabla_cuda_soft_max_mask_value(mask, col) : scale * x[col];
        vals[col] = v;
        max_val = max_val > v ? max_val : v;
    }
    return max_val;
}

// Phase two: each value becomes exp(v - max); the thread's sum of them.
NABLA_HOST_DEVICE inline float nabla_cuda_soft_max_exp(int tid, int nth, int64_t ncols, float * vals, float max_val) {
    float sum = 0.0f;
    for (int64_t col = tid; col < ncols; col += nth) {
        const float e = nabla_cuda_exp_fast(vals[col] - max_val);
        vals[col] = e;
        sum += e;
    }
    return sum;
}

// The block's sum with the sink's share added (a sink adds no output element).
NABLA_HOST_DEVICE inline float nabla_cuda_soft_max_sum_with_sink(float sum, const float * sinks, uint32_t i02,
                                                                 float max_val) {
    return sinks ? sum + nabla_cuda_exp_fast(sinks[i02] - max_val) : sum;
}

// Phase three: dst = e / sum through the approximate reciprocal.
NABLA_HOST_DEVICE inline void nabla_cuda_soft_max_store(int tid, int nth, int64_t ncols, const float * vals,
                                                        float * dst, float sum) {
    const float inv_sum = nabla_cuda_rcp_fast(sum);
    for (int64_t col = tid; col < ncols; col += nth) {
        dst[col] = vals[col] * inv_sum;
    }
}

// Column-parallel phases of global thread g of a grid of stride threads, over one row. A thread
// holds its columns g + j * stride (j < cols_per_thread) in vals; with cols_per_thread 0 it walks
// them instead, keeping the exponentials in dst. Phase one: the maximum (columns past the row
// read as -infinity).
template <int cols_per_thread>
NABLA_HOST_DEVICE inline float nabla_cuda_soft_max_cols_max(int64_t g, int64_t stride, int64_t ncols, const float * x,
                                                            float * vals) {
    float m = -INFINITY;
    if constexpr (cols_per_thread > 0) {
        for (int j = 0; j < cols_per_thread; ++j) {
            const int64_t col = g + j * stride;
            vals[j] = col < ncols ? x[col] : -INFINITY;
            m = fmaxf(m, vals[j]);
        }
    } else {
        for (int64_t col = g; col < ncols; col += stride) {
            m = fmaxf(m, x[col]);
        }
    }
    return m;
}

// Phase two: exp(v - max) of each column of the row, the thread's sum of them.
template <int cols_per_thread>
NABLA_HOST_DEVICE inline float nabla_cuda_soft_max_cols_exp(int64_t g, int64_t stride, int64_t ncols, const float * x,
                                                            float * vals, float * dst, float max_val) {
    float s = 0.0f;
    if constexpr (cols_per_thread > 0) {
        for (int j = 0; j < cols_per_thread; ++j) {
            if (g + j * stride < ncols) {
                vals[j] = nabla_cuda_exp_fast(vals[j] - max_val);
                s += vals[j];
            }
        }
    } else {
        for (int64_t col = g; col < ncols; col += stride) {
            const float e = nabla_cuda_exp_fast(x[col] - max_val);
            dst[col] = e;
            s += e;
        }
    }
    return s;
}

// Phase three: each column divided by the row's sum.
template <int cols_per_thread>
NABLA_HOST_DEVICE inline void nabla_cuda_soft_max_cols_store(int64_t g, int64_t stride, int64_t ncols,
                                                             const float * vals, float * dst, float sum) {
    const float inv_sum = nabla_cuda_rcp_fast(sum);
    if constexpr (cols_per_thread > 0) {
        for (int j = 0; j < cols_per_thread; ++j) {
            const int64_t col = g + j * stride;
            if (col < ncols) {
                dst[col] = vals[j] * inv_sum;
            }
        }
    } else {
        for (int64_t col = g; col < ncols; col += stride) {
            dst[col] = dst[col] * inv_sum;
        }
    }
}

// The backward's dot product of one lane of 32: y . dy over its columns with multiply-adds.
NABLA_HOST_DEVICE inline float nabla_cuda_soft_max_back_dot(int lane, int ncols, const float * dy, const float * y) {
    float dot = 0.0f;
    for (int col = lane; col < ncols; col += 32) {
        dot = nabla_cuda_fma(y[col], dy[col], dot);
    }
    return dot;
}

// The backward's element from the row's dot product.
NABLA_HOST_DEVICE inline float nabla_cuda_soft_max_back_elem(float dy, float y, float dot, float scale) {
    return nabla_cuda_mul_rn(nabla_cuda_mul_rn(dy - dot, scale), y);
}
