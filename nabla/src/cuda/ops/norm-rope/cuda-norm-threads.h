#pragma once
// What one thread of each normalization kernel does between the block-wide sums: the partial
// sums a thread adds over its columns and what it writes once the totals are known. The kernels
// (norm-*.cu) reduce the partials over the CUDA block; tests run every thread on the host and sum
// the partials themselves.
#include "core/cuda-fastdiv.h"
#include "ops/convert/cuda-cpy-elem.h"

#include <stdint.h>

// An operand that broadcasts (or repeats) along every dimension: element (col, row, channel,
// sample) is data[(sample mod ne3) s3 + (channel mod ne2) s2 + (row mod ne1) s1 + col mod ne0].
struct nabla_cuda_bcast {
    const void * data;
    int64_t s1, s2, s3;
    uint3 ne0, ne1, ne2, ne3;
};

// A row normalization: rows of ncols elements at (row, channel, sample) with element strides
// s_row, s_channel, s_sample; the destination dense, of nrows rows per channel.
struct nabla_cuda_rows_args {
    const void * x;
    void * dst;
    int ncols, nrows, nchannels, nsamples;
    int64_t s_row, s_channel, s_sample;
    float eps;
    nabla_cuda_bcast w, b;
    float scale;
};

// What the RMS kernel applies after the normalization.
enum nabla_cuda_rms_form_kind {
    NABLA_CUDA_RMS_PLAIN,
    NABLA_CUDA_RMS_SCALE,
    NABLA_CUDA_RMS_MUL,
    NABLA_CUDA_RMS_MUL_ADD
};

NABLA_HOST_DEVICE inline float nabla_cuda_rsqrt(float v) {
#if defined(__CUDA_ARCH__)
    return rsqrtf(v);
#else
    return 1.0f / sqrtf(v);
#endif
}

NABLA_HOST_DEVICE inline int64_t nabla_cuda_rows_src(const nabla_cuda_rows_args & a, int row, int channel, int sample) {
    return (int64_t) sample * a.s_sample + (int64_t) channel * a.s_channel + (int64_t) row * a.s_row;
}

NABLA_HOST_DEVICE inline int nabla_cuda_rows_dst(const nabla_cuda_rows_args & a, int row, int channel, int sample) {
    return ((sample * a.nchannels + channel) * a.nrows + row) * a.ncols;
}

template <int type> NABLA_HOST_DEVICE inline float nabla_cuda_load_f32(const void * p, int64_t i) {
    return nabla_cuda_elem_to_f32<type>(((const typename nabla_cuda_elem<type>::storage *) p)[i]);
}

template <int type> NABLA_HOST_DEVICE inline void nabla_cuda_store_f32(void * p, int64_t i, float v) {
    ((typename nabla_cuda_elem<type>::storage *) p)[i] = nabla_cuda_elem_from_f32<type>(v);
}

NABLA_HOST_DEVICE inline int64_t nabla_cuda_bcast_index(const nabla_cuda_bcast & o, uint32_t col, uint32_t row,
                                                        uint32_t channel, uint32_t sample) {
    return (int64_t) nabla_cuda_fastmodulo(sample, o.ne3) * o.s3 +
           (int64_t) nabla_cuda_fastmodulo(channel, o.ne2) * o.s2 + (int64_t) nabla_cuda_fastmodulo(row, o.ne1) * o.s1 +
           nabla_cuda_fastmodulo(col, o.ne0);
}

// The index of a weight or bias element whose row length equals ncols (vector shape): the column
// is not reduced.
NABLA_HOST_DEVICE inline int64_t nabla_cuda_bcast_index_row(const nabla_cuda_bcast & o, uint32_t col, uint32_t row,
                                                            uint32_t channel, uint32_t sample) {
    return (int64_t) nabla_cuda_fastmodulo(sample, o.ne3) * o.s3 +
           (int64_t) nabla_cuda_fastmodulo(channel, o.ne2) * o.s2 + (int64_t) nabla_cuda_fastmodulo(row, o.ne1) * o.s1 +
           col;
}

// ---------------------------------------------------------------------------------------------
// RMS: sum of squares, then r x, (r x) s, (r x) w or (r x) w + b
// ---------------------------------------------------------------------------------------------

