// AVX2/FMA/F16C kernels of the 8x8 repack instances (q4_0, iq4_nl, mxfp4, q8_0 with q8_0 activations;
// q4_K, q2_K, iq4_xs with q8_K activations) and the interleave-8 activation packers. The build targets
// these instructions, so nothing is probed at run time.
//
// Every kernel forms exact 32-bit integer sums per record (or per fixed record part) and folds
// them with one fused multiply-add by the once-rounded product of activation and column scales.
#include "repack.h"

#include "cpu/vec/nabla-cpu-tables.h"
#include "cpu/vec/simd-mappings.h"
#include "base/nabla-impl.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

using nabla_simd::hmax8;
using nabla_simd::keep_chain;
using nabla_simd::narrow_32;

namespace {

// 8 bytes broadcast to the four 64-bit lanes.
inline __m256i bcast8(const void * p) { return _mm256_set1_epi64x(nabla_load_i64(p)); }

// Signed bytes times signed bytes, pairs summed in 16 bits, then pairs of those in 32 bits.
inline __m256i dot_i8_i32(__m256i w_abs, __m256i w, __m256i a) {
    const __m256i p16 = _mm256_maddubs_epi16(w_abs, _mm256_sign_epi8(a, w));
    return _mm256_madd_epi16(p16, _mm256_set1_epi16(1));
}

// Two vectors whose 32-bit lane pairs (2c, 2c+1) belong to columns c (0-3) and 4+c, reduced to
// one vector in column order 0..7.
inline __m256i columns_from_pairs(__m256i x03, __m256i x47) {
    return _mm256_permute4x64_epi64(_mm256_hadd_epi32(x03, x47), 0xD8);
}

// nr plain activation rows against nc columns in one pass over the records: per group of eight
// columns the rows in fours, each four through KERNEL::run<NC>(nb, s, bs, group's records, end of
// all records, first activation row), which decodes a record once for its NC rows.
template <typename KERNEL>
void gemv_cols_in_groups(int nb, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc) {
    typedef typename KERNEL::rec rec_t;
    typedef typename KERNEL::act act_t;
    const int ncg = nc / 8;
    const act_t * a = (const act_t *) vy;
    const rec_t * x = (const rec_t *) vx;
    const rec_t * end = x + (size_t) ncg * nb;
    for (int g = 0; g < ncg; ++g) {
        const rec_t * recs = x + (size_t) g * nb;
        for (int r = 0; r < nr; r += 4) {
            float * out = s + (size_t) r * bs + 8 * g;
            const act_t * ar = a + (size_t) r * nb;
            switch (std::min(4, nr - r)) {
                case 1: KERNEL::template run<1>(nb, out, bs, recs, end, ar); break;
                case 2: KERNEL::template run<2>(nb, out, bs, recs, end, ar); break;
                case 3: KERNEL::template run<3>(nb, out, bs, recs, end, ar); break;
                default: KERNEL::template run<4>(nb, out, bs, recs, end, ar); break;
            }
        }
    }
}

//
// 4-bit records with q8_0 activations
//

// Decoded weights of one 8-column record: for each of the eight vectors the signed values and
// their magnitudes. Vector v covers columns 0-3 (v < 4) or 4-7; per column it holds the 8-element
// run that starts at element 0, 16, 8 or 24 for v % 4 = 0, 1, 2, 3.
struct lut4_record {
    __m256i w[8];
    __m256i a[8];
};

// SEXT4: q4_0's codes, stored XOR 0x88, taken as the value plus 8 with no lookup (w holds those,
// 0..15, and a is not used).
template <bool SEXT4> inline void lut4_decode(const uint8_t * qs, __m256i lut, lut4_record & r) {
    const __m256i m4 = _mm256_set1_epi8(0x0F);
    const __m256i p0 = _mm256_loadu_si256((const __m256i *) (qs + 0));    // cols 0-3, bytes 0-7
    const __m256i p1 = _mm256_loadu_si256((const __m256i *) (qs + 32));   // cols 4-7, bytes 0-7
    const __m256i p2 = _mm256_loadu_si256((const __m256i *) (qs + 64));   // cols 0-3, bytes 8-15
    const __m256i p3 = _mm256_loadu_si256((const __m256i *) (qs + 96));   // cols 4-7, bytes 8-15
    const __m256i pieces[4] = {p0, p2, p1, p3};
    for (int k = 0; k < 4; ++k) {
        const __m256i pk = SEXT4 ? _mm256_xor_si256(pieces[k], _mm256_set1_epi8((char) 0x88)) : pieces[k];
        const __m256i lo = _mm256_and_si256(pk, m4);
        const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(pk, 4), m4);
        const int base = (k / 2) * 4 + (k % 2) * 2;   // p0 -> 0, p2 -> 2, p1 -> 4, p3 -> 6
        r.w[base] = SEXT4 ? lo : _mm256_shuffle_epi8(lut, lo);
        r.w[base + 1] = SEXT4 ? hi : _mm256_shuffle_epi8(lut, hi);
    }
    if (!SEXT4) {
        for (int v = 0; v < 8; ++v) {
            r.a[v] = _mm256_sign_epi8(r.w[v], r.w[v]);
        }
    }
}

// 8 times the sums of the 32 quants of each of the four rows of an activation group's block, row r
// in lanes 0, 1, 4 and 5 for r = 0..3 (the bias term of SEXT4 records).
inline __m256i q8_0x4_bias8(const block_q8_0x4 & ar) {
    const __m256i ones = _mm256_set1_epi8(1);
    __m256i t = _mm256_maddubs_epi16(ones, _mm256_loadu_si256((const __m256i *) ar.qs));
    for (int c = 1; c < 4; ++c) {
        t = _mm256_add_epi16(t, _mm256_maddubs_epi16(ones, _mm256_loadu_si256((const __m256i *) (ar.qs + 32 * c))));
    }
    const __m256i s32 = _mm256_madd_epi16(t, _mm256_set1_epi16(1));   // lane i: bytes 4i..4i+3, row i / 2
    return _mm256_slli_epi32(_mm256_hadd_epi32(s32, s32), 3);
}

// Integer dot products of the record's 8 columns with one activation row whose 8-element runs
// are at act(e) for e = 0, 8, 16, 24. With SMALL (table magnitudes <= 32) the four 16-bit pair
// sums of a column quad are added before widening: at most 4 * 2 * 32 * 127 = 32512, exact.
// SEXT4 (SMALL too): the unsigned codes times the quants, the bias term left to the caller.
template <bool SMALL, bool SEXT4, typename ACT> inline __m256i lut4_isum(const lut4_record & r, ACT act) {
    const __m256i a0 = bcast8(act(0));
    const __m256i a1 = bcast8(act(8));
    const __m256i a2 = bcast8(act(16));
    const __m256i a3 = bcast8(act(24));
    const __m256i av[8] = {a0, a2, a1, a3, a0, a2, a1, a3};
    if (SEXT4) {
        __m256i s03 = _mm256_maddubs_epi16(r.w[0], av[0]);
        __m256i s47 = _mm256_maddubs_epi16(r.w[4], av[4]);
        for (int v = 1; v < 4; ++v) {
            s03 = _mm256_add_epi16(s03, _mm256_maddubs_epi16(r.w[v], av[v]));
            s47 = _mm256_add_epi16(s47, _mm256_maddubs_epi16(r.w[4 + v], av[4 + v]));
        }
        const __m256i ones = _mm256_set1_epi16(1);
        return columns_from_pairs(_mm256_madd_epi16(s03, ones), _mm256_madd_epi16(s47, ones));
    }
    if (SMALL) {
        __m256i s03 = _mm256_maddubs_epi16(r.a[0], _mm256_sign_epi8(av[0], r.w[0]));
        __m256i s47 = _mm256_maddubs_epi16(r.a[4], _mm256_sign_epi8(av[4], r.w[4]));
        for (int v = 1; v < 4; ++v) {
            s03 = _mm256_add_epi16(s03, _mm256_maddubs_epi16(r.a[v], _mm256_sign_epi8(av[v], r.w[v])));
            s47 = _mm256_add_epi16(s47, _mm256_maddubs_epi16(r.a[4 + v], _mm256_sign_epi8(av[4 + v], r.w[4 + v])));
        }
        const __m256i ones = _mm256_set1_epi16(1);
        return columns_from_pairs(_mm256_madd_epi16(s03, ones), _mm256_madd_epi16(s47, ones));
    }
    __m256i x03 = dot_i8_i32(r.a[0], r.w[0], av[0]);
    __m256i x47 = dot_i8_i32(r.a[4], r.w[4], av[4]);
    for (int v = 1; v < 4; ++v) {
        x03 = _mm256_add_epi32(x03, dot_i8_i32(r.a[v], r.w[v], av[v]));
        x47 = _mm256_add_epi32(x47, dot_i8_i32(r.a[4 + v], r.w[4 + v], av[4 + v]));
    }
    return columns_from_pairs(x03, x47);
}

inline bool lut_is_small(const int8_t * lut, int limit = 32) {
    for (int i = 0; i < 16; ++i) {
        if (lut[i] > limit || lut[i] < -limit) {
            return false;
        }
    }
    return true;
}

// Whether the table is the sign extension of the nibble (q4_0's, its codes stored XOR 0x88).
inline bool lut_is_sext4(const int8_t * lut) {
    for (int i = 0; i < 16; ++i) {
        if (lut[i] != (i < 8 ? i : i - 16)) {
            return false;
        }
    }
    return true;
}

template <bool E8M0> inline __m256 lut4_col_scales(const uint8_t * rec) {
    if (E8M0) {
        // 2^(e - 128): exponent field e - 1 for e >= 2, the subnormals 2^-128 and 2^-127 below
        const __m256i e = _mm256_cvtepu8_epi32(_mm_loadl_epi64((const __m128i *) rec));
        const __m256i norm = _mm256_slli_epi32(_mm256_sub_epi32(e, _mm256_set1_epi32(1)), 23);
        const __m256i sub = _mm256_sllv_epi32(_mm256_set1_epi32(0x00100000), e);
        const __m256i is_sub = _mm256_cmpgt_epi32(_mm256_set1_epi32(2), e);
        return _mm256_castsi256_ps(_mm256_blendv_epi8(norm, sub, is_sub));
    }
    return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) rec));
}

// How many records ahead of the one being decoded the few-column q8_0 product asks for (measured: a
// distance of kGemvAheadBytes there was no faster).
constexpr int kGemvPrefetch = 8;

// Every cache line a record of rec_size bytes starting at rec touches.
inline void prefetch_record(const uint8_t * rec, int rec_size) {
    for (int line = 0; line < rec_size; line += 64) {
        _mm_prefetch((const char *) rec + line, _MM_HINT_T0);
    }
}

// The terms of one q8_0 activation block that every record of its block column shares.
struct q8_0_terms {
    __m256i a0, a1, a2, a3;   // the four 8-element runs, broadcast
    __m256i bias_sum;         // the code bias times the sum of the 32 quants, in every lane
    __m256 d;
};

