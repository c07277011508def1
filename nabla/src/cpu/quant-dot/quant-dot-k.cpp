// Dot products of the 256-value super-block types (k-quants, iq4_xs, ternary) with q8_K rows.
// Constant parts of the weight values (mins, offsets) are applied once per group through the
// activation block sums instead of element by element.
#include "quant-dot.h"

#include "cpu/vec/nabla-cpu-tables.h"
#include "cpu/vec/simd-mappings.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

using namespace nabla_simd;

// Activations for the super-block types, byte for byte the reference's rule: the first element of
// greatest magnitude gives the scale its sign, and rounding is the reference's own (add 1.5 * 2^23
// and keep the low mantissa bits, which also maps NaN as it does); a value is clamped at 127 and
// stored as its low byte.
void nabla_quantize_row_q8_K(const float * x, void * vy, int64_t k) {
    block_q8_K * y = (block_q8_K *) vy;
    const int64_t nb = k / QK_K;
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256 magic = _mm256_set1_ps(12582912.0f);
    const __m256i mantissa = _mm256_set1_epi32(0x007fffff), half = _mm256_set1_epi32(0x00400000);
    const __m256i top = _mm256_set1_epi32(127);
    for (int64_t i = 0; i < nb; ++i, x += QK_K) {
        __m256 m = _mm256_setzero_ps();
        for (int j = 0; j < QK_K; j += 8) {
            // a NaN lane keeps the running maximum, as the reference passes over NaN
            m = _mm256_max_ps(_mm256_andnot_ps(sign, _mm256_loadu_ps(x + j)), m);
        }
        const float amax = hmax8(m);
        if (amax == 0.0f) {
            y[i].d = 0;
            memset(y[i].qs, 0, QK_K);
            memset(y[i].bsums, 0, sizeof(y[i].bsums));
            continue;
        }
        const __m256 pa = _mm256_set1_ps(amax);
        int first = 0;
        for (int j = 0; j < QK_K; j += 8) {
            const int hit =
                _mm256_movemask_ps(_mm256_cmp_ps(_mm256_andnot_ps(sign, _mm256_loadu_ps(x + j)), pa, _CMP_EQ_OQ));
            if (hit) {
                first = j + __builtin_ctz((unsigned) hit);
                break;
            }
        }
        const float iscale = -127.f / x[first];
        const __m256 is = _mm256_set1_ps(iscale);
        for (int j = 0; j < QK_K; j += 32) {
            __m256i v[4];
            for (int u = 0; u < 4; ++u) {
                const __m256 r = _mm256_add_ps(_mm256_mul_ps(_mm256_loadu_ps(x + j + 8 * u), is), magic);
                const __m256i q =
                    _mm256_min_epi32(_mm256_sub_epi32(_mm256_and_si256(_mm256_castps_si256(r), mantissa), half), top);
                v[u] = _mm256_srai_epi32(_mm256_slli_epi32(q, 24), 24);   // the stored byte's value
            }
            _mm256_storeu_si256((__m256i *) (y[i].qs + j), narrow_32(v[0], v[1], v[2], v[3]));
            y[i].bsums[j / 16] = (int16_t) hsum_i32_8(_mm256_add_epi32(v[0], v[1]));
            y[i].bsums[j / 16 + 1] = (int16_t) hsum_i32_8(_mm256_add_epi32(v[2], v[3]));
        }
        y[i].d = 1 / iscale;
    }
}

// Two 16-bit scales broadcast to the low and high 8 lanes of a 16-lane vector.
static inline __m256i scale_pair16(int lo, int hi) {
    return _mm256_set_m128i(_mm_set1_epi16((short) hi), _mm_set1_epi16((short) lo));
}

