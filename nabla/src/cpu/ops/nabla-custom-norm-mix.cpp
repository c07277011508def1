// Two fused CUSTOM operations of the recurrent (token-shift) models, each one node where the plain
// form takes three to five: a row norm with its learned scale and shift, and the token-shift
// interpolation that makes several mixed copies of a token from it and its predecessor. Decoding
// one token runs dozens of these per layer, and each saved node saves a team barrier.
#include "nabla-custom.h"
#include "base/nabla-impl.h"

#include <immintrin.h>
#include <math.h>
#include <string.h>

#include <cstdint>

namespace {

// Size of the pointer table on the stack of nabla_token_shift_mix_compute; the builder rejects a
// larger slice count.
constexpr int64_t k_max_slices = 64;

// Undoes the memcpy in nabla_norm_affine that stores eps as an integer. Copying the bits keeps the
// value exact, where a numeric cast would turn a small eps into 0.
float bits_to_f32(uint32_t bits) {
    float f;
    memcpy(&f, &bits, sizeof(f));
    return f;
}

// Halves the vector three times: 1 to 8 become 6, 8, 10, 12, then 16 and 20 in the low pair, then
// 36.
float hsum8(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

// Sums of x and of (x - mean)^2 over float lanes of 32 elements, finished in double.
double sum_f32(const float * x, int64_t n) {
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    int64_t i = 0;
    // For n = 70 the lanes take 64 elements and the last 6 are added one by one in double.
    for (; i + 32 <= n; i += 32) {
        a0 = _mm256_add_ps(a0, _mm256_loadu_ps(x + i));
        a1 = _mm256_add_ps(a1, _mm256_loadu_ps(x + i + 8));
        a2 = _mm256_add_ps(a2, _mm256_loadu_ps(x + i + 16));
        a3 = _mm256_add_ps(a3, _mm256_loadu_ps(x + i + 24));
    }
    // The lanes are still joined in f32; only the tail sum that follows is in double.
    double s = (double) hsum8(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
    for (; i < n; ++i) {
        s += (double) x[i];
    }
    return s;
}

// Takes the mean as an argument, so sum_f32 has to run over the row first. Summing squared
// deviations avoids the cancellation that subtracting the squared mean from a mean of squares
// suffers when the mean is large beside the spread.
double sum_sq_dev_f32(const float * x, int64_t n, float mean) {
    const __m256 m = _mm256_set1_ps(mean);
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(x + i), m);
        const __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(x + i + 8), m);
        const __m256 d2 = _mm256_sub_ps(_mm256_loadu_ps(x + i + 16), m);
        const __m256 d3 = _mm256_sub_ps(_mm256_loadu_ps(x + i + 24), m);
        a0 = _mm256_fmadd_ps(d0, d0, a0);
        a1 = _mm256_fmadd_ps(d1, d1, a1);
        a2 = _mm256_fmadd_ps(d2, d2, a2);
        a3 = _mm256_fmadd_ps(d3, d3, a3);
    }
    double s = (double) hsum8(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
    for (; i < n; ++i) {
        const double d = (double) x[i] - (double) mean;
        s += d * d;
    }
    return s;
}

// Rows of the learned vector that one row of the input uses: w holds k rows of ne0 and input row
// r takes row r % k.
const float * affine_row(const struct nabla_tensor * w, int64_t ne0, int64_t r) {
    // A null result tells the caller to leave out the scale or shift step.
    if (w == nullptr) {
        return nullptr;
    }
    // affine_fits has ensured a whole number of rows, at least one, so the remainder is defined.
    // With ne0 = 512 and 1536 elements k is 3, and input row 4 uses learned row 1.
    const int64_t k = nabla_nelements(w) / ne0;
    return (const float *) w->data + (r % k) * ne0;
}

// An absent vector passes. A present one must be contiguous, because affine_row steps through it
// by ne0 floats, and non-empty, because its row count becomes a divisor.
bool affine_fits(const struct nabla_tensor * w, int64_t ne0) {
    return w == nullptr || (w->type == NABLA_TYPE_F32 && nabla_is_contiguous(w) && nabla_nelements(w) > 0 &&
                            nabla_nelements(w) % ne0 == 0);
}

}   // namespace

