// The streaming audio decoders' convolutions over channel-major signals (C, T): the depthwise 1-D
// convolution after its history, the overlap-add fold of a transposed convolution's product with
// its carried overlap, and the kernel-1 convolution of few channels with its bias and residual.
// The first two read the history as if it stood before the signal, so no node concatenates the
// two, and each adds the bias in the same pass. Terms are rounded and added in
// the order the time-major nodes add them (taps in order, then the bias; fold terms by input time,
// then the history, then the bias), so the channel-major path gives the same bits.
#include "nabla-custom.h"
#include "base/nabla-impl.h"

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <vector>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace {

bool dense_f32(const struct nabla_tensor * t) { return t->type == NABLA_TYPE_F32 && nabla_is_contiguous(t); }

// The rows x cols matrix m, row-major, transposed: element (r, c) lands at c * rows + r.
std::vector<float> transposed(const float * m, int64_t rows, int64_t cols) {
    std::vector<float> t((size_t) (rows * cols));
    for (int64_t r = 0; r < rows; ++r) {
        for (int64_t c = 0; c < cols; ++c) {
            t[(size_t) (c * rows + r)] = m[r * cols + c];
        }
    }
    return t;
}

// Column tau of the history followed by the signal; h columns of history.
inline const float * joined_col(const float * hist, const float * x, int64_t h, int64_t c, int64_t tau) {
    return tau < h ? hist + tau * c : x + (tau - h) * c;
}

}   // namespace

struct nabla_tensor * nabla_conv_1d_dw_taps_cm(struct nabla_context * ctx, struct nabla_tensor * x,
                                               struct nabla_tensor * hist, struct nabla_tensor * w,
                                               struct nabla_tensor * b, int dilation) {
    const int64_t k = w->ne[0];
    const int64_t c = x->ne[0];
    const int64_t h = hist != nullptr ? hist->ne[1] : 0;
    const int64_t t_out = h + x->ne[1] - (k - 1) * (int64_t) dilation;
    NABLA_ASSERT(dense_f32(x) && x->ne[2] == 1 && x->ne[3] == 1);
    NABLA_ASSERT(hist == nullptr || (dense_f32(hist) && hist->ne[0] == c && hist->ne[2] == 1 && hist->ne[3] == 1));
    NABLA_ASSERT(dense_f32(w) && w->ne[1] == c && w->ne[2] == 1 && w->ne[3] == 1);
    NABLA_ASSERT(b == nullptr || (dense_f32(b) && nabla_nelements(b) == c));
    NABLA_ASSERT(dilation >= 1 && k >= 1 && t_out > 0);
    struct nabla_tensor * args[4] = {x, w, hist, b};
    return nabla_custom_4d(ctx, NABLA_TYPE_F32, c, t_out, 1, 1, args, 4, nabla_conv_1d_dw_taps_cm_compute, -1,
                           (void *) (intptr_t) dilation);
}

void nabla_conv_1d_dw_taps_cm_compute(struct nabla_tensor * dst, int ith, int nth, void * userdata) {
    const struct nabla_tensor * x = dst->src[0];
    const struct nabla_tensor * w = dst->src[1];
    const struct nabla_tensor * hist = dst->src[2];
    const struct nabla_tensor * bias = dst->src[3];
    const int64_t d = (int64_t) (intptr_t) userdata;
    const int64_t k = w->ne[0];
    const int64_t c = dst->ne[0];
    const int64_t t_out = dst->ne[1];
    const int64_t h = hist != nullptr ? hist->ne[1] : 0;
    const int64_t t0 = t_out * ith / nth;
    const int64_t t1 = t_out * (ith + 1) / nth;
    if (t1 <= t0) {
        return;
    }
    // the taps tap-major, so one tap's weights of neighbouring channels are neighbours
    const std::vector<float> wt = transposed((const float *) w->data, c, k);
    const float * xs = (const float *) x->data;
    const float * hs = hist != nullptr ? (const float *) hist->data : nullptr;
    const float * bs = bias != nullptr ? (const float *) bias->data : nullptr;
    float * y = (float *) dst->data;
    for (int64_t t = t0; t < t1; ++t) {
        float * yc = y + t * c;
        int64_t ch = 0;
#if defined(__AVX2__)
        for (; ch + 8 <= c; ch += 8) {
            // product, then sum, each rounded: no fused multiply-add, as the per-tap nodes
            __m256 acc = _mm256_mul_ps(_mm256_loadu_ps(joined_col(hs, xs, h, c, t) + ch), _mm256_loadu_ps(&wt[ch]));
            for (int64_t j = 1; j < k; ++j) {
                const __m256 v = _mm256_loadu_ps(joined_col(hs, xs, h, c, t + j * d) + ch);
                acc = _mm256_add_ps(acc, _mm256_mul_ps(v, _mm256_loadu_ps(&wt[(size_t) (j * c + ch)])));
            }
            if (bs != nullptr) {
                acc = _mm256_add_ps(acc, _mm256_loadu_ps(bs + ch));
            }
            _mm256_storeu_ps(yc + ch, acc);
        }
#endif
        for (; ch < c; ++ch) {
            float acc = joined_col(hs, xs, h, c, t)[ch] * wt[(size_t) ch];
            for (int64_t j = 1; j < k; ++j) {
                const float term = joined_col(hs, xs, h, c, t + j * d)[ch] * wt[(size_t) (j * c + ch)];
                acc = acc + term;
            }
            yc[ch] = bs != nullptr ? acc + bs[ch] : acc;
        }
    }
}

