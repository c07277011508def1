// Row converters, the q8_0/q8_1 activation quantizers, and the dot-product kernels of the
// 32-value block types (and their larger q8_0 partners) and of f8_e4m3.
#include "quant-dot.h"

#include "cpu/vec/nabla-cpu-tables.h"
#include "quant/nabla-quants.h"
#include "cpu/vec/simd-mappings.h"

#include <algorithm>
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

    return narrow_32(i0, i1, i2, i3);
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
    NABLA_ASSERT(n_per_row % QK_K == 0);
    nabla_quantize_row_iq4_xs_ref(x, y, n_per_row);
}

// ---------------------------------------------------------------------------------------------
// dot products of the 32-value block types
// ---------------------------------------------------------------------------------------------

namespace {

// Each row of a pass prefetches (into L2) the block at the same place in the row as many rows
// further on as the pass has: the rows the next pass reads, one pass ahead. Rows are short
// streams (a few KiB), which the hardware prefetcher picks up too late at every row start.
// Called every second block; blocks of more than half a cache line need two lines.
template <typename block_t, int NR> static inline void prefetch_next_pass(const block_t * row, int ib, size_t bx) {
    _mm_prefetch((const char *) (row + ib) + NR * bx, _MM_HINT_T1);
    if constexpr (2 * sizeof(block_t) > 64) {
        _mm_prefetch((const char *) (row + ib + 1) + NR * bx, _MM_HINT_T1);
    }
}

// One activation block as every weight row's block in a pass uses it: loaded, and its scale
// converted, once per pass.
struct act_block {
    __m256i q;     // the 32 quants
    __m256i off;   // pair sums of the quants times the weight format's code offset, or unused
    __m256 d;      // the scale in every lane
    float dy;      // the scale
    float s;       // q8_1: the stored d times the sum of the quants
};

template <typename ablock, int offset> static inline act_block load_act(const ablock & b) {
    act_block a;
    a.q = _mm256_loadu_si256((const __m256i *) b.qs);
    // unsigned codes c against signed quants: (c - offset) * y = c * y - offset * y, pair by pair,
    // without the two sign steps a signed product needs
    a.off = offset != 0 ? _mm256_maddubs_epi16(_mm256_set1_epi8(offset), a.q) : _mm256_setzero_si256();
    a.dy = nabla_cpu_fp16_to_fp32(b.d);
    a.d = _mm256_set1_ps(a.dy);
    a.s = 0.0f;
    return a;
}

// Eight 32-bit lanes (lane k: elements 4k..4k+3) of unsigned codes minus the offset times the quants.
static inline __m256i lanes_unsigned_offset(__m256i codes, const act_block & a) {
    return sum_i16_pairs(_mm256_sub_epi16(_mm256_maddubs_epi16(codes, a.q), a.off));
}

// The block formats: element type, activation type, per block the integer lanes and the weight
// scale. kPairs: block pairs go to two accumulators and a last odd block is added at the end;
// otherwise every block goes to one accumulator in order. kMin: a minimum times the activation sum.
struct fmt_q4_0 {
    typedef block_q4_0 wblock;
    typedef block_q8_0 ablock;
    static constexpr bool kPairs = false, kMin = false;
    static act_block act(const ablock & b) { return load_act<ablock, 8>(b); }
    // the block's codes, decoded once for every activation row they meet
    static __m256i codes(const wblock & w) { return bytes_from_nibbles_32(w.qs); }
    static __m256i lanes_of(__m256i codes, const act_block & a) { return lanes_unsigned_offset(codes, a); }
    static __m256i lanes(const wblock & w, const act_block & a) { return lanes_of(codes(w), a); }
    static const float * scale(const wblock & w) { return &nabla_table_f32_f16[w.d]; }
};

struct fmt_q4_1 {
    typedef block_q4_1 wblock;
    typedef block_q8_1 ablock;
    static constexpr bool kPairs = false, kMin = true;
    static act_block act(const ablock & b) {
        act_block a = load_act<ablock, 0>(b);
        a.s = nabla_cpu_fp16_to_fp32(b.s);
        return a;
    }
    static __m256i lanes(const wblock & w, const act_block & a) {
        return sum_i16_pairs(_mm256_maddubs_epi16(bytes_from_nibbles_32(w.qs), a.q));
    }
    static const float * scale(const wblock & w) { return &nabla_table_f32_f16[w.d]; }
    static float min(const wblock & w) { return nabla_cpu_fp16_to_fp32(w.m); }
};

struct fmt_q5_0 {
    typedef block_q5_0 wblock;
    typedef block_q8_0 ablock;
    static constexpr bool kPairs = false, kMin = false;
    static act_block act(const ablock & b) { return load_act<ablock, 16>(b); }
    static __m256i lanes(const wblock & w, const act_block & a) {
        const __m256i hi = _mm256_and_si256(bytes_from_bits_32(w.qh), _mm256_set1_epi8(16));
        return lanes_unsigned_offset(_mm256_or_si256(bytes_from_nibbles_32(w.qs), hi), a);
    }
    static const float * scale(const wblock & w) { return &nabla_table_f32_f16[w.d]; }
};

struct fmt_q8_0 {
    typedef block_q8_0 wblock;
    typedef block_q8_0 ablock;
    static constexpr bool kPairs = false, kMin = false;
    static act_block act(const ablock & b) { return load_act<ablock, 0>(b); }
    static __m256i codes(const wblock & w) { return _mm256_loadu_si256((const __m256i *) w.qs); }
    static __m256i lanes_of(__m256i codes, const act_block & a) { return mul_sum_i8_pairs(codes, a.q); }
    static __m256i lanes(const wblock & w, const act_block & a) { return lanes_of(codes(w), a); }
    static const float * scale(const wblock & w) { return &nabla_table_f32_f16[w.d]; }
};

// 4-bit codes looked up in a 16-entry table of signed values.
template <typename block_t, const int8_t * table>
static inline __m256i lanes_lut4(const block_t & w, const act_block & a) {
    const __m256i lut = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *) table));
    return mul_sum_i8_pairs(_mm256_shuffle_epi8(lut, bytes_from_nibbles_32(w.qs)), a.q);
}