// ---------------------------------------------------------------------------------------------
// row norm with a learned scale and shift
// ---------------------------------------------------------------------------------------------

struct nabla_tensor * nabla_norm_affine(struct nabla_context * ctx, struct nabla_tensor * x, struct nabla_tensor * w,
                                        struct nabla_tensor * b, float eps) {
    // The row length is checked for zero before affine_fits takes a remainder by it; the compute
    // function also divides by it.
    NABLA_ASSERT(x->type == NABLA_TYPE_F32 && x->nb[0] == sizeof(float) && x->ne[0] > 0);
    NABLA_ASSERT(affine_fits(w, x->ne[0]) && affine_fits(b, x->ne[0]));

    // the learned vectors present follow x as sources (scale first); which ones are present
    // travels in the high half of the user-data word, eps in its low half
    static_assert(sizeof(uintptr_t) == 8, "the user-data word holds two 32-bit halves");
    struct nabla_tensor * args[3] = {x, w, b};
    int n_args = 1;
    if (w != nullptr || b != nullptr) {
        // A shift without a scale moves up to slot 1, so the sources have no gap and n_args counts
        // exactly those present.
        args[1] = w != nullptr ? w : b;
        n_args = 2;
        if (w != nullptr && b != nullptr) {
            n_args = 3;
        }
    }
    uint32_t eps_bits;
    memcpy(&eps_bits, &eps, sizeof(eps_bits));
    // The cast widens the flags before the shift, as a 32-bit value can't be shifted by 32. With
    // both vectors and eps = 1e-5, whose bits are 0x3727C5AC, the word is 0x33727C5AC.
    const uintptr_t kinds = (uintptr_t) ((w != nullptr ? 1u : 0u) | (b != nullptr ? 2u : 0u)) << 32;
    void * userdata = (void *) ((uintptr_t) eps_bits | kinds);
    return nabla_custom_4d(ctx, NABLA_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, n_args,
                           nabla_norm_affine_compute, -1, userdata);
}

