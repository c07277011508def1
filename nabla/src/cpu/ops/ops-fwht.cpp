// Fast Walsh-Hadamard transform: the CPU form of a matrix product marked as multiplication by the
// normalised Sylvester Hadamard matrix. n log2 n additions per row instead of n^2 multiply-adds;
// the matrix itself is never read.
#include "ops.h"

#include <cmath>
#include <type_traits>

// The overloads let the one scalar loop of the template read either source type as float; the
// vector loop has its own conversion.
static inline float fwht_load(const float * x, int64_t j) { return x[j]; }
static inline float fwht_load(const nabla_fp16_t * x, int64_t j) { return nabla_fp16_to_fp32(x[j]); }

// Each row is scaled into dst and then transformed in place there, so src1 is read once per row.
// Threads own disjoint rows and need no barrier.
template <typename src_t>
static void nabla_compute_forward_fwht_impl(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * src1 = dst->src[1];

    NABLA_ASSERT(src1->type == (std::is_same_v<src_t, float> ? NABLA_TYPE_F32 : NABLA_TYPE_F16));
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);

    const int64_t n = src1->ne[0];
    // The stages pair y[i] with y[i + h] and rely on a power of two: with n = 6 the stage h = 4
    // would reach y[7], past the row.
    NABLA_ASSERT((n & (n - 1)) == 0);

    const int64_t ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t nr   = ne11 * ne12 * ne13;
    // Rounded up so all rows are covered: 10 rows on 4 threads give 3, 3, 3 and 1. A late thread
    // may start past nr; its loop is then empty.
    const int64_t dr   = (nr + params->nth - 1) / params->nth;
    const int64_t ir0  = dr * params->ith;
    const int64_t ir1  = ir0 + dr < nr ? ir0 + dr : nr;

    // Dividing by sqrt(n) makes the transform orthonormal; n = 16 gives 0.25. It is applied once,
    // during the copy.
    const float  scale  = 1.0f / sqrtf((float) n);
    const __m256 vscale = _mm256_set1_ps(scale);
    const __m256 vneg1  = _mm256_set1_ps(-1.0f);

    for (int64_t ir = ir0; ir < ir1; ++ir) {
        // Splits the flat row number: with ne11 = 3 and ne12 = 2, row 10 gives i13 = 1, i12 = 1,
        // i11 = 1.
        const int64_t i13 = ir / (ne11 * ne12);
        const int64_t i12 = (ir % (ne11 * ne12)) / ne11;
        const int64_t i11 = ir - ne11 * (ne12 * i13 + i12);

        const src_t * x = (const src_t *) ((const char *) src1->data + i11 * src1->nb[1] + i12 * src1->nb[2] + i13 * src1->nb[3]);
        float *       y = (float *) ((char *) dst->data + i11 * dst->nb[1] + i12 * dst->nb[2] + i13 * dst->nb[3]);

        int64_t j = 0;
        if constexpr (std::is_same_v<src_t, float>) {
            for (; j + 32 <= n; j += 32) {
                _mm256_storeu_ps(y + j +  0, _mm256_mul_ps(vscale, _mm256_loadu_ps(x + j +  0)));
                _mm256_storeu_ps(y + j +  8, _mm256_mul_ps(vscale, _mm256_loadu_ps(x + j +  8)));
                _mm256_storeu_ps(y + j + 16, _mm256_mul_ps(vscale, _mm256_loadu_ps(x + j + 16)));
                _mm256_storeu_ps(y + j + 24, _mm256_mul_ps(vscale, _mm256_loadu_ps(x + j + 24)));
            }
        } else {
            for (; j + 32 <= n; j += 32) {
                for (int q = 0; q < 4; ++q) {
                    const __m256 v = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) (x + j + 8 * q)));
                    _mm256_storeu_ps(y + j + 8 * q, _mm256_mul_ps(vscale, v));
                }
            }
        }
        // As n is a power of two, this loop has work just for n below 32.
        for (; j < n; ++j) {
            y[j] = scale * fwht_load(x, j);
        }

        // Spans 1, 2 and 4 are narrower than a vector, so they run scalar. For n = 4, input 1 2 3
        // 4 is scaled to 0.5 1 1.5 2, becomes 1.5 -0.5 3.5 -0.5 after h = 1 and 5 -1 -2 0 after h
        // = 2.
        int64_t h = 1;
        for (; h < n && h < 8; h <<= 1) {
            for (int64_t b = 0; b < n; b += 2 * h) {
                for (int64_t i = b; i < b + h; ++i) {
                    const float u = y[i];
                    const float v = y[i + h];
                    y[i]     = u + v;
                    y[i + h] = u - v;
                }
            }
        }
        // h carries on from 8, so each half block is a whole number of vectors and needs no tail.
        for (; h < n; h <<= 1) {
            for (int64_t b = 0; b < n; b += 2 * h) {
                for (int64_t i = b; i < b + h; i += 8) {
                    const __m256 u = _mm256_loadu_ps(y + i);
                    const __m256 v = _mm256_loadu_ps(y + i + h);
                    _mm256_storeu_ps(y + i, _mm256_add_ps(u, v));
                    // Computes u - v as -1 * v + u; the product is exact, so the result equals a
                    // plain subtraction.
                    _mm256_storeu_ps(y + i + h, _mm256_fmadd_ps(vneg1, v, u));
                }
            }
        }
    }
}

void nabla_compute_forward_fwht(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    switch (dst->src[1]->type) {
        case NABLA_TYPE_F32:
            nabla_compute_forward_fwht_impl<float>(params, dst);
            break;
        case NABLA_TYPE_F16:
            nabla_compute_forward_fwht_impl<nabla_fp16_t>(params, dst);
            break;
        default:
            NABLA_ABORT("fatal error - fwht supports F32 and F16 input");
    }
}

// The name the matrix-product forward calls for marked nodes.
void nabla_compute_forward_mul_mat_fwht(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    nabla_compute_forward_fwht(params, dst);
}