void nabla_vec_dot_q2_K_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by,
                             int nrc) {
    const block_q2_K * x = (const block_q2_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const int nb = n / QK_K;
    const __m256i m3 = _mm256_set1_epi8(3);
    __m256 acc = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        const float d = y[i].d * nabla_cpu_fp16_to_fp32(x[i].d);
        const float dmin = -y[i].d * nabla_cpu_fp16_to_fp32(x[i].dmin);

        // min term: 16 products mins[g] * bsums[g], pairwise into 8 lanes
        const __m128i sc8 = _mm_loadu_si128((const __m128i *) x[i].scales);
        const __m256i mins = _mm256_cvtepu8_epi16(_mm_and_si128(_mm_srli_epi16(sc8, 4), _mm_set1_epi8(0x0F)));
        const __m256i bsums = load32(y[i].bsums);
        acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_madd_epi16(mins, bsums)), _mm256_set1_ps(dmin), acc);

        // scale term
        __m256i sumi = _mm256_setzero_si256();
        for (int h = 0; h < 2; ++h) {
            const __m256i q2 = load32(x[i].qs + 32 * h);
            for (int l = 0; l < 4; ++l) {
                const int g = 8 * h + 2 * l;
                const __m256i c = _mm256_and_si256(_mm256_srli_epi16(q2, 2 * l), m3);
                const __m256i qy = load32(y[i].qs + 128 * h + 32 * l);
                const __m256i p = _mm256_maddubs_epi16(c, qy);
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

void nabla_vec_dot_q3_K_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by,
                             int nrc) {
    const block_q3_K * x = (const block_q3_K *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    const int nb = n / QK_K;
    const __m256i m3 = _mm256_set1_epi8(3);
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
                const __m256i c = _mm256_and_si256(_mm256_srli_epi16(q3, 2 * l), m3);
                const __m256i bit = _mm256_set1_epi8((char) (1 << (4 * h + l)));
                const __m256i clear = _mm256_cmpeq_epi8(_mm256_and_si256(hmask, bit), _mm256_setzero_si256());
                const __m256i qy = load32(y[i].qs + 128 * h + 32 * l);
                const __m256i p = _mm256_sub_epi16(_mm256_maddubs_epi16(c, qy),
                                                   _mm256_maddubs_epi16(_mm256_and_si256(clear, four), qy));
                sumi = _mm256_add_epi32(sumi, _mm256_madd_epi16(scale_pair16(sc[g], sc[g + 1]), p));
            }
        }
        acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sumi), _mm256_set1_ps(d), acc);
    }
    s[0] = hsum_halves(acc);
}

// ---------------------------------------------------------------------------------------------
// q4_K, q5_K, q6_K and iq4_xs: one body per row group. A body keeps one accumulator set per row
// and does the same operations on it whatever the group size, so every row's result is the one
// the one-row kernel gives it (that kernel is the body with one row). A group shares the
// activation side of the work (loads, block sums) between its rows.
// ---------------------------------------------------------------------------------------------

// Rows per pass of the several-rows kernels; the remaining rows go two and one at a time.
constexpr int kRowGroup = 4;

// Super-blocks ahead of the one being read that a row's lines are fetched from: far enough for
// the fetch to cover the memory latency at the rate a core consumes a row.
constexpr int kPrefetchBlocks = 8;

// Fetches the lines of the super-block kPrefetchBlocks after block i of a row of nb blocks (each
// bytes long) that starts at row. A group of R rows bx apart reads the rows after it next, so past
// the row's end the fetch goes to the same place in the row R further on; past the buffer it
// does nothing.
static inline void prefetch_ahead(const uint8_t * row, int i, int nb, size_t bytes, size_t bx, int R) {
    const int k = i + kPrefetchBlocks;
    // an address, not a pointer into the rows: it may lie past the buffer
    const uintptr_t a = (uintptr_t) row + (k < nb ? (size_t) k * bytes : R * bx + (size_t) (k - nb) * bytes);
    for (size_t o = 0; o < bytes; o += 64) {
        _mm_prefetch((const char *) (a + o), _MM_HINT_T0);
    }
}

// Shuffle control that broadcasts 16-bit word w of each 128-bit half to the whole half.
static inline __m256i word_bcast(int w) { return _mm256_set1_epi16((short) (0x0100 + 0x0202 * w)); }

// Shifts the bits of every 16-bit lane left by k (right by -k).
template <int k> static inline __m256i shift16(__m256i v) {
    if constexpr (k > 0) {
        return _mm256_slli_epi16(v, k);
    } else if constexpr (k < 0) {
        return _mm256_srli_epi16(v, -k);
    } else {
        return v;
    }
}

// The eight 6-bit scales (bytes 0-7) and eight 6-bit mins (bytes 8-15) of the 12-byte q4_K/q5_K
// scale field. Reads 16 bytes: the field is followed by more of the same block.
static inline __m128i k_scales_mins(const uint8_t * q) {
    const __m128i v = _mm_loadu_si128((const __m128i *) q);             // words A B C of the field
    const __m128i lo = _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 1, 2, 0));   // A C B C
    const __m128i hi = _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 1, 0, 0));   // A A B B
    const __m128i l = _mm_and_si128(_mm_srlv_epi32(lo, _mm_set_epi32(4, 0, 0, 0)),
                                    _mm_set_epi32(0x0f0f0f0f, 0x3f3f3f3f, 0x0f0f0f0f, 0x3f3f3f3f));
    const __m128i h = _mm_and_si128(_mm_srli_epi32(hi, 2), _mm_set_epi32(0x30303030, 0, 0x30303030, 0));
    return _mm_or_si128(l, h);
}

