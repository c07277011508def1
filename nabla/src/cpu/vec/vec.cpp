// Vector helpers of the CPU backend. The summation orders below are fixed: results are
// reproducible bit for bit across runs and thread counts.
#include "vec.h"

#include "nabla-cpu-tables.h"
#include "simd-mappings.h"

#include <cmath>
#include <cstring>

using namespace nabla_simd;

// A bf16 value is the upper half of an f32, so zero-extending to 32 bits and shifting left by 16
// converts exactly: 0x3F80 becomes 0x3F800000, which is 1.0f.
static inline __m256 load_bf16x8(const uint16_t * p) {
    const __m256i v = _mm256_cvtepu16_epi32(_mm_loadu_si128((const __m128i *) p));
    return _mm256_castsi256_ps(_mm256_slli_epi32(v, 16));
}

// One-element counterpart of load_bf16x8 for row tails. The bits move through memcpy because
// reading a uint32_t through a float pointer would break the aliasing rules.
static inline float bf16_to_f32(uint16_t h) {
    const uint32_t u = (uint32_t) h << 16;
    float f;
    memcpy(&f, &u, 4);
    return f;
}

// Reads exactly 16 bytes with no alignment demand; half to float is exact, so rounding starts only
// in the arithmetic that follows.
static inline __m256 load_f16x8(const uint16_t * p) { return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) p)); }

// Runs four independent 8-lane chains, so one fused multiply-add need not wait for the previous
// one. The chains are folded into one float, and what is left after the last full 32 is added in
// index order. With n = 70, 64 elements go through the chains and 6 through the tail.
void nabla_vec_dot_f32(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    const float * x = (const float *) vx;
    const float * y = (const float *) vy;

    // Without the clamp, n = -5 would give np = -32, and the tail loop would run from -32 up to
    // -6, in front of both rows.
    n = n > 0 ? n : 0;   // a negative count reads nothing
    const int np = n & ~31;
    __m256 acc0 = _mm256_setzero_ps();
    __m256 acc1 = _mm256_setzero_ps();
    __m256 acc2 = _mm256_setzero_ps();
    __m256 acc3 = _mm256_setzero_ps();
    for (int i = 0; i < np; i += 32) {
        acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 0), _mm256_loadu_ps(y + i + 0), acc0);
        acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 8), _mm256_loadu_ps(y + i + 8), acc1);
        acc2 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 16), _mm256_loadu_ps(y + i + 16), acc2);
        acc3 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 24), _mm256_loadu_ps(y + i + 24), acc3);
    }
    // The pairing (2+0)+(3+1) is part of the result, since float addition is not associative. The
    // f16 kernels pair (1+0)+(3+2) instead, so the two reductions can't be swapped for one
    // another.
    const __m256 t = _mm256_add_ps(_mm256_add_ps(acc2, acc0), _mm256_add_ps(acc3, acc1));
    float sumf = hsum_pairs(t);
    // Up to 31 elements land here, as this kernel has no single 8-lane step. They are accumulated
    // in float, while the f16 and bf16 kernels carry their tails in double.
    for (int i = np; i < n; ++i) {
        sumf += x[i] * y[i];
    }
    s[0] = sumf;
}

