// Dot products of the 256-value super-block types (k-quants, iq4_xs, ternary) with q8_K rows.
// Constant parts of the weight values (mins, offsets) are applied once per group through the
// activation block sums instead of element by element.
#include "quant-dot.h"

#include "cpu/vec/nabla-cpu-tables.h"
#include "cpu/vec/simd-mappings.h"

#include <cstring>

using namespace nabla_simd;

// Two 16-bit scales broadcast to the low and high 8 lanes of a 16-lane vector.
static inline __m256i scale_pair16(int lo, int hi) {
    return _mm256_set_m128i(_mm_set1_epi16((short) hi), _mm_set1_epi16((short) lo));
}

void nabla_vec_dot_q2_K_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    const block_q2_K * x = (const block_q2_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const int nb = n / QK_K;
    const __m256i m3 = _mm256_set1_epi8(3);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        const float d = y[i].d * nabla_cpu_fp16_to_fp32(x[i].d);
        const float dmin = -y[i].d * nabla_cpu_fp16_to_fp32(x[i].dmin);

        // min term: 16 products mins[g] * bsums[g], pairwise into 8 lanes
        const __m128i sc8   = _mm_loadu_si128((const __m128i *) x[i].scales);
        const __m256i mins  = _mm256_cvtepu8_epi16(_mm_and_si128(_mm_srli_epi16(sc8, 4), _mm_set1_epi8(0x0F)));
        const __m256i bsums = load32(y[i].bsums);
        acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_madd_epi16(mins, bsums)), _mm256_set1_ps(dmin), acc);

        // scale term
        __m256i sumi = _mm256_setzero_si256();
        for (int h = 0; h < 2; ++h) {
            const __m256i q2 = load32(x[i].qs + 32 * h);
            for (int l = 0; l < 4; ++l) {
                const int g  = 8 * h + 2 * l;
                const __m256i c  = _mm256_and_si256(_mm256_srli_epi16(q2, 2 * l), m3);
                const __m256i qy = load32(y[i].qs + 128 * h + 32 * l);
                const __m256i p  = _mm256_maddubs_epi16(c, qy);
                const __m256i sc = scale_pair16(x[i].scales[g] & 15, x[i].scales[g + 1] & 15);
                sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(sc, p));
            }
        }
        acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sumi), _mm256_set1_ps(d), acc);
    }
    s[0] = hsum_halves(acc);
}

// Sixteen 6-bit scales of q3_K, decoded from the 12-byte field, minus 32.
static inline void q3_K_scales(const uint8_t * sc, int8_t out[16]) {
    uint32_t A, B, C;
    memcpy(&A, sc + 0, 4);
    memcpy(&B, sc + 4, 4);
    memcpy(&C, sc + 8, 4);
    const uint32_t w[4] = {
        (A & 0x0f0f0f0f) | ((C & 0x03030303) << 4),
        (B & 0x0f0f0f0f) | ((C & 0x0c0c0c0c) << 2),
        ((A >> 4) & 0x0f0f0f0f) | (C & 0x30303030),
        ((B >> 4) & 0x0f0f0f0f) | (((C >> 6) & 0x03030303) << 4),
    };
    uint8_t u[16];
    memcpy(u, w, 16);
    for (int j = 0; j < 16; ++j) {
        out[j] = (int8_t) (u[j] - 32);
    }
}

void nabla_vec_dot_q3_K_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    const block_q3_K * x = (const block_q3_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const int nb = n / QK_K;
    const __m256i m3   = _mm256_set1_epi8(3);
    const __m256i four = _mm256_set1_epi8(4);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        const float d = nabla_cpu_fp16_to_fp32(x[i].d) * y[i].d;
        int8_t sc[16];
        q3_K_scales(x[i].scales, sc);
        const __m256i hmask = load32(x[i].hmask);
        __m256i sumi = _mm256_setzero_si256();
        for (int h = 0; h < 2; ++h) {
            const __m256i q3 = load32(x[i].qs + 32 * h);
            for (int l = 0; l < 4; ++l) {
                const int g = 8 * h + 2 * l;
                const __m256i c     = _mm256_and_si256(_mm256_srli_epi16(q3, 2 * l), m3);
                const __m256i bit   = _mm256_set1_epi8((char) (1 << (4 * h + l)));
                const __m256i clear = _mm256_cmpeq_epi8(_mm256_and_si256(hmask, bit), _mm256_setzero_si256());
                const __m256i qy    = load32(y[i].qs + 128 * h + 32 * l);
                const __m256i p     = _mm256_sub_epi16(_mm256_maddubs_epi16(c, qy),
                                                       _mm256_maddubs_epi16(_mm256_and_si256(clear, four), qy));
                sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(scale_pair16(sc[g], sc[g + 1]), p));
            }
        }
        acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sumi), _mm256_set1_ps(d), acc);
    }
    s[0] = hsum_halves(acc);
}