// 16-bit sums of the group-sum pairs (bsums[2t] + bsums[2t + 1], t = 0..7): the activation sums
// of the 32-value sub-blocks that the q4_K/q5_K mins apply to.
static inline __m128i bsum_pairs(const block_q8_K & yb) {
    const __m256i b = load32(yb.bsums);
    return _mm_hadd_epi16(_mm256_castsi256_si128(b), _mm256_extracti128_si256(b, 1));
}

// The part of a q4_K/q5_K body that is the same for both: scales and the min term of one block.
// Sets sc (the 16-bit scales in both halves) and adds dmin * min_t * (sub-block sum t) to accm,
// pairs of sub-blocks to one lane.
static inline void k_block_scales(const uint8_t * scales, __m256i & sc, __m128i & mins) {
    const __m128i sm = k_scales_mins(scales);
    sc = _mm256_broadcastsi128_si256(_mm_cvtepu8_epi16(sm));
    mins = _mm_cvtepu8_epi16(_mm_srli_si128(sm, 8));
}

static inline void k_block_min(const __m128i & mins, float dmin, const __m128i & bsp, __m128 & accm) {
    accm = _mm_fmadd_ps(_mm_cvtepi32_ps(_mm_madd_epi16(mins, bsp)), _mm_set1_ps(dmin), accm);
}

static inline void k_block_start(const uint8_t * scales, float dmin, const __m128i & bsp, __m256i & sc, __m128 & accm) {
    __m128i mins;
    k_block_scales(scales, sc, mins);
    k_block_min(mins, dmin, bsp, accm);
}

// Codes 0..15 (q4_K) or 0..31 (q5_K) against q8 in [-128, 127]: a byte-pair sum is at most
// 2 * 31 * 128 = 7936 in magnitude, inside int16, so the byte multiply-add never saturates.
template <int R, bool five>
static inline void q45_K_rows(int nb, float * s, const uint8_t * x, size_t bx, const block_q8_K * y) {
    typedef typename std::conditional<five, block_q5_K, block_q4_K>::type block;
    const __m256i m4 = _mm256_set1_epi8(0x0F);
    const __m256i m16 = _mm256_set1_epi8(0x10);
    __m256 acc[R];
    __m128 accm[R];
    NABLA_UNROLL for (int r = 0; r < R; ++r) {
        acc[r] = _mm256_setzero_ps();
        accm[r] = _mm_setzero_ps();
    }
    for (int i = 0; i < nb; ++i) {
        const block_q8_K & yb = y[i];
        const __m128i bsp = bsum_pairs(yb);
        __m256i sc[R], sumi[R];
        float d[R];
        NABLA_UNROLL for (int r = 0; r < R; ++r) {
            const block * b = (const block *) (x + r * bx) + i;
            prefetch_ahead(x + r * bx, i, nb, sizeof(block), bx, R);
            d[r] = yb.d * nabla_cpu_fp16_to_fp32(b->d);
            k_block_start(b->scales, -yb.d * nabla_cpu_fp16_to_fp32(b->dmin), bsp, sc[r], accm[r]);
            sumi[r] = _mm256_setzero_si256();
        }
        NABLA_UNROLL for (int j = 0; j < 4; ++j) {
            // values 64j .. 64j + 31 are the low nibbles of bytes 32j .. 32j + 31, the next 32
            // the high nibbles; q5_K's fifth bits are bits 2j and 2j + 1 of the qh bytes
            const __m256i y0 = load32(yb.qs + 64 * j);
            const __m256i y1 = load32(yb.qs + 64 * j + 32);
            NABLA_UNROLL for (int r = 0; r < R; ++r) {
                const block * b = (const block *) (x + r * bx) + i;
                const __m256i q = load32(b->qs + 32 * j);
                __m256i lo = _mm256_and_si256(q, m4);
                __m256i hi = _mm256_and_si256(_mm256_srli_epi16(q, 4), m4);
                if constexpr (five) {
                    const __m256i qh = load32(((const block_q5_K *) b)->qh);
                    // bit 2j (2j + 1) of every byte moved to bit 4
                    __m256i h0, h1;
                    switch (j) {
                        case 0:
                            h0 = shift16<4>(qh);
                            h1 = shift16<3>(qh);
                            break;
                        case 1:
                            h0 = shift16<2>(qh);
                            h1 = shift16<1>(qh);
                            break;
                        case 2:
                            h0 = shift16<0>(qh);
                            h1 = shift16<-1>(qh);
                            break;
                        default:
                            h0 = shift16<-2>(qh);
                            h1 = shift16<-3>(qh);
                            break;
                    }
                    lo = _mm256_or_si256(lo, _mm256_and_si256(h0, m16));
                    hi = _mm256_or_si256(hi, _mm256_and_si256(h1, m16));
                }
                const __m256i pl = _mm256_maddubs_epi16(lo, y0);
                const __m256i ph = _mm256_maddubs_epi16(hi, y1);
                sumi[r] =
                    _mm256_add_epi32(sumi[r], _mm256_madd_epi16(_mm256_shuffle_epi8(sc[r], word_bcast(2 * j)), pl));
                sumi[r] =
                    _mm256_add_epi32(sumi[r], _mm256_madd_epi16(_mm256_shuffle_epi8(sc[r], word_bcast(2 * j + 1)), ph));
            }
        }
        NABLA_UNROLL for (int r = 0; r < R; ++r) {
            acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sumi[r]), _mm256_set1_ps(d[r]), acc[r]);
        }
    }
    NABLA_UNROLL for (int r = 0; r < R; ++r) s[r] = hsum_halves128(accm[r]) + hsum_halves(acc[r]);
}