struct fmt_iq4_nl {
    typedef block_iq4_nl wblock;
    typedef block_q8_0 ablock;
    static constexpr bool kPairs = true, kMin = false;
    static act_block act(const ablock & b) { return load_act<ablock, 0>(b); }
    static __m256i lanes(const wblock & w, const act_block & a) { return lanes_lut4<wblock, kvalues_iq4nl>(w, a); }
    static const float * scale(const wblock & w) { return &nabla_table_f32_f16[w.d]; }
};

struct fmt_mxfp4 {
    typedef block_mxfp4 wblock;
    typedef block_q8_0 ablock;
    static constexpr bool kPairs = true, kMin = false;
    static act_block act(const ablock & b) { return load_act<ablock, 0>(b); }
    static __m256i lanes(const wblock & w, const act_block & a) { return lanes_lut4<wblock, kvalues_fp4>(w, a); }
    static const float * scale(const wblock & w) { return &nabla_table_e8m0_half[w.e]; }
};

// One weight block of every row of the pass into that row's accumulator.
template <typename F, int NR>
static inline void dot_step(const typename F::wblock * const * rows, int ib, const act_block & a, __m256 * acc,
                            float * mins) {
    NABLA_UNROLL
    for (int r = 0; r < NR; ++r) {
        const typename F::wblock & w = rows[r][ib];
        const __m256 d = _mm256_mul_ps(_mm256_broadcast_ss(F::scale(w)), a.d);
        acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(F::lanes(w, a)), d, acc[r]);
        if constexpr (F::kMin) {
            mins[r] = mins[r] + F::min(w) * a.s;
        }
    }
}

