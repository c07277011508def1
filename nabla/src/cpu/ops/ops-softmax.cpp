// SOFT_MAX (scaled scores plus an ALiBi-weighted mask, optional per-head sink logits) and
// SOFT_MAX_BACK.
//
// The copy, scaling, mask addition and final scaling are element-wise with one rounding per step,
// so the 8-lane loops give exactly the scalar results. The running maximum is taken with vector
// max as long as the row holds no NaN; a NaN changes what an index-order maximum returns, so such
// rows take the scalar loop.
#include "ops.h"

#include "cpu/vec/nabla-cpu-tables.h"
#include "cpu/vec/vec.h"

#include <cmath>
#include <cstring>


namespace {

// wp = slope * m + wp (product and sum rounded separately)
inline void add_mask_f16(int n, float * wp, const nabla_fp16_t * m, float slope) {
    const __m256 vs = _mm256_set1_ps(slope);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        // Widening a half to float is exact, so no rounding is added before the product.
        const __m256 mv = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) (m + i)));
        _mm256_storeu_ps(wp + i, _mm256_add_ps(_mm256_mul_ps(vs, mv), _mm256_loadu_ps(wp + i)));
    }
    for (; i < n; ++i) {
        wp[i] = slope * nabla_table_f32_f16[m[i]] + wp[i];
    }
}

inline void add_mask_f32(int n, float * wp, const float * m, float slope) {
    const __m256 vs = _mm256_set1_ps(slope);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(wp + i, _mm256_add_ps(_mm256_mul_ps(vs, _mm256_loadu_ps(m + i)), _mm256_loadu_ps(wp + i)));
    }
    for (; i < n; ++i) {
        wp[i] = slope * m[i] + wp[i];
    }
}

// max = (max > x[i]) ? max : x[i] in index order.
inline float row_max(int n, const float * x) {
    __m256 vmax = _mm256_set1_ps(-INFINITY);
    __m256 vnan = _mm256_setzero_ps();
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        // A value compares unordered with itself only if it is NaN; the marks of all blocks are
        // collected and tested once after the loop.
        vnan = _mm256_or_ps(vnan, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
        vmax = _mm256_max_ps(vmax, v);
    }
    float max = -INFINITY;
    if (_mm256_movemask_ps(vnan) != 0) {
        // Rewinding sends the whole row through the scalar loop. For 5, NaN, 3 that yields 3: no
        // comparison with NaN is true, so NaN replaces 5 and then 3 replaces NaN. A NaN only in
        // the tail needs no rewind, since the tail is already taken in order.
        i = 0;   // the order matters around a NaN
    } else {
        float lanes[8];
        _mm256_storeu_ps(lanes, vmax);
        for (int j = 0; j < 8; ++j) {
            max = (max > lanes[j]) ? max : lanes[j];
        }
    }
    for (; i < n; ++i) {
        max = (max > x[i]) ? max : x[i];
    }
    return max;
}

void soft_max_f32(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * src0 = dst->src[0];
    const struct nabla_tensor * src1 = dst->src[1];
    const struct nabla_tensor * src2 = dst->src[2];

    const float scale = nabla_get_op_params_f32(dst, 0);
    const float max_bias = nabla_get_op_params_f32(dst, 1);

    const int ith = params->ith;
    const int nth = params->nth;

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t  nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const size_t  nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

    if (ne01 <= 0 || ne02 <= 0 || ne03 <= 0) {
        return;   // no rows (and no head count to take a logarithm of)
    }

    const uint32_t n_head      = (uint32_t) ne02;
    // The largest power of two not above the head count. For 12 heads and max_bias = 8 it is 8, so
    // m0 = 1/2 and m1 = 2^-0.5, about 0.707.
    const uint32_t n_head_log2 = 1u << (uint32_t) floor(log2((double) n_head));
    const float    m0          = powf(2.0f, -(max_bias) / (float) n_head_log2);
    const float    m1          = powf(2.0f, -(max_bias * 0.5f) / (float) n_head_log2);

    const bool mask_f16 = src1 != nullptr && src1->type == NABLA_TYPE_F16;
    const float * sinks = src2 != nullptr ? (const float *) src2->data : nullptr;

    // Each thread's scratch row, ne00 + 16 floats apart; wdata has to hold that many for every
    // thread.
    float * wp = (float *) params->wdata + (size_t) ith * (size_t) (ne00 + 16);
    const int nc = (int) ne00;

    for (int64_t i03 = 0; i03 < ne03; ++i03) {
        for (int64_t i02 = 0; i02 < ne02; ++i02) {
            // Rows are dealt out in turn: of 10 rows, thread 1 of 4 takes 1, 5 and 9.
            for (int64_t i01 = ith; i01 < ne01; i01 += nth) {
                float slope = 1.0f;
                if (max_bias > 0.0f) {
                    const uint32_t h = (uint32_t) i02;
                    // In the 12-head example heads 0 to 7 get 1/2, 1/4 down to 1/256, and heads 8
                    // to 11 get the odd powers of m1: about 0.707, 0.354, 0.177 and 0.088.
                    slope = h < n_head_log2 ? powf(m0, (float) (h + 1)) : powf(m1, (float) (2 * (h - n_head_log2) + 1));
                }

                const float * sp = (const float *) ((const char *) src0->data + i01 * nb01 + i02 * nb02 + i03 * nb03);
                float *       dp = (float *) ((char *) dst->data + i01 * nb1 + i02 * nb2 + i03 * nb3);

                nabla_cpu_scale_row_f32(nc, wp, sp, scale);

                if (src1 != nullptr) {
                    // The mask repeats over heads and batches, but i01 is not wrapped, so it needs
                    // a row for each score row.
                    const int64_t i12 = i02 % src1->ne[2];
                    const int64_t i13 = i03 % src1->ne[3];
                    const char * mrow = (const char *) src1->data + i01 * src1->nb[1] + i12 * src1->nb[2] + i13 * src1->nb[3];
                    if (mask_f16) {
                        add_mask_f16(nc, wp, (const nabla_fp16_t *) mrow, slope);
                    } else {
                        add_mask_f32(nc, wp, (const float *) mrow, slope);
                    }
                }

                float max = row_max(nc, wp);
                float s   = 0.0f;
                if (sinks != nullptr) {
                    // The sink, one logit per head, joins the maximum too, so s - max is never
                    // above 0 and its exponential cannot overflow.
                    s   = sinks[i02];
                    max = (max > s) ? max : s;
                }

                double sum = nabla_vec_soft_max_f32(nc, dp, wp, max);
                if (sinks != nullptr) {
                    // The sink counts in the sum but has no output cell, so the row adds up to
                    // less than 1: two scores of 0 with a sink of 0 give 1/3 each.
                    sum = (double) expf(s - max) + sum;
                }

                const float k = (float) (1.0 / sum);
                nabla_vec_scale_f32(nc, dp, k);
            }
        }
    }
}