template <int BIAS> inline q8_0_terms q8_0_block_terms(const block_q8_0 & blk) {
    static_assert(BIAS == 0 || BIAS == 8 || BIAS == 16, "a power of two bias");
    q8_0_terms t;
    const int8_t * aq = blk.qs;
    t.a0 = bcast8(aq);
    t.a1 = bcast8(aq + 8);
    t.a2 = bcast8(aq + 16);
    t.a3 = bcast8(aq + 24);
    if (BIAS != 0) {
        __m256i as = _mm256_madd_epi16(
            _mm256_maddubs_epi16(_mm256_set1_epi8(1), _mm256_loadu_si256((const __m256i *) aq)), _mm256_set1_epi16(1));
        as = _mm256_hadd_epi32(as, as);
        as = _mm256_hadd_epi32(as, as);
        as = _mm256_add_epi32(as, _mm256_permute2x128_si256(as, as, 1));
        t.bias_sum = _mm256_slli_epi32(as, BIAS == 16 ? 4 : 3);
    } else {
        t.bias_sum = _mm256_setzero_si256();
    }
    t.d = _mm256_set1_ps(nabla_table_f32_f16[blk.d]);
    return t;
}

// How a 4-bit record's codes become the bytes multiplied: looked up in the table as signed values
// (each byte product pair widened at once, pair sums reach 2 * 127 * 127); looked up in the small
// table biased by +16 (unsigned bytes, no sign transfer); or, for q4_0, whose codes were stored
// XOR 0x88 so that the table is the sign extension of the nibble, the stored nibble XOR 8 taken
// as the value plus 8 with no lookup at all. The biased forms add the four 16-bit pair sums of a
// column quad before widening (bytes at most 32: 4 * 2 * 32 * 127 = 32512) and take the bias term
// off.
enum class lut4_mode {
    SIGNED,
    BIASED16,
    SEXT4
};

template <lut4_mode MODE> constexpr int lut4_bias() {
    return MODE == lut4_mode::BIASED16 ? 16 : MODE == lut4_mode::SEXT4 ? 8 : 0;
}

// Integer sums of one 4-bit record's 8 columns against one activation block.
template <lut4_mode MODE> inline __m256i lut4_record_isum(const uint8_t * qs, __m256i tbl, const q8_0_terms & t) {
    const __m256i m4 = _mm256_set1_epi8(0x0F);
    __m256i sq[2];
    for (int Q = 0; Q < 2; ++Q) {
        __m256i pl = _mm256_loadu_si256((const __m256i *) (qs + 32 * Q));        // bytes 0-7
        __m256i ph = _mm256_loadu_si256((const __m256i *) (qs + 64 + 32 * Q));   // bytes 8-15
        if (MODE == lut4_mode::SEXT4) {
            pl = _mm256_xor_si256(pl, _mm256_set1_epi8((char) 0x88));
            ph = _mm256_xor_si256(ph, _mm256_set1_epi8((char) 0x88));
        }
        __m256i wl0 = _mm256_and_si256(pl, m4);
        __m256i wh0 = _mm256_and_si256(_mm256_srli_epi16(pl, 4), m4);
        __m256i wl1 = _mm256_and_si256(ph, m4);
        __m256i wh1 = _mm256_and_si256(_mm256_srli_epi16(ph, 4), m4);
        if (MODE != lut4_mode::SEXT4) {
            wl0 = _mm256_shuffle_epi8(tbl, wl0);
            wh0 = _mm256_shuffle_epi8(tbl, wh0);
            wl1 = _mm256_shuffle_epi8(tbl, wl1);
            wh1 = _mm256_shuffle_epi8(tbl, wh1);
        }
        if (MODE != lut4_mode::SIGNED) {
            __m256i p = _mm256_add_epi16(_mm256_maddubs_epi16(wl0, t.a0), _mm256_maddubs_epi16(wh0, t.a2));
            p = _mm256_add_epi16(p, _mm256_maddubs_epi16(wl1, t.a1));
            p = _mm256_add_epi16(p, _mm256_maddubs_epi16(wh1, t.a3));
            sq[Q] = _mm256_madd_epi16(p, _mm256_set1_epi16(1));
        } else {
            __m256i x = _mm256_add_epi32(dot_i8_i32(_mm256_sign_epi8(wl0, wl0), wl0, t.a0),
                                         dot_i8_i32(_mm256_sign_epi8(wh0, wh0), wh0, t.a2));
            x = _mm256_add_epi32(x, dot_i8_i32(_mm256_sign_epi8(wl1, wl1), wl1, t.a1));
            sq[Q] = _mm256_add_epi32(x, dot_i8_i32(_mm256_sign_epi8(wh1, wh1), wh1, t.a3));
        }
    }
    const __m256i isum = columns_from_pairs(sq[0], sq[1]);
    return MODE != lut4_mode::SIGNED ? _mm256_sub_epi32(isum, t.bias_sum) : isum;
}

// How far ahead of the record being decoded the gemv kernels ask for lines. A thread streams its
// chunk's records as one run, so one stream must cover the memory latency at the thread's share of
// the bandwidth: a few KiB, where a few records of these sizes fall short and leave the core waiting.
constexpr size_t kGemvAheadBytes = 8192;

// The scalars of one q8_0 activation block that every column group shares: the code bias times
// the sum of its quants, and its scale.
struct q8_0_block_scalars {
    int32_t bias_sum;
    float d;
};

template <int BIAS> inline q8_0_block_scalars q8_0_scalars(const block_q8_0 & blk) {
    const q8_0_terms t = q8_0_block_terms<BIAS>(blk);
    return {_mm256_cvtsi256_si32(t.bias_sum), _mm256_cvtss_f32(t.d)};
}

// Activation blocks whose scalars a gemv call computes once, up front, for all its column groups
// (a row of 32768 values); longer rows compute them per record.
constexpr int kGemvScalarBlocks = 1024;

// The column groups one after another, each its own contiguous run of nb records, so a thread reads
// its chunk as one stream; per column the records are folded in block order, one fma each.
template <bool E8M0, lut4_mode MODE, bool SCALARS_FIRST>
void gemv_lut4_run(int nb, int ncg, float * s, const uint8_t * x, const block_q8_0 * a, __m256i tbl) {
    constexpr int rec_size = E8M0 ? 136 : 144;
    constexpr int hdr = E8M0 ? 8 : 16;
    constexpr int bias = lut4_bias<MODE>();
    q8_0_block_scalars sc[SCALARS_FIRST ? kGemvScalarBlocks : 1];
    if (SCALARS_FIRST) {
        for (int b = 0; b < nb; ++b) {
            sc[b] = q8_0_scalars<bias>(a[b]);
        }
    }
    const uint8_t * end = x + (size_t) ncg * nb * rec_size;
    const uint8_t * rec = x;
    for (int g = 0; g < ncg; ++g) {
        __m256 acc = _mm256_setzero_ps();
        for (int b = 0; b < nb; ++b, rec += rec_size) {
            if ((size_t) (end - rec) > kGemvAheadBytes) {
                prefetch_record(rec + kGemvAheadBytes, rec_size);
            }
            q8_0_terms t;
            if (SCALARS_FIRST) {
                const int8_t * aq = a[b].qs;
                t.a0 = bcast8(aq);
                t.a1 = bcast8(aq + 8);
                t.a2 = bcast8(aq + 16);
                t.a3 = bcast8(aq + 24);
                t.bias_sum = _mm256_set1_epi32(sc[b].bias_sum);
                t.d = _mm256_set1_ps(sc[b].d);
            } else {
                t = q8_0_block_terms<bias>(a[b]);
            }
            const __m256i isum = lut4_record_isum<MODE>(rec + hdr, tbl, t);
            acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(isum), _mm256_mul_ps(t.d, lut4_col_scales<E8M0>(rec)), acc);
        }
        _mm256_storeu_ps(s + 8 * g, acc);
    }
}

// lut4_record_isum for NC activation blocks at once: the record is decoded once, and each block's
// sums are formed by the same operations as lut4_record_isum's.
template <lut4_mode MODE, int NC>
inline void lut4_record_isum_cols(const uint8_t * qs, __m256i tbl, const q8_0_terms * t, __m256i * isum) {
    const __m256i m4 = _mm256_set1_epi8(0x0F);
    __m256i sq[NC][2];
    for (int Q = 0; Q < 2; ++Q) {
        __m256i pl = _mm256_loadu_si256((const __m256i *) (qs + 32 * Q));
        __m256i ph = _mm256_loadu_si256((const __m256i *) (qs + 64 + 32 * Q));
        if (MODE == lut4_mode::SEXT4) {
            pl = _mm256_xor_si256(pl, _mm256_set1_epi8((char) 0x88));
            ph = _mm256_xor_si256(ph, _mm256_set1_epi8((char) 0x88));
        }
        __m256i wl0 = _mm256_and_si256(pl, m4);
        __m256i wh0 = _mm256_and_si256(_mm256_srli_epi16(pl, 4), m4);
        __m256i wl1 = _mm256_and_si256(ph, m4);
        __m256i wh1 = _mm256_and_si256(_mm256_srli_epi16(ph, 4), m4);
        if (MODE != lut4_mode::SEXT4) {
            wl0 = _mm256_shuffle_epi8(tbl, wl0);
            wh0 = _mm256_shuffle_epi8(tbl, wh0);
            wl1 = _mm256_shuffle_epi8(tbl, wl1);
            wh1 = _mm256_shuffle_epi8(tbl, wh1);
        }
        for (int c = 0; c < NC; ++c) {
            if (MODE != lut4_mode::SIGNED) {
                __m256i p = _mm256_add_epi16(_mm256_maddubs_epi16(wl0, t[c].a0), _mm256_maddubs_epi16(wh0, t[c].a2));
                p = _mm256_add_epi16(p, _mm256_maddubs_epi16(wl1, t[c].a1));
                p = _mm256_add_epi16(p, _mm256_maddubs_epi16(wh1, t[c].a3));
                sq[c][Q] = _mm256_madd_epi16(p, _mm256_set1_epi16(1));
            } else {
                __m256i x = _mm256_add_epi32(dot_i8_i32(_mm256_sign_epi8(wl0, wl0), wl0, t[c].a0),
                                             dot_i8_i32(_mm256_sign_epi8(wh0, wh0), wh0, t[c].a2));
                x = _mm256_add_epi32(x, dot_i8_i32(_mm256_sign_epi8(wl1, wl1), wl1, t[c].a1));
                sq[c][Q] = _mm256_add_epi32(x, dot_i8_i32(_mm256_sign_epi8(wh1, wh1), wh1, t[c].a3));
            }
        }
    }
    for (int c = 0; c < NC; ++c) {
        const __m256i v = columns_from_pairs(sq[c][0], sq[c][1]);
        isum[c] = MODE != lut4_mode::SIGNED ? _mm256_sub_epi32(v, t[c].bias_sum) : v;
    }
}

// Activation blocks (rows times blocks) whose scalars a few-column gemv computes once, up front,
// for all its column groups; more compute them per record.
constexpr int kGemvColsScalarBlocks = 4096;