// NR rows of x (bx bytes apart) against y. Each row keeps the one-row kernel's four chains and
// fixed sums, so a row's result does not depend on NR; each 32-element step loads y once for all
// NR rows and asks for the same place in the next NR rows, which the hardware prefetcher reaches
// too late at every row start.
template <int NR>
static inline void dot_f16_f32_rows(int n, float * s, const uint16_t * x, size_t bx, const float * y, bool ahead) {
    // Three stages share the work: n = 45 takes one 32-element step, one 8-element step at 32 and
    // five scalar elements from 40. n must not be negative here; the callers clamp it.
    const int np = n & ~31;
    const uint16_t * xr[NR];
    __m256 acc[NR][4];
    for (int r = 0; r < NR; ++r) {
        // bx counts bytes, hence the detour through char. Row 0 ignores it, which is why the
        // single-row caller may pass 0.
        xr[r] = (const uint16_t *) ((const char *) x + r * bx);
        for (int q = 0; q < 4; ++q) {
            acc[r][q] = _mm256_setzero_ps();
        }
    }
    int i = 0;
    for (; i < np; i += 32) {
        const __m256 y0 = _mm256_loadu_ps(y + i + 0), y1 = _mm256_loadu_ps(y + i + 8);
        const __m256 y2 = _mm256_loadu_ps(y + i + 16), y3 = _mm256_loadu_ps(y + i + 24);
        NABLA_UNROLL
        for (int r = 0; r < NR; ++r) {
            if (ahead) {
                // NR * bx bytes further on lies the same element of row r + NR. A step consumes 32
                // halves, or 64 bytes, so one prefetch a step keeps up with a 64-byte cache line.
                _mm_prefetch((const char *) (xr[r] + i) + NR * bx, _MM_HINT_T1);
            }
            acc[r][0] = _mm256_fmadd_ps(load_f16x8(xr[r] + i + 0), y0, acc[r][0]);
            acc[r][1] = _mm256_fmadd_ps(load_f16x8(xr[r] + i + 8), y1, acc[r][1]);
            acc[r][2] = _mm256_fmadd_ps(load_f16x8(xr[r] + i + 16), y2, acc[r][2]);
            acc[r][3] = _mm256_fmadd_ps(load_f16x8(xr[r] + i + 24), y3, acc[r][3]);
        }
    }
    // At most three of these steps run, and they extend chain 0 only. dot_f16_f32_cols does the
    // same; spreading them over other chains in one of the two would end the bit-for-bit match.
    for (; i + 8 <= n; i += 8) {
        const __m256 yv = _mm256_loadu_ps(y + i);
        for (int r = 0; r < NR; ++r) {
            acc[r][0] = _mm256_fmadd_ps(load_f16x8(xr[r] + i), yv, acc[r][0]);
        }
    }
    for (int r = 0; r < NR; ++r) {
        const __m256 t = _mm256_add_ps(_mm256_add_ps(acc[r][1], acc[r][0]), _mm256_add_ps(acc[r][3], acc[r][2]));
        // The tail is gathered in double and rounded to float once at the end. Without a tail the
        // widening changes nothing, as float to double and back is exact.
        double sumd = (double) hsum_pairs(t);
        for (int j = i; j < n; ++j) {
            // The product is formed in float and only then widened; widening the factors first
            // would give different bits. The table is indexed by the raw 16-bit pattern.
            sumd += (double) (nabla_table_f32_f16[xr[r][j]] * y[j]);
        }
        s[r] = (float) sumd;
    }
}

// The NR = 1 instance of the shared template, so that it stays identical to the multi-row results.
// With one row and no prefetch the stride goes unused, hence the 0.
void nabla_vec_dot_f16_f32(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by,
                           int nrc) {
    dot_f16_f32_rows<1>(n > 0 ? n : 0, s, (const uint16_t *) vx, 0, (const float *) vy, false);
}

void nabla_vec_dot_rows_f16_f32(int n, float * s, const void * vx, size_t bx, const void * vy, int nr) {
    n = n > 0 ? n : 0;   // a negative count reads nothing
    const uint16_t * x = (const uint16_t *) vx;
    const float * y = (const float *) vy;
    int r = 0;
    // Rows go in pairs, and a pair prefetches only if another full pair follows. With nr = 5, rows
    // 0 and 1 fetch ahead for 2 and 3, rows 2 and 3 fetch nothing, and row 4 runs alone below.
    for (; r + 2 <= nr; r += 2) {
        dot_f16_f32_rows<2>(n, s + r, (const uint16_t *) ((const char *) x + r * bx), bx, y, r + 4 <= nr);
    }
    if (r < nr) {
        dot_f16_f32_rows<1>(n, s + r, (const uint16_t *) ((const char *) x + r * bx), bx, y, false);
    }
}

