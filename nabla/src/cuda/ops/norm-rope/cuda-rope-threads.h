#pragma once
// What one thread of each rotary-embedding kernel does: thread (row r, pair t) of the plain, neox,
// multi-section and vision kernels, and the stores of the fused RMS-norm, multiply and rotate
// kernel once its block has the row's sum of squares. The kernels (rope-*.cu) call these on device
// memory, tests run them on the host against the CPU backend's ROPE.
#include "cuda-norm-threads.h"

#include <math.h>
#include <stdint.h>

enum nabla_cuda_rope_kernel {
    NABLA_CUDA_ROPE_NORM,
    NABLA_CUDA_ROPE_NEOX,
    NABLA_CUDA_ROPE_MULTI,
    NABLA_CUDA_ROPE_VISION
};

// The YaRN angle inputs shared by every kernel.
struct nabla_cuda_rope_angle {
    float freq_scale, ext_factor, attn_factor;
    float low, high;   // correction dims
    float theta_scale;
    const float * freq_factors;
};

// Rows of x: ne01 heads of ne00 elements per token (ne02 tokens); strides in elements. The
// destination row of (head i1, token i2, sample i3) is i1 s1 + i2 s2 + i3 s3, or row_indices[i2]
// set_rows_stride + i1 s1 when the rotation goes straight into SET_ROWS rows.
struct nabla_cuda_rope_args {
    const void * x;
    void * dst;
    int ne00, ne01, ne02;
    int s01, s02, s03, s1, s2, s3;
    int n_dims, n_offs;
    const int32_t * pos;
    nabla_cuda_rope_angle angle;
    const int64_t * row_indices;
    int set_rows_stride;
    bool in_place;
    int sections[4];
    bool interleaved;
};

NABLA_HOST_DEVICE inline float nabla_cuda_rope_pow(float theta_scale, float e) { return exp2f(log2f(theta_scale) * e); }

// The angle of frequency index k for position p (theta_extrap before the YaRN mix), as cosine
// and sine times the magnitude factor.
NABLA_HOST_DEVICE inline float nabla_cuda_rope_theta(const nabla_cuda_rope_angle & a, float p, int exponent, int k,
                                                     float * mscale) {
    const float f = a.freq_factors != nullptr ? a.freq_factors[k] : 1.0f;
    const float theta_extrap = p * nabla_cuda_rope_pow(a.theta_scale, (float) exponent) / f;
    const float theta_interp = a.freq_scale * theta_extrap;
    *mscale = a.attn_factor;
    if (a.ext_factor == 0.0f) {
        return theta_interp;
    }
    const float y = ((float) k - a.low) / fmaxf(0.001f, a.high - a.low);
    const float ramp = 1.0f - fminf(1.0f, fmaxf(0.0f, y));
    const float mix = ramp * a.ext_factor;
    *mscale = a.attn_factor * (1.0f + 0.1f * logf(1.0f / a.freq_scale));
    return theta_interp * (1.0f - mix) + theta_extrap * mix;
}

NABLA_HOST_DEVICE inline void nabla_cuda_rope_cs(const nabla_cuda_rope_angle & a, float p, int exponent, int k,
                                                 float & c, float & s) {
    float mscale;
    const float theta = nabla_cuda_rope_theta(a, p, exponent, k, &mscale);
#if defined(__CUDA_ARCH__)
    c = __cosf(theta) * mscale;
    s = __sinf(theta) * mscale;
#else
    c = cosf(theta) * mscale;
    s = sinf(theta) * mscale;
#endif
}

// Position plane of frequency index k in the multi-section modes.
NABLA_HOST_DEVICE inline int nabla_cuda_rope_plane(const int (&sec)[4], bool interleaved, int k) {
    const int sector = k % (sec[0] + sec[1] + sec[2] + sec[3]);
    if (interleaved) {
        if (sector % 3 == 1 && sector < 3 * sec[1]) {
            return 1;
        }
        if (sector % 3 == 2 && sector < 3 * sec[2]) {
            return 2;
        }
        if (sector % 3 == 0 && sector < 3 * sec[0]) {
            return 0;
        }
        return 3;
    }
    return sector < sec[0] ? 0 : sector < sec[0] + sec[1] ? 1 : sector < sec[0] + sec[1] + sec[2] ? 2 : 3;
}

template <int T, int D>
NABLA_HOST_DEVICE inline void nabla_cuda_rope_store_pair(const nabla_cuda_rope_args & a, int src, int dst, int ia,
                                                         int ib, float c, float s, bool forward) {
    const float x0 = nabla_cuda_load_f32<T>(a.x, src + ia), x1 = nabla_cuda_load_f32<T>(a.x, src + ib);
    const float y0 = forward ? x0 * c - x1 * s : x0 * c + x1 * s;
    const float y1 = forward ? x0 * s + x1 * c : x1 * c - x0 * s;
    nabla_cuda_store_f32<D>(a.dst, dst + ia, y0);
    nabla_cuda_store_f32<D>(a.dst, dst + ib, y1);
}