// NC plain q8_0 activation rows (a[c * nb + b], their scalars at sc[c * nb + b] when sc is given)
// against one group's nb records: each record is decoded once for all rows, and each row is
// folded as gemv_lut4_run folds it.
template <bool E8M0, lut4_mode MODE, int NC>
void gemv_lut4_group_cols(int nb, float * s, size_t bs, const uint8_t * recs, const uint8_t * end, const block_q8_0 * a,
                          const q8_0_block_scalars * sc, __m256i tbl) {
    constexpr int rec_size = E8M0 ? 136 : 144;
    constexpr int hdr = E8M0 ? 8 : 16;
    constexpr int bias = lut4_bias<MODE>();
    __m256 acc[NC];
    for (int c = 0; c < NC; ++c) {
        acc[c] = _mm256_setzero_ps();
    }
    const uint8_t * rec = recs;
    for (int b = 0; b < nb; ++b, rec += rec_size) {
        if ((size_t) (end - rec) > kGemvAheadBytes) {
            prefetch_record(rec + kGemvAheadBytes, rec_size);
        }
        q8_0_terms t[NC];
        for (int c = 0; c < NC; ++c) {
            const block_q8_0 & blk = a[(size_t) c * nb + b];
            if (sc != nullptr) {
                t[c].a0 = bcast8(blk.qs);
                t[c].a1 = bcast8(blk.qs + 8);
                t[c].a2 = bcast8(blk.qs + 16);
                t[c].a3 = bcast8(blk.qs + 24);
                t[c].bias_sum = _mm256_set1_epi32(sc[(size_t) c * nb + b].bias_sum);
                t[c].d = _mm256_set1_ps(sc[(size_t) c * nb + b].d);
            } else {
                t[c] = q8_0_block_terms<bias>(blk);
            }
        }
        __m256i isum[NC];
        lut4_record_isum_cols<MODE, NC>(rec + hdr, tbl, t, isum);
        const __m256 dcol = lut4_col_scales<E8M0>(rec);
        for (int c = 0; c < NC; ++c) {
            acc[c] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(isum[c]), _mm256_mul_ps(t[c].d, dcol), acc[c]);
        }
    }
    for (int c = 0; c < NC; ++c) {
        _mm256_storeu_ps(s + (size_t) c * bs, acc[c]);
    }
}

// nr plain q8_0 rows against nc columns, per group of eight columns the rows in fours.
template <bool E8M0, lut4_mode MODE>
void gemv_lut4_cols_mode(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc, __m256i tbl) {
    constexpr int rec_size = E8M0 ? 136 : 144;
    const int nb = n / QK8_0;
    const int ncg = nc / 8;
    const block_q8_0 * a = (const block_q8_0 *) vy;
    const uint8_t * x = (const uint8_t *) vx;
    const uint8_t * end = x + (size_t) ncg * nb * rec_size;
    q8_0_block_scalars scalars[kGemvColsScalarBlocks];
    const bool first = (size_t) nr * nb <= (size_t) kGemvColsScalarBlocks;
    for (int i = 0; first && i < nr * nb; ++i) {
        scalars[i] = q8_0_scalars<lut4_bias<MODE>()>(a[i]);
    }
    for (int g = 0; g < ncg; ++g) {
        const uint8_t * recs = x + (size_t) g * nb * rec_size;
        for (int r = 0; r < nr; r += 4) {
            float * out = s + (size_t) r * bs + 8 * g;
            const block_q8_0 * ar = a + (size_t) r * nb;
            const q8_0_block_scalars * sr = first ? scalars + (size_t) r * nb : nullptr;
            switch (std::min(4, nr - r)) {
                case 1: gemv_lut4_group_cols<E8M0, MODE, 1>(nb, out, bs, recs, end, ar, sr, tbl); break;
                case 2: gemv_lut4_group_cols<E8M0, MODE, 2>(nb, out, bs, recs, end, ar, sr, tbl); break;
                case 3: gemv_lut4_group_cols<E8M0, MODE, 3>(nb, out, bs, recs, end, ar, sr, tbl); break;
                default: gemv_lut4_group_cols<E8M0, MODE, 4>(nb, out, bs, recs, end, ar, sr, tbl); break;
            }
        }
    }
}

template <bool E8M0, lut4_mode MODE>
void gemv_lut4_mode(int n, float * s, const void * vx, const void * vy, int nc, __m256i tbl) {
    const int nb = n / QK8_0;
    const block_q8_0 * a = (const block_q8_0 *) vy;
    const uint8_t * x = (const uint8_t *) vx;
    if (nb <= kGemvScalarBlocks) {
        gemv_lut4_run<E8M0, MODE, true>(nb, nc / 8, s, x, a, tbl);
    } else {
        gemv_lut4_run<E8M0, MODE, false>(nb, nc / 8, s, x, a, tbl);
    }
}

// gemv: q4_0's codes without a lookup, a small table (magnitudes
// <= 16) biased, any other signed. The integer sums are the same either way.
template <bool E8M0> void gemv_lut4(int n, float * s, const void * vx, const void * vy, int nc, const int8_t * lut) {
    const __m256i raw = _mm256_loadu_si256((const __m256i *) lut);
    if (lut_is_sext4(lut)) {
        gemv_lut4_mode<E8M0, lut4_mode::SEXT4>(n, s, vx, vy, nc, raw);
    } else if (lut_is_small(lut, 16)) {
        gemv_lut4_mode<E8M0, lut4_mode::BIASED16>(n, s, vx, vy, nc, _mm256_add_epi8(raw, _mm256_set1_epi8(16)));
    } else {
        gemv_lut4_mode<E8M0, lut4_mode::SIGNED>(n, s, vx, vy, nc, raw);
    }
}

template <bool E8M0, bool SMALL, bool SEXT4, int NG>
void gemm_lut4_step(int nb, float * s, size_t bs, const void * vx, const block_q8_0x4 * ay, int ncg, __m256i tbl) {
    constexpr int rec_size = E8M0 ? 136 : 144;
    constexpr int hdr = E8M0 ? 8 : 16;
    for (int g = 0; g < ncg; ++g) {
        __m256 acc[4 * NG];
        for (int i = 0; i < 4 * NG; ++i) {
            acc[i] = _mm256_setzero_ps();
        }
        for (int b = 0; b < nb; ++b) {
            const uint8_t * rec = (const uint8_t *) vx + ((size_t) g * nb + b) * rec_size;
            lut4_record r;
            lut4_decode<SEXT4>(rec + hdr, tbl, r);
            const __m256 dcol = lut4_col_scales<E8M0>(rec);
            for (int grp = 0; grp < NG; ++grp) {
                const block_q8_0x4 * ar = ay + (size_t) grp * nb + b;
                alignas(16) float dact[4];
                _mm_store_ps(dact, _mm_cvtph_ps(_mm_loadl_epi64((const __m128i *) ar->d)));
                const __m256i bias8 = SEXT4 ? q8_0x4_bias8(*ar) : _mm256_setzero_si256();
                for (int row = 0; row < 4; ++row) {
                    const int8_t * q = ar->qs + 8 * row;
                    __m256i isum = lut4_isum<SMALL, SEXT4>(r, [q](int e) { return q + 32 * (e / 8); });
                    if (SEXT4) {
                        const int lane = (row / 2) * 4 + row % 2;
                        isum = _mm256_sub_epi32(isum, _mm256_permutevar8x32_epi32(bias8, _mm256_set1_epi32(lane)));
                    }
                    const __m256 scale = _mm256_mul_ps(_mm256_set1_ps(dact[row]), dcol);
                    acc[grp * 4 + row] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(isum), scale, acc[grp * 4 + row]);
                }
            }
        }
        for (int i = 0; i < 4 * NG; ++i) {
            _mm256_storeu_ps(s + (size_t) i * bs + 8 * g, acc[i]);
        }
    }
}

template <bool E8M0, bool SMALL, bool SEXT4>
void gemm_lut4(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc, const int8_t * lut) {
    const int nb = n / QK8_0;
    const int ncg = nc / 8;
    const __m256i tbl = _mm256_loadu_si256((const __m256i *) lut);
    const block_q8_0x4 * a = (const block_q8_0x4 *) vy;
    const int r16 = nr - nr % 16;
    const int r4 = nr - nr % 4;
    int row = 0;
    for (; row < r16; row += 16) {
        gemm_lut4_step<E8M0, SMALL, SEXT4, 4>(nb, s + (size_t) row * bs, bs, vx, a + (size_t) (row / 4) * nb, ncg, tbl);
    }
    for (; row < r4; row += 4) {
        gemm_lut4_step<E8M0, SMALL, SEXT4, 1>(nb, s + (size_t) row * bs, bs, vx, a + (size_t) (row / 4) * nb, ncg, tbl);
    }
}

alignas(32) constexpr int8_t kLutQ4_0[32] = {
    0, 1, 2, 3, 4, 5, 6, 7, -8, -7, -6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 6, 7, -8, -7, -6, -5, -4, -3, -2, -1,
};

}   // namespace

void nabla_gemv_lut4_f16_8x8_q8_0(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc,
                                  const int8_t * lut) {
    NABLA_UNUSED(bs);
    NABLA_UNUSED(nr);
    gemv_lut4<false>(n, s, vx, vy, nc, lut);
}

void nabla_gemm_lut4_f16_8x8_q8_0(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc,
                                  const int8_t * lut) {
    if (lut_is_sext4(lut))
        gemm_lut4<false, true, true>(n, s, bs, vx, vy, nr, nc, lut);
    else if (lut_is_small(lut))
        gemm_lut4<false, true, false>(n, s, bs, vx, vy, nr, nc, lut);
    else
        gemm_lut4<false, false, false>(n, s, bs, vx, vy, nr, nc, lut);
}

void nabla_gemv_lut4_e8m0_8x8_q8_0(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc,
                                   const int8_t * lut) {
    NABLA_UNUSED(bs);
    NABLA_UNUSED(nr);
    gemv_lut4<true>(n, s, vx, vy, nc, lut);
}

void nabla_gemm_lut4_e8m0_8x8_q8_0(int n, float * s, size_t bs, const void * vx, const void * vy, int nr, int nc,
                                   const int8_t * lut) {
    if (lut_is_small(lut))
        gemm_lut4<true, true, false>(n, s, bs, vx, vy, nr, nc, lut);
    else
        gemm_lut4<true, false, false>(n, s, bs, vx, vy, nr, nc, lut);
}

NABLA_REPACK_KERNEL(nabla_gemv_cols_q4_0_8x8_q8_0) {
    // q4_0's codes need no table (see lut4_mode)
    gemv_lut4_cols_mode<false, lut4_mode::SEXT4>(n, s, bs, vx, vy, nr, nc, _mm256_setzero_si256());
}

// The wrappers build the doubled 16-entry table on their own stack.
#define NABLA_LUT4_WRAPPERS(TYPE, BODY, TABLE)                       \
    NABLA_REPACK_KERNEL(nabla_gemv_##TYPE##_8x8_q8_0) {              \
        alignas(32) int8_t lut[32];                                  \
        memcpy(lut, TABLE, 16);                                      \
        memcpy(lut + 16, TABLE, 16);                                 \
        nabla_gemv_##BODY##_8x8_q8_0(n, s, bs, vx, vy, nr, nc, lut); \
    }                                                                \
    NABLA_REPACK_KERNEL(nabla_gemm_##TYPE##_8x8_q8_0) {              \
        alignas(32) int8_t lut[32];                                  \
        memcpy(lut, TABLE, 16);                                      \
        memcpy(lut + 16, TABLE, 16);                                 \
        nabla_gemm_##BODY##_8x8_q8_0(n, s, bs, vx, vy, nr, nc, lut); \
    }