// One row of x against NC columns of y (by floats apart): each 32-element step converts the
// row's halves once and multiplies them into every column's four chains, which are those of the
// one-row kernel, summed the same way. A non-null ahead is the next row, fetched into L2 a line a
// step: the row's later passes read only cached data, and without it the weight stream stalls
// while they run.
template <int NC>
static inline void dot_f16_f32_cols(int n, float * s, size_t bs, const uint16_t * x, const float * y, size_t by,
                                    const uint16_t * ahead) {
    // Same split as dot_f16_f32_rows: full 32s, then 8s, then scalars. Both templates have to
    // change together, or a row would get different bits depending on the path taken.
    const int np = n & ~31;
    __m256 acc[NC][4];
    for (int c = 0; c < NC; ++c) {
        for (int q = 0; q < 4; ++q) {
            acc[c][q] = _mm256_setzero_ps();
        }
    }
    int i = 0;
    for (; i < np; i += 32) {
        const __m256 x0 = load_f16x8(x + i + 0), x1 = load_f16x8(x + i + 8);
        const __m256 x2 = load_f16x8(x + i + 16), x3 = load_f16x8(x + i + 24);
        if (ahead) {
            // 32 halves are 64 bytes, so stepping by i touches the next row one 64-byte line at a
            // time, in pace with this row.
            _mm_prefetch((const char *) (ahead + i), _MM_HINT_T1);
        }
        NABLA_UNROLL
        for (int c = 0; c < NC; ++c) {
            // by is a float count here, already converted by the caller. The factors stand in the
            // opposite order from the row template, which leaves the rounded result unchanged.
            const float * yc = y + c * by + i;
            acc[c][0] = _mm256_fmadd_ps(x0, _mm256_loadu_ps(yc + 0), acc[c][0]);
            acc[c][1] = _mm256_fmadd_ps(x1, _mm256_loadu_ps(yc + 8), acc[c][1]);
            acc[c][2] = _mm256_fmadd_ps(x2, _mm256_loadu_ps(yc + 16), acc[c][2]);
            acc[c][3] = _mm256_fmadd_ps(x3, _mm256_loadu_ps(yc + 24), acc[c][3]);
        }
    }
    for (; i + 8 <= n; i += 8) {
        const __m256 xv = load_f16x8(x + i);
        for (int c = 0; c < NC; ++c) {
            acc[c][0] = _mm256_fmadd_ps(xv, _mm256_loadu_ps(y + c * by + i), acc[c][0]);
        }
    }
    for (int c = 0; c < NC; ++c) {
        // Chains pair as (1+0)+(3+2), as in dot_f16_f32_rows; the tail below again multiplies in
        // float and adds in double.
        const __m256 t = _mm256_add_ps(_mm256_add_ps(acc[c][1], acc[c][0]), _mm256_add_ps(acc[c][3], acc[c][2]));
        double sumd = (double) hsum_pairs(t);
        for (int j = i; j < n; ++j) {
            sumd += (double) (nabla_table_f32_f16[x[j]] * y[c * by + j]);
        }
        s[c * bs] = (float) sumd;
    }
}

// Walks the rows on the outside and splits the columns into groups that each make one pass over
// the row. by arrives in bytes and is divided down to floats, so it must be a multiple of 4,
// whereas bs already counts floats. With nr or nc at 0 nothing is written.
void nabla_vec_dot_cols_f16_f32(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by,
                                int nr, int nc) {
    n = n > 0 ? n : 0;   // a negative count reads nothing
    const float * y = (const float *) vy;
    by /= sizeof(float);
    for (int r = 0; r < nr; ++r) {
        const uint16_t * x = (const uint16_t *) ((const char *) vx + r * bx);
        // the next row's first lines, which the hardware prefetcher reaches late at a row start
        if (r + 1 < nr) {
            _mm_prefetch((const char *) x + bx, _MM_HINT_T0);
            _mm_prefetch((const char *) x + bx + 64, _MM_HINT_T0);
        }
        // the first pass over a row streams the next one in
        const uint16_t * ahead = r + 1 < nr ? (const uint16_t *) ((const char *) x + bx) : nullptr;
        // c counts the finished columns. nc = 8 runs groups at 0 and 3 and a pair at 6; nc = 7
        // ends with a single column at 6.
        int c = 0;
        // Four columns in one pass although their 16 chains leave no register for the row: the few
        // chains the compiler keeps on the stack cost less than a second pass over the row. Larger
        // counts stay in groups of 3, which fit.
        if (nc == 4) {
            dot_f16_f32_cols<4>(n, s + r, bs, x, y, by, ahead);
            continue;
        }
        // Three columns hold 12 chains, and the 4 converted row vectors bring that to the 16
        // vector registers of AVX2. Only the group at c = 0 gets ahead, so the next row is
        // streamed in once, not once per group.
        for (; c + 3 <= nc; c += 3) {
            dot_f16_f32_cols<3>(n, s + r + c * bs, bs, x, y + c * by, by, c == 0 ? ahead : nullptr);
        }
        // For nc of 1 or 2 this is the first pass over the row, so c is still 0 and the next row
        // is still prefetched.
        if (nc - c == 2) {
            dot_f16_f32_cols<2>(n, s + r + c * bs, bs, x, y + c * by, by, c == 0 ? ahead : nullptr);
        } else if (nc - c == 1) {
            dot_f16_f32_cols<1>(n, s + r + c * bs, bs, x, y + c * by, by, c == 0 ? ahead : nullptr);
        }
    }
}