// NR weight rows (bx bytes apart) against one activation row of nb blocks. Every row keeps its own
// accumulators and sees its blocks in the same order whatever NR is, so a row's result does not
// depend on the rows it is computed with.
template <typename F, int NR>
static inline void dot_rows_pass(int nb, float * s, const uint8_t * x, size_t bx, const typename F::ablock * y) {
    const typename F::wblock * rows[NR];
    __m256 acc[NR], acc2[NR];
    float mins[NR];
    NABLA_UNROLL
    for (int r = 0; r < NR; ++r) {
        rows[r] = (const typename F::wblock *) (x + r * bx);
        acc[r] = _mm256_setzero_ps();
        acc2[r] = _mm256_setzero_ps();
        mins[r] = 0.0f;
    }
    int ib = 0;
    for (; ib + 2 <= nb; ib += 2) {
        NABLA_UNROLL
        for (int r = 0; r < NR; ++r) {
            prefetch_next_pass<typename F::wblock, NR>(rows[r], ib, bx);
        }
        dot_step<F, NR>(rows, ib, F::act(y[ib]), acc, mins);
        dot_step<F, NR>(rows, ib + 1, F::act(y[ib + 1]), F::kPairs ? acc2 : acc, mins);
    }
    if constexpr (F::kPairs) {
        float tail[NR] = {};
        if (ib < nb) {
            const act_block a = F::act(y[ib]);
            NABLA_UNROLL
            for (int r = 0; r < NR; ++r) {
                const typename F::wblock & w = rows[r][ib];
                tail[r] = (float) hsum_i32_8(F::lanes(w, a)) * (*F::scale(w) * a.dy);
            }
        }
        NABLA_UNROLL
        for (int r = 0; r < NR; ++r) {
            float sum = hsum_halves(_mm256_add_ps(acc2[r], acc[r]));
            if (ib < nb) {
                sum = sum + tail[r];
            }
            s[r] = sum;
        }
        return;
    }
    if (ib < nb) {
        dot_step<F, NR>(rows, ib, F::act(y[ib]), acc, mins);
    }
    NABLA_UNROLL
    for (int r = 0; r < NR; ++r) {
        s[r] = F::kMin ? hsum_halves(acc[r]) + mins[r] : hsum_halves(acc[r]);
    }
}

// Four rows per pass, then the last one to three rows through the same body.
template <typename F>
static inline void dot_rows(int n, float * s, const void * vx, size_t bx, const void * vy, int nr) {
    const int nb = n / QK8_0;
    const uint8_t * x = (const uint8_t *) vx;
    const typename F::ablock * y = (const typename F::ablock *) vy;
    int r = 0;
    for (; r + 4 <= nr; r += 4) {
        dot_rows_pass<F, 4>(nb, s + r, x + r * bx, bx, y);
    }
    switch (nr - r) {
        case 3: dot_rows_pass<F, 3>(nb, s + r, x + r * bx, bx, y); break;
        case 2: dot_rows_pass<F, 2>(nb, s + r, x + r * bx, bx, y); break;
        case 1: dot_rows_pass<F, 1>(nb, s + r, x + r * bx, bx, y); break;
        default: break;
    }
}

// Activation rows a pass takes: with two weight rows, their accumulators, the decoded blocks and
// the activation block in flight stay in registers.
constexpr int kColGroup = 4;