NABLA_LUT4_WRAPPERS(q4_0, lut4_f16, kLutQ4_0)
NABLA_LUT4_WRAPPERS(iq4_nl, lut4_f16, kvalues_iq4nl)
NABLA_LUT4_WRAPPERS(mxfp4, lut4_e8m0, kvalues_fp4)

//
// q8_0 records with q8_0 activations
//

namespace {

// One 8-column q8_0 record: vector v holds the 8-element runs of columns 0-3 (v even) or 4-7
// (v odd) that start at element 8 * (v / 2); the magnitudes beside them.
struct q8_0_record {
    __m256i w[8];
    __m256i a[8];
};

inline void q8_0_decode(const int8_t * qs, q8_0_record & r) {
    for (int v = 0; v < 8; ++v) {
        r.w[v] = _mm256_loadu_si256((const __m256i *) (qs + 32 * v));
        r.a[v] = _mm256_abs_epi8(r.w[v]);
    }
}

// Exact integer sums of the record's 8 columns against one activation block whose 8-element runs
// are at act(e) for e = 0, 8, 16, 24. Byte pair sums reach 2 * 128 * 127, so each is widened at once.
template <typename ACT> inline __m256i q8_0_isum(const q8_0_record & r, ACT act) {
    __m256i x03 = _mm256_setzero_si256(), x47 = _mm256_setzero_si256();
    for (int e = 0; e < 4; ++e) {
        const __m256i av = bcast8(act(8 * e));
        x03 = _mm256_add_epi32(x03, dot_i8_i32(r.a[2 * e], r.w[2 * e], av));
        x47 = _mm256_add_epi32(x47, dot_i8_i32(r.a[2 * e + 1], r.w[2 * e + 1], av));
    }
    return columns_from_pairs(x03, x47);
}

// The column groups one after another, each its own contiguous run of nb records, so a thread reads
// its chunk as one stream and asks for lines kGemvAheadBytes ahead across group ends too (the first
// records of a group are then in cache as well); per column one fma per block, in block order.
void gemv_q8_0_run(int nb, int ncg, float * s, const block_q8_0x8 * x, const block_q8_0 * a) {
    const uint8_t * end = (const uint8_t *) (x + (size_t) ncg * nb);
    const block_q8_0x8 * rec = x;
    for (int g = 0; g < ncg; ++g) {
        __m256 acc = _mm256_setzero_ps();
        for (int b = 0; b < nb; ++b, ++rec) {
            const uint8_t * p = (const uint8_t *) rec;
            if ((size_t) (end - p) > kGemvAheadBytes) {
                prefetch_record(p + kGemvAheadBytes, sizeof(block_q8_0x8));
            }
            const int8_t * aq = a[b].qs;
            q8_0_record r;
            q8_0_decode(rec->qs, r);
            const __m256i isum = q8_0_isum(r, [aq](int e) { return aq + e; });
            const __m256 da = _mm256_set1_ps(nabla_table_f32_f16[a[b].d]);
            const __m256 dcol = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) rec->d));
            acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(isum), _mm256_mul_ps(da, dcol), acc);
        }
        _mm256_storeu_ps(s + 8 * g, acc);
    }
}

// Four activation groups of four rows (NG = 4) or one against each record group: a record is
// decoded once for all of their rows.
template <int NG>
void gemm_q8_0_step(int nb, float * s, size_t bs, const block_q8_0x8 * x, const block_q8_0x4 * ay, int ncg) {
    for (int g = 0; g < ncg; ++g) {
        __m256 acc[4 * NG];
        for (int i = 0; i < 4 * NG; ++i) {
            acc[i] = _mm256_setzero_ps();
        }
        for (int b = 0; b < nb; ++b) {
            const block_q8_0x8 * rec = x + (size_t) g * nb + b;
            q8_0_record r;
            q8_0_decode(rec->qs, r);
            const __m256 dcol = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) rec->d));
            for (int grp = 0; grp < NG; ++grp) {
                const block_q8_0x4 * ar = ay + (size_t) grp * nb + b;
                alignas(16) float dact[4];
                _mm_store_ps(dact, _mm_cvtph_ps(_mm_loadl_epi64((const __m128i *) ar->d)));
                for (int row = 0; row < 4; ++row) {
                    const int8_t * q = ar->qs + 8 * row;
                    const __m256i isum = q8_0_isum(r, [q](int e) { return q + 32 * (e / 8); });
                    const __m256 scale = _mm256_mul_ps(_mm256_set1_ps(dact[row]), dcol);
                    acc[grp * 4 + row] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(isum), scale, acc[grp * 4 + row]);
                }
            }
        }
        for (int i = 0; i < 4 * NG; ++i) {
            _mm256_storeu_ps(s + (size_t) i * bs + 8 * g, acc[i]);
        }
    }
}

// NC plain q8_0 activation rows (a[c * nb + b]) against one group's nb records: each record is
// decoded once for all rows, and each row is folded as gemv_q8_0_run folds it.
struct q8_0_group_cols {
    typedef block_q8_0x8 rec;
    typedef block_q8_0 act;
    template <int NC> static void run(int nb, float * s, size_t bs, const rec * recs, const rec * end, const act * a);
};

template <int NC>
void q8_0_group_cols::run(int nb, float * s, size_t bs, const block_q8_0x8 * recs, const block_q8_0x8 * end,
                          const block_q8_0 * a) {
    __m256 acc[NC];
    for (int c = 0; c < NC; ++c) {
        acc[c] = _mm256_setzero_ps();
    }
    for (int b = 0; b < nb; ++b) {
        const block_q8_0x8 * rec = recs + b;
        if (rec + kGemvPrefetch < end) {
            const uint8_t * next = (const uint8_t *) (rec + kGemvPrefetch);
            prefetch_record(next, 192);
            prefetch_record(next + 192, 80);
        }
        q8_0_record r;
        q8_0_decode(rec->qs, r);
        const __m256 dcol = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) rec->d));
        for (int c = 0; c < NC; ++c) {
            const block_q8_0 & blk = a[(size_t) c * nb + b];
            const int8_t * aq = blk.qs;
            const __m256i isum = q8_0_isum(r, [aq](int e) { return aq + e; });
            const __m256 da = _mm256_set1_ps(nabla_table_f32_f16[blk.d]);
            acc[c] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(isum), _mm256_mul_ps(da, dcol), acc[c]);
        }
    }
    for (int c = 0; c < NC; ++c) {
        _mm256_storeu_ps(s + (size_t) c * bs, acc[c]);
    }
}

}   // namespace

NABLA_REPACK_KERNEL(nabla_gemv_cols_q8_0_8x8_q8_0) {
    gemv_cols_in_groups<q8_0_group_cols>(n / QK8_0, s, bs, vx, vy, nr, nc);
}

NABLA_REPACK_KERNEL(nabla_gemv_q8_0_8x8_q8_0) {
    NABLA_UNUSED(bs);
    NABLA_UNUSED(nr);
    const int nb = n / QK8_0;
    const int ncg = nc / 8;
    const block_q8_0 * a = (const block_q8_0 *) vy;
    const block_q8_0x8 * x = (const block_q8_0x8 *) vx;
    gemv_q8_0_run(nb, ncg, s, x, a);
}

NABLA_REPACK_KERNEL(nabla_gemm_q8_0_8x8_q8_0) {
    const int nb = n / QK8_0;
    const int ncg = nc / 8;
    const block_q8_0x4 * a = (const block_q8_0x4 *) vy;
    const block_q8_0x8 * x = (const block_q8_0x8 *) vx;
    const int r16 = nr - nr % 16;
    const int r4 = nr - nr % 4;
    int row = 0;
    for (; row < r16; row += 16) {
        gemm_q8_0_step<4>(nb, s + (size_t) row * bs, bs, x, a + (size_t) (row / 4) * nb, ncg);
    }
    for (; row < r4; row += 4) {
        gemm_q8_0_step<1>(nb, s + (size_t) row * bs, bs, x, a + (size_t) (row / 4) * nb, ncg);
    }
}

//
// Interleave-8 activation packers
//

void nabla_quantize_mat_q8_0_4x8(const float * x, void * vy, int64_t k) {
    const int64_t nb = k / QK8_0;
    block_q8_0x4 * y = (block_q8_0x4 *) vy;
    const __m256 sign_mask = _mm256_set1_ps(-0.0f);
    for (int64_t b = 0; b < nb; ++b) {
        alignas(32) int8_t q[4][32];
        for (int r = 0; r < 4; ++r) {
            const float * v = x + r * k + b * QK8_0;
            __m256 v0 = _mm256_loadu_ps(v), v1 = _mm256_loadu_ps(v + 8), v2 = _mm256_loadu_ps(v + 16),
                   v3 = _mm256_loadu_ps(v + 24);
            __m256 m = _mm256_max_ps(_mm256_max_ps(_mm256_andnot_ps(sign_mask, v0), _mm256_andnot_ps(sign_mask, v1)),
                                     _mm256_max_ps(_mm256_andnot_ps(sign_mask, v2), _mm256_andnot_ps(sign_mask, v3)));
            const float amax = hmax8(m);
            const float d = amax / 127.0f;
            y[b].d[r] = _cvtss_sh(d, _MM_FROUND_TO_NEAREST_INT);
            const __m256 id = _mm256_set1_ps(amax != 0.0f ? 127.0f / amax : 0.0f);
            // default rounding mode: nearest, ties to even
            const __m256i i0 = _mm256_cvtps_epi32(_mm256_mul_ps(v0, id));
            const __m256i i1 = _mm256_cvtps_epi32(_mm256_mul_ps(v1, id));
            const __m256i i2 = _mm256_cvtps_epi32(_mm256_mul_ps(v2, id));
            const __m256i i3 = _mm256_cvtps_epi32(_mm256_mul_ps(v3, id));
            _mm256_store_si256((__m256i *) q[r], narrow_32(i0, i1, i2, i3));
        }
        for (int c = 0; c < 4; ++c) {
            for (int r = 0; r < 4; ++r) {
                memcpy(y[b].qs + 32 * c + 8 * r, q[r] + 8 * c, 8);
            }
        }
    }
}