// Eight 6-bit scales and eight 6-bit mins of q4_K and q5_K.
static inline void k_scales_mins(const uint8_t * q, uint8_t sc[8], uint8_t mn[8]) {
    for (int t = 0; t < 4; ++t) {
        sc[t] = q[t] & 63;
        mn[t] = q[t + 4] & 63;
    }
    for (int t = 4; t < 8; ++t) {
        sc[t] = (q[t + 4] & 15) | ((q[t - 4] >> 6) << 4);
        mn[t] = (q[t + 4] >> 4) | ((q[t] >> 6) << 4);
    }
}

// 16-bit sums of the bsum pairs (bsums[2t] + bsums[2t + 1]) for t = 0..7.
static inline __m128i bsum_pairs(const block_q8_K & yb) {
    const __m256i b = load32(yb.bsums);
    return _mm_hadd_epi16(_mm256_castsi256_si128(b), _mm256_extracti128_si256(b, 1));
}

void nabla_vec_dot_q4_K_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    const block_q4_K * x = (const block_q4_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const int nb = n / QK_K;
    const __m256i m4 = _mm256_set1_epi8(0x0F);
    __m256 acc   = _mm256_setzero_ps();
    __m128 acc_m = _mm_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        const float d = y[i].d * nabla_cpu_fp16_to_fp32(x[i].d);
        const float dmin = -y[i].d * nabla_cpu_fp16_to_fp32(x[i].dmin);
        uint8_t sc[8], mn[8];
        k_scales_mins(x[i].scales, sc, mn);

        const __m128i mins16 = _mm_cvtepu8_epi16(_mm_loadl_epi64((const __m128i *) mn));
        const __m128i prod   = _mm_madd_epi16(mins16, bsum_pairs(y[i]));
        acc_m = _mm_fmadd_ps(_mm_cvtepi32_ps(prod), _mm_set1_ps(dmin), acc_m);

        __m256i sumi = _mm256_setzero_si256();
        for (int j = 0; j < 4; ++j) {
            const __m256i q4 = load32(x[i].qs + 32 * j);
            const __m256i lo = _mm256_and_si256(q4, m4);
            const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(q4, 4), m4);
            const __m256i pl = _mm256_maddubs_epi16(lo, load32(y[i].qs + 64 * j));
            const __m256i ph = _mm256_maddubs_epi16(hi, load32(y[i].qs + 64 * j + 32));
            sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(_mm256_set1_epi16(sc[2 * j + 0]), pl));
            sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(_mm256_set1_epi16(sc[2 * j + 1]), ph));
        }
        acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sumi), _mm256_set1_ps(d), acc);
    }
    s[0] = hsum_halves128(acc_m) + hsum_halves(acc);
}

void nabla_vec_dot_q5_K_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    const block_q5_K * x = (const block_q5_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const int nb = n / QK_K;
    const __m256i m4  = _mm256_set1_epi8(0x0F);
    const __m256i one = _mm256_set1_epi8(1);
    __m256 acc = _mm256_setzero_ps();
    float summs = 0.0f;
    for (int i = 0; i < nb; ++i) {
        const float d = y[i].d * nabla_cpu_fp16_to_fp32(x[i].d);
        const float dmin = -y[i].d * nabla_cpu_fp16_to_fp32(x[i].dmin);
        uint8_t sc[8], mn[8];
        k_scales_mins(x[i].scales, sc, mn);

        const __m128i mins16 = _mm_cvtepu8_epi16(_mm_loadl_epi64((const __m128i *) mn));
        const __m128i prod   = _mm_madd_epi16(mins16, bsum_pairs(y[i]));
        __m128i hs = _mm_add_epi32(prod, _mm_unpackhi_epi64(prod, prod));
        hs = _mm_add_epi32(hs, _mm_shuffle_epi32(hs, 1));
        summs += (float) _mm_cvtsi128_si32(hs) * dmin;

        const __m256i qh = load32(x[i].qh);
        __m256i sumi = _mm256_setzero_si256();
        for (int j = 0; j < 4; ++j) {
            const __m256i q4 = load32(x[i].qs + 32 * j);
            const __m256i hl = _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(qh, 2 * j + 0), one), 4);
            const __m256i hh = _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(qh, 2 * j + 1), one), 4);
            const __m256i lo = _mm256_add_epi8(_mm256_and_si256(q4, m4), hl);
            const __m256i hi = _mm256_add_epi8(_mm256_and_si256(_mm256_srli_epi16(q4, 4), m4), hh);
            const __m256i pl = _mm256_maddubs_epi16(lo, load32(y[i].qs + 64 * j));
            const __m256i ph = _mm256_maddubs_epi16(hi, load32(y[i].qs + 64 * j + 32));
            sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(_mm256_set1_epi16(sc[2 * j + 0]), pl));
            sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(_mm256_set1_epi16(sc[2 * j + 1]), ph));
        }
        acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sumi), _mm256_set1_ps(d), acc);
    }
    s[0] = hsum_halves(acc) + summs;
}

