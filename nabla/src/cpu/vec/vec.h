#pragma once
// Row-level numeric helpers of the CPU backend: the f32/f16/bf16 dot products used as vec_dot
// kernels, row converters to f32, and the exponential-based row helpers of the CPU operations.
// Rows are plain and contiguous; nothing here allocates, checks or fails.
#include <immintrin.h>
#include <cstddef>
#include <cstdint>

#include "nabla.h"

// vec_dot kernels: s[0] = dot product of the first n elements of x and y. bs, bx, by and nrc are
// part of the shared kernel signature and not read.
void nabla_vec_dot_f32(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);
void nabla_vec_dot_f16_f32(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);
void nabla_vec_dot_bf16(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by, int nrc);
// nr rows of f16 x (bx bytes apart) against y; s[r] is bit for bit what nabla_vec_dot_f16_f32
// gives row r.
void nabla_vec_dot_rows_f16_f32(int n, float * s, const void * x, size_t bx, const void * y, int nr);
// nr rows of f16 x (bx bytes apart) against nc f32 columns of y (by bytes apart), the output
// of row r and column c at s[r + c * bs]: each row is read once for all columns, and every
// output is bit for bit what nabla_vec_dot_f16_f32 gives for that row and column.
void nabla_vec_dot_cols_f16_f32(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by,
                                int nr, int nc);

// Row converters (exact). x points to n half-float (or bf16) bit patterns.
void nabla_cpu_fp16_to_fp32_row(const nabla_fp16_t * x, float * y, int64_t n);
void nabla_cpu_bf16_to_fp32_row(const nabla_bf16_t * x, float * y, int64_t n);

// y[i] = x[i] - mean; returns (sum of y[i]^2) / n.
double nabla_vec_center_variance_f32(int n, float * y, const float * x, float mean);
// y[i] = exp(x[i] - max); returns the sum of the y[i].
double nabla_vec_soft_max_f32(int n, float * y, const float * x, float max);
// y[i] = x[i] - max; returns log(sum of exp(y[i])).
double nabla_vec_log_sum_exp_f32(int n, float * y, const float * x, float max);
// Gated and plain activations; y may equal x.
void nabla_vec_silu_f32(int n, float * y, const float * x);
void nabla_vec_swiglu_f32(int n, float * y, const float * x, const float * g);
void nabla_vec_gelu_quick_f32(int n, float * y, const float * x);
void nabla_vec_geglu_quick_f32(int n, float * y, const float * x, const float * g);
// y[i] = (erf(x[i] / sqrt 2) + 1) * (x[i] / 2), the erf from Chebyshev series (|t| < 1 and
// 1 <= |t| < 4, beyond it +-1) within a few units in the last place of erff.
void nabla_vec_gelu_erf_f32(int n, float * y, const float * x);

// Eight-lane exponential approximation (no table, no division), inf/0 outside the float range.
static inline __m256 nabla_fast_exp8(__m256 a) {
    const __m256 r  = _mm256_set1_ps(12582912.0f); // 1.5 * 2^23: rounds to an integer
    const __m256 z  = _mm256_fmadd_ps(a, _mm256_set1_ps(1.4426950216293335f), r);
    const __m256 n  = _mm256_sub_ps(z, r);
    const __m256 b  = _mm256_fnmadd_ps(n, _mm256_set1_ps(1.428606765330187e-06f),
                                       _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693145751953125f), a));
    const __m256i k = _mm256_slli_epi32(_mm256_castps_si256(z), 23);
    const __m256 s  = _mm256_castsi256_ps(_mm256_add_epi32(k, _mm256_set1_epi32(0x3F800000)));
    const __m256 u  = _mm256_mul_ps(b, b);
    const __m256 p  = _mm256_fmadd_ps(_mm256_set1_ps(0.008247390389442444f), b, _mm256_set1_ps(0.04189976677298546f));
    __m256 q        = _mm256_fmadd_ps(_mm256_set1_ps(0.16668395698070526f), b, _mm256_set1_ps(0.4999912679195404f));
    q               = _mm256_fmadd_ps(p, u, q);
    const __m256 j  = _mm256_fmadd_ps(q, u, _mm256_mul_ps(_mm256_set1_ps(0.9999994039535522f), b));

    const __m256 absn = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), n);
    const __m256 c    = _mm256_cmp_ps(absn, _mm256_set1_ps(126.0f), _CMP_GT_OQ);
    if (!_mm256_movemask_ps(c)) {
        return _mm256_fmadd_ps(j, s, s);
    }
    // Some lane leaves the normal exponent range: split 2^n into two factors.
    const __m256i dd = _mm256_and_si256(_mm256_castps_si256(_mm256_cmp_ps(n, _mm256_setzero_ps(), _CMP_LE_OQ)),
                                        _mm256_set1_epi32((int) 0x82000000u));
    const __m256 s1  = _mm256_castsi256_ps(_mm256_add_epi32(dd, _mm256_set1_epi32(0x7F000000)));
    const __m256 s2  = _mm256_castsi256_ps(_mm256_sub_epi32(k, dd));
    const __m256 c2  = _mm256_cmp_ps(absn, _mm256_set1_ps(192.0f), _CMP_GT_OQ);
    const __m256 big = _mm256_mul_ps(s1, s1);
    const __m256 mid = _mm256_mul_ps(_mm256_fmadd_ps(s2, j, s2), s1);
    const __m256 nor = _mm256_fmadd_ps(j, s, s);
    return _mm256_blendv_ps(_mm256_blendv_ps(nor, mid, c), big, c2);
}
