// Row converters, the q8_0/q8_1 activation quantizers, and the dot-product kernels of the
// 32-value block types (and their larger q8_0 partners) and of f8_e4m3.
#include "quant-dot.h"

#include "cpu/vec/nabla-cpu-tables.h"
#include "quant/nabla-quants.h"
#include "cpu/vec/simd-mappings.h"

#include <climits>
#include <cmath>
#include <cstring>

using namespace nabla_simd;

// ---------------------------------------------------------------------------------------------
// plain row converters
// ---------------------------------------------------------------------------------------------

void nabla_cpu_fp32_copy_row(const float * x, void * y, int64_t k) {
    if (k > 0) {
        memmove(y, x, (size_t) k * sizeof(float));
    }
}

static inline int32_t f32_to_i32_trunc(float v) {
    // NaN and values outside the 32-bit range give INT32_MIN, as the processor's conversion does.
    if (!(v >= -2147483648.0f && v < 2147483648.0f)) {
        return INT32_MIN;
    }
    return (int32_t) v;
}

void nabla_cpu_fp32_to_i32_row(const float * x, void * vy, int64_t k) {
    int32_t * y = (int32_t *) vy;
    if (k <= 0) {
        return;
    }
    const char * xb = (const char *) x;
    const char * yb = (const char *) vy;
    const size_t bytes = (size_t) k * 4;
    const bool overlap = xb < yb + bytes && yb < xb + bytes;
    int64_t i = 0;
    if (!overlap) {
        for (; i + 32 <= k; i += 32) {
            for (int j = 0; j < 32; j += 8) {
                _mm256_storeu_si256((__m256i *) (y + i + j), _mm256_cvttps_epi32(_mm256_loadu_ps(x + i + j)));
            }
        }
        for (; i + 2 <= k; i += 2) {
            const __m128 v = _mm_castsi128_ps(_mm_loadl_epi64((const __m128i *) (x + i)));
            _mm_storel_epi64((__m128i *) (y + i), _mm_cvttps_epi32(v));
        }
    }
    for (; i < k; ++i) {
        y[i] = f32_to_i32_trunc(x[i]);
    }
}

void nabla_cpu_fp32_to_fp16_row(const float * x, void * vy, int64_t k) {
    uint16_t * y = (uint16_t *) vy;
    int64_t i = 0;
    for (; i + 8 <= k; i += 8) {
        _mm_storeu_si128((__m128i *) (y + i), _mm256_cvtps_ph(_mm256_loadu_ps(x + i), _MM_FROUND_TO_NEAREST_INT));
    }
    for (; i + 4 <= k; i += 4) {
        _mm_storel_epi64((__m128i *) (y + i), _mm_cvtps_ph(_mm_loadu_ps(x + i), _MM_FROUND_TO_NEAREST_INT));
    }
    for (; i < k; ++i) {
        y[i] = (uint16_t) _cvtss_sh(x[i], _MM_FROUND_TO_NEAREST_INT);
    }
}

void nabla_cpu_fp32_to_bf16_row(const float * x, void * vy, int64_t k) {
    nabla_fp32_to_bf16_row(x, (nabla_bf16_t *) vy, k);
}

// ---------------------------------------------------------------------------------------------
// q8_0 / q8_1 activation quantizers: one 32-value block per step in 256-bit registers
// ---------------------------------------------------------------------------------------------