// Has the four chains of the f32 kernel, but multiplies and adds in separate steps, so replacing
// them with a fused multiply-add could change the last bits. The tail is summed in double and
// rounded to float once.
void nabla_vec_dot_bf16(int n, float * s, size_t bs, const void * vx, size_t bx, const void * vy, size_t by, int nrc) {
    const uint16_t * x = (const uint16_t *) vx;
    const uint16_t * y = (const uint16_t *) vy;

    // np would turn negative with n and start the tail loop in front of the rows, as in the f32
    // kernel.
    n = n > 0 ? n : 0;   // a negative count reads nothing
    const int np = n & ~31;
    __m256 acc0 = _mm256_setzero_ps();
    __m256 acc1 = _mm256_setzero_ps();
    __m256 acc2 = _mm256_setzero_ps();
    __m256 acc3 = _mm256_setzero_ps();
    for (int i = 0; i < np; i += 32) {
        acc0 = _mm256_add_ps(acc0, _mm256_mul_ps(load_bf16x8(x + i + 0), load_bf16x8(y + i + 0)));
        acc1 = _mm256_add_ps(acc1, _mm256_mul_ps(load_bf16x8(x + i + 8), load_bf16x8(y + i + 8)));
        acc2 = _mm256_add_ps(acc2, _mm256_mul_ps(load_bf16x8(x + i + 16), load_bf16x8(y + i + 16)));
        acc3 = _mm256_add_ps(acc3, _mm256_mul_ps(load_bf16x8(x + i + 24), load_bf16x8(y + i + 24)));
    }
    // Same pairing as nabla_vec_dot_f32, chains 0 and 2 against 1 and 3.
    const __m256 t = _mm256_add_ps(_mm256_add_ps(acc3, acc1), _mm256_add_ps(acc2, acc0));
    double sumd = (double) hsum_pairs(t);
    for (int i = np; i < n; ++i) {
        sumd += (double) (bf16_to_f32(x[i]) * bf16_to_f32(y[i]));
    }
    s[0] = (float) sumd;
}

// Goes down from 8 to 4 to single elements: n = 15 is split 8 + 4 + 3. y needs memory of its own,
// because the first eight floats written cover the space of sixteen halves, eight of them not yet
// read.
void nabla_cpu_fp16_to_fp32_row(const nabla_fp16_t * x, float * y, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(y + i, load_f16x8(x + i));
    }
    // Runs at most once. The 64-bit load takes just the four halves that are left, where a 128-bit
    // load could read past the end of the row.
    for (; i + 4 <= n; i += 4) {
        _mm_storeu_ps(y + i, _mm_cvtph_ps(_mm_loadl_epi64((const __m128i *) (x + i))));
    }
    for (; i < n; ++i) {
        y[i] = nabla_table_f32_f16[x[i]];
    }
}

// Eight at a time, then singly, with the same bits either way. As with the f16 converter, y must
// not overlay x.
void nabla_cpu_bf16_to_fp32_row(const nabla_bf16_t * vx, float * y, int64_t n) {
    const uint16_t * x = (const uint16_t *) vx;
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(y + i, load_bf16x8(x + i));
    }
    for (; i < n; ++i) {
        y[i] = bf16_to_f32(x[i]);
    }
}

// For x = {1, 2, 3} and mean 2, y becomes {-1, 0, 1} and the result is 2/3. n has to be positive:
// for n = 0 the final division is 0.0 / 0, a NaN.
double nabla_vec_center_variance_f32(int n, float * y, const float * x, float mean) {
    double sum = 0.0;
    int i = 0;
    const __m256 vmean = _mm256_set1_ps(mean);
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_sub_ps(_mm256_loadu_ps(x + i), vmean);
        _mm256_storeu_ps(y + i, v);
        // Eight squares are summed in float and the block total is added in double, so rounding
        // error does not build up in a float total over a long row.
        sum += (double) hsum_pairs(_mm256_mul_ps(v, v));
    }
    for (; i < n; ++i) {
        const float v = x[i] - mean;
        y[i] = v;
        sum += (double) (v * v);
    }
    return sum / n;
}

