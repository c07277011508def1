// The streaming audio decoders' convolutions over channel-major signals (C, T): the depthwise 1-D
// convolution after its history, and the overlap-add fold of a transposed convolution's product
// with its carried overlap. Both read the history as if it stood before the signal, so no node
// concatenates the two, and each adds the bias in the same pass. Terms are rounded and added in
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
    std::vector<float> wt((size_t) (k * c));
    const float * wsrc = (const float *) w->data;
    for (int64_t ch = 0; ch < c; ++ch) {
        for (int64_t j = 0; j < k; ++j) {
            wt[(size_t) (j * c + ch)] = wsrc[ch * k + j];
        }
    }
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