template <int T, int form, int BT> struct nabla_cuda_rms {
    // scalar shape: thread tid of a block of B threads walks columns tid, tid + B, ...
    NABLA_HOST_DEVICE static float partial(const nabla_cuda_rows_args & a, int64_t src, int tid, int B) {
        float s = 0.0f;
        for (int col = tid; col < a.ncols; col += B) {
            const float v = nabla_cuda_load_f32<T>(a.x, src + col);
            s += v * v;
        }
        return s;
    }

    NABLA_HOST_DEVICE static float apply(const nabla_cuda_rows_args & a, float y, bool vec_w, uint32_t col,
                                         uint32_t row, uint32_t channel, uint32_t sample) {
        if constexpr (form == NABLA_CUDA_RMS_SCALE) {
            return y * a.scale;
        } else if constexpr (form == NABLA_CUDA_RMS_MUL || form == NABLA_CUDA_RMS_MUL_ADD) {
            const int64_t wi = vec_w ? nabla_cuda_bcast_index_row(a.w, col, row, channel, sample)
                                     : nabla_cuda_bcast_index(a.w, col, row, channel, sample);
            const float w = ((const float *) a.w.data)[wi];
            if constexpr (form == NABLA_CUDA_RMS_MUL_ADD) {
                const int64_t bi = vec_w ? nabla_cuda_bcast_index_row(a.b, col, row, channel, sample)
                                         : nabla_cuda_bcast_index(a.b, col, row, channel, sample);
                return fmaf(y, w, nabla_cuda_load_f32<BT>(a.b.data, bi));
            } else {
                return y * w;
            }
        } else {
            return y;
        }
    }

    NABLA_HOST_DEVICE static void store(const nabla_cuda_rows_args & a, int64_t src, int dst, float r, int tid, int B,
                                        int row, int channel, int sample) {
        for (int col = tid; col < a.ncols; col += B) {
            const float y = r * nabla_cuda_load_f32<T>(a.x, src + col);
            nabla_cuda_store_f32<T>(a.dst, dst + col, apply(a, y, false, col, row, channel, sample));
        }
    }

    // vector shape: thread tid owns the 4-element vectors tid + k B for k < VPT (below ncols / 4)
    template <int VPT>
    NABLA_HOST_DEVICE static float partial_vec(const nabla_cuda_rows_args & a, int64_t src, int tid, int B,
                                               float (&cache)[VPT][4]) {
        float s = 0.0f;
        for (int k = 0; k < VPT; ++k) {
            const int v = tid + k * B;
            if (v < a.ncols / 4) {
                for (int j = 0; j < 4; ++j) {
                    cache[k][j] = nabla_cuda_load_f32<T>(a.x, src + 4 * v + j);
                    s += cache[k][j] * cache[k][j];
                }
            }
        }
        return s;
    }

    template <int VPT>
    NABLA_HOST_DEVICE static void store_vec(const nabla_cuda_rows_args & a, int dst, float r, int tid, int B,
                                            const float (&cache)[VPT][4], int row, int channel, int sample) {
        using st = typename nabla_cuda_elem<T>::storage;
        for (int k = 0; k < VPT; ++k) {
            const int v = tid + k * B;
            if (v < a.ncols / 4) {
                st out[4];
                for (int j = 0; j < 4; ++j) {
                    out[j] =
                        nabla_cuda_elem_from_f32<T>(apply(a, r * cache[k][j], true, 4 * v + j, row, channel, sample));
                }
                nabla_cuda_bytes<4 * (int) sizeof(st)> o;
                memcpy(o.b, out, sizeof(out));
                ((nabla_cuda_bytes<4 * (int) sizeof(st)> *) ((st *) a.dst + dst))[v] = o;
            }
        }
    }
};

// ---------------------------------------------------------------------------------------------
// NORM: (sum, sum of squares), then (x - mean) inv [w [+ b]], weight and bias by column
// ---------------------------------------------------------------------------------------------

struct nabla_cuda_sum2 {
    float sum, sumsq;
};

NABLA_HOST_DEVICE inline nabla_cuda_sum2 nabla_cuda_norm_partial(const nabla_cuda_rows_args & a, int64_t src, int tid,
                                                                 int B) {
    nabla_cuda_sum2 s = {0.0f, 0.0f};
    for (int col = tid; col < a.ncols; col += B) {
        const float v = ((const float *) a.x)[src + col];
        s.sum += v;
        s.sumsq += v * v;
    }
    return s;
}

template <bool weight, bool bias>
NABLA_HOST_DEVICE inline void nabla_cuda_norm_store(const nabla_cuda_rows_args & a, int64_t src, int dst,
                                                    nabla_cuda_sum2 total, int tid, int B) {
    const float mean = total.sum / a.ncols;
    const float var = total.sumsq / a.ncols - mean * mean;
    const float inv = nabla_cuda_rsqrt(var + a.eps);
    for (int col = tid; col < a.ncols; col += B) {
        const float y = (((const float *) a.x)[src + col] - mean) * inv;
        float out = y;
        if constexpr (weight && bias) {
            out = fmaf(((const float *) a.w.data)[col], y, ((const float *) a.b.data)[col]);
        } else if constexpr (weight) {
            out = ((const float *) a.w.data)[col] * y;
        }
        ((float *) a.dst)[dst + col] = out;
    }
}