void nabla_quantize_mat_q8_K_4x8(const float * x, void * vy, int64_t k) {
    const int64_t nb = k / QK_K;
    block_q8_Kx4 * y = (block_q8_Kx4 *) vy;
    const __m256 sign_mask = _mm256_set1_ps(-0.0f);
    for (int64_t b = 0; b < nb; ++b) {
        alignas(32) int8_t q[4][QK_K];
        for (int r = 0; r < 4; ++r) {
            const float * v = x + r * k + b * QK_K;
            __m256 m = _mm256_setzero_ps();
            for (int i = 0; i < QK_K; i += 8) {
                m = _mm256_max_ps(m, _mm256_andnot_ps(sign_mask, _mm256_loadu_ps(v + i)));
            }
            const float amax = hmax8(m);
            float iscale = 0.0f;
            if (amax != 0.0f) {
                // a positive element of greatest magnitude picks the negative scale
                const __m256 pa = _mm256_set1_ps(amax);
                int found = 0;
                for (int i = 0; i < QK_K; i += 8) {
                    found |= _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(v + i), pa, _CMP_EQ_OQ));
                }
                iscale = found ? -127.0f / amax : 127.0f / amax;
            }
            y[b].d[r] = amax != 0.0f ? 1.0f / iscale : 0.0f;
            const __m256 is = _mm256_set1_ps(iscale);
            for (int i = 0; i < QK_K; i += 32) {
                const __m256i i0 = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(v + i), is));
                const __m256i i1 = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(v + i + 8), is));
                const __m256i i2 = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(v + i + 16), is));
                const __m256i i3 = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(v + i + 24), is));
                _mm256_store_si256((__m256i *) (q[r] + i), narrow_32(i0, i1, i2, i3));
            }
        }
        for (int c = 0; c < 32; ++c) {
            for (int r = 0; r < 4; ++r) {
                memcpy(y[b].qs + 32 * c + 8 * r, q[r] + 8 * c, 8);
            }
        }
        // sums of 16 quants: widen to 16 bits, add pairs twice, then horizontally
        for (int r = 0; r < 4; ++r) {
            for (int j16 = 0; j16 < 16; j16 += 2) {
                const __m256i w = _mm256_cvtepi8_epi16(_mm_load_si128((const __m128i *) (q[r] + 16 * j16)));
                const __m256i w2 = _mm256_cvtepi8_epi16(_mm_load_si128((const __m128i *) (q[r] + 16 * j16 + 16)));
                const __m256i s32a = _mm256_madd_epi16(w, _mm256_set1_epi16(1));   // 8 lanes, 2 each
                const __m256i s32b = _mm256_madd_epi16(w2, _mm256_set1_epi16(1));
                alignas(32) int32_t la[8], lb[8];
                _mm256_store_si256((__m256i *) la, s32a);
                _mm256_store_si256((__m256i *) lb, s32b);
                int32_t sa = 0, sb = 0;
                for (int i = 0; i < 8; ++i) {
                    sa += la[i];
                    sb += lb[i];
                }
                for (int jj = 0; jj < 2; ++jj) {
                    const int j = j16 + jj;   // 16-element group of the row, 0..15
                    y[b].bsums[16 * (j / 4) + 4 * r + (j % 4)] = (int16_t) (jj == 0 ? sa : sb);
                }
            }
        }
    }
}

//
// q4_K records with q8_K activations
//

namespace {

// One pair of sub-blocks (2p, 2p+1) of a q4_Kx8 record, decoded.
struct q4k_part {
    __m256i lo[8], hi[8];   // nibbles of piece u (columns 4*(u%2).., code bytes 8*(u/2)..)
    __m256i sc16[2][2];     // [sub-block][column quad] scales, 16-bit, 4 lanes per column
    __m256i mins16;         // minimums as 16-bit pairs (sub-block 2p, 2p+1), column order
};

inline __m256i expand_scales16(uint32_t w) {
    const __m128i m = _mm_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
    return _mm256_cvtepu8_epi16(_mm_shuffle_epi8(_mm_cvtsi32_si128((int) w), m));
}

// A record is 18 cache lines: lines 4p..4p+3 are part p's, the last two come with part 0.
inline void q4k_prefetch_part(const block_q4_Kx8 * rec, int p) {
    const char * next = (const char *) rec;
    for (int line = 4 * p; line < 4 * p + 4; ++line) {
        _mm_prefetch(next + 64 * line, _MM_HINT_T0);
    }
    if (p == 0) {
        _mm_prefetch(next + 64 * 16, _MM_HINT_T0);
        _mm_prefetch(next + 64 * 17, _MM_HINT_T0);
    }
}

// The scales and minimums of part p only.
inline void q4k_decode_scales(const block_q4_Kx8 * rec, int p, q4k_part & d) {
    __m128i mn[2];
    for (int h = 0; h < 2; ++h) {
        const uint8_t * sc = rec->scales + 12 * (2 * p + h);
        const uint32_t u0 = nabla_load_u32(sc), u1 = nabla_load_u32(sc + 4), u2 = nabla_load_u32(sc + 8);
        const uint32_t sc03 = u0 & 0x3f3f3f3fu;
        const uint32_t mn03 = u1 & 0x3f3f3f3fu;
        const uint32_t sc47 = (u2 & 0x0f0f0f0fu) | ((u0 >> 2) & 0x30303030u);
        const uint32_t mn47 = ((u2 >> 4) & 0x0f0f0f0fu) | ((u1 >> 2) & 0x30303030u);
        d.sc16[h][0] = expand_scales16(sc03);
        d.sc16[h][1] = expand_scales16(sc47);
        mn[h] = _mm_setr_epi32((int) mn03, (int) mn47, 0, 0);
    }
    d.mins16 = _mm256_cvtepu8_epi16(_mm_unpacklo_epi8(mn[0], mn[1]));
}

inline void q4k_decode(const block_q4_Kx8 * rec, int p, q4k_part & d) {
    const __m256i m4 = _mm256_set1_epi8(0x0F);
    const uint8_t * qs = rec->qs + 256 * p;
    for (int u = 0; u < 8; ++u) {
        const __m256i v = _mm256_loadu_si256((const __m256i *) (qs + 32 * u));
        d.lo[u] = _mm256_and_si256(v, m4);
        d.hi[u] = _mm256_and_si256(_mm256_srli_epi16(v, 4), m4);
    }
    q4k_decode_scales(rec, p, d);
}

// Integer sum of one part for one row, per column; act(e) points at the 8 quants of elements
// e..e+7.
template <typename ACT> inline __m256i q4k_isum(const q4k_part & d, int p, ACT act) {
    __m256i x[2];
    __m256i alo[4], ahi[4];
    for (int q = 0; q < 4; ++q) {
        alo[q] = bcast8(act(64 * p + 8 * q));
        ahi[q] = bcast8(act(64 * p + 32 + 8 * q));
    }
    for (int Q = 0; Q < 2; ++Q) {
        __m256i slo = _mm256_maddubs_epi16(d.lo[Q], alo[0]);
        __m256i shi = _mm256_maddubs_epi16(d.hi[Q], ahi[0]);
        for (int q = 1; q < 4; ++q) {
            slo = _mm256_add_epi16(slo, _mm256_maddubs_epi16(d.lo[2 * q + Q], alo[q]));
            shi = _mm256_add_epi16(shi, _mm256_maddubs_epi16(d.hi[2 * q + Q], ahi[q]));
        }
        x[Q] = _mm256_add_epi32(_mm256_madd_epi16(slo, d.sc16[0][Q]), _mm256_madd_epi16(shi, d.sc16[1][Q]));
    }
    return columns_from_pairs(x[0], x[1]);
}

// The same sum for a single row with the codes read from the record as they are used, so that
// no decoded part waits on the stack, added into the two column-pair vectors of
// columns_from_pairs (integer sums are exact, so parts may be added up before one pairing).
inline void q4k_isum_row(const block_q4_Kx8 * rec, const q4k_part & d, int p, const int8_t * aq, __m256i x[2]) {
    const __m256i m4 = _mm256_set1_epi8(0x0F);
    const uint8_t * qs = rec->qs + 256 * p;
    for (int Q = 0; Q < 2; ++Q) {
        __m256i slo = _mm256_setzero_si256(), shi = _mm256_setzero_si256();
        for (int q = 0; q < 4; ++q) {
            const __m256i v = _mm256_loadu_si256((const __m256i *) (qs + 32 * (2 * q + Q)));
            slo = _mm256_add_epi16(slo, _mm256_maddubs_epi16(_mm256_and_si256(v, m4), bcast8(aq + 64 * p + 8 * q)));
            shi = _mm256_add_epi16(shi, _mm256_maddubs_epi16(_mm256_and_si256(_mm256_srli_epi16(v, 4), m4),
                                                             bcast8(aq + 64 * p + 32 + 8 * q)));
        }
        x[Q] = _mm256_add_epi32(
            x[Q], _mm256_add_epi32(_mm256_madd_epi16(slo, d.sc16[0][Q]), _mm256_madd_epi16(shi, d.sc16[1][Q])));
    }
}

// Minimum term of one part: min(2p) * bs0 + min(2p+1) * bs1 per column, exact in one 16-bit
// multiply-add (minimums <= 63, each sum of 32 quants within +-4064).
inline __m256i q4k_imin(const q4k_part & d, int32_t bs0, int32_t bs1) {
    const uint32_t pair = ((uint32_t) (uint16_t) bs1 << 16) | (uint16_t) bs0;
    return _mm256_madd_epi16(d.mins16, _mm256_set1_epi32((int) pair));
}

template <int NG> void gemm_q4_K_step(int nb, float * s, size_t bs, const void * vx, const block_q8_Kx4 * ay, int ncg) {
    for (int g = 0; g < ncg; ++g) {
        __m256 acc[4 * NG], accm[4 * NG];
        for (int i = 0; i < 4 * NG; ++i) {
            acc[i] = accm[i] = _mm256_setzero_ps();
        }
        for (int b = 0; b < nb; ++b) {
            const block_q4_Kx8 * rec = (const block_q4_Kx8 *) vx + (size_t) g * nb + b;
            const __m256 dcol = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) rec->d));
            const __m256 mcol = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) rec->dmin));
            for (int p = 0; p < 4; ++p) {
                q4k_part d;
                q4k_decode(rec, p, d);
                for (int grp = 0; grp < NG; ++grp) {
                    const block_q8_Kx4 * ar = ay + (size_t) grp * nb + b;
                    for (int row = 0; row < 4; ++row) {
                        const int8_t * qr = ar->qs + 8 * row;
                        const __m256i isum = q4k_isum(d, p, [qr](int e) { return qr + 32 * (e / 8); });
                        const int16_t * bsm = ar->bsums + 16 * p + 4 * row;
                        const __m256i imin = q4k_imin(d, bsm[0] + bsm[1], bsm[2] + bsm[3]);
                        const __m256 da = _mm256_set1_ps(ar->d[row]);
                        const int i = grp * 4 + row;
                        acc[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(isum), _mm256_mul_ps(da, dcol), acc[i]);
                        accm[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(imin), _mm256_mul_ps(da, mcol), accm[i]);
                    }
                }
            }
        }
        for (int i = 0; i < 4 * NG; ++i) {
            _mm256_storeu_ps(s + (size_t) i * bs + 8 * g, _mm256_sub_ps(acc[i], accm[i]));
        }
    }
}

//
// q2_K records with q8_K activations
//

// One half (elements 0..127 or 128..255 of every column) of a q2_Kx8 record, decoded.
struct q2k_half {
    __m256i code[8][4];   // [piece u][shift s] 2-bit codes
    __m256i sc16[8][2];   // [sub-block within half][column quad]
    __m256i mins[8];      // [sub-block within half], 32-bit, column order
};