// Leaves the row unnormalized: the returned sum is the divisor that makes it add up to 1. With max
// the largest element, no exponent is above 0 and nothing overflows. x = {1, 3} with max 3 gives y
// = {0.135, 1} and returns 1.135.
double nabla_vec_soft_max_f32(int n, float * y, const float * x, float max) {
    double sum = 0.0;
    int i = 0;
    const __m256 vmax = _mm256_set1_ps(max);
    for (; i + 8 <= n; i += 8) {
        const __m256 v = nabla_fast_exp8(_mm256_sub_ps(_mm256_loadu_ps(x + i), vmax));
        _mm256_storeu_ps(y + i, v);
        sum += (double) hsum_pairs(v);
    }
    for (; i < n; ++i) {
        // The tail calls expf while full blocks use the approximation, so the same input may
        // differ in its last bits depending on its position in the row.
        const float v = expf(x[i] - max);
        y[i] = v;
        sum += (double) v;
    }
    return sum;
}

// Subtracting the returned value from y[i] gives the log-softmax of the row. Two equal elements at
// max give y = {0, 0}, a sum of 2 and a result of 0.693. An empty row returns logf(0), which is
// minus infinity.
double nabla_vec_log_sum_exp_f32(int n, float * y, const float * x, float max) {
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
        const float v = x[i] - max;
        y[i] = v;
        sum += (double) expf(v);
    }
    return (double) logf((float) sum);
}

// Computes v / (1 + exp(-v)). For a strongly negative v such as -200 the exponential becomes inf
// and the quotient -0, the correct limit.
void nabla_vec_silu_f32(int n, float * y, const float * x) {
    const __m256 one = _mm256_set1_ps(1.0f);
    // XOR with -0.0f flips just the sign bit, which negates the lanes.
    const __m256 neg = _mm256_set1_ps(-0.0f);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        _mm256_storeu_ps(y + i, _mm256_div_ps(v, _mm256_add_ps(one, nabla_fast_exp8(_mm256_xor_ps(v, neg)))));
    }
    for (; i < n; ++i) {
        const float v = x[i];
        y[i] = v / (expf(-v) + 1.0f);
    }
}

// The SiLU of x, multiplied by g as the last step. A block of x and g is loaded before y is
// stored, so writing in place works.
void nabla_vec_swiglu_f32(int n, float * y, const float * x, const float * g) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 neg = _mm256_set1_ps(-0.0f);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        const __m256 a = _mm256_div_ps(v, _mm256_add_ps(one, nabla_fast_exp8(_mm256_xor_ps(v, neg))));
        _mm256_storeu_ps(y + i, _mm256_mul_ps(a, _mm256_loadu_ps(g + i)));
    }
    for (; i < n; ++i) {
        const float v = x[i];
        y[i] = (v / (expf(-v) + 1.0f)) * g[i];
    }
}