// NR weight rows (bx bytes apart) of nb blocks against NC activation rows (by bytes apart), s[r +
// c * bs] for row r and column c. Each block's codes are decoded once for all NC columns, and each
// activation block once for the NR rows; every (row, column) is folded block by block into one
// accumulator by the operations dot_rows_pass does for one row, so its result is the one-row
// kernel's. The first group of a pass fetches the rows NR further on.
template <typename F, int NR, int NC>
static inline void dot_cols_pass(int nb, float * s, size_t bs, const uint8_t * x, size_t bx, const uint8_t * y,
                                 size_t by, bool prefetch) {
    static_assert(!F::kPairs && !F::kMin, "one accumulator per row, no minimum term");
    const typename F::wblock * rows[NR];
    const typename F::ablock * cols[NC];
    __m256 acc[NR][NC];
    NABLA_UNROLL
    for (int r = 0; r < NR; ++r) {
        rows[r] = (const typename F::wblock *) (x + r * bx);
        NABLA_UNROLL
        for (int c = 0; c < NC; ++c) {
            acc[r][c] = _mm256_setzero_ps();
        }
    }
    NABLA_UNROLL
    for (int c = 0; c < NC; ++c) {
        cols[c] = (const typename F::ablock *) (y + c * by);
    }
    for (int ib = 0; ib < nb; ++ib) {
        __m256i codes[NR];
        NABLA_UNROLL
        for (int r = 0; r < NR; ++r) {
            if (prefetch && ib % 2 == 0) {
                prefetch_next_pass<typename F::wblock, NR>(rows[r], ib, bx);
            }
            codes[r] = F::codes(rows[r][ib]);
        }
        NABLA_UNROLL
        for (int c = 0; c < NC; ++c) {
            const act_block a = F::act(cols[c][ib]);
            NABLA_UNROLL
            for (int r = 0; r < NR; ++r) {
                const __m256 d = _mm256_mul_ps(_mm256_broadcast_ss(F::scale(rows[r][ib])), a.d);
                acc[r][c] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(F::lanes_of(codes[r], a)), d, acc[r][c]);
            }
        }
    }
    NABLA_UNROLL
    for (int r = 0; r < NR; ++r) {
        NABLA_UNROLL
        for (int c = 0; c < NC; ++c) {
            s[r + c * bs] = hsum_halves(acc[r][c]);
        }
    }
}

// The columns of NR weight rows in groups of kColGroup (rows read again for a later group come
// from the first level of cache).
template <typename F, int NR>
static inline void dot_cols_rows(int nb, float * s, size_t bs, const uint8_t * x, size_t bx, const uint8_t * y,
                                 size_t by, int nc) {
    for (int c = 0; c < nc; c += kColGroup) {
        float * out = s + c * bs;
        const uint8_t * yc = y + c * by;
        switch (std::min(kColGroup, nc - c)) {
            case 1: dot_cols_pass<F, NR, 1>(nb, out, bs, x, bx, yc, by, c == 0); break;
            case 2: dot_cols_pass<F, NR, 2>(nb, out, bs, x, bx, yc, by, c == 0); break;
            case 3: dot_cols_pass<F, NR, 3>(nb, out, bs, x, bx, yc, by, c == 0); break;
            default: dot_cols_pass<F, NR, 4>(nb, out, bs, x, bx, yc, by, c == 0); break;
        }
    }
}

// nr weight rows against nc activation rows: two rows a pass, then the last one alone.
template <typename F>
static inline void dot_cols(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nr,
                            int nc) {
    const int nb = n / QK8_0;
    const uint8_t * x = (const uint8_t *) vx;
    const uint8_t * y = (const uint8_t *) vy;
    int r = 0;
    for (; r + 2 <= nr; r += 2) {
        dot_cols_rows<F, 2>(nb, s + r, bs, x + r * bx, bx, y, by, nc);
    }
    if (r < nr) {
        dot_cols_rows<F, 1>(nb, s + r, bs, x + r * bx, bx, y, by, nc);
    }
}

}   // namespace

#define NABLA_BLOCK_DOT_COLS_KERNEL(wt, at)                                                                       \
    void nabla_vec_dot_cols_##wt##_##at(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, \
                                        size_t by, int nr, int nc) {                                              \
        dot_cols<fmt_##wt>(n, s, bs, vx, bx, vy, by, nr, nc);                                                     \
    }

NABLA_BLOCK_DOT_COLS_KERNEL(q4_0, q8_0)
NABLA_BLOCK_DOT_COLS_KERNEL(q8_0, q8_0)

