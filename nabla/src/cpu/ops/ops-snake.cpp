// The snake activation y = x + beta * sin^2(alpha * x) (alpha, beta per channel) in one pass over
// x, for the five-node chain MUL, SIN, SQR, MUL, ADD the audio decoders build: one read of x and one
// write of y instead of five passes and four intermediate tensors. Each step rounds to f32 as the
// chain's nodes do; the sine is a vector polynomial, as close to sinf as the chain's own rounding.
#include "ops.h"

#include "cpu/vec/nabla-cpu-tables.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#endif

namespace {

// Beyond this the three-part reduction by pi loses bits; such lanes take sinf.
constexpr float SNAKE_REDUCE_MAX = 16384.0f;

#if defined(__AVX2__) && defined(__FMA__)
// sin(z) for |z| <= SNAKE_REDUCE_MAX: z = j pi + r with |r| <= pi/2 (pi in three parts, each
// product exact), then the odd Taylor series of sin(r) to r^13, whose remainder is below 1e-9.
// The sign (-1)^j is restored, so the value is the sine itself.
inline __m256 sin_reduced(__m256 z) {
    const __m256 j = _mm256_round_ps(_mm256_mul_ps(z, _mm256_set1_ps(0.318309886183790671538f)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fnmadd_ps(j, _mm256_set1_ps(3.140625f), z);
    r = _mm256_fnmadd_ps(j, _mm256_set1_ps(9.67502593994140625e-4f), r);
    r = _mm256_fnmadd_ps(j, _mm256_set1_ps(1.509957990978376432e-7f), r);
    const __m256 r2 = _mm256_mul_ps(r, r);
    __m256 p = _mm256_set1_ps(-1.0f / 6227020800.0f);
    p = _mm256_fmadd_ps(p, r2, _mm256_set1_ps(1.0f / 39916800.0f));
    p = _mm256_fmadd_ps(p, r2, _mm256_set1_ps(-1.0f / 362880.0f));
    p = _mm256_fmadd_ps(p, r2, _mm256_set1_ps(1.0f / 5040.0f));
    p = _mm256_fmadd_ps(p, r2, _mm256_set1_ps(-1.0f / 120.0f));
    p = _mm256_fmadd_ps(p, r2, _mm256_set1_ps(1.0f / 6.0f));
    // r - r^3 (1/6 - ...) written as r + r^3 (-p)
    const __m256 s = _mm256_fnmadd_ps(_mm256_mul_ps(r2, r), p, r);
    // odd j flips the sign: the low bit of j moved to the sign bit
    const __m256i odd = _mm256_slli_epi32(_mm256_cvtps_epi32(j), 31);
    return _mm256_xor_ps(s, _mm256_castsi256_ps(odd));
}
#endif

#if defined(__AVX2__) && defined(__FMA__)
// Eight values of one channel.
inline __m256 snake8(__m256 vx, __m256 va, __m256 vb) {
    const __m256 z = _mm256_mul_ps(vx, va);
    // NaN and large lanes fail the test and go the scalar way
    const __m256 abs_z = _mm256_and_ps(z, _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)));
    const __m256 ok = _mm256_cmp_ps(abs_z, _mm256_set1_ps(SNAKE_REDUCE_MAX), _CMP_LE_OQ);
    __m256 s = sin_reduced(z);
    if (_mm256_movemask_ps(ok) != 0xff) {
        alignas(32) float zs[8];
        alignas(32) float ss[8];
        _mm256_store_ps(zs, z);
        _mm256_store_ps(ss, s);
        for (int l = 0; l < 8; ++l) {
            if (!(std::fabs(zs[l]) <= SNAKE_REDUCE_MAX)) {
                ss[l] = sinf(zs[l]);
            }
        }
        s = _mm256_load_ps(ss);
    }
    const __m256 q = _mm256_mul_ps(_mm256_mul_ps(s, s), vb);
    return _mm256_add_ps(vx, q);
}

// r[j] = column j of the 8 x 8 block whose rows are r[0 .. 7].
inline void transpose8(__m256 r[8]) {
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}
#endif

// One value. With the vector sine it is one lane of snake8, so a value does not depend on whether
// a thread's slice put it in a block of 8 or in a slice's tail (slices follow the team size).
inline float snake1(float x, float a, float b) {
#if defined(__AVX2__) && defined(__FMA__)
    return _mm256_cvtss_f32(snake8(_mm256_set1_ps(x), _mm256_set1_ps(a), _mm256_set1_ps(b)));
#else
    const float s = sinf(x * a);
    const float q = (s * s) * b;
    return x + q;
#endif
}

// One row: n values of x with the channel's alpha a and beta b.
void snake_row(const float * x, float * y, int64_t n, float a, float b) {
    int64_t i = 0;
#if defined(__AVX2__) && defined(__FMA__)
    const __m256 va = _mm256_set1_ps(a);
    const __m256 vb = _mm256_set1_ps(b);
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(y + i, snake8(_mm256_loadu_ps(x + i), va, vb));
    }
#endif
    for (; i < n; ++i) {
        y[i] = snake1(x[i], a, b);
    }
}