// Codes 0..63 against q8 in [-128, 127]: a byte-pair sum is at most 2 * 63 * 128 = 16128, inside
// int16. The -32 offset of every code is applied once per block through the group sums.
template <int R> static inline void q6_K_rows(int nb, float * s, const uint8_t * x, size_t bx, const block_q8_K * y) {
    const __m256i m4 = _mm256_set1_epi8(0x0F);
    const __m256i m30 = _mm256_set1_epi8(0x30);
    // scale bytes reordered even groups first, odd groups second: after widening, the low half
    // holds the scales of groups 0, 2, .., 14 and the high half those of 1, 3, .., 15, which is
    // where a 32-value product keeps its first and second 16 values
    const __m128i eo = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
    __m256 acc[R];
    NABLA_UNROLL for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        const block_q8_K & yb = y[i];
        // the group sums in the same even/odd order as the scales
        const __m256i bs = _mm256_shuffle_epi8(
            load32(yb.bsums),
            _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15)));
        const __m256i bsums = _mm256_permute4x64_epi64(bs, _MM_SHUFFLE(3, 1, 2, 0));
        __m256i sc[R], sumi[R];
        float d[R];
        NABLA_UNROLL for (int r = 0; r < R; ++r) {
            const block_q6_K * b = (const block_q6_K *) (x + r * bx) + i;
            prefetch_ahead(x + r * bx, i, nb, sizeof(block_q6_K), bx, R);
            d[r] = nabla_cpu_fp16_to_fp32(b->d) * yb.d;
            sc[r] = _mm256_cvtepi8_epi16(_mm_shuffle_epi8(_mm_loadu_si128((const __m128i *) b->scales), eo));
            sumi[r] = _mm256_sub_epi32(_mm256_setzero_si256(), _mm256_slli_epi32(_mm256_madd_epi16(sc[r], bsums), 5));
        }
        NABLA_UNROLL for (int h = 0; h < 2; ++h) {
            NABLA_UNROLL for (int k = 0; k < 4; ++k) {
                // values 128h + 32k + l: low four bits from byte l of ql half (k & 1), low nibble
                // for k < 2, high for k >= 2; top two bits at bits 2k of byte l of the qh half
                const __m256i qy = load32(yb.qs + 128 * h + 32 * k);
                NABLA_UNROLL for (int r = 0; r < R; ++r) {
                    const block_q6_K * b = (const block_q6_K *) (x + r * bx) + i;
                    const __m256i ql = load32(b->ql + 64 * h + 32 * (k & 1));
                    const __m256i qh = load32(b->qh + 32 * h);
                    const __m256i low =
                        k < 2 ? _mm256_and_si256(ql, m4) : _mm256_and_si256(_mm256_srli_epi16(ql, 4), m4);
                    __m256i high;
                    switch (k) {
                        case 0: high = shift16<4>(qh); break;
                        case 1: high = shift16<2>(qh); break;
                        case 2: high = shift16<0>(qh); break;
                        default: high = shift16<-2>(qh); break;
                    }
                    const __m256i code = _mm256_or_si256(low, _mm256_and_si256(high, m30));
                    const __m256i p = _mm256_maddubs_epi16(code, qy);
                    sumi[r] = _mm256_add_epi32(sumi[r],
                                               _mm256_madd_epi16(_mm256_shuffle_epi8(sc[r], word_bcast(4 * h + k)), p));
                }
            }
        }
        NABLA_UNROLL for (int r = 0; r < R; ++r) {
            acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sumi[r]), _mm256_set1_ps(d[r]), acc[r]);
        }
    }
    NABLA_UNROLL for (int r = 0; r < R; ++r) s[r] = hsum_halves(acc[r]);
}