// Thread (row r, pair t) of a rope kernel; pair start i0 = 2 t.
template <int K, int T, int D, bool forward>
NABLA_HOST_DEVICE inline void nabla_cuda_rope_thread(const nabla_cuda_rope_args & a, int r, int t) {
    const int i0 = 2 * t;
    if (i0 >= a.ne00) {
        return;
    }
    const int i3 = r / (a.ne01 * a.ne02);
    const int i2 = (r - i3 * a.ne01 * a.ne02) / a.ne01;
    const int i1 = r - i3 * a.ne01 * a.ne02 - i2 * a.ne01;
    const int src = i1 * a.s01 + i2 * a.s02 + i3 * a.s03;
    const int dst = a.set_rows_stride != 0 ? (int) a.row_indices[i2] * a.set_rows_stride + i1 * a.s1
                                           : i2 * a.s2 + i3 * a.s3 + i1 * a.s1;
    if constexpr (K == NABLA_CUDA_ROPE_VISION) {
        const int n_dims = a.n_dims;
        const int k = i0 / 2;
        const int sector = k % (a.sections[0] + a.sections[1]);
        const bool first = sector < a.sections[0];
        const float p = (float) a.pos[first ? i2 : i2 + a.ne02];
        float c, s;
        nabla_cuda_rope_cs(a.angle, p, first ? sector : sector - a.sections[0], k, c, s);
        nabla_cuda_rope_store_pair<T, D>(a, src, dst, k, k + n_dims, c, s, forward);
        return;
    } else {
        if (i0 < a.n_offs || i0 >= a.n_offs + a.n_dims) {
            if (!a.in_place) {
                nabla_cuda_store_f32<D>(a.dst, dst + i0, nabla_cuda_load_f32<T>(a.x, src + i0));
                nabla_cuda_store_f32<D>(a.dst, dst + i0 + 1, nabla_cuda_load_f32<T>(a.x, src + i0 + 1));
            }
            return;
        }
        const int i = i0 - a.n_offs;
        int plane = 0;
        if constexpr (K == NABLA_CUDA_ROPE_MULTI) {
            plane = nabla_cuda_rope_plane(a.sections, a.interleaved, i / 2);
        }
        float c, s;
        nabla_cuda_rope_cs(a.angle, (float) a.pos[i2 + plane * a.ne02], i / 2, i / 2, c, s);
        if constexpr (K == NABLA_CUDA_ROPE_NORM) {
            nabla_cuda_rope_store_pair<T, D>(a, src, dst, i0, i0 + 1, c, s, forward);
        } else {
            const int ia = a.n_offs / 2 + i0 / 2;
            nabla_cuda_rope_store_pair<T, D>(a, src, dst, ia, ia + a.n_dims / 2, c, s, forward);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// fused RMS norm, multiply and rotate: x, weight and strides in the rows record; destination
// strides, positions and the angle here.
// ---------------------------------------------------------------------------------------------

struct nabla_cuda_norm_rope_args {
    nabla_cuda_rows_args rows;   // x, dst, ncols, nchannels, nsamples, strides, eps, weight
    int64_t d_row, d_channel, d_sample;
    int n_dims;
    const int32_t * pos;
    nabla_cuda_rope_angle angle;
    const int64_t * row_indices;
    int set_rows_stride;
    bool neox;
};

NABLA_HOST_DEVICE inline float nabla_cuda_norm_rope_partial(const nabla_cuda_norm_rope_args & a, int64_t src, int tid,
                                                            int B) {
    float s = 0.0f;
    for (int col = tid; col < a.rows.ncols; col += B) {
        const float v = ((const float *) a.rows.x)[src + col];
        s = fmaf(v, v, s);
    }
    return s;
}

template <int D>
NABLA_HOST_DEVICE inline void nabla_cuda_norm_rope_store(const nabla_cuda_norm_rope_args & a, int64_t src, float r,
                                                         int tid, int B, int row, int channel, int sample) {
    const float * x = (const float *) a.rows.x + src;
    const float * w = (const float *) a.rows.w.data;
    const int64_t dst = a.set_rows_stride != 0 ? a.row_indices[channel] * a.set_rows_stride + row * a.d_row
                                               : row * a.d_row + channel * a.d_channel + sample * a.d_sample;
    for (int i0 = 2 * tid; i0 < a.rows.ncols; i0 += 2 * B) {
        const bool pair_neox = a.neox && i0 < a.n_dims;
        const int ia = pair_neox ? i0 / 2 : i0;
        const int ib = pair_neox ? i0 / 2 + a.n_dims / 2 : i0 + 1;
        const float x0 = (r * x[ia]) * w[nabla_cuda_bcast_index(a.rows.w, ia, row, channel, sample)];
        const float x1 = (r * x[ib]) * w[nabla_cuda_bcast_index(a.rows.w, ib, row, channel, sample)];
        if (i0 >= a.n_dims) {
            nabla_cuda_store_f32<D>(a.rows.dst, dst + ia, x0);
            nabla_cuda_store_f32<D>(a.rows.dst, dst + ib, x1);
            continue;
        }
        float c, s;
        nabla_cuda_rope_cs(a.angle, (float) a.pos[channel], i0 / 2, i0 / 2, c, s);
        nabla_cuda_store_f32<D>(a.rows.dst, dst + ia, x0 * c - x1 * s);
        nabla_cuda_store_f32<D>(a.rows.dst, dst + ib, x0 * s + x1 * c);
    }
}