struct nabla_tensor * nabla_conv_transpose_1d_fold_cm(struct nabla_context * ctx, struct nabla_tensor * cols,
                                                      struct nabla_tensor * hist, struct nabla_tensor * b,
                                                      int64_t c_out, int stride) {
    NABLA_ASSERT(dense_f32(cols) && cols->ne[2] == 1 && cols->ne[3] == 1 && c_out > 0 && cols->ne[0] % c_out == 0);
    const int64_t k = cols->ne[0] / c_out;
    NABLA_ASSERT(stride >= 1 && k >= stride);
    const int64_t e = k - stride;
    NABLA_ASSERT(hist == nullptr || (dense_f32(hist) && hist->ne[0] == c_out && hist->ne[1] == e));
    NABLA_ASSERT(b == nullptr || (dense_f32(b) && nabla_nelements(b) == c_out));
    struct nabla_tensor * args[3] = {cols, hist, b};
    return nabla_custom_4d(ctx, NABLA_TYPE_F32, c_out, stride * cols->ne[1] + e, 1, 1, args, 3,
                           nabla_conv_transpose_1d_fold_cm_compute, -1, (void *) (intptr_t) stride);
}

void nabla_conv_transpose_1d_fold_cm_compute(struct nabla_tensor * dst, int ith, int nth, void * userdata) {
    const struct nabla_tensor * cols = dst->src[0];
    const struct nabla_tensor * hist = dst->src[1];
    const struct nabla_tensor * bias = dst->src[2];
    const int64_t s = (int64_t) (intptr_t) userdata;
    const int64_t c = dst->ne[0];
    const int64_t n = dst->ne[1];
    const int64_t k = cols->ne[0] / c;
    const int64_t t_in = cols->ne[1];
    const int64_t e = k - s;
    const int64_t st = s * t_in;
    const int64_t tau0 = n * ith / nth;
    const int64_t tau1 = n * (ith + 1) / nth;
    const float * in = (const float *) cols->data;
    const float * hs = hist != nullptr ? (const float *) hist->data : nullptr;
    const float * bs = bias != nullptr ? (const float *) bias->data : nullptr;
    float * y = (float *) dst->data;
    for (int64_t tau = tau0; tau < tau1; ++tau) {
        float * yc = y + tau * c;
        // input times t with 0 <= tau - t s < K, ascending: the column fold's order
        const int64_t j_lo = tau >= k ? (tau - k) / s + 1 : 0;
        const int64_t j_hi = std::min<int64_t>(t_in - 1, tau / s);
        memset(yc, 0, (size_t) c * sizeof(float));
        for (int64_t j = j_lo; j <= j_hi; ++j) {
            const float * seg = in + j * cols->ne[0] + (tau - j * s) * c;
            int64_t ch = 0;
#if defined(__AVX2__)
            for (; ch + 8 <= c; ch += 8) {
                _mm256_storeu_ps(yc + ch, _mm256_add_ps(_mm256_loadu_ps(yc + ch), _mm256_loadu_ps(seg + ch)));
            }
#endif
            for (; ch < c; ++ch) {
                yc[ch] += seg[ch];
            }
        }
        if (hs != nullptr && tau < e) {
            const float * hc = hs + tau * c;
            for (int64_t ch = 0; ch < c; ++ch) {
                yc[ch] += hc[ch];
            }
        }
        if (bs != nullptr && tau < st) {
            for (int64_t ch = 0; ch < c; ++ch) {
                yc[ch] += bs[ch];
            }
        }
    }
}

struct nabla_tensor * nabla_conv_1d_pointwise_cm(struct nabla_context * ctx, struct nabla_tensor * x,
                                                 struct nabla_tensor * w, struct nabla_tensor * b,
                                                 struct nabla_tensor * res) {
    const int64_t c_in = x->ne[0];
    const int64_t c_out = w->ne[1];
    const int64_t t = x->ne[1];
    NABLA_ASSERT(dense_f32(x) && x->ne[2] == 1 && x->ne[3] == 1);
    NABLA_ASSERT(dense_f32(w) && w->ne[0] == c_in && w->ne[2] == 1 && w->ne[3] == 1);
    NABLA_ASSERT(b == nullptr || (dense_f32(b) && nabla_nelements(b) == c_out));
    NABLA_ASSERT(res == nullptr ||
                 (dense_f32(res) && res->ne[0] == c_out && res->ne[1] == t && res->ne[2] == 1 && res->ne[3] == 1));
    struct nabla_tensor * args[4] = {x, w, b, res};
    return nabla_custom_4d(ctx, NABLA_TYPE_F32, c_out, t, 1, 1, args, 4, nabla_conv_1d_pointwise_cm_compute, -1,
                           nullptr);
}