// The eight iq4_xs block scales (6 bits, minus 32) as 16-bit words, in both halves: the bit
// deposits put nibble b of scales_l in the low four bits of byte b and bits 2b, 2b + 1 of
// scales_h above them.
static inline __m256i iq4_xs_scales(const block_iq4_xs & b) {
    uint32_t l;
    memcpy(&l, b.scales_l, 4);
    const uint64_t ls = _pdep_u64(l, 0x0F0F0F0F0F0F0F0Full) | _pdep_u64(b.scales_h, 0x3030303030303030ull);
    const __m128i w = _mm_sub_epi16(_mm_cvtepu8_epi16(_mm_cvtsi64_si128((long long) ls)), _mm_set1_epi16(32));
    return _mm256_broadcastsi128_si256(w);
}

// Shuffle control that broadcasts 16-bit word w of a 128-bit half to the low half and word w + 1
// to the high half.
static inline __m256i word_pair_bcast(int w) {
    return _mm256_set_m128i(_mm_set1_epi16((short) (0x0100 + 0x0202 * (w + 1))),
                            _mm_set1_epi16((short) (0x0100 + 0x0202 * w)));
}

// Grid values in [-127, 113] times q8 in [-128, 127], taking the activation's sign onto the value
// (|q8| up to 128 is exact as an unsigned byte, a negated value stays inside [-113, 127]): a
// byte-pair sum is at most 2 * 128 * 127 = 32512, inside int16.
//
// Two sub-blocks a pass: one 32-byte load holds the codes of sub-blocks k and k + 1, its low
// nibbles their first 16 values and its high nibbles their last 16, so the activations are put in
// that order once per pass for all rows, low nibbles of every row first, then high nibbles (fewer
// live vectors than both at once: a group's sums stay in registers). The integer sums then sit in
// other lanes than those of one sub-block a pass; they are moved back before the block's fold
// (integer sums are exact), so every lane is folded with the same value as before.
template <int R> static inline void iq4_xs_rows(int nb, float * s, const uint8_t * x, size_t bx, const block_q8_K * y) {
    const __m256i lut = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *) kvalues_iq4nl));
    const __m256i m4 = _mm256_set1_epi8(0x0F);
    __m256 acc[R];
    NABLA_UNROLL for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        const block_q8_K & yb = y[i];
        // per row and pass: scale k in the low half, k + 1 in the high half
        __m256i scale[R][4], first[R], second[R];
        float d[R];
        NABLA_UNROLL for (int r = 0; r < R; ++r) {
            const block_iq4_xs * b = (const block_iq4_xs *) (x + r * bx) + i;
            prefetch_ahead(x + r * bx, i, nb, sizeof(block_iq4_xs), bx, R);
            d[r] = nabla_cpu_fp16_to_fp32(b->d) * yb.d;
            const __m256i sc = iq4_xs_scales(*b);
            NABLA_UNROLL for (int p = 0; p < 4; ++p) scale[r][p] = _mm256_shuffle_epi8(sc, word_pair_bcast(2 * p));
            first[r] = _mm256_setzero_si256();
            second[r] = _mm256_setzero_si256();
        }
        NABLA_UNROLL for (int k = 0; k < 8; k += 2) {
            // values 32k + l and 32k + 32 + l for l < 16 (low nibbles), then for l >= 16
            const __m256i y0 = load32(yb.qs + 32 * k);
            const __m256i y1 = load32(yb.qs + 32 * k + 32);
            const __m256i ql = _mm256_permute2x128_si256(y0, y1, 0x20);
            const __m256i al = _mm256_sign_epi8(ql, ql);
            NABLA_UNROLL for (int r = 0; r < R; ++r) {
                const block_iq4_xs * b = (const block_iq4_xs *) (x + r * bx) + i;
                const __m256i w = _mm256_shuffle_epi8(lut, _mm256_and_si256(load32(b->qs + 16 * k), m4));
                const __m256i p = _mm256_maddubs_epi16(al, _mm256_sign_epi8(w, ql));
                first[r] = _mm256_add_epi32(first[r], _mm256_madd_epi16(scale[r][k / 2], p));
                keep_chain(first[r]);
            }
            const __m256i qh = _mm256_permute2x128_si256(y0, y1, 0x31);
            const __m256i ah = _mm256_sign_epi8(qh, qh);
            NABLA_UNROLL for (int r = 0; r < R; ++r) {
                const block_iq4_xs * b = (const block_iq4_xs *) (x + r * bx) + i;
                const __m256i w =
                    _mm256_shuffle_epi8(lut, _mm256_and_si256(_mm256_srli_epi16(load32(b->qs + 16 * k), 4), m4));
                const __m256i p = _mm256_maddubs_epi16(ah, _mm256_sign_epi8(w, qh));
                second[r] = _mm256_add_epi32(second[r], _mm256_madd_epi16(scale[r][k / 2], p));
                keep_chain(second[r]);
            }
        }
        NABLA_UNROLL for (int r = 0; r < R; ++r) {
            // lane j < 4: values 4j..4j+3 of every sub-block's first 16, lane 4 + j those of its last 16
            const __m256i sumi = _mm256_add_epi32(_mm256_permute2x128_si256(first[r], second[r], 0x20),
                                                  _mm256_permute2x128_si256(first[r], second[r], 0x31));
            acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sumi), _mm256_set1_ps(d[r]), acc[r]);
        }
    }
    NABLA_UNROLL for (int r = 0; r < R; ++r) s[r] = hsum_halves(acc[r]);
}