inline void q2k_decode(const block_q2_Kx8 * rec, int h, q2k_half & d) {
    const __m256i m3 = _mm256_set1_epi8(3);
    const uint8_t * qs = rec->qs + 256 * h;
    for (int u = 0; u < 8; ++u) {
        const __m256i v = _mm256_loadu_si256((const __m256i *) (qs + 32 * u));
        d.code[u][0] = _mm256_and_si256(v, m3);
        d.code[u][1] = _mm256_and_si256(_mm256_srli_epi16(v, 2), m3);
        d.code[u][2] = _mm256_and_si256(_mm256_srli_epi16(v, 4), m3);
        d.code[u][3] = _mm256_and_si256(_mm256_srli_epi16(v, 6), m3);
    }
    const __m128i m4 = _mm_set1_epi8(0x0F);
    for (int j = 0; j < 8; ++j) {
        const int jb = 8 * h + j;   // sub-block of the record
        const int u = jb % 2;
        const __m128i row = _mm_loadu_si128((const __m128i *) (rec->scales + 16 * (jb / 2)));
        for (int Q = 0; Q < 2; ++Q) {
            alignas(16) int8_t idx[16];
            for (int c = 0; c < 4; ++c) {
                for (int k = 0; k < 4; ++k) {
                    idx[4 * c + k] = (int8_t) (2 * (4 * Q + c) + u);
                }
            }
            const __m128i sel = _mm_shuffle_epi8(row, _mm_load_si128((const __m128i *) idx));
            d.sc16[j][Q] = _mm256_cvtepu8_epi16(_mm_and_si128(sel, m4));
        }
        alignas(16) int8_t midx[16];
        for (int c = 0; c < 16; ++c) {
            midx[c] = c < 8 ? (int8_t) (2 * c + u) : (int8_t) -128;
        }
        const __m128i msel = _mm_shuffle_epi8(row, _mm_load_si128((const __m128i *) midx));
        d.mins[j] = _mm256_cvtepu8_epi32(_mm_and_si128(_mm_srli_epi16(msel, 4), m4));
    }
}

// Integer sum of one half for one row; act(e) points at the 8 quants of elements e..e+7.
template <typename ACT> inline __m256i q2k_isum(const q2k_half & d, int h, ACT act) {
    __m256i x[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
    for (int s = 0; s < 4; ++s) {
        __m256i a[4];
        for (int q = 0; q < 4; ++q) {
            a[q] = bcast8(act(128 * h + 32 * s + 8 * q));
        }
        for (int Q = 0; Q < 2; ++Q) {
            const __m256i s0 = _mm256_add_epi16(_mm256_maddubs_epi16(d.code[Q][s], a[0]),
                                                _mm256_maddubs_epi16(d.code[2 + Q][s], a[1]));
            const __m256i s1 = _mm256_add_epi16(_mm256_maddubs_epi16(d.code[4 + Q][s], a[2]),
                                                _mm256_maddubs_epi16(d.code[6 + Q][s], a[3]));
            x[Q] = _mm256_add_epi32(x[Q], _mm256_add_epi32(_mm256_madd_epi16(s0, d.sc16[2 * s][Q]),
                                                           _mm256_madd_epi16(s1, d.sc16[2 * s + 1][Q])));
        }
    }
    return columns_from_pairs(x[0], x[1]);
}

template <typename BSUM> inline __m256i q2k_imin(const q2k_half & d, BSUM bsum) {
    __m256i m = _mm256_setzero_si256();
    for (int j = 0; j < 8; ++j) {
        m = _mm256_add_epi32(m, _mm256_mullo_epi32(d.mins[j], _mm256_set1_epi32(bsum(j))));
    }
    return m;
}

template <int NG> void gemm_q2_K_step(int nb, float * s, size_t bs, const void * vx, const block_q8_Kx4 * ay, int ncg) {
    for (int g = 0; g < ncg; ++g) {
        __m256 acc[4 * NG], accm[4 * NG];
        for (int i = 0; i < 4 * NG; ++i) {
            acc[i] = accm[i] = _mm256_setzero_ps();
        }
        for (int b = 0; b < nb; ++b) {
            const block_q2_Kx8 * rec = (const block_q2_Kx8 *) vx + (size_t) g * nb + b;
            const __m256 dcol = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) rec->d));
            const __m256 mcol = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) rec->dmin));
            for (int h = 0; h < 2; ++h) {
                q2k_half d;
                q2k_decode(rec, h, d);
                for (int grp = 0; grp < NG; ++grp) {
                    const block_q8_Kx4 * ar = ay + (size_t) grp * nb + b;
                    for (int row = 0; row < 4; ++row) {
                        const int8_t * qr = ar->qs + 8 * row;
                        const __m256i isum = q2k_isum(d, h, [qr](int e) { return qr + 32 * (e / 8); });
                        const __m256i imin = q2k_imin(d, [ar, h, row](int j) {
                            const int jb = 8 * h + j;
                            return (int32_t) ar->bsums[16 * (jb / 4) + 4 * row + (jb % 4)];
                        });
                        const __m256 da = _mm256_set1_ps(ar->d[row]);
                        const int i = grp * 4 + row;
                        acc[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(isum), _mm256_mul_ps(da, dcol), acc[i]);
                        accm[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(imin), _mm256_mul_ps(da, mcol), accm[i]);
                    }
                }
            }
        }
        for (int i = 0; i < 4 * NG; ++i) {
            _mm256_storeu_ps(s + (size_t) i * bs + 8 * g, _mm256_sub_ps(acc[i], accm[i]));
        }
    }
}

}   // namespace

// Records ahead of the one being decoded that the q4_K gemv asks for: about 9 KiB, as far ahead
// as the 4-bit gemv reads (kGemvAheadBytes); half of that leaves a core streaming alone at 33 GB/s
// instead of 37-39.
constexpr int kQ4KPrefetch = 8;

NABLA_REPACK_KERNEL(nabla_gemv_q4_K_8x8_q8_K) {
    NABLA_UNUSED(bs);
    NABLA_UNUSED(nr);
    const int nb = n / QK_K;
    const int ncg = nc / 8;
    const block_q8_K * a = (const block_q8_K *) vy;
    // The groups' records follow each other, so the prefetch runs on into the next group: a
    // decode-sized row holds only a few records, and each group's first ones would come late.
    const size_t nrec = (size_t) ncg * nb;
    for (int g = 0; g < ncg; ++g) {
        __m256 acc = _mm256_setzero_ps(), accm = _mm256_setzero_ps();
        for (int b = 0; b < nb; ++b) {
            const block_q4_Kx8 * rec = (const block_q4_Kx8 *) vx + (size_t) g * nb + b;
            const bool ahead = (size_t) g * nb + b + kQ4KPrefetch < nrec;
            const int8_t * aq = a[b].qs;
            // integer sums are exact, so the parts' column pairs are added up before one pairing
            __m256i ipair[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()}, imin = _mm256_setzero_si256();
            NABLA_UNROLL
            for (int p = 0; p < 4; ++p) {
                if (ahead) {
                    q4k_prefetch_part(rec + kQ4KPrefetch, p);
                }
                q4k_part d;
                q4k_decode_scales(rec, p, d);
                q4k_isum_row(rec, d, p, aq, ipair);
                imin = _mm256_add_epi32(imin, q4k_imin(d, a[b].bsums[4 * p] + a[b].bsums[4 * p + 1],
                                                       a[b].bsums[4 * p + 2] + a[b].bsums[4 * p + 3]));
            }
            const __m256i isum = columns_from_pairs(ipair[0], ipair[1]);
            const __m256 da = _mm256_set1_ps(a[b].d);
            const __m256 dcol = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) rec->d));
            const __m256 mcol = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) rec->dmin));
            acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(isum), _mm256_mul_ps(da, dcol), acc);
            accm = _mm256_fmadd_ps(_mm256_cvtepi32_ps(imin), _mm256_mul_ps(da, mcol), accm);
        }
        _mm256_storeu_ps(s + 8 * g, _mm256_sub_ps(acc, accm));
    }
}

namespace {

// NC activation rows (plain q8_K rows, a[c * nb + b]) against one group of eight columns: every
// record is read once and multiplied by each row while its codes are in registers. Each row's
// sums are formed in the order of the one-row gemv above, so every output has the gemv's bits.
template <int NC>
inline void gemv_q4_K_group_cols(int nb, float * s, size_t bs, const block_q4_Kx8 * recs, const block_q8_K * a,
                                 size_t nrec_ahead) {
    const __m256i m4 = _mm256_set1_epi8(0x0F);
    __m256 acc[NC], accm[NC];
    for (int c = 0; c < NC; ++c) {
        acc[c] = accm[c] = _mm256_setzero_ps();
    }
    for (int b = 0; b < nb; ++b) {
        const block_q4_Kx8 * rec = recs + b;
        const bool ahead = (size_t) b + kQ4KPrefetch < nrec_ahead;
        __m256i ipair[NC][2], imin[NC];
        for (int c = 0; c < NC; ++c) {
            ipair[c][0] = ipair[c][1] = imin[c] = _mm256_setzero_si256();
        }
        // the parts in a loop: unrolled, the compiler forms the parts' scales up front and keeps
        // them on the stack, for no gain in time and three times the code
#pragma GCC unroll 1
        for (int p = 0; p < 4; ++p) {
            if (ahead) {
                q4k_prefetch_part(rec + kQ4KPrefetch, p);
            }
            q4k_part d;
            q4k_decode_scales(rec, p, d);
            const uint8_t * qs = rec->qs + 256 * p;
            // the low nibbles (sub-block 2p), then the high ones (2p + 1), each run of codes for
            // both column quads at once: an activation run is broadcast once for the two, and only
            // the quads' sums of each row and the codes in use are live. A quad's low and high
            // sums together spilled for two rows and more (two rows took 1.4 times as long).
            NABLA_UNROLL
            for (int h = 0; h < 2; ++h) {
                __m256i sq[NC][2];
                for (int c = 0; c < NC; ++c) {
                    sq[c][0] = sq[c][1] = _mm256_setzero_si256();
                }
                NABLA_UNROLL
                for (int q = 0; q < 4; ++q) {
                    __m256i x[2];
                    for (int Q = 0; Q < 2; ++Q) {
                        const __m256i v = _mm256_loadu_si256((const __m256i *) (qs + 32 * (2 * q + Q)));
                        x[Q] = _mm256_and_si256(h == 0 ? v : _mm256_srli_epi16(v, 4), m4);
                    }
                    for (int c = 0; c < NC; ++c) {
                        const __m256i av = bcast8(a[(size_t) c * nb + b].qs + 64 * p + 32 * h + 8 * q);
                        sq[c][0] = _mm256_add_epi16(sq[c][0], _mm256_maddubs_epi16(x[0], av));
                        sq[c][1] = _mm256_add_epi16(sq[c][1], _mm256_maddubs_epi16(x[1], av));
                    }
                }
                // 32-bit sums are exact, so the low and high halves may be added one at a time
                for (int c = 0; c < NC; ++c) {
                    for (int Q = 0; Q < 2; ++Q) {
                        ipair[c][Q] = _mm256_add_epi32(ipair[c][Q], _mm256_madd_epi16(sq[c][Q], d.sc16[h][Q]));
                    }
                }
            }
            for (int c = 0; c < NC; ++c) {
                const int16_t * bsm = a[(size_t) c * nb + b].bsums + 4 * p;
                imin[c] = _mm256_add_epi32(imin[c], q4k_imin(d, bsm[0] + bsm[1], bsm[2] + bsm[3]));
            }
        }
        const __m256 dcol = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) rec->d));
        const __m256 mcol = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) rec->dmin));
        for (int c = 0; c < NC; ++c) {
            const __m256i isum = columns_from_pairs(ipair[c][0], ipair[c][1]);
            const __m256 da = _mm256_set1_ps(a[(size_t) c * nb + b].d);
            acc[c] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(isum), _mm256_mul_ps(da, dcol), acc[c]);
            accm[c] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(imin[c]), _mm256_mul_ps(da, mcol), accm[c]);
        }
    }
    for (int c = 0; c < NC; ++c) {
        _mm256_storeu_ps(s + (size_t) c * bs, _mm256_sub_ps(acc[c], accm[c]));
    }
}