// Quantizes 32 floats with the single-precision inverse scale; returns the packed quants in
// element order and the four 32-bit integer vectors (for the q8_1 sum).
static inline __m256i quantize_block_32(const float * x, float * d_out, __m256i * isum) {
    __m256 v0 = _mm256_loadu_ps(x + 0);
    __m256 v1 = _mm256_loadu_ps(x + 8);
    __m256 v2 = _mm256_loadu_ps(x + 16);
    __m256 v3 = _mm256_loadu_ps(x + 24);

    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 amax = _mm256_andnot_ps(sign, v0);
    amax = _mm256_max_ps(amax, _mm256_andnot_ps(sign, v1));
    amax = _mm256_max_ps(amax, _mm256_andnot_ps(sign, v2));
    amax = _mm256_max_ps(amax, _mm256_andnot_ps(sign, v3));
    __m128 m4 = _mm_max_ps(_mm256_extractf128_ps(amax, 1), _mm256_castps256_ps128(amax));
    m4 = _mm_max_ps(m4, _mm_movehl_ps(m4, m4));
    m4 = _mm_max_ss(m4, _mm_movehdup_ps(m4));
    const float max_scalar = _mm_cvtss_f32(m4);

    *d_out = max_scalar / 127.0f;
    const float id = (max_scalar != 0.0f) ? 127.0f / max_scalar : 0.0f;
    const __m256 mul = _mm256_set1_ps(id);

    v0 = _mm256_round_ps(_mm256_mul_ps(v0, mul), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    v1 = _mm256_round_ps(_mm256_mul_ps(v1, mul), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    v2 = _mm256_round_ps(_mm256_mul_ps(v2, mul), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    v3 = _mm256_round_ps(_mm256_mul_ps(v3, mul), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);

    __m256i i0 = _mm256_cvtps_epi32(v0);
    __m256i i1 = _mm256_cvtps_epi32(v1);
    __m256i i2 = _mm256_cvtps_epi32(v2);
    __m256i i3 = _mm256_cvtps_epi32(v3);

    if (isum) {
        *isum = _mm256_add_epi32(_mm256_add_epi32(i0, i1), _mm256_add_epi32(i2, i3));
    }

    // 32 -> 16 -> 8 bits with saturation; the packs interleave 128-bit halves, the permutation
    // restores element order.
    i0 = _mm256_packs_epi32(i0, i1);
    i2 = _mm256_packs_epi32(i2, i3);
    i0 = _mm256_packs_epi16(i0, i2);
    const __m256i perm = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    return _mm256_permutevar8x32_epi32(i0, perm);
}

void nabla_quantize_row_q8_0(const float * x, void * vy, int64_t k) {
    block_q8_0 * y = (block_q8_0 *) vy;
    const int64_t nb = k / QK8_0;
    for (int64_t i = 0; i < nb; ++i) {
        float d;
        const __m256i q = quantize_block_32(x + i * QK8_0, &d, nullptr);
        y[i].d = (nabla_half) _cvtss_sh(d, _MM_FROUND_TO_NEAREST_INT);
        _mm256_storeu_si256((__m256i *) y[i].qs, q);
    }
}

void nabla_quantize_row_q8_1(const float * x, void * vy, int64_t k) {
    block_q8_1 * y = (block_q8_1 *) vy;
    const int64_t nb = k / QK8_1;
    for (int64_t i = 0; i < nb; ++i) {
        float d;
        __m256i isum;
        const __m256i q = quantize_block_32(x + i * QK8_1, &d, &isum);
        y[i].d = (nabla_half) _cvtss_sh(d, _MM_FROUND_TO_NEAREST_INT);
        y[i].s = (nabla_half) _cvtss_sh((float) hsum_i32_8(isum) * d, _MM_FROUND_TO_NEAREST_INT);
        _mm256_storeu_si256((__m256i *) y[i].qs, q);
    }
}

// ---------------------------------------------------------------------------------------------
// forwarders to the reference quantizers
// ---------------------------------------------------------------------------------------------

#define NABLA_FORWARD_QUANTIZER(t) \
    void nabla_quantize_row_##t(const float * x, void * y, int64_t k) { nabla_quantize_row_##t##_ref(x, y, k); }

NABLA_FORWARD_QUANTIZER(q4_0)
NABLA_FORWARD_QUANTIZER(q4_1)
NABLA_FORWARD_QUANTIZER(q5_0)
NABLA_FORWARD_QUANTIZER(q5_1)
NABLA_FORWARD_QUANTIZER(q2_K)
NABLA_FORWARD_QUANTIZER(q3_K)
NABLA_FORWARD_QUANTIZER(q4_K)
NABLA_FORWARD_QUANTIZER(q5_K)
NABLA_FORWARD_QUANTIZER(q6_K)
NABLA_FORWARD_QUANTIZER(q8_K)
NABLA_FORWARD_QUANTIZER(iq4_nl)
NABLA_FORWARD_QUANTIZER(tq1_0)
NABLA_FORWARD_QUANTIZER(tq2_0)
NABLA_FORWARD_QUANTIZER(mxfp4)
NABLA_FORWARD_QUANTIZER(nvfp4)
NABLA_FORWARD_QUANTIZER(q1_0)
NABLA_FORWARD_QUANTIZER(q2_0)
NABLA_FORWARD_QUANTIZER(f8_e4m3)

// One row of k values without an importance matrix; rows must be whole super-blocks.
void nabla_quantize_row_iq4_xs(const float * x, void * y, int64_t k) {
    if (k <= 0) {
        return;
    }
    const int64_t n_per_row = k;
    NABLA_ASSERT(n_per_row%QK_K == 0);
    nabla_quantize_row_iq4_xs_ref(x, y, n_per_row);
}

// ---------------------------------------------------------------------------------------------
// dot products of the 32-value block types
// ---------------------------------------------------------------------------------------------

void nabla_vec_dot_q4_0_q8_0(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    const block_q4_0 * x = (const block_q4_0 *) vx;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    const int nb = n / QK8_0;
    __m256 acc = _mm256_setzero_ps();
    const __m256i off = _mm256_set1_epi8(8);
    auto block = [&](int ib) {
        const __m256i qx = _mm256_sub_epi8(bytes_from_nibbles_32(x[ib].qs), off);
        const __m256i qy = _mm256_loadu_si256((const __m256i *) y[ib].qs);
        return _mm256_cvtepi32_ps(mul_sum_i8_pairs(qx, qy));
    };
    int ib = 0;
    // four blocks decoded per step; their multiply-adds still reach the accumulator in block order
    for (; ib + 4 <= nb; ib += 4) {
        const __m256 p0 = block(ib + 0), p1 = block(ib + 1), p2 = block(ib + 2), p3 = block(ib + 3);
        acc = _mm256_fmadd_ps(
            p0, _mm256_set1_ps(nabla_cpu_fp16_to_fp32(x[ib + 0].d) * nabla_cpu_fp16_to_fp32(y[ib + 0].d)), acc);
        acc = _mm256_fmadd_ps(
            p1, _mm256_set1_ps(nabla_cpu_fp16_to_fp32(x[ib + 1].d) * nabla_cpu_fp16_to_fp32(y[ib + 1].d)), acc);
        acc = _mm256_fmadd_ps(
            p2, _mm256_set1_ps(nabla_cpu_fp16_to_fp32(x[ib + 2].d) * nabla_cpu_fp16_to_fp32(y[ib + 2].d)), acc);
        acc = _mm256_fmadd_ps(
            p3, _mm256_set1_ps(nabla_cpu_fp16_to_fp32(x[ib + 3].d) * nabla_cpu_fp16_to_fp32(y[ib + 3].d)), acc);
    }
    for (; ib < nb; ++ib) {
        acc = _mm256_fmadd_ps(block(ib),
                              _mm256_set1_ps(nabla_cpu_fp16_to_fp32(x[ib].d) * nabla_cpu_fp16_to_fp32(y[ib].d)), acc);
    }
    s[0] = hsum_halves(acc);
}

void nabla_vec_dot_q4_1_q8_1(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    const block_q4_1 * x = (const block_q4_1 *) vx;
    const block_q8_1 * y = (const block_q8_1 *) vy;
    const int nb = n / QK8_1;
    __m256 acc = _mm256_setzero_ps();
    float summs = 0.0f;
    for (int ib = 0; ib < nb; ++ib) {
        summs += nabla_cpu_fp16_to_fp32(x[ib].m) * nabla_cpu_fp16_to_fp32(y[ib].s);
        const __m256 d = _mm256_set1_ps(nabla_cpu_fp16_to_fp32(x[ib].d) * nabla_cpu_fp16_to_fp32(y[ib].d));
        const __m256i qx = bytes_from_nibbles_32(x[ib].qs);
        const __m256i qy = _mm256_loadu_si256((const __m256i *) y[ib].qs);
        acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(mul_sum_us8_pairs(qx, qy)), d, acc);
    }
    s[0] = hsum_halves(acc) + summs;
}

void nabla_vec_dot_q5_0_q8_0(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    const block_q5_0 * x = (const block_q5_0 *) vx;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    const int nb = n / QK8_0;
    __m256 acc = _mm256_setzero_ps();
    const __m256i b16 = _mm256_set1_epi8(16);
    for (int ib = 0; ib < nb; ++ib) {
        const __m256 d = _mm256_set1_ps(nabla_cpu_fp16_to_fp32(x[ib].d) * nabla_cpu_fp16_to_fp32(y[ib].d));
        __m256i qx = bytes_from_nibbles_32(x[ib].qs);
        qx = _mm256_or_si256(qx, _mm256_and_si256(bytes_from_bits_32(x[ib].qh), b16));
        qx = _mm256_sub_epi8(qx, b16);
        const __m256i qy = _mm256_loadu_si256((const __m256i *) y[ib].qs);
        acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(mul_sum_i8_pairs(qx, qy)), d, acc);
    }
    s[0] = hsum_halves(acc);
}

void nabla_vec_dot_q5_1_q8_1(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    const block_q5_1 * x = (const block_q5_1 *) vx;
    const block_q8_1 * y = (const block_q8_1 *) vy;
    const int nb = n / QK8_1;
    __m256 acc = _mm256_setzero_ps();
    float summs = 0.0f;
    const __m256i b16 = _mm256_set1_epi8(16);
    for (int ib = 0; ib < nb; ++ib) {
        summs += nabla_cpu_fp16_to_fp32(x[ib].m) * nabla_cpu_fp16_to_fp32(y[ib].s);
        const __m256 d = _mm256_set1_ps(nabla_cpu_fp16_to_fp32(x[ib].d) * nabla_cpu_fp16_to_fp32(y[ib].d));
        __m256i qx = bytes_from_nibbles_32(x[ib].qs);
        qx = _mm256_or_si256(qx, _mm256_and_si256(bytes_from_bits_32(x[ib].qh), b16));
        const __m256i qy = _mm256_loadu_si256((const __m256i *) y[ib].qs);
        acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(mul_sum_us8_pairs(qx, qy)), d, acc);
    }
    s[0] = hsum_halves(acc) + summs;
}