// Each row takes three passes: the mean, the variance around it, then the normalized output with
// scale and shift. Rows don't depend on each other.
void nabla_norm_affine_compute(struct nabla_tensor * dst, int ith, int nth, void * userdata) {
    const struct nabla_tensor * x = dst->src[0];
    const uint32_t kinds = (uint32_t) ((uintptr_t) userdata >> 32);
    const float eps = bits_to_f32((uint32_t) (uintptr_t) userdata);
    const struct nabla_tensor * w = (kinds & 1u) != 0 ? dst->src[1] : nullptr;
    // The shift sits in slot 2 behind a scale and in slot 1 without one, matching how the builder
    // packed the sources.
    const struct nabla_tensor * b = (kinds & 2u) != 0 ? dst->src[(kinds & 1u) != 0 ? 2 : 1] : nullptr;

    const int64_t n = x->ne[0];
    const int64_t ne1 = x->ne[1], ne2 = x->ne[2];
    const int64_t rows = ne1 * ne2 * x->ne[3];
    // Threads take rows in turn: with 4 threads, thread 1 does rows 1, 5, 9 and so on. A thread
    // whose index is not below the row count does nothing.
    for (int64_t r = ith; r < rows; r += nth) {
        // With ne1 = 4 and ne2 = 3, row 17 is i1 = 1, i2 = 4 % 3 = 1 and i3 = 17 / 12 = 1.
        const int64_t i1 = r % ne1, i2 = (r / ne1) % ne2, i3 = r / (ne1 * ne2);
        const float * xr = (const float *) ((const char *) x->data + i1 * x->nb[1] + i2 * x->nb[2] + i3 * x->nb[3]);
        float * yr = (float *) ((char *) dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);

        const float mean = (float) (sum_f32(xr, n) / (double) n);
        // Divides by n, not n - 1: a row of 1 and 3 has mean 2 and variance 1.
        const float var = (float) (sum_sq_dev_f32(xr, n, mean) / (double) n);
        // eps is added inside the root, so with a positive eps a constant row, whose variance is
        // 0, gets a finite scale and normalizes to zeros.
        const float scale = 1.0f / sqrtf(var + eps);
        const float * wr = affine_row(w, n, r);
        const float * br = affine_row(b, n, r);

        const __m256 vm = _mm256_set1_ps(mean);
        const __m256 vs = _mm256_set1_ps(scale);
        int64_t i = 0;
        for (; i + 8 <= n; i += 8) {
            __m256 y = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(xr + i), vm), vs);
            if (wr != nullptr) {
                y = _mm256_mul_ps(y, _mm256_loadu_ps(wr + i));
            }
            if (br != nullptr) {
                y = _mm256_add_ps(y, _mm256_loadu_ps(br + i));
            }
            _mm256_storeu_ps(yr + i, y);
        }
        // Repeats the vector steps in the same order, scale before shift, for the last n % 8
        // elements.
        for (; i < n; ++i) {
            float y = (xr[i] - mean) * scale;
            if (wr != nullptr) {
                y *= wr[i];
            }
            if (br != nullptr) {
                y += br[i];
            }
            yr[i] = y;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// token-shift interpolation
// ---------------------------------------------------------------------------------------------

struct nabla_tensor * nabla_token_shift_mix(struct nabla_context * ctx, struct nabla_tensor * x,
                                            struct nabla_tensor * prev, struct nabla_tensor ** mus, int n_mu,
                                            struct nabla_tensor * delta) {
    // The 3 stands for x, prev and delta; the slot for delta is counted even when it is null.
    NABLA_ASSERT(n_mu >= 1 && n_mu + 3 <= NABLA_MAX_SRC);
    NABLA_ASSERT(x->type == NABLA_TYPE_F32 && prev->type == NABLA_TYPE_F32);
    NABLA_ASSERT(x->nb[0] == sizeof(float) && prev->nb[0] == sizeof(float) && x->ne[3] == 1);
    // The compute function uses the same row indices for x and prev, so their shapes must agree.
    NABLA_ASSERT(nabla_are_same_shape(x, prev));
    const int64_t E = x->ne[0];
    const int64_t T = x->ne[1] * x->ne[2];
    int64_t S = 0;
    for (int j = 0; j < n_mu; ++j) {
        NABLA_ASSERT(affine_fits(mus[j], E));
        // One tensor may carry several slices: two tensors of 1 and 4 rows give S = 5 with n_mu =
        // 2.
        S += nabla_nelements(mus[j]) / E;
    }
    NABLA_ASSERT(S <= k_max_slices);
    NABLA_ASSERT(delta == nullptr ||
                 (delta->type == NABLA_TYPE_F32 && nabla_is_contiguous(delta) && nabla_nelements(delta) == E * T * S));

    struct nabla_tensor * args[NABLA_MAX_SRC];
    args[0] = x;
    args[1] = prev;
    for (int j = 0; j < n_mu; ++j) {
        args[2 + j] = mus[j];
    }
    int n_args = 2 + n_mu;
    if (delta != nullptr) {
        args[n_args++] = delta;
    }
    // Bits 0 to 7 hold n_mu and bit 8 the delta flag. The count fits, since each tensor adds at
    // least one slice and S is at most 64.
    void * userdata = (void *) (uintptr_t) ((uint32_t) n_mu | (delta != nullptr ? 0x100u : 0u));
    return nabla_custom_4d(ctx, NABLA_TYPE_F32, E, T, S, 1, args, n_args, nabla_token_shift_mix_compute, -1, userdata);
}

// Each output is x + (prev - x) * m, where m is the learned offset plus delta if given. So m = 0
// yields x and m = 1 yields prev; x = 2, prev = 6 and m = 0.25 give 3.
void nabla_token_shift_mix_compute(struct nabla_tensor * dst, int ith, int nth, void * userdata) {
    const int n_mu = (int) ((uintptr_t) userdata & 0xffu);
    const bool has_delta = ((uintptr_t) userdata & 0x100u) != 0;
    const struct nabla_tensor * x = dst->src[0];
    const struct nabla_tensor * prev = dst->src[1];
    // delta is the last source, after the n_mu offset tensors.
    const float * delta = has_delta ? (const float *) dst->src[2 + n_mu]->data : nullptr;

    const int64_t E = dst->ne[0], T = dst->ne[1], S = dst->ne[2];
    const int64_t ne1 = x->ne[1];

    // slices of the learned offsets in output order
    const float * mu[k_max_slices];
    int64_t n_slices = 0;
    // Flattens the offset tensors into one pointer per slice, so the main loop can index by s
    // alone. The bound on S also keeps the writes inside mu.
    for (int j = 0; j < n_mu && n_slices < S; ++j) {
        const struct nabla_tensor * m = dst->src[2 + j];
        const int64_t k = nabla_nelements(m) / E;
        for (int64_t s = 0; s < k && n_slices < S; ++s) {
            mu[n_slices++] = (const float *) m->data + s * E;
        }
    }
    // The loop below reads mu[s] for s up to S - 1, so each of those entries must have been set.
    NABLA_ASSERT(n_slices == S);

    // decoding has one row per slice: rows are cut into column blocks so every thread has work
    const int64_t block = 256;
    // Rounded up so a partial block counts: E = 600 gives 3 blocks of 256, 256 and 88 columns.
    const int64_t n_cols = (E + block - 1) / block;
    const int64_t units = T * S * n_cols;
    const int64_t u0 = units * ith / nth, u1 = units * (ith + 1) / nth;
    for (int64_t u = u0; u < u1; ++u) {
        // Column blocks vary fastest, then tokens, then slices. With 3 column blocks and T = 2,
        // unit 10 is c = 1 and row = 3, hence t = 1 and s = 1.
        const int64_t c = u % n_cols, row = u / n_cols;
        const int64_t t = row % T, s = row / T;
        // T joined dimensions 1 and 2 of x, so t is split again to apply their separate strides.
        const int64_t i1 = t % ne1, i2 = t / ne1;
        const float * xr = (const float *) ((const char *) x->data + i1 * x->nb[1] + i2 * x->nb[2]);
        const float * pr = (const float *) ((const char *) prev->data + i1 * prev->nb[1] + i2 * prev->nb[2]);
        const float * mr = mu[s];
        // delta and the output share one packed order, E within T within S, and are addressed
        // without strides.
        const float * dr = delta != nullptr ? delta + (s * T + t) * E : nullptr;
        float * yr = (float *) dst->data + (s * T + t) * E;

        // The last block is cut at E. As 256 is a multiple of 8, only that block can leave columns
        // for the scalar loop: E = 260 leaves 4.
        const int64_t e0 = c * block, e1 = e0 + block < E ? e0 + block : E;
        int64_t e = e0;
        for (; e + 8 <= e1; e += 8) {
            const __m256 xv = _mm256_loadu_ps(xr + e);
            __m256 m = _mm256_loadu_ps(mr + e);
            if (dr != nullptr) {
                m = _mm256_add_ps(m, _mm256_loadu_ps(dr + e));
            }
            _mm256_storeu_ps(yr + e, _mm256_fmadd_ps(_mm256_sub_ps(_mm256_loadu_ps(pr + e), xv), m, xv));
        }
        for (; e < e1; ++e) {
            const float m = dr != nullptr ? mr[e] + dr[e] : mr[e];
            // fmaf rounds once, like the vector fused multiply-add, so a column's value doesn't
            // depend on which loop computes it.
            yr[e] = fmaf(pr[e] - xr[e], m, xr[e]);
        }
    }
}