// Channel-major x [C, T]: every column holds one value of each channel; threads take whole
// columns, starting on multiples of 16 values so no two share a cache line when C is small.
void snake_channel_major(const struct nabla_compute_params * params, const struct nabla_snake_operands * ops,
                         struct nabla_tensor * dst) {
    const int64_t c = dst->ne[0];
    const float * x = (const float *) ops->x->data;
    const float * a = (const float *) ops->alpha->data;
    const float * b = (const float *) ops->beta->data;
    float * y = (float *) dst->data;
    const int64_t cols = dst->ne[1];
    const int64_t per_line = c >= 16 ? 1 : (16 + c - 1) / c;
    const int64_t groups = (cols + per_line - 1) / per_line;
    const int64_t t0 = std::min(cols, groups * params->ith / params->nth * per_line);
    const int64_t t1 = std::min(cols, groups * (params->ith + 1) / params->nth * per_line);
    for (int64_t t = t0; t < t1; ++t) {
        const float * xc = x + t * c;
        float * yc = y + t * c;
        int64_t ch = 0;
#if defined(__AVX2__) && defined(__FMA__)
        for (; ch + 8 <= c; ch += 8) {
            _mm256_storeu_ps(yc + ch,
                             snake8(_mm256_loadu_ps(xc + ch), _mm256_loadu_ps(a + ch), _mm256_loadu_ps(b + ch)));
        }
#endif
        for (; ch < c; ++ch) {
            yc[ch] = snake1(xc[ch], a[ch], b[ch]);
        }
    }
}

}   // namespace

bool nabla_cpu_snake_operands(const struct nabla_tensor * mul0, const struct nabla_tensor * mul3,
                              const struct nabla_tensor * add, struct nabla_snake_operands * out) {
    const struct nabla_tensor * x = mul0->src[0];
    const struct nabla_tensor * alpha = mul0->src[1];
    if (x == nullptr || alpha == nullptr || !nabla_are_same_shape(x, mul0)) {
        return false;
    }
    const struct nabla_tensor * sqr =
        mul3->src[0] != nullptr && mul3->src[0]->op == NABLA_OP_SQR ? mul3->src[0] : mul3->src[1];
    const struct nabla_tensor * beta = sqr == mul3->src[0] ? mul3->src[1] : mul3->src[0];
    if (beta == nullptr || sqr == nullptr || sqr->op != NABLA_OP_SQR) {
        return false;
    }
    // the ADD adds the product to x itself
    const struct nabla_tensor * other = add->src[0] == mul3 ? add->src[1] : add->src[0];
    if (other != x || (add->src[0] != mul3 && add->src[1] != mul3)) {
        return false;
    }
    // channels along size 1 (time-major x) or along size 0 (channel-major x)
    const auto per_channel = [&](const struct nabla_tensor * v, bool cm) {
        return v->type == NABLA_TYPE_F32 && nabla_is_contiguous(v) && v->ne[0] == (cm ? x->ne[0] : 1) &&
               v->ne[1] == (cm ? 1 : x->ne[1]) && v->ne[2] == 1 && v->ne[3] == 1;
    };
    const bool cm = x->ne[0] > 1 && per_channel(alpha, true) && per_channel(beta, true);
    if (x->type != NABLA_TYPE_F32 || add->type != NABLA_TYPE_F32 ||
        (!cm && (!per_channel(alpha, false) || !per_channel(beta, false))) || !nabla_is_contiguous(x) ||
        !nabla_is_contiguous(add) || (cm && (x->ne[2] != 1 || x->ne[3] != 1))) {
        return false;
    }
    out->x = x;
    out->alpha = alpha;
    out->beta = beta;
    out->channel_major = cm;
    return true;
}