void nabla_vec_dot_q8_0_q8_0(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    const block_q8_0 * x = (const block_q8_0 *) vx;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    const int nb = n / QK8_0;
    __m256 acc = _mm256_setzero_ps();
    for (int ib = 0; ib < nb; ++ib) {
        const __m256 d = _mm256_set1_ps(nabla_cpu_fp16_to_fp32(x[ib].d) * nabla_cpu_fp16_to_fp32(y[ib].d));
        const __m256i qx = _mm256_loadu_si256((const __m256i *) x[ib].qs);
        const __m256i qy = _mm256_loadu_si256((const __m256i *) y[ib].qs);
        acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(mul_sum_i8_pairs(qx, qy)), d, acc);
    }
    s[0] = hsum_halves(acc);
}

// Shared body of the two table-lookup 4-bit kernels (iq4_nl, mxfp4): block pairs into two
// accumulators, a last odd block in scalar.
template <typename block_t, typename scale_fn>
static inline float dot_lut4_q8_0(int n, const block_t * x, const block_q8_0 * y, const int8_t * table, scale_fn scale) {
    const int nb = n / QK8_0;
    const __m128i t128 = _mm_loadu_si128((const __m128i *) table);
    const __m256i lut  = _mm256_set_m128i(t128, t128);
    __m256 accA = _mm256_setzero_ps();
    __m256 accB = _mm256_setzero_ps();
    int ib = 0;
    for (; ib + 1 < nb; ib += 2) {
        const __m256i q0 = _mm256_shuffle_epi8(lut, bytes_from_nibbles_32(x[ib + 0].qs));
        const __m256i q1 = _mm256_shuffle_epi8(lut, bytes_from_nibbles_32(x[ib + 1].qs));
        const __m256i y0 = _mm256_loadu_si256((const __m256i *) y[ib + 0].qs);
        const __m256i y1 = _mm256_loadu_si256((const __m256i *) y[ib + 1].qs);
        const __m256i p0 = mul_sum_i8_pairs(q0, y0);
        const __m256i p1 = mul_sum_i8_pairs(q1, y1);
        accA = _mm256_fmadd_ps(_mm256_cvtepi32_ps(p0), _mm256_set1_ps(scale(x[ib + 0], y[ib + 0])), accA);
        accB = _mm256_fmadd_ps(_mm256_cvtepi32_ps(p1), _mm256_set1_ps(scale(x[ib + 1], y[ib + 1])), accB);
    }
    float sumf = hsum_halves(_mm256_add_ps(accB, accA));
    if (ib < nb) {
        int sumi1 = 0;
        int sumi2 = 0;
        for (int j = 0; j < QK8_0 / 2; ++j) {
            sumi1 += y[ib].qs[j]                * table[x[ib].qs[j] & 0x0F];
            sumi2 += y[ib].qs[j + QK8_0 / 2]    * table[x[ib].qs[j] >> 4];
        }
        sumf += (float) (sumi1 + sumi2) * scale(x[ib], y[ib]);
    }
    return sumf;
}