namespace {

// erf(a) / a over z = a^2 in [0, 1] and erfc(a) exp(a^2) over a in [1, 4], as Chebyshev series
// (remainders below 1e-10).
const float k_erf_near[8] = {9.754769394e-01f, -1.422612051e-01f, 1.003558219e-02f, -5.768764700e-04f,
                             2.741993125e-05f, -1.104317551e-06f, 3.848875528e-08f, -1.180858217e-09f};
// Entry k weighs the Chebyshev polynomial T_k, with entry 0 at full weight. The argument runs from
// -1 at a = 1 to 1 at a = 4; at a = 1 the series gives 0.4276, which is erfc(1) * e.
const float k_erfc_far[14] = {2.444257528e-01f, -1.358986289e-01f, 3.563511415e-02f, -8.884098618e-03f,
                              2.118423998e-03f, -4.853987641e-04f, 1.072737545e-04f, -2.293663448e-05f,
                              4.756874692e-06f, -9.589944834e-07f, 1.882900688e-07f, -3.606320649e-08f,
                              6.747602090e-09f, -1.234906929e-09f};

// Clenshaw's recurrence, from the highest coefficient down, evaluates the series without forming
// the polynomials. u must lie in [-1, 1], where the series is valid; N comes from the array, so
// table and loop length can't drift apart.
template <int N> inline __m256 clenshaw8(const float (&c)[N], __m256 u) {
    const __m256 u2 = _mm256_add_ps(u, u);
    __m256 b1 = _mm256_setzero_ps();
    __m256 b2 = _mm256_setzero_ps();
    for (int k = N - 1; k >= 1; --k) {
        const __m256 b0 = _mm256_add_ps(_mm256_fmsub_ps(u2, b1, b2), _mm256_set1_ps(c[k]));
        b2 = b1;
        b1 = b0;
    }
    // The last step multiplies by u, not 2u, because T_1 is u and c[0] enters whole.
    return _mm256_add_ps(_mm256_fmsub_ps(u, b1, b2), _mm256_set1_ps(c[0]));
}

// erf of eight values.
inline __m256 erf8(__m256 t) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256 one = _mm256_set1_ps(1.0f);
    // erf is odd, so the work is done on |t| and the sign is put back at the end.
    const __m256 a = _mm256_andnot_ps(sign, t);
    const __m256 z = _mm256_mul_ps(a, a);
    // 2z - 1 maps z from [0, 1] to [-1, 1]. Lanes with a > 1 get a meaningless value here, which
    // the blend below discards.
    const __m256 near = _mm256_mul_ps(a, clenshaw8(k_erf_near, _mm256_fmsub_ps(_mm256_set1_ps(2.0f), z, one)));
    // Clamping keeps lanes outside [1, 4] within the series' domain, and exp(-a^2) no smaller than
    // exp(-16), so they can't push the exponential onto its slower split path.
    const __m256 af = _mm256_min_ps(_mm256_max_ps(a, one), _mm256_set1_ps(4.0f));
    // (2a - 5) / 3 takes a = 1 to -1 and a = 4 to 1.
    const __m256 uf =
        _mm256_mul_ps(_mm256_fmsub_ps(_mm256_set1_ps(2.0f), af, _mm256_set1_ps(5.0f)), _mm256_set1_ps(1.0f / 3.0f));
    const __m256 erfc =
        _mm256_mul_ps(nabla_fast_exp8(_mm256_xor_ps(_mm256_mul_ps(af, af), sign)), clenshaw8(k_erfc_far, uf));
    // Both series are computed for the full vector and the result is picked per lane; a = 1 itself
    // takes the far one.
    __m256 r = _mm256_blendv_ps(_mm256_sub_ps(one, erfc), near, _mm256_cmp_ps(a, one, _CMP_LT_OQ));
    // erfc(4) is about 1.5e-8, too small to move 1.0f, so returning exactly 1 from there on loses
    // nothing.
    r = _mm256_blendv_ps(r, one, _mm256_cmp_ps(a, _mm256_set1_ps(4.0f), _CMP_GE_OQ));
    return _mm256_or_ps(r, _mm256_and_ps(t, sign));
}

}   // namespace

// For v = 1 the erf of 0.7071 is 0.6827, and (0.6827 + 1) * 0.5 gives 0.8413. A NaN comes out of
// erf8 as an ordinary number, but the product with 0.5 * v makes it NaN again.
void nabla_vec_gelu_erf_f32(int n, float * y, const float * x) {
    const float sqrt_2_inv = 0.70710678118654752440084436210484f;
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 half = _mm256_set1_ps(0.5f);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        const __m256 e = erf8(_mm256_mul_ps(_mm256_set1_ps(sqrt_2_inv), v));
        _mm256_storeu_ps(y + i, _mm256_mul_ps(_mm256_add_ps(e, one), _mm256_mul_ps(half, v)));
    }
    for (; i < n; ++i) {
        const float v = x[i];
        y[i] = (erff(sqrt_2_inv * v) + 1.0f) * (0.5f * v);
    }
}

// Stored negative, so the product with v is directly the exponent and needs no sign flip.
static const float GELU_QUICK_COEF = -1.702f;

void nabla_vec_gelu_quick_f32(int n, float * y, const float * x) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 c = _mm256_set1_ps(GELU_QUICK_COEF);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        _mm256_storeu_ps(y + i, _mm256_div_ps(v, _mm256_add_ps(one, nabla_fast_exp8(_mm256_mul_ps(c, v)))));
    }
    for (; i < n; ++i) {
        const float v = x[i];
        // The tail takes the reciprocal first and then multiplies, while the blocks divide v
        // directly, so the two may round differently.
        y[i] = (1.0f / (expf(GELU_QUICK_COEF * v) + 1.0f)) * v;
    }
}

// The quick GELU of x scaled by g, with the same steps and grouping as nabla_vec_gelu_quick_f32
// before the final product.
void nabla_vec_geglu_quick_f32(int n, float * y, const float * x, const float * g) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 c = _mm256_set1_ps(GELU_QUICK_COEF);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        const __m256 a = _mm256_div_ps(v, _mm256_add_ps(one, nabla_fast_exp8(_mm256_mul_ps(c, v))));
        _mm256_storeu_ps(y + i, _mm256_mul_ps(a, _mm256_loadu_ps(g + i)));
    }
    for (; i < n; ++i) {
        const float v = x[i];
        y[i] = ((1.0f / (expf(GELU_QUICK_COEF * v) + 1.0f)) * v) * g[i];
    }
}