// ---------------------------------------------------------------------------------------------
// L2: r = rsqrt(max(sum of squares, eps^2))
// ---------------------------------------------------------------------------------------------

NABLA_HOST_DEVICE inline void nabla_cuda_l2_norm_store(const nabla_cuda_rows_args & a, int64_t src, int dst,
                                                       float sumsq, int tid, int B) {
    const float r = nabla_cuda_rsqrt(fmaxf(sumsq, a.eps * a.eps));
    for (int col = tid; col < a.ncols; col += B) {
        ((float *) a.dst)[dst + col] = r * ((const float *) a.x)[src + col];
    }
}

// ---------------------------------------------------------------------------------------------
// RMS_NORM_BACK over dense rows: (sum xf^2, sum xf grad), then scale_grad grad + scale_x xf
// ---------------------------------------------------------------------------------------------

struct nabla_cuda_norm_back_args {
    const float * grad;
    const float * xf;
    float * dst;
    int ncols;
    float eps;
};

NABLA_HOST_DEVICE inline nabla_cuda_sum2 nabla_cuda_norm_back_partial(const nabla_cuda_norm_back_args & a, int64_t row,
                                                                      int tid, int B) {
    nabla_cuda_sum2 s = {0.0f, 0.0f};
    for (int col = tid; col < a.ncols; col += B) {
        const float xf = a.xf[row * a.ncols + col];
        s.sum += xf * xf;
        s.sumsq += xf * a.grad[row * a.ncols + col];
    }
    return s;
}

NABLA_HOST_DEVICE inline void nabla_cuda_norm_back_store(const nabla_cuda_norm_back_args & a, int64_t row,
                                                         nabla_cuda_sum2 total, int tid, int B) {
    const float mean_eps = total.sum / a.ncols + a.eps;
    const float sum_eps = total.sum + a.ncols * a.eps;
    const float scale_grad = nabla_cuda_rsqrt(mean_eps);
    const float scale_x = -(total.sumsq * scale_grad) / sum_eps;
    for (int col = tid; col < a.ncols; col += B) {
        const int64_t i = row * a.ncols + col;
        a.dst[i] = scale_grad * a.grad[i] + scale_x * a.xf[i];
    }
}

// ---------------------------------------------------------------------------------------------
// GROUP_NORM per sample: group g of sample s covers channels [g per_group, min(+ per_group,
// nchannels)) of that sample; the means divide by the group's real element count.
// ---------------------------------------------------------------------------------------------

struct nabla_cuda_group_norm_args {
    const float * x;
    float * dst;
    int n_groups;
    int per_group;   // channels per group
    int nchannels;
    int64_t plane;   // elements per channel
    float eps;
};

struct nabla_cuda_group_span {
    int64_t start, count;   // flat elements
};

NABLA_HOST_DEVICE inline nabla_cuda_group_span nabla_cuda_group_norm_span(const nabla_cuda_group_norm_args & a,
                                                                          int block) {
    const int g = block % a.n_groups, sample = block / a.n_groups;
    const int c0 = g * a.per_group;
    const int c1 = c0 + a.per_group < a.nchannels ? c0 + a.per_group : a.nchannels;
    if (c0 >= a.nchannels) {
        return {0, 0};
    }
    return {((int64_t) sample * a.nchannels + c0) * a.plane, (int64_t) (c1 - c0) * a.plane};
}

NABLA_HOST_DEVICE inline float nabla_cuda_group_norm_sum(const nabla_cuda_group_norm_args & a, nabla_cuda_group_span s,
                                                         int tid, int B) {
    float sum = 0.0f;
    for (int64_t j = s.start + tid; j < s.start + s.count; j += B) {
        sum += a.x[j];
    }
    return sum;
}

NABLA_HOST_DEVICE inline float nabla_cuda_group_norm_center(const nabla_cuda_group_norm_args & a,
                                                            nabla_cuda_group_span s, float mean, int tid, int B) {
    float sum = 0.0f;
    for (int64_t j = s.start + tid; j < s.start + s.count; j += B) {
        const float d = a.x[j] - mean;
        a.dst[j] = d;
        sum += d * d;
    }
    return sum;
}

NABLA_HOST_DEVICE inline void nabla_cuda_group_norm_scale(const nabla_cuda_group_norm_args & a, nabla_cuda_group_span s,
                                                          float scale, int tid, int B) {
    for (int64_t j = s.start + tid; j < s.start + s.count; j += B) {
        a.dst[j] *= scale;
    }
}