// Multiplies the gradient dy by the softmax Jacobian without building the matrix: dx = (dy -
// dot(y, dy)) * scale * y. For y = {0.25, 0.75}, dy = {1, 0} and scale 1, the dot is 0.25 and dx =
// {0.1875, -0.1875}.
void soft_max_back_f32(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * src0 = dst->src[0];
    const struct nabla_tensor * src1 = dst->src[1];

    NABLA_ASSERT(nabla_is_contiguous(src0));
    NABLA_ASSERT(nabla_is_contiguous(src1));
    NABLA_ASSERT(nabla_is_contiguous(dst));
    NABLA_ASSERT(nabla_are_same_shape(src0, dst));
    NABLA_ASSERT(nabla_are_same_shape(src1, dst));

    const float scale = nabla_get_op_params_f32(dst, 0);
    const float max_bias = nabla_get_op_params_f32(dst, 1);
    NABLA_ASSERT(max_bias == 0.0f);

    const int     nc = (int) src0->ne[0];
    const int64_t nr = nabla_nrows(src0);

    int64_t ir0, ir1;
    nabla_cpu_row_block(nr, params->ith, params->nth, &ir0, &ir1);

    const __m256 vs = _mm256_set1_ps(scale);
    // Rows of all dimensions are reached through nb[1] alone, which relies on the contiguity
    // asserted above.
    for (int64_t i1 = ir0; i1 < ir1; ++i1) {
        float *       dx = (float *) ((char *) dst->data + i1 * dst->nb[1]);
        const float * dy = (const float *) ((const char *) src0->data + i1 * src0->nb[1]);
        const float * y  = (const float *) ((const char *) src1->data + i1 * src1->nb[1]);

        float dot = 0.0f;
        nabla_vec_dot_f32(nc, &dot, 0, y, 0, dy, 0, 1);

        const __m256 vd = _mm256_set1_ps(dot);
        int i = 0;
        for (; i + 8 <= nc; i += 8) {
            // Same order of operations as the scalar tail: subtract, scale, then multiply by y.
            const __m256 t = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(dy + i), vd), vs);
            _mm256_storeu_ps(dx + i, _mm256_mul_ps(t, _mm256_loadu_ps(y + i)));
        }
        for (; i < nc; ++i) {
            dx[i] = ((dy[i] - dot) * scale) * y[i];
        }
    }
}

} // namespace

void nabla_compute_forward_soft_max(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    switch (dst->src[0]->type) {
        case NABLA_TYPE_F32:
            soft_max_f32(params, dst);
            break;
        default:
            NABLA_ABORT("fatal error");
    }
}

// Here src0 is the incoming gradient and src1 the softmax output; the type switch looks at the
// gradient.
void nabla_compute_forward_soft_max_back(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    switch (dst->src[0]->type) {
        case NABLA_TYPE_F32:
            soft_max_back_f32(params, dst);
            break;
        default:
            NABLA_ABORT("fatal error");
    }
}