// gemv_q4_K_group_cols for gemv_cols_in_groups: the records still ahead of a group run to the end
// of all records.
struct q4_K_group_cols {
    typedef block_q4_Kx8 rec;
    typedef block_q8_K act;
    template <int NC> static void run(int nb, float * s, size_t bs, const rec * recs, const rec * end, const act * a) {
        gemv_q4_K_group_cols<NC>(nb, s, bs, recs, a, (size_t) (end - recs));
    }
};

}   // namespace

// nr plain q8_K rows (vy, one after another) against nc columns: per group of eight columns the
// rows go in fours, so the group's records come from memory once and stay in cache for the rest.
NABLA_REPACK_KERNEL(nabla_gemv_cols_q4_K_8x8_q8_K) {
    gemv_cols_in_groups<q4_K_group_cols>(n / QK_K, s, bs, vx, vy, nr, nc);
}

NABLA_REPACK_KERNEL(nabla_gemm_q4_K_8x8_q8_K) {
    const int nb = n / QK_K;
    const int ncg = nc / 8;
    const block_q8_Kx4 * a = (const block_q8_Kx4 *) vy;
    const int r16 = nr - nr % 16;
    const int r4 = nr - nr % 4;
    int row = 0;
    for (; row < r16; row += 16) {
        gemm_q4_K_step<4>(nb, s + (size_t) row * bs, bs, vx, a + (size_t) (row / 4) * nb, ncg);
    }
    for (; row < r4; row += 4) {
        gemm_q4_K_step<1>(nb, s + (size_t) row * bs, bs, vx, a + (size_t) (row / 4) * nb, ncg);
    }
}

NABLA_REPACK_KERNEL(nabla_gemv_q2_K_8x8_q8_K) {
    NABLA_UNUSED(bs);
    NABLA_UNUSED(nr);
    const int nb = n / QK_K;
    const int ncg = nc / 8;
    const block_q8_K * a = (const block_q8_K *) vy;
    for (int g = 0; g < ncg; ++g) {
        __m256 acc = _mm256_setzero_ps(), accm = _mm256_setzero_ps();
        for (int b = 0; b < nb; ++b) {
            const block_q2_Kx8 * rec = (const block_q2_Kx8 *) vx + (size_t) g * nb + b;
            const int8_t * aq = a[b].qs;
            const int16_t * bsm = a[b].bsums;
            __m256i isum = _mm256_setzero_si256(), imin = _mm256_setzero_si256();
            for (int h = 0; h < 2; ++h) {
                q2k_half d;
                q2k_decode(rec, h, d);
                isum = _mm256_add_epi32(isum, q2k_isum(d, h, [aq](int e) { return aq + e; }));
                imin = _mm256_add_epi32(imin, q2k_imin(d, [bsm, h](int j) { return (int32_t) bsm[8 * h + j]; }));
            }
            const __m256 da = _mm256_set1_ps(a[b].d);
            const __m256 dcol = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) rec->d));
            const __m256 mcol = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) rec->dmin));
            acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(isum), _mm256_mul_ps(da, dcol), acc);
            accm = _mm256_fmadd_ps(_mm256_cvtepi32_ps(imin), _mm256_mul_ps(da, mcol), accm);
        }
        _mm256_storeu_ps(s + 8 * g, _mm256_sub_ps(acc, accm));
    }
}

NABLA_REPACK_KERNEL(nabla_gemm_q2_K_8x8_q8_K) {
    const int nb = n / QK_K;
    const int ncg = nc / 8;
    const block_q8_Kx4 * a = (const block_q8_Kx4 *) vy;
    const int r16 = nr - nr % 16;
    const int r4 = nr - nr % 4;
    int row = 0;
    for (; row < r16; row += 16) {
        gemm_q2_K_step<4>(nb, s + (size_t) row * bs, bs, vx, a + (size_t) (row / 4) * nb, ncg);
    }
    for (; row < r4; row += 4) {
        gemm_q2_K_step<1>(nb, s + (size_t) row * bs, bs, vx, a + (size_t) (row / 4) * nb, ncg);
    }
}

//
// iq4_xs records with q8_K activations
//

namespace {

// The 64 block scales of an iq4_xsx8 record minus 32, as 16-bit words at sc[8 * sub-block +
// column], so that a sub-block's eight are one 16-byte load (see iq4_xsx8_scale_quads). They are
// assembled as bytes, sub-blocks 0-3 in one vector and 4-7 in another (the record's layout, see
// block_iq4_xsx8), and widened once per record rather than once per sub-block and column quad.
inline void iq4_xsx8_scales(const block_iq4_xsx8 * rec, int16_t sc[64]) {
    const __m256i m4 = _mm256_set1_epi8(0x0F);
    const __m256i m2 = _mm256_set1_epi8(3);
    const __m256i l = _mm256_loadu_si256((const __m256i *) rec->scales_l);
    const __m256i h = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *) rec->scales_h));
    // bit pairs of indices 0-15 | 16-31, then 32-47 | 48-63 (bits from the next byte are masked off)
    const __m256i h0 = _mm256_and_si256(_mm256_srlv_epi32(h, _mm256_setr_epi32(0, 0, 0, 0, 2, 2, 2, 2)), m2);
    const __m256i h1 = _mm256_and_si256(_mm256_srlv_epi32(h, _mm256_setr_epi32(4, 4, 4, 4, 6, 6, 6, 6)), m2);
    const __m256i b32 = _mm256_set1_epi8(32);
    const __m256i lo = _mm256_sub_epi8(_mm256_or_si256(_mm256_and_si256(l, m4), _mm256_slli_epi16(h0, 4)), b32);
    const __m256i hi =
        _mm256_sub_epi8(_mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(l, 4), m4), _mm256_slli_epi16(h1, 4)), b32);
    _mm256_store_si256((__m256i *) sc, _mm256_cvtepi8_epi16(_mm256_castsi256_si128(lo)));
    _mm256_store_si256((__m256i *) (sc + 16), _mm256_cvtepi8_epi16(_mm256_extracti128_si256(lo, 1)));
    _mm256_store_si256((__m256i *) (sc + 32), _mm256_cvtepi8_epi16(_mm256_castsi256_si128(hi)));
    _mm256_store_si256((__m256i *) (sc + 48), _mm256_cvtepi8_epi16(_mm256_extracti128_si256(hi, 1)));
}

// The scale vectors of one sub-block (sb: its eight 16-bit scales, 16-byte aligned) for the column
// quads Q = 0, 1: lane l holds the scale of column 4Q + l / 4, the column of the byte pair the
// multiply-add sums there. The eight go to both halves with the load; a shuffle within each half
// then picks columns 4Q, 4Q + 1 (low half) and 4Q + 2, 4Q + 3 (high half).
inline void iq4_xsx8_scale_quads(const int16_t * sb, __m256i sq[2]) {
    const __m256i s8 = _mm256_broadcastsi128_si256(_mm_load_si128((const __m128i *) sb));
    for (int Q = 0; Q < 2; ++Q) {
        const char b = (char) (8 * Q);   // byte of column 4Q's word
        const __m256i ctrl = _mm256_setr_epi8(b, b + 1, b, b + 1, b, b + 1, b, b + 1, b + 2, b + 3, b + 2, b + 3, b + 2,
                                              b + 3, b + 2, b + 3, b + 4, b + 5, b + 4, b + 5, b + 4, b + 5, b + 4,
                                              b + 5, b + 6, b + 7, b + 6, b + 7, b + 6, b + 7, b + 6, b + 7);
        sq[Q] = _mm256_shuffle_epi8(s8, ctrl);
    }
}

// Grid values in [-127, 113] times quants in [-128, 127], the quant's sign taken onto the value
// (|q| up to 128 is exact as an unsigned byte): a byte-pair sum is at most 2 * 128 * 127 = 32512.
inline __m256i iq4_pair_sums(__m256i w, __m256i a, __m256i a_abs) {
    return _mm256_maddubs_epi16(a_abs, _mm256_sign_epi8(w, a));
}

static_assert(sizeof(block_iq4_xsx8) == 17 * 64, "an iq4_xsx8 record is 17 cache lines");

// The integer sums of one record's 8 columns against one activation row, added into the two
// column-pair vectors of columns_from_pairs. act(e) and act_abs(e) point at the 8 quants of
// elements e..e+7 and at their magnitudes (ABS_GIVEN), or the magnitudes are formed here. The
// sub-block pairs go in a loop, not unrolled: unrolled, the compiler forms all sixteen scale
// vectors up front and keeps them on the stack. ahead (or null): a record further on whose first
// 16 lines are asked for four per sub-block pair, as fast as this record's lines are read (the
// caller asks for its 17th); all 17 at once leave a one-thread stream a few percent slower.
template <bool ABS_GIVEN, typename ACT, typename ACT_ABS>
inline void iq4_xs_record_isum(const block_iq4_xsx8 * rec, const int16_t * sc, ACT act, ACT_ABS act_abs, __m256i out[2],
                               const uint8_t * ahead) {
    __m256i x[2] = {out[0], out[1]};   // in registers across the loop, not in the caller's array
    const __m256i lut = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *) kvalues_iq4nl));
    const __m256i m4 = _mm256_set1_epi8(0x0F);
#pragma GCC unroll 1
    for (int p = 0; p < 4; ++p) {
        if (ahead) {
            for (int l = 0; l < 4; ++l) {
                _mm_prefetch((const char *) ahead + 256 * p + 64 * l, _MM_HINT_T0);
            }
        }
        NABLA_UNROLL
        for (int o = 0; o < 2; ++o) {
            const int ib = 2 * p + o;
            __m256i sq[2];
            iq4_xsx8_scale_quads(sc + 8 * ib, sq);
            NABLA_UNROLL
            for (int h = 0; h < 2; ++h) {
                // bytes 8h..8h+7 of the sub-block: low nibbles elements 8h.., high nibbles 16 + 8h..
                const int e_lo = 32 * ib + 8 * h, e_hi = e_lo + 16;
                const __m256i a_lo = bcast8(act(e_lo));
                const __m256i a_hi = bcast8(act(e_hi));
                const __m256i m_lo = ABS_GIVEN ? bcast8(act_abs(e_lo)) : _mm256_sign_epi8(a_lo, a_lo);
                const __m256i m_hi = ABS_GIVEN ? bcast8(act_abs(e_hi)) : _mm256_sign_epi8(a_hi, a_hi);
                NABLA_UNROLL
                for (int Q = 0; Q < 2; ++Q) {
                    const __m256i v = _mm256_loadu_si256((const __m256i *) (rec->qs + 32 * (4 * ib + 2 * h + Q)));
                    const __m256i wl = _mm256_shuffle_epi8(lut, _mm256_and_si256(v, m4));
                    const __m256i wh = _mm256_shuffle_epi8(lut, _mm256_and_si256(_mm256_srli_epi16(v, 4), m4));
                    x[Q] = _mm256_add_epi32(x[Q], _mm256_madd_epi16(iq4_pair_sums(wl, a_lo, m_lo), sq[Q]));
                    keep_chain(x[Q]);
                    x[Q] = _mm256_add_epi32(x[Q], _mm256_madd_epi16(iq4_pair_sums(wh, a_hi, m_hi), sq[Q]));
                    keep_chain(x[Q]);
                }
            }
        }
    }
    out[0] = x[0];
    out[1] = x[1];
}