void nabla_vec_dot_q6_K_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    const block_q6_K * x = (const block_q6_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const int nb = n / QK_K;
    const __m256i m4 = _mm256_set1_epi8(0x0F);
    const __m256i m3 = _mm256_set1_epi8(3);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        const float d = nabla_cpu_fp16_to_fp32(x[i].d) * y[i].d;
        const __m256i sc16 = _mm256_cvtepi8_epi16(_mm_loadu_si128((const __m128i *) x[i].scales));
        // the -32 offset of every code, applied through the group sums
        const __m256i msum = _mm256_madd_epi16(sc16, load32(y[i].bsums));
        __m256i sumi = _mm256_sub_epi32(_mm256_setzero_si256(), _mm256_slli_epi32(msum, 5));
        for (int h = 0; h < 2; ++h) {
            const __m256i ql0 = load32(x[i].ql + 64 * h);
            const __m256i ql1 = load32(x[i].ql + 64 * h + 32);
            const __m256i qh  = load32(x[i].qh + 32 * h);
            for (int l = 0; l < 4; ++l) {
                const __m256i ql   = (l % 2) ? ql1 : ql0;
                const __m256i low  = l < 2 ? _mm256_and_si256(ql, m4) : _mm256_and_si256(_mm256_srli_epi16(ql, 4), m4);
                const __m256i high = _mm256_and_si256(_mm256_srli_epi16(qh, 2 * l), m3);
                const __m256i code = _mm256_or_si256(low, _mm256_slli_epi16(high, 4));
                const __m256i p    = _mm256_maddubs_epi16(code, load32(y[i].qs + 128 * h + 32 * l));
                const int g = 8 * h + 2 * l;
                sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(scale_pair16(x[i].scales[g], x[i].scales[g + 1]), p));
            }
        }
        acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sumi), _mm256_set1_ps(d), acc);
    }
    s[0] = hsum_halves(acc);
}

void nabla_vec_dot_iq4_xs_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    const block_iq4_xs * x = (const block_iq4_xs *) vx;
    const block_q8_K   * y = (const block_q8_K *) vy;
    const int nb = n / QK_K;
    const __m128i t128 = _mm_loadu_si128((const __m128i *) kvalues_iq4nl);
    const __m256i lut  = _mm256_set_m128i(t128, t128);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        const float d = nabla_cpu_fp16_to_fp32(x[i].d) * y[i].d;
        __m256i sumi = _mm256_setzero_si256();
        for (int b = 0; b < 8; ++b) {
            const int ls = (((x[i].scales_l[b / 2] >> (4 * (b % 2))) & 15) | (((x[i].scales_h >> (2 * b)) & 3) << 4)) - 32;
            const __m256i q  = _mm256_shuffle_epi8(lut, bytes_from_nibbles_32(x[i].qs + 16 * b));
            const __m256i qy = load32(y[i].qs + 32 * b);
            const __m256i p  = _mm256_maddubs_epi16(_mm256_sign_epi8(q, q), _mm256_sign_epi8(qy, q));
            sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(_mm256_set1_epi16((short) ls), p));
        }
        acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sumi), _mm256_set1_ps(d), acc);
    }
    s[0] = hsum_halves(acc);
}