void nabla_compute_forward_snake_fused(const struct nabla_compute_params * params,
                                       const struct nabla_snake_operands * ops, struct nabla_tensor * dst) {
    if (ops->channel_major) {
        snake_channel_major(params, ops, dst);
        return;
    }
    const int64_t n = dst->ne[0];
    const int64_t c = dst->ne[1];
    const int64_t rows = nabla_nrows(dst);
    const float * x = (const float *) ops->x->data;
    const float * a = (const float *) ops->alpha->data;
    const float * b = (const float *) ops->beta->data;
    float * y = (float *) dst->data;
    // whole rows per thread when there are enough of them, else slices of every row
    const int nth = params->nth;
    const int ith = params->ith;
    if (rows >= nth) {
        const int64_t r0 = rows * ith / nth;
        const int64_t r1 = rows * (ith + 1) / nth;
        for (int64_t r = r0; r < r1; ++r) {
            snake_row(x + r * n, y + r * n, n, a[r % c], b[r % c]);
        }
        return;
    }
    for (int64_t r = 0; r < rows; ++r) {
        // slices start on multiples of 16 values, so no two threads share a cache line
        const int64_t blocks = (n + 15) / 16;
        const int64_t i0 = std::min(n, blocks * ith / nth * 16);
        const int64_t i1 = std::min(n, blocks * (ith + 1) / nth * 16);
        if (i1 > i0) {
            snake_row(x + r * n + i0, y + r * n + i0, i1 - i0, a[r % c], b[r % c]);
        }
    }
}

void nabla_compute_forward_snake_fused_transposed(const struct nabla_compute_params * params,
                                                  const struct nabla_snake_operands * ops, struct nabla_tensor * dst,
                                                  int64_t lead) {
    const int64_t T = ops->x->ne[0];
    const int64_t C = ops->x->ne[1];
    const int64_t rows = dst->ne[1];   // lead zero rows, T rows of values, zero rows after
    const float * x = (const float *) ops->x->data;
    const float * a = (const float *) ops->alpha->data;
    const float * b = (const float *) ops->beta->data;
    float * y = (float *) dst->data;
    // whole blocks of 8 output rows per thread, so no two threads write one block's rows
    const int64_t blocks = (rows + 7) / 8;
    const int64_t r0 = std::min(rows, blocks * params->ith / params->nth * 8);
    const int64_t r1 = std::min(rows, blocks * (params->ith + 1) / params->nth * 8);
    for (int64_t r = r0; r < r1; ++r) {
        if (r < lead || r >= lead + T) {
            memset(y + r * C, 0, (size_t) C * sizeof(float));
        }
    }
    const int64_t t0 = std::max<int64_t>(r0 - lead, 0);
    const int64_t t1 = std::min<int64_t>(r1 - lead, T);
    int64_t c = 0;
#if defined(__AVX2__) && defined(__FMA__)
    // 8 channels x 8 times at a time, turned in registers: rows of the result stay whole lines
    for (; c + 8 <= C; c += 8) {
        int64_t t = t0;
        for (; t + 8 <= t1; t += 8) {
            __m256 v[8];
            for (int k = 0; k < 8; ++k) {
                v[k] = snake8(_mm256_loadu_ps(x + (c + k) * T + t), _mm256_set1_ps(a[c + k]), _mm256_set1_ps(b[c + k]));
            }
            transpose8(v);
            for (int j = 0; j < 8; ++j) {
                _mm256_storeu_ps(y + (lead + t + j) * C + c, v[j]);
            }
        }
        for (; t < t1; ++t) {
            for (int k = 0; k < 8; ++k) {
                y[(lead + t) * C + c + k] = snake1(x[(c + k) * T + t], a[c + k], b[c + k]);
            }
        }
    }
#endif
    for (; c < C; ++c) {
        for (int64_t t = t0; t < t1; ++t) {
            y[(lead + t) * C + c] = snake1(x[c * T + t], a[c], b[c]);
        }
    }
}