// ---------------------------------------------------------------------------------------------
// q4_K and iq4_xs against a few activation rows (a step of several sequences): one weight row at a
// time against NC activation rows, the row's scales and codes decoded once for all of them. Each
// column keeps the accumulators of the one-row body above and gets the same operations on them,
// block by block, so its result is the one-row kernel's.
// ---------------------------------------------------------------------------------------------

// Activation rows a pass over a weight row takes.
constexpr int kColGroup = 4;

template <int NC>
static inline void q4_K_cols(int nb, float * s, size_t bs, const uint8_t * x, size_t bx, const uint8_t * y, size_t by,
                             bool prefetch) {
    const __m256i m4 = _mm256_set1_epi8(0x0F);
    const block_q4_K * w = (const block_q4_K *) x;
    __m256 acc[NC];
    __m128 accm[NC];
    NABLA_UNROLL for (int c = 0; c < NC; ++c) {
        acc[c] = _mm256_setzero_ps();
        accm[c] = _mm_setzero_ps();
    }
    for (int i = 0; i < nb; ++i) {
        const block_q4_K * b = w + i;
        if (prefetch) {
            prefetch_ahead(x, i, nb, sizeof(block_q4_K), bx, 1);
        }
        __m256i sc;
        __m128i mins;
        k_block_scales(b->scales, sc, mins);
        const float wd = nabla_cpu_fp16_to_fp32(b->d);
        const float wdmin = nabla_cpu_fp16_to_fp32(b->dmin);
        __m256i sumi[NC];
        NABLA_UNROLL for (int c = 0; c < NC; ++c) {
            const block_q8_K & yb = ((const block_q8_K *) (y + c * by))[i];
            k_block_min(mins, -yb.d * wdmin, bsum_pairs(yb), accm[c]);
            sumi[c] = _mm256_setzero_si256();
        }
        NABLA_UNROLL for (int j = 0; j < 4; ++j) {
            const __m256i q = load32(b->qs + 32 * j);
            const __m256i lo = _mm256_and_si256(q, m4);
            const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(q, 4), m4);
            const __m256i s0 = _mm256_shuffle_epi8(sc, word_bcast(2 * j));
            const __m256i s1 = _mm256_shuffle_epi8(sc, word_bcast(2 * j + 1));
            NABLA_UNROLL for (int c = 0; c < NC; ++c) {
                const block_q8_K & yb = ((const block_q8_K *) (y + c * by))[i];
                const __m256i pl = _mm256_maddubs_epi16(lo, load32(yb.qs + 64 * j));
                const __m256i ph = _mm256_maddubs_epi16(hi, load32(yb.qs + 64 * j + 32));
                sumi[c] = _mm256_add_epi32(sumi[c], _mm256_madd_epi16(s0, pl));
                sumi[c] = _mm256_add_epi32(sumi[c], _mm256_madd_epi16(s1, ph));
            }
        }
        NABLA_UNROLL for (int c = 0; c < NC; ++c) {
            const float yd = ((const block_q8_K *) (y + c * by))[i].d;
            acc[c] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sumi[c]), _mm256_set1_ps(yd * wd), acc[c]);
        }
    }
    NABLA_UNROLL for (int c = 0; c < NC; ++c) s[c * bs] = hsum_halves128(accm[c]) + hsum_halves(acc[c]);
}