#define NABLA_BLOCK_DOT_KERNELS(wt, at)                                                                          \
    void nabla_vec_dot_##wt##_##at(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy,     \
                                   size_t by, int nrc) {                                                         \
        /* the row after this one is the one prefetched */                                                       \
        const size_t row_bytes = n > 0 ? (size_t) (n / QK8_0) * sizeof(block_##wt) : 0;                          \
        dot_rows_pass<fmt_##wt, 1>(n / QK8_0, s, (const uint8_t *) vx, row_bytes, (const block_##at *) vy);      \
    }                                                                                                            \
    void nabla_vec_dot_rows_##wt##_##at(int n, float * s, const void * vx, size_t bx, const void * vy, int nr) { \
        dot_rows<fmt_##wt>(n, s, vx, bx, vy, nr);                                                                \
    }

NABLA_BLOCK_DOT_KERNELS(q4_0, q8_0)
NABLA_BLOCK_DOT_KERNELS(q4_1, q8_1)
NABLA_BLOCK_DOT_KERNELS(q5_0, q8_0)
NABLA_BLOCK_DOT_KERNELS(q8_0, q8_0)
NABLA_BLOCK_DOT_KERNELS(iq4_nl, q8_0)
NABLA_BLOCK_DOT_KERNELS(mxfp4, q8_0)

void nabla_vec_dot_q5_1_q8_1(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by,
                             int nrc) {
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

void nabla_vec_dot_nvfp4_q8_0(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by,
                              int nrc) {
    const block_nvfp4 * x = (const block_nvfp4 *) vx;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    const int nb = n / QK_NVFP4;
    const __m128i t128 = _mm_loadu_si128((const __m128i *) kvalues_fp4);
    const __m256i lut = _mm256_set_m128i(t128, t128);
    const __m128i m4 = _mm_set1_epi8(0x0F);
    __m256 acc = _mm256_setzero_ps();
    for (int ib = 0; ib < nb; ++ib) {
        for (int k = 0; k < 2; ++k) {
            // 16 bytes cover two sub-blocks: low nibbles hold values 0..7 of each, high 8..15
            const __m128i q = _mm_loadu_si128((const __m128i *) (x[ib].qs + 16 * k));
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

void nabla_vec_dot_q1_0_q8_0(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by,
                             int nrc) {
    const block_q1_0 * x = (const block_q1_0 *) vx;
    const block_q8_0 * y = (const block_q8_0 *) vy;
    const int nb = n / QK1_0;
    const __m256i ones = _mm256_set1_epi8(1);
    const __m256i all = _mm256_set1_epi8(-1);
    __m256 acc = _mm256_setzero_ps();
    for (int ib = 0; ib < nb; ++ib) {
        __m256 T = _mm256_setzero_ps();
        for (int k = 0; k < 4; ++k) {
            const block_q8_0 & yb = y[4 * ib + k];
            // +1 where the bit is set, -1 where it is clear
            const __m256i set = bytes_from_bits_32(x[ib].qs + 4 * k);
            const __m256i sgn = _mm256_or_si256(_mm256_andnot_si256(set, all), ones);
            const __m256i qy = _mm256_sign_epi8(_mm256_loadu_si256((const __m256i *) yb.qs), sgn);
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
    const __m256i c = q2_0_codes(q8bytes);
    const __m256i qy = _mm256_loadu_si256((const __m256i *) yq);
    const __m256i p = _mm256_sub_epi16(_mm256_maddubs_epi16(c, qy), _mm256_maddubs_epi16(_mm256_set1_epi8(1), qy));
    return sum_i16_pairs(p);
}

void nabla_vec_dot_q2_0_q8_0(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by,
                             int nrc) {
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

void nabla_vec_dot_f8_e4m3_f32(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by,
                               int nrc) {
    const uint8_t * x = (const uint8_t *) vx;
    const float * y = (const float *) vy;
    n = n > 0 ? n : 0;   // a negative count reads nothing
    const int np = n & ~31;
    __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    for (int i = 0; i < np; i += 32) {
        for (int g = 0; g < 4; ++g) {
            const __m256i idx = _mm256_cvtepu8_epi32(_mm_loadl_epi64((const __m128i *) (x + i + 8 * g)));
            const __m256 xv = _mm256_i32gather_ps(nabla_table_e4m3_f32, idx, 4);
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