namespace {

// Output columns [t, t + NT) x channels [o, o + 8 NV): the sum over input channels of a weight
// row times each column's input value, then the bias, then the residual.
#if defined(__AVX2__) && defined(__FMA__)
template <int NT, int NV>
void pointwise_tile(const float * x, const float * wt, const float * b, const float * res, float * y, int64_t c_in,
                    int64_t c_out, int64_t t, int64_t o) {
    __m256 acc[NT][NV];
    for (int j = 0; j < NT; ++j) {
        for (int v = 0; v < NV; ++v) {
            acc[j][v] = _mm256_setzero_ps();
        }
    }
    const float * xc = x + t * c_in;
    for (int64_t i = 0; i < c_in; ++i) {
        __m256 wv[NV];
        for (int v = 0; v < NV; ++v) {
            wv[v] = _mm256_loadu_ps(wt + i * c_out + o + 8 * v);
        }
        for (int j = 0; j < NT; ++j) {
            const __m256 xb = _mm256_broadcast_ss(xc + j * c_in + i);
            for (int v = 0; v < NV; ++v) {
                acc[j][v] = _mm256_fmadd_ps(wv[v], xb, acc[j][v]);
            }
        }
    }
    for (int j = 0; j < NT; ++j) {
        for (int v = 0; v < NV; ++v) {
            __m256 r = acc[j][v];
            if (b != nullptr) {
                r = _mm256_add_ps(r, _mm256_loadu_ps(b + o + 8 * v));
            }
            if (res != nullptr) {
                r = _mm256_add_ps(_mm256_loadu_ps(res + (t + j) * c_out + o + 8 * v), r);
            }
            _mm256_storeu_ps(y + (t + j) * c_out + o + 8 * v, r);
        }
    }
}

template <int NT>
void pointwise_columns(const float * x, const float * wt, const float * b, const float * res, float * y, int64_t c_in,
                       int64_t c_out, int64_t t) {
    int64_t o = 0;
    for (; o + 32 <= c_out; o += 32) {
        pointwise_tile<NT, 4>(x, wt, b, res, y, c_in, c_out, t, o);
    }
    switch ((c_out - o) / 8) {
        case 3: pointwise_tile<NT, 3>(x, wt, b, res, y, c_in, c_out, t, o); break;
        case 2: pointwise_tile<NT, 2>(x, wt, b, res, y, c_in, c_out, t, o); break;
        case 1: pointwise_tile<NT, 1>(x, wt, b, res, y, c_in, c_out, t, o); break;
        default: break;
    }
}
#endif

}   // namespace

bool nabla_conv_1d_pointwise_cm_vectorized(int64_t c_out) {
#if defined(__AVX2__) && defined(__FMA__)
    return c_out % 8 == 0;
#else
    (void) c_out;
    return false;
#endif
}

void nabla_conv_1d_pointwise_cm_compute(struct nabla_tensor * dst, int ith, int nth, void * userdata) {
    (void) userdata;
    const struct nabla_tensor * x = dst->src[0];
    const struct nabla_tensor * w = dst->src[1];
    const struct nabla_tensor * bias = dst->src[2];
    const struct nabla_tensor * resid = dst->src[3];
    const int64_t c_in = x->ne[0];
    const int64_t c_out = dst->ne[0];
    const int64_t n = dst->ne[1];
    // slices of whole groups of 3 columns, so every column goes through the same tile shape
    const int64_t groups = (n + 2) / 3;
    const int64_t t0 = std::min(n, groups * ith / nth * 3);
    const int64_t t1 = std::min(n, groups * (ith + 1) / nth * 3);
    if (t1 <= t0) {
        return;
    }
    // the weight (C_in, C_out) input-major, so one input channel's weights of all outputs are a row
    const std::vector<float> wt = transposed((const float *) w->data, c_out, c_in);
    const float * xs = (const float *) x->data;
    const float * bs = bias != nullptr ? (const float *) bias->data : nullptr;
    const float * rs = resid != nullptr ? (const float *) resid->data : nullptr;
    float * y = (float *) dst->data;
    int64_t t = t0;
#if defined(__AVX2__) && defined(__FMA__)
    if (c_out % 8 == 0) {
        for (; t + 3 <= t1; t += 3) {
            pointwise_columns<3>(xs, wt.data(), bs, rs, y, c_in, c_out, t);
        }
        for (; t < t1; ++t) {
            pointwise_columns<1>(xs, wt.data(), bs, rs, y, c_in, c_out, t);
        }
    }
#endif
    for (; t < t1; ++t) {
        for (int64_t o = 0; o < c_out; ++o) {
            float acc = 0.0f;
            for (int64_t i = 0; i < c_in; ++i) {
                acc += wt[(size_t) (i * c_out + o)] * xs[t * c_in + i];
            }
            if (bs != nullptr) {
                acc = acc + bs[o];
            }
            y[t * c_out + o] = rs != nullptr ? rs[t * c_out + o] + acc : acc;
        }
    }
}