template <int NC>
static inline void iq4_xs_cols(int nb, float * s, size_t bs, const uint8_t * x, size_t bx, const uint8_t * y, size_t by,
                               bool prefetch) {
    const __m256i lut = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *) kvalues_iq4nl));
    const __m256i m4 = _mm256_set1_epi8(0x0F);
    const block_iq4_xs * w = (const block_iq4_xs *) x;
    __m256 acc[NC];
    NABLA_UNROLL for (int c = 0; c < NC; ++c) acc[c] = _mm256_setzero_ps();
    for (int i = 0; i < nb; ++i) {
        const block_iq4_xs * b = w + i;
        if (prefetch) {
            prefetch_ahead(x, i, nb, sizeof(block_iq4_xs), bx, 1);
        }
        const float wd = nabla_cpu_fp16_to_fp32(b->d);
        const __m256i sc = iq4_xs_scales(*b);
        __m256i first[NC], second[NC];
        NABLA_UNROLL for (int c = 0; c < NC; ++c) {
            first[c] = _mm256_setzero_si256();
            second[c] = _mm256_setzero_si256();
        }
        NABLA_UNROLL for (int k = 0; k < 8; k += 2) {
            const __m256i scale = _mm256_shuffle_epi8(sc, word_pair_bcast(k));
            const __m256i v = load32(b->qs + 16 * k);
            const __m256i wl = _mm256_shuffle_epi8(lut, _mm256_and_si256(v, m4));
            const __m256i wh = _mm256_shuffle_epi8(lut, _mm256_and_si256(_mm256_srli_epi16(v, 4), m4));
            NABLA_UNROLL for (int c = 0; c < NC; ++c) {
                const block_q8_K & yb = ((const block_q8_K *) (y + c * by))[i];
                const __m256i y0 = load32(yb.qs + 32 * k);
                const __m256i y1 = load32(yb.qs + 32 * k + 32);
                const __m256i ql = _mm256_permute2x128_si256(y0, y1, 0x20);
                const __m256i qh = _mm256_permute2x128_si256(y0, y1, 0x31);
                const __m256i pl = _mm256_maddubs_epi16(_mm256_sign_epi8(ql, ql), _mm256_sign_epi8(wl, ql));
                const __m256i ph = _mm256_maddubs_epi16(_mm256_sign_epi8(qh, qh), _mm256_sign_epi8(wh, qh));
                first[c] = _mm256_add_epi32(first[c], _mm256_madd_epi16(scale, pl));
                second[c] = _mm256_add_epi32(second[c], _mm256_madd_epi16(scale, ph));
            }
        }
        NABLA_UNROLL for (int c = 0; c < NC; ++c) {
            const float yd = ((const block_q8_K *) (y + c * by))[i].d;
            const __m256i sumi = _mm256_add_epi32(_mm256_permute2x128_si256(first[c], second[c], 0x20),
                                                  _mm256_permute2x128_si256(first[c], second[c], 0x31));
            acc[c] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sumi), _mm256_set1_ps(wd * yd), acc[c]);
        }
    }
    NABLA_UNROLL for (int c = 0; c < NC; ++c) s[c * bs] = hsum_halves(acc[c]);
}

// nr weight rows against nc activation rows through a body: row by row, the columns kColGroup at a
// time (a row read again for a later group comes from the first level of cache); the first group of
// a row fetches ahead along it.
template <void (*One)(int, float *, size_t, const uint8_t *, size_t, const uint8_t *, size_t, bool),
          void (*Two)(int, float *, size_t, const uint8_t *, size_t, const uint8_t *, size_t, bool),
          void (*Three)(int, float *, size_t, const uint8_t *, size_t, const uint8_t *, size_t, bool),
          void (*Four)(int, float *, size_t, const uint8_t *, size_t, const uint8_t *, size_t, bool)>
static inline void cols_in_groups(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by,
                                  int nr, int nc) {
    const int nb = n / QK_K;
    for (int r = 0; r < nr; ++r) {
        const uint8_t * x = (const uint8_t *) vx + r * bx;
        for (int c = 0; c < nc; c += kColGroup) {
            float * out = s + r + c * bs;
            const uint8_t * y = (const uint8_t *) vy + c * by;
            switch (std::min(kColGroup, nc - c)) {
                case 1: One(nb, out, bs, x, bx, y, by, c == 0); break;
                case 2: Two(nb, out, bs, x, bx, y, by, c == 0); break;
                case 3: Three(nb, out, bs, x, bx, y, by, c == 0); break;
                default: Four(nb, out, bs, x, bx, y, by, c == 0); break;
            }
        }
    }
}

// nr rows through a body: kRowGroup at a time, then two, then one.
template <void (*Group)(int, float *, const uint8_t *, size_t, const block_q8_K *),
          void (*Two)(int, float *, const uint8_t *, size_t, const block_q8_K *),
          void (*One)(int, float *, const uint8_t *, size_t, const block_q8_K *)>
