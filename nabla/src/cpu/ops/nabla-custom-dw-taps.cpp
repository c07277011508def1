// The depthwise 1-D convolution of the streaming audio decoders as one CUSTOM node: each output
// the sum over the kernel's taps of a shifted input times the tap's per-channel weight. Built from
// plain operations it is one product and one sum node per tap, K passes over the signal each with
// a team barrier; here every channel's row is read once per tap from cache. The terms are rounded
// and added in tap order as the plain form adds them, so both give the same bits.
#include "nabla-custom.h"
#include "base/nabla-impl.h"

#include <stdint.h>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

struct nabla_tensor * nabla_conv_1d_dw_taps(struct nabla_context * ctx, struct nabla_tensor * x,
                                            struct nabla_tensor * w, int dilation) {
    const int64_t k = w->ne[0];
    const int64_t c = x->ne[1];
    const int64_t t_out = x->ne[0] - (k - 1) * (int64_t) dilation;
    NABLA_ASSERT(x->type == NABLA_TYPE_F32 && x->nb[0] == sizeof(float) && x->ne[2] == 1 && x->ne[3] == 1);
    NABLA_ASSERT(w->type == NABLA_TYPE_F32 && nabla_is_contiguous(w) && w->ne[1] == c && w->ne[2] == 1);
    NABLA_ASSERT(dilation >= 1 && k >= 1 && t_out > 0);
    struct nabla_tensor * args[2] = {x, w};
    return nabla_custom_4d(ctx, NABLA_TYPE_F32, t_out, c, 1, 1, args, 2, nabla_conv_1d_dw_taps_compute, -1,
                           (void *) (intptr_t) dilation);
}

void nabla_conv_1d_dw_taps_compute(struct nabla_tensor * dst, int ith, int nth, void * userdata) {
    const struct nabla_tensor * x = dst->src[0];
    const struct nabla_tensor * w = dst->src[1];
    const int64_t d = (int64_t) (intptr_t) userdata;
    const int64_t k = w->ne[0];
    const int64_t t_out = dst->ne[0];
    const int64_t rows = dst->ne[1];
    const int64_t r0 = rows * ith / nth;
    const int64_t r1 = rows * (ith + 1) / nth;
    for (int64_t r = r0; r < r1; ++r) {
        const float * xr = (const float *) ((const char *) x->data + r * x->nb[1]);
        const float * wr = (const float *) w->data + r * k;
        float * yr = (float *) ((char *) dst->data + r * dst->nb[1]);
        int64_t t = 0;
#if defined(__AVX2__)
        for (; t + 8 <= t_out; t += 8) {
            // product, then sum, each rounded: no fused multiply-add, as the plain nodes
            __m256 acc = _mm256_mul_ps(_mm256_loadu_ps(xr + t), _mm256_set1_ps(wr[0]));
            for (int64_t j = 1; j < k; ++j) {
                acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(xr + t + j * d), _mm256_set1_ps(wr[j])));
            }
            _mm256_storeu_ps(yr + t, acc);
        }
#endif
        for (; t < t_out; ++t) {
            float acc = xr[t] * wr[0];
            for (int64_t j = 1; j < k; ++j) {
                const float term = xr[t + j * d] * wr[j];
                acc = acc + term;
            }
            yr[t] = acc;
        }
    }
}