// Base-3 digits of 32 packed bytes as bytes 0..2 in byte order: digit (pow_lo) of bytes 0..15,
// digit (pow_hi) of bytes 16..31, where a digit is ((q * 3^m mod 256) * 3) >> 8.
static inline __m256i trits32(__m256i q, int pow_lo, int pow_hi) {
    const __m256i lo  = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(q));
    const __m256i hi  = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(q, 1));
    const __m256i ff  = _mm256_set1_epi16(0xFF);
    const __m256i three = _mm256_set1_epi16(3);
    const __m256i tlo = _mm256_srli_epi16(_mm256_mullo_epi16(_mm256_and_si256(_mm256_mullo_epi16(lo, _mm256_set1_epi16((short) pow_lo)), ff), three), 8);
    const __m256i thi = _mm256_srli_epi16(_mm256_mullo_epi16(_mm256_and_si256(_mm256_mullo_epi16(hi, _mm256_set1_epi16((short) pow_hi)), ff), three), 8);
    return _mm256_permute4x64_epi64(_mm256_packus_epi16(tlo, thi), 0xD8);
}

void nabla_vec_dot_tq1_0_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    const block_tq1_0 * x = (const block_tq1_0 *) vx;
    const block_q8_K  * y = (const block_q8_K *) vy;
    const int nb = n / QK_K;
    static const int pow3[5] = {1, 3, 9, 27, 81};
    __m256 acc = _mm256_setzero_ps();
    alignas(32) uint8_t t[QK_K + 16];
    for (int i = 0; i < nb; ++i) {
        // digit m of qs[k] (k < 32) is element 32m + k
        const __m256i q0 = load32(x[i].qs);
        for (int m = 0; m < 5; ++m) {
            _mm256_store_si256((__m256i *) (t + 32 * m), trits32(q0, pow3[m], pow3[m]));
        }
        // digit m of qs[32 + k] (k < 16) is element 160 + 16m + k; two digits per step
        const __m128i q1h = _mm_loadu_si128((const __m128i *) (x[i].qs + 32));
        const __m256i q1  = _mm256_set_m128i(q1h, q1h);
        _mm256_store_si256((__m256i *) (t + 160), trits32(q1, pow3[0], pow3[1]));
        _mm256_store_si256((__m256i *) (t + 192), trits32(q1, pow3[2], pow3[3]));
        _mm256_storeu_si256((__m256i *) (t + 224), trits32(q1, pow3[4], pow3[4]));
        // digit m of qh[k] (k < 4) is element 240 + 4m + k
        for (int m = 0; m < 4; ++m) {
            for (int k = 0; k < 4; ++k) {
                t[240 + 4 * m + k] = (uint8_t) ((((uint8_t) (x[i].qh[k] * pow3[m])) * 3) >> 8);
            }
        }
        __m256i sum16 = _mm256_setzero_si256();
        for (int j = 0; j < QK_K / 32; ++j) {
            sum16 = _mm256_add_epi16(sum16, _mm256_maddubs_epi16(load32(t + 32 * j), load32(y[i].qs + 32 * j)));
        }
        sum16 = _mm256_sub_epi16(sum16, load32(y[i].bsums));
        const __m256 f = _mm256_cvtepi32_ps(sum_i16_pairs(sum16));
        acc = _mm256_add_ps(acc, _mm256_mul_ps(f, _mm256_set1_ps(nabla_cpu_fp16_to_fp32(x[i].d) * y[i].d)));
    }
    s[0] = hsum_halves(acc);
}

void nabla_vec_dot_tq2_0_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    const block_tq2_0 * x = (const block_tq2_0 *) vx;
    const block_q8_K  * y = (const block_q8_K *) vy;
    const int nb = n / QK_K;
    const __m256i m3 = _mm256_set1_epi8(3);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        __m256i sum16 = _mm256_setzero_si256();
        for (int h = 0; h < 2; ++h) {
            const __m256i q = load32(x[i].qs + 32 * h);
            for (int l = 0; l < 4; ++l) {
                const __m256i c = _mm256_and_si256(_mm256_srli_epi16(q, 2 * l), m3);
                sum16 = _mm256_add_epi16(sum16, _mm256_maddubs_epi16(c, load32(y[i].qs + 128 * h + 32 * l)));
            }
        }
        sum16 = _mm256_sub_epi16(sum16, load32(y[i].bsums));
        const __m256 f = _mm256_cvtepi32_ps(sum_i16_pairs(sum16));
        acc = _mm256_add_ps(acc, _mm256_mul_ps(f, _mm256_set1_ps(nabla_cpu_fp16_to_fp32(x[i].d) * y[i].d)));
    }
    s[0] = hsum_halves(acc);
}