void nabla_vec_dot_iq4_nl_q8_0(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    s[0] = dot_lut4_q8_0(n, (const block_iq4_nl *) vx, (const block_q8_0 *) vy, kvalues_iq4nl,
                         [](const block_iq4_nl & a, const block_q8_0 & b) {
                             return nabla_cpu_fp16_to_fp32(a.d) * nabla_cpu_fp16_to_fp32(b.d);
                         });
}

void nabla_vec_dot_mxfp4_q8_0(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    s[0] = dot_lut4_q8_0(n, (const block_mxfp4 *) vx, (const block_q8_0 *) vy, kvalues_fp4,
                         [](const block_mxfp4 & a, const block_q8_0 & b) {
                             return nabla_table_e8m0_half[a.e] * nabla_cpu_fp16_to_fp32(b.d);
                         });
}

void nabla_vec_dot_nvfp4_q8_0(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    const block_nvfp4 * x = (const block_nvfp4 *) vx;
    const block_q8_0  * y = (const block_q8_0 *) vy;
    const int nb = n / QK_NVFP4;
    const __m128i t128 = _mm_loadu_si128((const __m128i *) kvalues_fp4);
    const __m256i lut  = _mm256_set_m128i(t128, t128);
    const __m128i m4   = _mm_set1_epi8(0x0F);
    __m256 acc = _mm256_setzero_ps();
    for (int ib = 0; ib < nb; ++ib) {
        for (int k = 0; k < 2; ++k) {
            // 16 bytes cover two sub-blocks: low nibbles hold values 0..7 of each, high 8..15
            const __m128i q  = _mm_loadu_si128((const __m128i *) (x[ib].qs + 16 * k));
            const __m128i lo = _mm_and_si128(q, m4);
            const __m128i hi = _mm_and_si128(_mm_srli_epi16(q, 4), m4);
            const __m256i codes = _mm256_set_m128i(_mm_unpackhi_epi64(lo, hi), _mm_unpacklo_epi64(lo, hi));
            const __m256i qx = _mm256_shuffle_epi8(lut, codes);
            const block_q8_0 & yb = y[2 * ib + k];
            const __m256i qy = _mm256_loadu_si256((const __m256i *) yb.qs);
            const float dy = nabla_cpu_fp16_to_fp32(yb.d);
            const float s0 = nabla_table_ue4m3_half[x[ib].d[2 * k + 0]] * dy;
            const float s1 = nabla_table_ue4m3_half[x[ib].d[2 * k + 1]] * dy;
            const __m256 sc = _mm256_setr_ps(s0, s0, s0, s0, s1, s1, s1, s1);
            acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(mul_sum_i8_pairs(qx, qy)), sc, acc);
        }
    }
    s[0] = hsum_halves(acc);
}