// Values of an activation row whose magnitudes a gemv call forms once, up front, for all its
// column groups; longer rows form them per record.
constexpr int kIq4XsAbsValues = 16384;

// The column groups one after another as one stream (see gemv_lut4_run); per column one fma per
// super-block, in block order.
template <bool ABS_GIVEN>
void gemv_iq4_xs_run(int nb, int ncg, float * s, const block_iq4_xsx8 * x, const block_q8_K * a) {
    alignas(32) int8_t mag[ABS_GIVEN ? kIq4XsAbsValues : 32];
    if (ABS_GIVEN) {
        for (int b = 0; b < nb; ++b) {
            for (int k = 0; k < QK_K; k += 32) {
                const __m256i v = _mm256_loadu_si256((const __m256i *) (a[b].qs + k));
                _mm256_store_si256((__m256i *) (mag + QK_K * b + k), _mm256_sign_epi8(v, v));
            }
        }
    }
    constexpr size_t rec_size = sizeof(block_iq4_xsx8);
    const size_t nrec = (size_t) ncg * nb;
    constexpr size_t ahead = (kGemvAheadBytes + rec_size - 1) / rec_size;
    const block_iq4_xsx8 * rec = x;
    size_t irec = 0;
    for (int g = 0; g < ncg; ++g) {
        __m256 acc = _mm256_setzero_ps();
        for (int b = 0; b < nb; ++b, ++rec, ++irec) {
            const uint8_t * next = irec + ahead < nrec ? (const uint8_t *) (rec + ahead) : nullptr;
            if (next) {
                _mm_prefetch((const char *) next + 1024, _MM_HINT_T0);
            }
            alignas(32) int16_t sc[64];
            iq4_xsx8_scales(rec, sc);
            const int8_t * aq = a[b].qs;
            // magnitudes formed up front only when the row fits; otherwise each record forms its own
            const int8_t * am = ABS_GIVEN ? mag + QK_K * b : mag;
            __m256i pairs[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
            iq4_xs_record_isum<ABS_GIVEN>(
                rec, sc, [aq](int e) { return aq + e; }, [am](int e) { return am + e; }, pairs, next);
            const __m256i isum = columns_from_pairs(pairs[0], pairs[1]);
            const __m256 dcol = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) rec->d));
            acc = _mm256_fmadd_ps(_mm256_cvtepi32_ps(isum), _mm256_mul_ps(dcol, _mm256_set1_ps(a[b].d)), acc);
        }
        _mm256_storeu_ps(s + 8 * g, acc);
    }
}

// NC plain q8_K activation rows (a[c * nb + b]) against one group's nb records: each sub-block's
// scales and looked-up codes are decoded once for all rows, and each row is folded as
// gemv_iq4_xs_run folds it (its integer sums are exact, whatever order they are added in).
struct iq4_xs_group_cols {
    typedef block_iq4_xsx8 rec;
    typedef block_q8_K act;
    template <int NC> static void run(int nb, float * s, size_t bs, const rec * recs, const rec * end, const act * a);
};

template <int NC>
void iq4_xs_group_cols::run(int nb, float * s, size_t bs, const block_iq4_xsx8 * recs, const block_iq4_xsx8 * end,
                            const block_q8_K * a) {
    constexpr size_t rec_size = sizeof(block_iq4_xsx8);
    constexpr size_t ahead = (kGemvAheadBytes + rec_size - 1) / rec_size;
    const __m256i lut = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *) kvalues_iq4nl));
    const __m256i m4 = _mm256_set1_epi8(0x0F);
    __m256 acc[NC];
    for (int c = 0; c < NC; ++c) {
        acc[c] = _mm256_setzero_ps();
    }
    for (int b = 0; b < nb; ++b) {
        const block_iq4_xsx8 * rec = recs + b;
        if ((size_t) (end - rec) > ahead) {
            prefetch_record((const uint8_t *) (rec + ahead), (int) rec_size);
        }
        alignas(32) int16_t sc[64];
        iq4_xsx8_scales(rec, sc);
        __m256i pairs[NC][2];
        for (int c = 0; c < NC; ++c) {
            pairs[c][0] = pairs[c][1] = _mm256_setzero_si256();
        }
#pragma GCC unroll 1
        for (int ib = 0; ib < 8; ++ib) {
            __m256i sq[2];
            iq4_xsx8_scale_quads(sc + 8 * ib, sq);
            NABLA_UNROLL
            for (int h = 0; h < 2; ++h) {
                // bytes 8h..8h+7 of the sub-block: low nibbles elements 8h.., high nibbles 16 + 8h..
                __m256i wl[2], wh[2];
                for (int Q = 0; Q < 2; ++Q) {
                    const __m256i v = _mm256_loadu_si256((const __m256i *) (rec->qs + 32 * (4 * ib + 2 * h + Q)));
                    wl[Q] = _mm256_shuffle_epi8(lut, _mm256_and_si256(v, m4));
                    wh[Q] = _mm256_shuffle_epi8(lut, _mm256_and_si256(_mm256_srli_epi16(v, 4), m4));
                }
                const int e_lo = 32 * ib + 8 * h, e_hi = e_lo + 16;
                for (int c = 0; c < NC; ++c) {
                    const int8_t * q = a[(size_t) c * nb + b].qs;
                    const __m256i a_lo = bcast8(q + e_lo);
                    const __m256i a_hi = bcast8(q + e_hi);
                    const __m256i m_lo = _mm256_sign_epi8(a_lo, a_lo);
                    const __m256i m_hi = _mm256_sign_epi8(a_hi, a_hi);
                    for (int Q = 0; Q < 2; ++Q) {
                        pairs[c][Q] =
                            _mm256_add_epi32(pairs[c][Q], _mm256_madd_epi16(iq4_pair_sums(wl[Q], a_lo, m_lo), sq[Q]));
                        pairs[c][Q] =
                            _mm256_add_epi32(pairs[c][Q], _mm256_madd_epi16(iq4_pair_sums(wh[Q], a_hi, m_hi), sq[Q]));
                    }
                }
            }
        }
        const __m256 dcol = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) rec->d));
        for (int c = 0; c < NC; ++c) {
            const __m256i isum = columns_from_pairs(pairs[c][0], pairs[c][1]);
            const float ad = a[(size_t) c * nb + b].d;
            acc[c] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(isum), _mm256_mul_ps(dcol, _mm256_set1_ps(ad)), acc[c]);
        }
    }
    for (int c = 0; c < NC; ++c) {
        _mm256_storeu_ps(s + (size_t) c * bs, acc[c]);
    }
}

}   // namespace

NABLA_REPACK_KERNEL(nabla_gemv_cols_iq4_xs_8x8_q8_K) {
    gemv_cols_in_groups<iq4_xs_group_cols>(n / QK_K, s, bs, vx, vy, nr, nc);
}

NABLA_REPACK_KERNEL(nabla_gemv_iq4_xs_8x8_q8_K) {
    NABLA_UNUSED(bs);
    NABLA_UNUSED(nr);
    const int nb = n / QK_K;
    if (nb * QK_K <= kIq4XsAbsValues) {
        gemv_iq4_xs_run<true>(nb, nc / 8, s, (const block_iq4_xsx8 *) vx, (const block_q8_K *) vy);
    } else {
        gemv_iq4_xs_run<false>(nb, nc / 8, s, (const block_iq4_xsx8 *) vx, (const block_q8_K *) vy);
    }
}

// Four activation rows a pass: each record's scales and each sub-block's looked-up codes are
// decoded once for the four.
NABLA_REPACK_KERNEL(nabla_gemm_iq4_xs_8x8_q8_K) {
    const int nb = n / QK_K;
    const int ncg = nc / 8;
    const block_iq4_xsx8 * x = (const block_iq4_xsx8 *) vx;
    const __m256i lut = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *) kvalues_iq4nl));
    const __m256i m4 = _mm256_set1_epi8(0x0F);
    for (int h = 0; h < nr / 4; ++h) {
        const block_q8_Kx4 * ay = (const block_q8_Kx4 *) vy + (size_t) h * nb;
        for (int g = 0; g < ncg; ++g) {
            __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
            for (int b = 0; b < nb; ++b) {
                const block_iq4_xsx8 * rec = x + (size_t) g * nb + b;
                const block_q8_Kx4 * ar = ay + b;
                alignas(32) int16_t sc[64];
                iq4_xsx8_scales(rec, sc);
                __m256i pairs[4][2];
                for (int m = 0; m < 4; ++m) {
                    pairs[m][0] = pairs[m][1] = _mm256_setzero_si256();
                }
                for (int ib = 0; ib < 8; ++ib) {
                    __m256i sq[2];
                    iq4_xsx8_scale_quads(sc + 8 * ib, sq);
                    // [h][Q][low, high nibbles] of the sub-block's four code vectors
                    __m256i w[2][2][2];
                    for (int hh = 0; hh < 2; ++hh) {
                        for (int Q = 0; Q < 2; ++Q) {
                            const __m256i v =
                                _mm256_loadu_si256((const __m256i *) (rec->qs + 32 * (4 * ib + 2 * hh + Q)));
                            w[hh][Q][0] = _mm256_shuffle_epi8(lut, _mm256_and_si256(v, m4));
                            w[hh][Q][1] = _mm256_shuffle_epi8(lut, _mm256_and_si256(_mm256_srli_epi16(v, 4), m4));
                        }
                    }
                    for (int m = 0; m < 4; ++m) {
                        const int8_t * q = ar->qs + 8 * m;
                        for (int hh = 0; hh < 2; ++hh) {
                            // elements 32ib + 8hh.. (low nibbles) and 32ib + 16 + 8hh.. (high)
                            const __m256i a_lo = bcast8(q + 32 * (4 * ib + hh));
                            const __m256i a_hi = bcast8(q + 32 * (4 * ib + 2 + hh));
                            const __m256i m_lo = _mm256_sign_epi8(a_lo, a_lo);
                            const __m256i m_hi = _mm256_sign_epi8(a_hi, a_hi);
                            for (int Q = 0; Q < 2; ++Q) {
                                pairs[m][Q] = _mm256_add_epi32(
                                    pairs[m][Q], _mm256_madd_epi16(iq4_pair_sums(w[hh][Q][0], a_lo, m_lo), sq[Q]));
                                pairs[m][Q] = _mm256_add_epi32(
                                    pairs[m][Q], _mm256_madd_epi16(iq4_pair_sums(w[hh][Q][1], a_hi, m_hi), sq[Q]));
                            }
                        }
                    }
                }
                const __m256 dcol = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) rec->d));
                for (int m = 0; m < 4; ++m) {
                    const __m256i isum = columns_from_pairs(pairs[m][0], pairs[m][1]);
                    acc[m] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(isum), _mm256_mul_ps(dcol, _mm256_set1_ps(ar->d[m])),
                                             acc[m]);
                }
            }
            for (int m = 0; m < 4; ++m) {
                _mm256_storeu_ps(s + (size_t) (4 * h + m) * bs + 8 * g, acc[m]);
            }
        }
    }
}