static inline void rows_in_groups(int n, float * s, const void * vx, size_t bx, const void * vy, int nr) {
    const int nb = n / QK_K;
    const uint8_t * x = (const uint8_t *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
    int r = 0;
    for (; r + kRowGroup <= nr; r += kRowGroup) {
        Group(nb, s + r, x + r * bx, bx, y);
    }
    if (nr - r >= 2) {
        Two(nb, s + r, x + r * bx, bx, y);
        r += 2;
    }
    if (r < nr) {
        One(nb, s + r, x + r * bx, bx, y);
    }
}

void nabla_vec_dot_q4_K_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by,
                             int nrc) {
    q45_K_rows<1, false>(n / QK_K, s, (const uint8_t *) vx, 0, (const block_q8_K *) vy);
}

void nabla_vec_dot_rows_q4_K_q8_K(int n, float * s, const void * x, size_t bx, const void * y, int nr) {
    rows_in_groups<q45_K_rows<kRowGroup, false>, q45_K_rows<2, false>, q45_K_rows<1, false>>(n, s, x, bx, y, nr);
}

void nabla_vec_dot_cols_q4_K_q8_K(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by,
                                  int nr, int nc) {
    cols_in_groups<q4_K_cols<1>, q4_K_cols<2>, q4_K_cols<3>, q4_K_cols<4>>(n, s, bs, x, bx, y, by, nr, nc);
}

void nabla_vec_dot_q5_K_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by,
                             int nrc) {
    q45_K_rows<1, true>(n / QK_K, s, (const uint8_t *) vx, 0, (const block_q8_K *) vy);
}

void nabla_vec_dot_rows_q5_K_q8_K(int n, float * s, const void * x, size_t bx, const void * y, int nr) {
    rows_in_groups<q45_K_rows<kRowGroup, true>, q45_K_rows<2, true>, q45_K_rows<1, true>>(n, s, x, bx, y, nr);
}

void nabla_vec_dot_q6_K_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by,
                             int nrc) {
    q6_K_rows<1>(n / QK_K, s, (const uint8_t *) vx, 0, (const block_q8_K *) vy);
}

void nabla_vec_dot_rows_q6_K_q8_K(int n, float * s, const void * x, size_t bx, const void * y, int nr) {
    rows_in_groups<q6_K_rows<kRowGroup>, q6_K_rows<2>, q6_K_rows<1>>(n, s, x, bx, y, nr);
}

void nabla_vec_dot_iq4_xs_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by,
                               int nrc) {
    iq4_xs_rows<1>(n / QK_K, s, (const uint8_t *) vx, 0, (const block_q8_K *) vy);
}

void nabla_vec_dot_rows_iq4_xs_q8_K(int n, float * s, const void * x, size_t bx, const void * y, int nr) {
    rows_in_groups<iq4_xs_rows<kRowGroup>, iq4_xs_rows<2>, iq4_xs_rows<1>>(n, s, x, bx, y, nr);
}

void nabla_vec_dot_cols_iq4_xs_q8_K(int n, float * s, size_t bs, const void * x, size_t bx, const void * y, size_t by,
                                    int nr, int nc) {
    cols_in_groups<iq4_xs_cols<1>, iq4_xs_cols<2>, iq4_xs_cols<3>, iq4_xs_cols<4>>(n, s, bs, x, bx, y, by, nr, nc);
}

// Base-3 digits of 32 packed bytes as bytes 0..2 in byte order: digit (pow_lo) of bytes 0..15,
// digit (pow_hi) of bytes 16..31, where a digit is ((q * 3^m mod 256) * 3) >> 8.
static inline __m256i trits32(__m256i q, int pow_lo, int pow_hi) {
    const __m256i lo = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(q));
    const __m256i hi = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(q, 1));
    const __m256i ff = _mm256_set1_epi16(0xFF);
    const __m256i three = _mm256_set1_epi16(3);
    const __m256i tlo = _mm256_srli_epi16(
        _mm256_mullo_epi16(_mm256_and_si256(_mm256_mullo_epi16(lo, _mm256_set1_epi16((short) pow_lo)), ff), three), 8);
    const __m256i thi = _mm256_srli_epi16(
        _mm256_mullo_epi16(_mm256_and_si256(_mm256_mullo_epi16(hi, _mm256_set1_epi16((short) pow_hi)), ff), three), 8);
    return _mm256_permute4x64_epi64(_mm256_packus_epi16(tlo, thi), 0xD8);
}

void nabla_vec_dot_tq1_0_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by,
                              int nrc) {
    const block_tq1_0 * x = (const block_tq1_0 *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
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
        const __m256i q1 = _mm256_set_m128i(q1h, q1h);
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

void nabla_vec_dot_tq2_0_q8_K(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by,
                              int nrc) {
    const block_tq2_0 * x = (const block_tq2_0 *) vx;
    const block_q8_K * y = (const block_q8_K *) vy;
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