void nabla_vec_dot_q1_0_q8_0(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    const block_q1_0 * x = (const block_q1_0 *) vx;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    const int nb = n / QK1_0;
    const __m256i ones = _mm256_set1_epi8(1);
    const __m256i all  = _mm256_set1_epi8(-1);
    __m256 acc = _mm256_setzero_ps();
    for (int ib = 0; ib < nb; ++ib) {
        __m256 T = _mm256_setzero_ps();
        for (int k = 0; k < 4; ++k) {
            const block_q8_0 & yb = y[4 * ib + k];
            // +1 where the bit is set, -1 where it is clear
            const __m256i set  = bytes_from_bits_32(x[ib].qs + 4 * k);
            const __m256i sgn  = _mm256_or_si256(_mm256_andnot_si256(set, all), ones);
            const __m256i qy   = _mm256_sign_epi8(_mm256_loadu_si256((const __m256i *) yb.qs), sgn);
            const __m256 lanes = _mm256_cvtepi32_ps(mul_sum_us8_pairs(ones, qy));
            const __m256 dy = _mm256_set1_ps(nabla_cpu_fp16_to_fp32(yb.d));
            T = k == 0 ? _mm256_mul_ps(lanes, dy) : _mm256_fmadd_ps(lanes, dy, T);
        }
        acc = _mm256_fmadd_ps(T, _mm256_set1_ps(nabla_cpu_fp16_to_fp32(x[ib].d)), acc);
    }
    s[0] = hsum_halves(acc);
}

// 2-bit codes of one 32-value activation block of q2_0: byte j = bits 2(j%4).. of qs[j/4].
static inline __m256i q2_0_codes(const uint8_t * q8bytes) {
    const __m256i v = _mm256_cvtepu8_epi32(_mm_loadl_epi64((const __m128i *) q8bytes));
    const __m256i w = _mm256_or_si256(_mm256_or_si256(v, _mm256_slli_epi32(v, 6)),
                                      _mm256_or_si256(_mm256_slli_epi32(v, 12), _mm256_slli_epi32(v, 18)));
    return _mm256_and_si256(w, _mm256_set1_epi8(3));
}

static inline __m256i q2_0_block_sum(const uint8_t * q8bytes, const int8_t * yq) {
    const __m256i c  = q2_0_codes(q8bytes);
    const __m256i qy = _mm256_loadu_si256((const __m256i *) yq);
    const __m256i p  = _mm256_sub_epi16(_mm256_maddubs_epi16(c, qy), _mm256_maddubs_epi16(_mm256_set1_epi8(1), qy));
    return sum_i16_pairs(p);
}

void nabla_vec_dot_q2_0_q8_0(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    const block_q2_0 * x = (const block_q2_0 *) vx;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    const int nb = n / QK2_0;
    __m256 accA = _mm256_setzero_ps();
    __m256 accB = _mm256_setzero_ps();
    auto block = [&](int ib, __m256 acc) {
        const float dx = nabla_cpu_fp16_to_fp32(x[ib].d);
        for (int k = 0; k < 2; ++k) {
            const block_q8_0 & yb = y[2 * ib + k];
            const __m256i p = q2_0_block_sum(x[ib].qs + 8 * k, yb.qs);
            acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(p), _mm256_set1_ps(dx * nabla_cpu_fp16_to_fp32(yb.d)), acc);
        }
        return acc;
    };
    int ib = 0;
    for (; ib + 1 < nb; ib += 2) {
        accA = block(ib, accA);
        accB = block(ib + 1, accB);
    }
    if (ib < nb) {
        accA = block(ib, accA);
    }
    s[0] = hsum_halves(_mm256_add_ps(accB, accA));
}

void nabla_vec_dot_f8_e4m3_f32(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    const uint8_t * x = (const uint8_t *) vx;
    const float   * y = (const float *) vy;
    n = n > 0 ? n : 0; // a negative count reads nothing
    const int np = n & ~31;
    __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    for (int i = 0; i < np; i += 32) {
        for (int g = 0; g < 4; ++g) {
            const __m256i idx = _mm256_cvtepu8_epi32(_mm_loadl_epi64((const __m128i *) (x + i + 8 * g)));
            const __m256 xv   = _mm256_i32gather_ps(nabla_table_e4m3_f32, idx, 4);
            acc[g] = _mm256_fmadd_ps(xv, _mm256_loadu_ps(y + i + 8 * g), acc[g]);
        }
    }
    const __m256 t = _mm256_add_ps(_mm256_add_ps(acc[3], acc[1]), _mm256_add_ps(acc[2], acc[0]));
    float sumf = hsum_pairs(t);
    for (int i = np; i < n; ++i) {
        sumf += nabla_table_e4m3_f32[x[i]] * y[i];
    }
    s[0] = sumf;
}
