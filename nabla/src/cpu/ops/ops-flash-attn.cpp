// FLASH_ATTN_EXT and FLASH_ATTN_EXT_BANDED: softmax(scale * q.k (soft-capped) + slope * mask
// [+ relative logit]) . v per query row with an online softmax, optional sinks, selected key/value
// rows and grouped-query heads.
//
// Three paths compute the same rows:
// - one-row: one query row over a key range, the query converted once into the keys' dot type;
// - split-KV: a single query row per head over many keys, or a few rows of sequences of their own
//   (a decode step of several streams), each row over its own keys; every thread takes a slice of
//   a row's keys and writes an unnormalised record (M, S, accumulator), a reduction merges the
//   records; a slice runs the heads of one key/value head together, a block of keys at a time;
// - tiled: up to 64 query rows of a head against 64 keys at a time with two small f32 matrix
//   products.
//
// Key/value row indices read from the kv_rows tensor are data: a non-negative entry must name an
// existing row (checked), a negative one marks an empty slot that contributes nothing in every
// path.
#include "ops.h"

#include "cpu/vec/nabla-cpu-tables.h"
#include "cpu/quant-dot/nabla-cpu-traits.h"
#include "cpu/vec/simd-mappings.h"
#include "cpu/vec/vec.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr int FA_TILE_Q = 64;
constexpr int FA_TILE_KV = 64;
// fewest query rows of a head that take the tiled path: below, the one-row path costs less than
// transposing a tile of keys for them
constexpr int FA_TILED_MIN_Q = 8;

// The shape and stride preconditions, with the names of the assertion texts.
void fa_check_shapes(const struct nabla_tensor * dst) {
    const struct nabla_tensor * q = dst->src[0];
    const struct nabla_tensor * k = dst->src[1];
    const struct nabla_tensor * v = dst->src[2];

    const int64_t DK = k->ne[0];
    const int64_t DV = v->ne[0];
    const int64_t N = q->ne[1];
    const int64_t neq0 = q->ne[0];
    const int64_t ne0 = dst->ne[0];
    const int64_t ne2 = dst->ne[2];
    const size_t nbq0 = q->nb[0];
    const size_t nbk0 = k->nb[0];
    const size_t nbv0 = v->nb[0];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

    NABLA_ASSERT(ne0 == DV);
    NABLA_ASSERT(ne2 == N);
    NABLA_ASSERT(nbq0 == nabla_type_size(q->type));
    NABLA_ASSERT(nbk0 == nabla_type_size(k->type));
    NABLA_ASSERT(nbv0 == nabla_type_size(v->type));
    NABLA_ASSERT(neq0 == DK);
    NABLA_ASSERT(nb0 == sizeof(float));
    NABLA_ASSERT(nb0 <= nb1);
    NABLA_ASSERT(nb1 <= nb2);
    NABLA_ASSERT(nb2 <= nb3);
}

// Everything a path needs of the node, derived once per call.
struct fa_node {
    const struct nabla_tensor * q;
    const struct nabla_tensor * k;
    const struct nabla_tensor * v;
    const struct nabla_tensor * mask;
    const struct nabla_tensor * sinks;
    const struct nabla_tensor * kv_rows;
    const struct nabla_tensor * rel;

    int64_t DK, DV, N, n_head, ne3;
    int64_t n_kv;     // rows of k
    int64_t n_keys;   // key positions of a row: n_sel with kv_rows, else n_kv
    int64_t rk2, rk3, rv2, rv3;

    float scale;   // already divided by the soft cap when there is one
    float max_bias;
    float softcap;
    uint32_t n_pow2;
    float m0, m1;

    explicit fa_node(const struct nabla_tensor * dst) {
        q = dst->src[0];
        k = dst->src[1];
        v = dst->src[2];
        mask = dst->src[3];
        sinks = dst->src[4];
        kv_rows = dst->src[5];
        rel = dst->src[6];

        DK = k->ne[0];
        DV = v->ne[0];
        N = q->ne[1];
        n_head = q->ne[2];
        ne3 = q->ne[3];
        n_kv = k->ne[1];
        n_keys = kv_rows != nullptr ? kv_rows->ne[0] : n_kv;

        // a missing head or batch extent leaves no rows; keep the ratios usable anyway
        rk2 = k->ne[2] > 0 && n_head / k->ne[2] > 0 ? n_head / k->ne[2] : 1;
        rk3 = k->ne[3] > 0 && ne3 / k->ne[3] > 0 ? ne3 / k->ne[3] : 1;
        rv2 = v->ne[2] > 0 && n_head / v->ne[2] > 0 ? n_head / v->ne[2] : 1;
        rv3 = v->ne[3] > 0 && ne3 / v->ne[3] > 0 ? ne3 / v->ne[3] : 1;

        scale = nabla_get_op_params_f32(dst, 0);
        max_bias = nabla_get_op_params_f32(dst, 1);
        softcap = nabla_get_op_params_f32(dst, 2);
        if (softcap != 0.0f) {
            scale /= softcap;
        }

        const uint32_t nh = (uint32_t) n_head;
        n_pow2 = nh > 0 ? 1u << (uint32_t) floor(log2((double) nh)) : 1u;
        m0 = powf(2.0f, -(max_bias) / (float) n_pow2);
        m1 = powf(2.0f, -(max_bias * 0.5f) / (float) n_pow2);
    }

    float slope(int64_t iq2) const {
        if (max_bias <= 0.0f) {
            return 1.0f;
        }
        const uint32_t h = (uint32_t) iq2;
        return h < n_pow2 ? powf(m0, (float) (h + 1)) : powf(m1, (float) (2 * (h - n_pow2) + 1));
    }

    const nabla_fp16_t * mask_row(int64_t iq1, int64_t iq2, int64_t iq3) const {
        return (const nabla_fp16_t *) ((const char *) mask->data + iq1 * mask->nb[1] +
                                       (iq2 % mask->ne[2]) * mask->nb[2] + (iq3 % mask->ne[3]) * mask->nb[3]);
    }

    const int32_t * kv_list(int64_t iq3) const {
        return (const int32_t *) ((const char *) kv_rows->data + iq3 * kv_rows->nb[1]);
    }

    // The key/value row of position ic, or -1 for an empty slot.
    int64_t kv_index(const int32_t * list, int64_t ic) const {
        if (list == nullptr) {
            return ic;
        }
        const int64_t p = list[ic];
        if (p < 0) {
            return -1;
        }
        NABLA_ASSERT(p < k->ne[1] && p < v->ne[1]);
        return p;
    }

    float sink(int64_t iq1, int64_t iq2, int64_t iq3) const {
        const char * p = (const char *) sinks->data + iq2 * sinks->nb[0];
        if (sinks->ne[1] > 1) {
            p += iq1 * sinks->nb[1];
        }
        if (sinks->ne[2] > 1) {
            p += iq3 * sinks->nb[2];
        }
        float s;
        memcpy(&s, p, sizeof(s));
        return s;
    }

    float rel_logit(int64_t r, int64_t iq1, int64_t iq2, int64_t iq3) const {
        const char * p = (const char *) rel->data + r * rel->nb[0] + iq2 * rel->nb[1] + iq1 * rel->nb[2] +
                         (iq3 % rel->ne[3]) * rel->nb[3];
        switch (rel->type) {
            case NABLA_TYPE_F32: {
                float f;
                memcpy(&f, p, sizeof(f));
                return f;
            }
            case NABLA_TYPE_F16: {
                nabla_fp16_t h;
                memcpy(&h, p, sizeof(h));
                return nabla_table_f32_f16[h];
            }
            case NABLA_TYPE_BF16: {
                uint16_t h;
                memcpy(&h, p, sizeof(h));
                const uint32_t u = (uint32_t) h << 16;
                float f;
                memcpy(&f, &u, sizeof(f));
                return f;
            }
            default: NABLA_ABORT("banded flash attention: unsupported rel_logits type");
        }
    }

    // Byte offset of the output row of (iq1, iq2, iq3); heads of one position are adjacent.
    size_t out_offset(const struct nabla_tensor * dst, int64_t iq1, int64_t iq2, int64_t iq3) const {
        return (size_t) ((iq3 * dst->ne[2] + iq1) * dst->ne[1] + iq2) * dst->nb[1];
    }
};

inline size_t fa_row_scratch_floats(const fa_node & fa) { return (size_t) (fa.DK + 2 * fa.DV + 16); }

// y = b * x + a * y, each product and the sum rounded separately.
inline void merge_scaled(int n, float * y, const float * x, float a, float b) {
    const __m256 va = _mm256_set1_ps(a);
    const __m256 vb = _mm256_set1_ps(b);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 t =
            _mm256_add_ps(_mm256_mul_ps(vb, _mm256_loadu_ps(x + i)), _mm256_mul_ps(va, _mm256_loadu_ps(y + i)));
        _mm256_storeu_ps(y + i, t);
    }
    for (; i < n; ++i) {
        y[i] = b * x[i] + a * y[i];
    }
}

// Maximum of 64 scores, starting from -infinity.
inline float max64(const float * x) {
    __m256 m0 = _mm256_max_ps(_mm256_loadu_ps(x + 0), _mm256_loadu_ps(x + 8));
    __m256 m1 = _mm256_max_ps(_mm256_loadu_ps(x + 16), _mm256_loadu_ps(x + 24));
    __m256 m2 = _mm256_max_ps(_mm256_loadu_ps(x + 32), _mm256_loadu_ps(x + 40));
    __m256 m3 = _mm256_max_ps(_mm256_loadu_ps(x + 48), _mm256_loadu_ps(x + 56));
    m0 = _mm256_max_ps(_mm256_max_ps(m0, m1), _mm256_max_ps(m2, m3));
    __m128 t = _mm_max_ps(_mm256_castps256_ps128(m0), _mm256_extractf128_ps(m0, 1));
    t = _mm_max_ps(t, _mm_movehl_ps(t, t));
    t = _mm_max_ss(t, _mm_movehdup_ps(t));
    const float m = _mm_cvtss_f32(t);
    return m > -INFINITY ? m : -INFINITY;
}

// x[i] = exp(x[i] - max) for 64 scores; returns their sum, kept in vector lanes to the end (one
// horizontal sum a row, not one per 8 scores).
inline float exp_sum64(float * x, float max) {
    const __m256 vmax = _mm256_set1_ps(max);
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    for (int i = 0; i < 64; i += 16) {
        const __m256 a = nabla_fast_exp8(_mm256_sub_ps(_mm256_loadu_ps(x + i), vmax));
        const __m256 b = nabla_fast_exp8(_mm256_sub_ps(_mm256_loadu_ps(x + i + 8), vmax));
        _mm256_storeu_ps(x + i, a);
        _mm256_storeu_ps(x + i + 8, b);
        acc0 = _mm256_add_ps(acc0, a);
        acc1 = _mm256_add_ps(acc1, b);
    }
    return nabla_simd::hsum_pairs(_mm256_add_ps(acc0, acc1));
}

// An 8 x 8 block: r[t] holds elements 0..7 of row t; writes column i of the block to dst + i * ld.
inline void transpose8_store(const __m256 r[8], float * dst, size_t ld) {
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
    _mm256_storeu_ps(dst + 0 * ld, _mm256_permute2f128_ps(u0, u4, 0x20));
    _mm256_storeu_ps(dst + 1 * ld, _mm256_permute2f128_ps(u1, u5, 0x20));
    _mm256_storeu_ps(dst + 2 * ld, _mm256_permute2f128_ps(u2, u6, 0x20));
    _mm256_storeu_ps(dst + 3 * ld, _mm256_permute2f128_ps(u3, u7, 0x20));
    _mm256_storeu_ps(dst + 4 * ld, _mm256_permute2f128_ps(u0, u4, 0x31));
    _mm256_storeu_ps(dst + 5 * ld, _mm256_permute2f128_ps(u1, u5, 0x31));
    _mm256_storeu_ps(dst + 6 * ld, _mm256_permute2f128_ps(u2, u6, 0x31));
    _mm256_storeu_ps(dst + 7 * ld, _mm256_permute2f128_ps(u3, u7, 0x31));
}

// n (a multiple of 8) mask values widened and multiplied by the slope, as the table lookup does;
// true when all of them are -infinity.
inline bool mask_row_f32(int n, float * y, const nabla_fp16_t * x, float slope) {
    const __m256 vs = _mm256_set1_ps(slope);
    const __m256 ninf = _mm256_set1_ps(-INFINITY);
    int all = 0xFF;
    for (int i = 0; i < n; i += 8) {
        const __m256 v = _mm256_mul_ps(vs, _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) (x + i))));
        _mm256_storeu_ps(y + i, v);
        all &= _mm256_movemask_ps(_mm256_cmp_ps(v, ninf, _CMP_EQ_OQ));
    }
    return all == 0xFF;
}

// Adds the relative logits to a tile of scores (row tq at St + tq * ld, keys kt0 .. kt0 + W - 1):
// query row iq1 + tq sits at key position iq1 + tq + n_kv - N, and a key r positions behind it
// takes bucket r when r < rel_extent. The same sum, in the same order, as the one-row path.
void add_rel_band(const fa_node & fa, float * St, int ld, int64_t iq1, int64_t iq2, int64_t iq3, int tile_rows,
                  int64_t kt0, int W) {
    const int64_t E = fa.rel->ne[0];
    const bool f32 = fa.rel->type == NABLA_TYPE_F32 && fa.rel->nb[0] == sizeof(float);
    for (int tq = 0; tq < tile_rows; ++tq) {
        const int64_t qpos = iq1 + tq + fa.n_kv - fa.N;
        // keys qpos - E + 1 .. qpos, clipped to the tile
        const int64_t k0 = std::max<int64_t>(kt0, qpos - E + 1);
        const int64_t k1 = std::min<int64_t>(kt0 + W, qpos + 1);
        if (k0 >= k1) {
            continue;
        }
        float * srow = St + (size_t) tq * ld - kt0;
        if (f32) {
            const float * rp = (const float *) ((const char *) fa.rel->data + iq2 * fa.rel->nb[1] +
                                                (iq1 + tq) * fa.rel->nb[2] + (iq3 % fa.rel->ne[3]) * fa.rel->nb[3]);
            for (int64_t kc = k0; kc < k1; ++kc) {
                srow[kc] += rp[qpos - kc];
            }
        } else {
            for (int64_t kc = k0; kc < k1; ++kc) {
                srow[kc] += fa.rel_logit(qpos - kc, iq1 + tq, iq2, iq3);
            }
        }
    }
}

}   // namespace

// ---------------------------------------------------------------------------------------------
// one-row path
// ---------------------------------------------------------------------------------------------

void nabla_flash_attn_ext_rows(const struct nabla_compute_params * params, struct nabla_tensor * dst, int64_t ir0,
                               int64_t ir1, int64_t ic0, int64_t ic1, float * rec, int64_t rec_stride) {
    fa_check_shapes(dst);
    const fa_node fa(dst);

    const struct nabla_type_traits_cpu * kt = nabla_get_type_traits_cpu(fa.k->type);
    const enum nabla_type k_vec_dot_type = kt->vec_dot_type;
    const nabla_vec_dot_t kq_vec_dot = kt->vec_dot;
    const nabla_from_float_t q_to_vec_dot = nabla_get_type_traits_cpu(k_vec_dot_type)->from_float;
    const nabla_to_float_t v_to_float = nabla_get_type_traits(fa.v->type)->to_float;

    NABLA_ASSERT((q_to_vec_dot != nullptr && kq_vec_dot != nullptr) && "fattn: unsupported K-type");
    NABLA_ASSERT((fa.v->type == NABLA_TYPE_F32 || v_to_float != nullptr) && "fattn: unsupported V-type");

    if (ir0 >= ir1) {
        return;
    }

    const int DK = (int) fa.DK;
    const int DV = (int) fa.DV;

    float * block = (float *) params->wdata + (size_t) params->ith * fa_row_scratch_floats(fa);
    float * VKQ32 = block;         // output accumulator
    float * V32 = block + DV;      // value row converted to f32
    void * Q_q = block + 2 * DV;   // query row in the keys' dot type

    const bool v_f16 = fa.v->type == NABLA_TYPE_F16;
    const bool v_f32 = fa.v->type == NABLA_TYPE_F32;
    const int64_t rel_extent = fa.rel != nullptr ? fa.rel->ne[0] : 0;

    for (int64_t ir = ir0; ir < ir1; ++ir) {
        const int64_t iq3 = ir / (fa.n_head * fa.N);
        const int64_t iq2 = (ir - iq3 * fa.n_head * fa.N) / fa.N;
        const int64_t iq1 = ir - (iq3 * fa.n_head + iq2) * fa.N;

        const float slope = fa.slope(iq2);

        const int64_t ik2 = iq2 / fa.rk2, ik3 = iq3 / fa.rk3;
        const int64_t iv2 = iq2 / fa.rv2, iv3 = iq3 / fa.rv3;

        memset(VKQ32, 0, (size_t) DV * sizeof(float));
        const float * pq =
            (const float *) ((const char *) fa.q->data + iq1 * fa.q->nb[1] + iq2 * fa.q->nb[2] + iq3 * fa.q->nb[3]);
        q_to_vec_dot(pq, Q_q, DK);

        const nabla_fp16_t * mp = fa.mask != nullptr ? fa.mask_row(iq1, iq2, iq3) : nullptr;
        const int32_t * list = fa.kv_rows != nullptr ? fa.kv_list(iq3) : nullptr;

        float M = -INFINITY;
        float S = 0.0f;
        int64_t r = iq1 + fa.n_kv - fa.N - ic0;

        for (int64_t ic = ic0; ic < ic1; ++ic, --r) {
            // the entry is checked even under a masked position, as the tiled path reads its row
            const int64_t P = fa.kv_index(list, ic);
            const float mv = mp != nullptr ? slope * nabla_table_f32_f16[mp[ic]] : 0.0f;
            if (mv == -INFINITY || P < 0) {
                continue;
            }

            float s;
            const char * k_row = (const char *) fa.k->data + P * fa.k->nb[1] + ik2 * fa.k->nb[2] + ik3 * fa.k->nb[3];
            kq_vec_dot(DK, &s, 0, k_row, 0, Q_q, 0, 1);
            s = s * fa.scale;
            if (fa.softcap != 0.0f) {
                s = fa.softcap * tanhf(s);
            }
            if (fa.rel != nullptr && r >= 0 && r < rel_extent) {
                s += fa.rel_logit(r, iq1, iq2, iq3);
            }
            s = s + mv;

            float f = 1.0f;
            float w;
            if (s > M) {
                f = expf(M - s);
                nabla_vec_scale_f32(DV, VKQ32, f);
                M = s;
                w = 1.0f;
            } else {
                w = expf(s - M);
            }

            const char * v_row = (const char *) fa.v->data + P * fa.v->nb[1] + iv2 * fa.v->nb[2] + iv3 * fa.v->nb[3];
            if (v_f16) {
                nabla_vec_mad_f16_to_f32(DV, VKQ32, (const nabla_fp16_t *) v_row, w);
            } else if (v_f32) {
                nabla_vec_mad_f32(DV, VKQ32, (const float *) v_row, w);
            } else {
                v_to_float(v_row, V32, DV);
                nabla_vec_mad_f32(DV, VKQ32, V32, w);
            }

            S = S * f + w;
        }

        if (fa.sinks != nullptr && ic0 == 0) {
            const float sink = fa.sink(iq1, iq2, iq3);
            if (sink > M) {
                const float f = expf(M - sink);
                nabla_vec_scale_f32(DV, VKQ32, f);
                M = sink;
                S = S * f + 1.0f;
            } else {
                S = S + expf(sink - M);
            }
        }

        if (rec == nullptr) {
            const float z = S == 0.0f ? 0.0f : 1.0f / S;
            nabla_vec_scale_f32(DV, VKQ32, z);
            memcpy((char *) dst->data + fa.out_offset(dst, iq1, iq2, iq3), VKQ32, (size_t) DV * sizeof(float));
        } else {
            float * rp = rec + ir * rec_stride;
            rp[0] = M;
            rp[1] = S;
            memcpy(rp + 2, VKQ32, (size_t) DV * sizeof(float));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// split-KV slice
// ---------------------------------------------------------------------------------------------

namespace {

constexpr int FA_SPLIT_GROUP = 8;       // query heads that share a key/value head, taken together
constexpr int FA_SPLIT_BLOCK = 64;      // keys scored before their exponentials are taken
constexpr int FA_SPLIT_DMAX = 576;      // widest head the stack blocks hold (latent attention's 512 + 64)
constexpr int FA_SPLIT_MIN_KEYS = 64;   // fewest keys worth a slice of their own
// What a chunk of a short row costs the thread that takes it: a part for each of its query heads
// and one for each key/value head whose rows it reads and widens (its setup, its count and its
// record included), as measured on slices of 64 keys: 4 heads of one key/value head take as long
// as 3 heads over two
constexpr int64_t FA_SPLIT_HEAD_COST = 5;
constexpr int64_t FA_SPLIT_PIECE_COST = 8;

bool fa_split_slice_fits(const fa_node & fa) {
    return fa.DK <= FA_SPLIT_DMAX && fa.DV <= FA_SPLIT_DMAX && fa.kv_rows == nullptr && fa.k->type == fa.v->type &&
           (fa.k->type == NABLA_TYPE_F16 || fa.k->type == NABLA_TYPE_F32);
}

// The keys query row iq1 of sequence iq3 sees: [lo, hi) outside which it is masked for every head
// (lo = hi when all are), and how many it sees in the head that sees most. A row of one sequence
// among several in one cache sees only that sequence's cells, wherever they lie in it.
struct fa_row_keys {
    int64_t lo = 0, hi = 0, count = 0;
};

fa_row_keys fa_live_keys(const fa_node & fa, int64_t iq1, int64_t iq3) {
    fa_row_keys rk;
    if (fa.mask == nullptr) {
        rk.hi = rk.count = fa.n_kv;
        return rk;
    }
    constexpr uint16_t NEG_INF = 0xFC00;   // -infinity in half precision
    const __m256i ninf = _mm256_set1_epi16((short) NEG_INF);
    int64_t lo = fa.n_kv, hi = 0;
    for (int64_t h = 0; h < fa.mask->ne[2] && h < fa.n_head; ++h) {
        const uint16_t * m = (const uint16_t *) fa.mask_row(iq1, h, iq3);
        int64_t first = fa.n_kv, last = 0, count = 0;
        int64_t ic = 0;
        for (; ic + 16 <= fa.n_kv; ic += 16) {
            const __m256i eq = _mm256_cmpeq_epi16(_mm256_loadu_si256((const __m256i *) (m + ic)), ninf);
            const uint32_t bits = ~(uint32_t) _mm256_movemask_epi8(eq);
            if (bits != 0) {
                first = std::min<int64_t>(first, ic + __builtin_ctz(bits) / 2);
                last = ic + 16 - __builtin_clz(bits) / 2;
                count += __builtin_popcount(bits) / 2;
            }
        }
        for (; ic < fa.n_kv; ++ic) {
            if (m[ic] != NEG_INF) {
                first = std::min(first, ic);
                last = ic + 1;
                ++count;
            }
        }
        if (first < last) {
            lo = std::min(lo, first);
            hi = std::max(hi, last);
            rk.count = std::max(rk.count, count);
        }
    }
    if (lo < hi) {
        rk.lo = lo;
        rk.hi = hi;
    }
    return rk;
}

// Eight key or value elements from element d of a row, as floats.
template <bool F16> inline __m256 fa_load8(const char * row, int d) {
    if (F16) {
        return _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) ((const nabla_fp16_t *) row + d)));
    }
    return _mm256_loadu_ps((const float *) row + d);
}

// s[j * stride] = qf[j] . k for the G query rows of a group and one key row (DK a multiple of 8):
// the key row is loaded once for all of them.
template <bool F16, int G>
void fa_group_dot(int DK, const float (*qf)[FA_SPLIT_DMAX], const char * k, float * s, int stride) {
    __m256 acc[G];
    for (int j = 0; j < G; ++j) {
        acc[j] = _mm256_setzero_ps();
    }
    for (int d = 0; d < DK; d += 8) {
        const __m256 kv = fa_load8<F16>(k, d);
        for (int j = 0; j < G; ++j) {
            acc[j] = _mm256_fmadd_ps(kv, _mm256_load_ps(qf[j] + d), acc[j]);
        }
    }
    for (int j = 0; j < G; ++j) {
        s[j * stride] = nabla_simd::hsum_halves(acc[j]);
    }
}

// acc[j] += sum over u < n of p[j][u] . v_ts[u] for the G query rows of a group (DV a multiple of
// 8), v_t the value row at vrows + t * vstride: eight columns at a time stay in registers over the
// whole block. The keys no row of the group sees are left out of ts, so their rows are not read.
template <bool F16, int G>
void fa_group_mad(int DV, int n, const int * ts, const float (*p)[FA_SPLIT_BLOCK], const char * vrows, size_t vstride,
                  float (*acc)[FA_SPLIT_DMAX]) {
    for (int d = 0; d < DV; d += 8) {
        __m256 a[G];
        for (int j = 0; j < G; ++j) {
            a[j] = _mm256_load_ps(acc[j] + d);
        }
        for (int u = 0; u < n; ++u) {
            const __m256 vv = fa_load8<F16>(vrows + (size_t) ts[u] * vstride, d);
            for (int j = 0; j < G; ++j) {
                a[j] = _mm256_fmadd_ps(_mm256_set1_ps(p[j][u]), vv, a[j]);
            }
        }
        for (int j = 0; j < G; ++j) {
            _mm256_store_ps(acc[j] + d, a[j]);
        }
    }
}

using fa_group_dot_fn = void (*)(int, const float (*)[FA_SPLIT_DMAX], const char *, float *, int);
using fa_group_mad_fn = void (*)(int, int, const int *, const float (*)[FA_SPLIT_BLOCK], const char *, size_t,
                                 float (*)[FA_SPLIT_DMAX]);

template <bool F16> fa_group_dot_fn fa_group_dot_for(int g) {
    static const fa_group_dot_fn fns[FA_SPLIT_GROUP] = {
        fa_group_dot<F16, 1>, fa_group_dot<F16, 2>, fa_group_dot<F16, 3>, fa_group_dot<F16, 4>,
        fa_group_dot<F16, 5>, fa_group_dot<F16, 6>, fa_group_dot<F16, 7>, fa_group_dot<F16, 8>,
    };
    return fns[g - 1];
}

template <bool F16> fa_group_mad_fn fa_group_mad_for(int g) {
    static const fa_group_mad_fn fns[FA_SPLIT_GROUP] = {
        fa_group_mad<F16, 1>, fa_group_mad<F16, 2>, fa_group_mad<F16, 3>, fa_group_mad<F16, 4>,
        fa_group_mad<F16, 5>, fa_group_mad<F16, 6>, fa_group_mad<F16, 7>, fa_group_mad<F16, 8>,
    };
    return fns[g - 1];
}

// Bit t set: key kb + t (t < W <= 64) is not masked out for some of the g heads' mask rows mp
// (all keys without a mask). A slope never turns a finite mask value into -infinity, so the
// half-precision pattern alone says.
uint64_t fa_block_seen(const nabla_fp16_t * const * mp, int g, int64_t kb, int W) {
    if (mp[0] == nullptr) {
        return W == 64 ? ~(uint64_t) 0 : (((uint64_t) 1 << W) - 1);
    }
    constexpr uint16_t NEG_INF = 0xFC00;
    uint64_t bits = 0;
    if (W == 64) {
        const __m256i ninf = _mm256_set1_epi16((short) NEG_INF);
        for (int j = 0; j < g; ++j) {
            const uint16_t * m = (const uint16_t *) mp[j] + kb;
            for (int t = 0; t < 64; t += 32) {
                const __m256i e0 = _mm256_cmpeq_epi16(_mm256_loadu_si256((const __m256i *) (m + t)), ninf);
                const __m256i e1 = _mm256_cmpeq_epi16(_mm256_loadu_si256((const __m256i *) (m + t + 16)), ninf);
                // one byte a key, in key order once the pack's lane interleave is undone
                const __m256i e = _mm256_permute4x64_epi64(_mm256_packs_epi16(e0, e1), 0xD8);
                bits |= (uint64_t) (~(uint32_t) _mm256_movemask_epi8(e)) << t;
            }
        }
        return bits;
    }
    for (int j = 0; j < g; ++j) {
        const uint16_t * m = (const uint16_t *) mp[j] + kb;
        for (int t = 0; t < W; ++t) {
            bits |= (uint64_t) (m[t] != NEG_INF) << t;
        }
    }
    return bits;
}

// sc[u] = slope . mask[seen[u]] for the n packed keys of a block (mask: the block's first key in
// the head's mask row; null: no mask, 0); a dense block's (seen[u] = u) eight at a time, the
// widening exact as the table's.
void fa_mask_terms(const nabla_fp16_t * mask, float slope, const int * seen, int n, bool dense, float * sc) {
    if (mask == nullptr) {
        memset(sc, 0, sizeof(float) * (size_t) n);
        return;
    }
    int u = 0;
    if (dense) {
        const __m256 vs = _mm256_set1_ps(slope);
        for (; u + 8 <= n; u += 8) {
            const __m256 m = _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) (mask + u)));
            _mm256_store_ps(sc + u, _mm256_mul_ps(vs, m));
        }
    }
    for (; u < n; ++u) {
        sc[u] = slope * nabla_table_f32_f16[mask[seen[u]]];
    }
}

// sc[u] = scale . dot[u] + mv[u] for n scores, -infinity where mv[u] is (a key the head does not see:
// its dot product is left out), as the general loop rounds them.
void fa_plain_scores(int n, float scale, const float * dot, const float * mv, float * sc) {
    const __m256 vscale = _mm256_set1_ps(scale);
    const __m256 ninf = _mm256_set1_ps(-INFINITY);
    int u = 0;
    for (; u + 8 <= n; u += 8) {
        const __m256 m = _mm256_load_ps(mv + u);
        const __m256 v = _mm256_add_ps(_mm256_mul_ps(_mm256_load_ps(dot + u), vscale), m);
        _mm256_store_ps(sc + u, _mm256_blendv_ps(v, ninf, _mm256_cmp_ps(m, ninf, _CMP_EQ_OQ)));
    }
    for (; u < n; ++u) {
        sc[u] = mv[u] == -INFINITY ? -INFINITY : dot[u] * scale + mv[u];
    }
}

// The records (M, S, accumulator) of query row (iq1, iq3) per head of [h_begin, h_end) over keys [ic0,
// ic1), as the one-row path writes them; the sinks go into the records of the slice that says so.
// The heads of one key/value head go together so that every key and value row is widened once,
// and the scores of a block of keys are exponentiated in one vector pass. Keys the row's mask
// hides from every head of the group (another sequence's cells) are neither read nor asked for.
void fa_split_slice(const fa_node & fa, int64_t iq1, int64_t iq3, int64_t h_begin, int64_t h_end, int64_t ic0,
                    int64_t ic1, bool with_sinks, float * rec, int64_t rec_stride) {
    constexpr int G = FA_SPLIT_GROUP, B = FA_SPLIT_BLOCK;
    alignas(32) float qf[G][FA_SPLIT_DMAX];
    alignas(32) float acc[G][FA_SPLIT_DMAX];
    alignas(32) float sc[G][B];
    alignas(32) float dot[G][B];   // the plain scores' dot products, a row a head
    alignas(32) float row[FA_SPLIT_DMAX];
    int seen[B];   // the keys of a block some head of the group sees
    float M[G], S[G], slope[G];
    const nabla_fp16_t * mp[G];

    const int DK = (int) fa.DK;
    const int DV = (int) fa.DV;
    const bool f16 = fa.k->type == NABLA_TYPE_F16;
    const int64_t rel_extent = fa.rel != nullptr ? fa.rel->ne[0] : 0;
    // widths of whole vectors take the group kernels: each key and value row read once
    const bool vector_widths = DK % 8 == 0 && DV % 8 == 0;
    // no soft cap and no relative logits: a block's scores are finished eight at a time
    const bool plain = vector_widths && fa.softcap == 0.0f && rel_extent == 0;

    // the cache rows this slice already asked for (see below): a key/value head's rows are asked
    // for once, though more than G query heads may share it
    const char * asked_k = nullptr;
    const char * asked_v = nullptr;
    for (int64_t h0 = h_begin; h0 < h_end;) {
        const int64_t ik2 = h0 / fa.rk2, iv2 = h0 / fa.rv2;
        int g = 1;
        while (g < G && h0 + g < h_end && (h0 + g) / fa.rk2 == ik2 && (h0 + g) / fa.rv2 == iv2) {
            ++g;
        }
        for (int j = 0; j < g; ++j) {
            const float * pq = (const float *) ((const char *) fa.q->data + iq1 * fa.q->nb[1] + (h0 + j) * fa.q->nb[2] +
                                                iq3 * fa.q->nb[3]);
            memcpy(qf[j], pq, sizeof(float) * (size_t) DK);
            memset(acc[j], 0, sizeof(float) * (size_t) DV);
            M[j] = -INFINITY;
            S[j] = 0.0f;
            slope[j] = fa.slope(h0 + j);
            mp[j] = fa.mask != nullptr ? fa.mask_row(iq1, h0 + j, iq3) : nullptr;
        }
        const char * kbase = (const char *) fa.k->data + ik2 * fa.k->nb[2] + (iq3 / fa.rk3) * fa.k->nb[3];
        const char * vbase = (const char *) fa.v->data + iv2 * fa.v->nb[2] + (iq3 / fa.rv3) * fa.v->nb[3];
        const fa_group_dot_fn group_dot = !vector_widths ? nullptr
                                          : f16          ? fa_group_dot_for<true>(g)
                                                         : fa_group_dot_for<false>(g);
        const fa_group_mad_fn group_mad = !vector_widths ? nullptr
                                          : f16          ? fa_group_mad_for<true>(g)
                                                         : fa_group_mad_for<false>(g);

        // A decode step's cache rows come from memory (the weights streamed since evicted them),
        // one row a key at the cache's row stride: asking for all of the slice's rows at once
        // keeps many of those reads in flight instead of the few the scoring loop's own loads
        // overlap. Into L2, so a long slice does not push the block scratch out of L1. Values that
        // are the keys' own leading elements (latent attention) are asked for with the keys.
        const size_t k_bytes = (size_t) DK * nabla_type_size(fa.k->type);
        const size_t v_bytes = (size_t) DV * nabla_type_size(fa.v->type);
        const bool v_in_k = vbase == kbase && fa.v->nb[1] == fa.k->nb[1] && v_bytes <= k_bytes;
        const bool ask_k = kbase != asked_k;
        const bool ask_v = !v_in_k && vbase != asked_v;
        for (int64_t kb = ic0; kb < ic1 && (ask_k || ask_v); kb += B) {
            for (uint64_t bits = fa_block_seen(mp, g, kb, (int) std::min<int64_t>(B, ic1 - kb)); bits != 0;
                 bits &= bits - 1) {
                const int64_t ic = kb + __builtin_ctzll(bits);
                for (size_t o = 0; ask_k && o < k_bytes; o += 64) {
                    _mm_prefetch(kbase + ic * fa.k->nb[1] + o, _MM_HINT_T1);
                }
                for (size_t o = 0; ask_v && o < v_bytes; o += 64) {
                    _mm_prefetch(vbase + ic * fa.v->nb[1] + o, _MM_HINT_T1);
                }
            }
        }
        asked_k = kbase;
        asked_v = vbase;
        for (int64_t kb = ic0; kb < ic1; kb += B) {
            const int W = (int) std::min<int64_t>(B, ic1 - kb);
            // 1. scores: scale . q.k (soft-capped) + relative logit + slope . mask, -inf when masked;
            // of the keys some head sees only, packed (score u is key seen[u]'s): the softmax and
            // the values then cost what the row's own keys do
            int n_seen = 0;
            const uint64_t block_seen = fa_block_seen(mp, g, kb, W);
            if (plain) {
                for (uint64_t bits = block_seen; bits != 0; bits &= bits - 1) {
                    const int t = __builtin_ctzll(bits);
                    seen[n_seen] = t;
                    group_dot(DK, qf, kbase + (kb + t) * fa.k->nb[1], &dot[0][n_seen], B);
                    ++n_seen;
                }
                const bool dense = n_seen == W;
                for (int j = 0; j < g; ++j) {
                    fa_mask_terms(mp[j] != nullptr ? mp[j] + kb : nullptr, slope[j], seen, n_seen, dense, sc[j]);
                    fa_plain_scores(n_seen, fa.scale, dot[j], sc[j], sc[j]);
                }
            }
            for (uint64_t bits = plain ? 0 : block_seen; bits != 0; bits &= bits - 1) {
                const int t = __builtin_ctzll(bits);
                const int u = n_seen++;
                const int64_t ic = kb + t;
                seen[u] = t;
                for (int j = 0; j < g; ++j) {
                    sc[j][u] = mp[j] != nullptr ? slope[j] * nabla_table_f32_f16[mp[j][ic]] : 0.0f;
                }
                const char * k_row = kbase + ic * fa.k->nb[1];
                const float * kf = (const float *) k_row;
                float dots[G];
                if (group_dot != nullptr) {
                    group_dot(DK, qf, k_row, dots, 1);
                } else if (f16) {
                    nabla_cpu_fp16_to_fp32_row((const nabla_fp16_t *) k_row, row, DK);
                    kf = row;
                }
                const int64_t r = iq1 + fa.n_kv - fa.N - ic;
                for (int j = 0; j < g; ++j) {
                    const float mv = sc[j][u];
                    if (mv == -INFINITY) {
                        continue;
                    }
                    float s;
                    if (group_dot != nullptr) {
                        s = dots[j];
                    } else {
                        nabla_vec_dot_f32(DK, &s, 0, kf, 0, qf[j], 0, 1);
                    }
                    s = s * fa.scale;
                    if (fa.softcap != 0.0f) {
                        s = fa.softcap * tanhf(s);
                    }
                    if (r >= 0 && r < rel_extent) {
                        s += fa.rel_logit(r, iq1, h0 + j, iq3);
                    }
                    sc[j][u] = s + mv;
                }
            }
            if (n_seen == 0) {
                continue;
            }
            // 2. online softmax per head over the block
            bool live = false;
            for (int j = 0; j < g; ++j) {
                float mx = -INFINITY;
                for (int u = 0; u < n_seen; ++u) {
                    mx = std::max(mx, sc[j][u]);
                }
                if (mx == -INFINITY) {
                    memset(sc[j], 0, sizeof(float) * (size_t) n_seen);
                    continue;
                }
                live = true;
                if (mx > M[j]) {
                    const float f = expf(M[j] - mx);
                    nabla_vec_scale_f32(DV, acc[j], f);
                    S[j] = S[j] * f;
                    M[j] = mx;
                }
                S[j] = (float) ((double) S[j] + nabla_vec_soft_max_f32(n_seen, sc[j], sc[j], M[j]));
            }
            if (!live) {
                continue;
            }
            // 3. weighted values
            if (group_mad != nullptr) {
                group_mad(DV, n_seen, seen, sc, vbase + kb * fa.v->nb[1], fa.v->nb[1], acc);
                continue;
            }
            for (int u = 0; u < n_seen; ++u) {
                bool any = false;
                for (int j = 0; j < g; ++j) {
                    any = any || sc[j][u] != 0.0f;
                }
                if (!any) {
                    continue;
                }
                const char * v_row = vbase + (kb + seen[u]) * fa.v->nb[1];
                const float * vf = (const float *) v_row;
                if (f16) {
                    nabla_cpu_fp16_to_fp32_row((const nabla_fp16_t *) v_row, row, DV);
                    vf = row;
                }
                for (int j = 0; j < g; ++j) {
                    if (sc[j][u] != 0.0f) {
                        nabla_vec_mad_f32(DV, acc[j], vf, sc[j][u]);
                    }
                }
            }
        }

        for (int j = 0; j < g; ++j) {
            if (fa.sinks != nullptr && with_sinks) {
                const float sink = fa.sink(iq1, h0 + j, iq3);
                if (sink > M[j]) {
                    const float f = expf(M[j] - sink);
                    nabla_vec_scale_f32(DV, acc[j], f);
                    M[j] = sink;
                    S[j] = S[j] * f + 1.0f;
                } else {
                    S[j] = S[j] + expf(sink - M[j]);
                }
            }
            float * rp = rec + (h0 + j) * rec_stride;
            rp[0] = M[j];
            rp[1] = S[j];
            memcpy(rp + 2, acc[j], sizeof(float) * (size_t) DV);
        }
        h0 += g;
    }
}

}   // namespace

// ---------------------------------------------------------------------------------------------
// tiled path
// ---------------------------------------------------------------------------------------------

void nabla_gemm_acc_f32(float * C, int ldc, const float * A, int lda, const float * B, int ldb, int M, int K, int N) {
    // lane masks for the last block of fewer than 8 columns
    static const int32_t k_mask_src[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};

    const int n16 = N - N % 16;
    const int n8 = (N - n16) >= 8 ? n16 + 8 : n16;
    const int nt = N - n8;   // 0 .. 7 trailing columns
    const __m256i tail = _mm256_loadu_si256((const __m256i *) (k_mask_src + 8 - nt));

    int i = 0;
    for (; i + 6 <= M; i += 6) {
        const float * a0 = A + (size_t) (i + 0) * lda;
        const float * a1 = A + (size_t) (i + 1) * lda;
        const float * a2 = A + (size_t) (i + 2) * lda;
        const float * a3 = A + (size_t) (i + 3) * lda;
        const float * a4 = A + (size_t) (i + 4) * lda;
        const float * a5 = A + (size_t) (i + 5) * lda;
        float * c0 = C + (size_t) (i + 0) * ldc;
        float * c1 = C + (size_t) (i + 1) * ldc;
        float * c2 = C + (size_t) (i + 2) * ldc;
        float * c3 = C + (size_t) (i + 3) * ldc;
        float * c4 = C + (size_t) (i + 4) * ldc;
        float * c5 = C + (size_t) (i + 5) * ldc;

        int j = 0;
        for (; j < n16; j += 16) {
            __m256 r00 = _mm256_loadu_ps(c0 + j), r01 = _mm256_loadu_ps(c0 + j + 8);
            __m256 r10 = _mm256_loadu_ps(c1 + j), r11 = _mm256_loadu_ps(c1 + j + 8);
            __m256 r20 = _mm256_loadu_ps(c2 + j), r21 = _mm256_loadu_ps(c2 + j + 8);
            __m256 r30 = _mm256_loadu_ps(c3 + j), r31 = _mm256_loadu_ps(c3 + j + 8);
            __m256 r40 = _mm256_loadu_ps(c4 + j), r41 = _mm256_loadu_ps(c4 + j + 8);
            __m256 r50 = _mm256_loadu_ps(c5 + j), r51 = _mm256_loadu_ps(c5 + j + 8);
            for (int k = 0; k < K; ++k) {
                const float * b = B + (size_t) k * ldb + j;
                const __m256 b0 = _mm256_loadu_ps(b);
                const __m256 b1 = _mm256_loadu_ps(b + 8);
                __m256 a;
                a = _mm256_broadcast_ss(a0 + k);
                r00 = _mm256_fmadd_ps(a, b0, r00);
                r01 = _mm256_fmadd_ps(a, b1, r01);
                a = _mm256_broadcast_ss(a1 + k);
                r10 = _mm256_fmadd_ps(a, b0, r10);
                r11 = _mm256_fmadd_ps(a, b1, r11);
                a = _mm256_broadcast_ss(a2 + k);
                r20 = _mm256_fmadd_ps(a, b0, r20);
                r21 = _mm256_fmadd_ps(a, b1, r21);
                a = _mm256_broadcast_ss(a3 + k);
                r30 = _mm256_fmadd_ps(a, b0, r30);
                r31 = _mm256_fmadd_ps(a, b1, r31);
                a = _mm256_broadcast_ss(a4 + k);
                r40 = _mm256_fmadd_ps(a, b0, r40);
                r41 = _mm256_fmadd_ps(a, b1, r41);
                a = _mm256_broadcast_ss(a5 + k);
                r50 = _mm256_fmadd_ps(a, b0, r50);
                r51 = _mm256_fmadd_ps(a, b1, r51);
            }
            _mm256_storeu_ps(c0 + j, r00);
            _mm256_storeu_ps(c0 + j + 8, r01);
            _mm256_storeu_ps(c1 + j, r10);
            _mm256_storeu_ps(c1 + j + 8, r11);
            _mm256_storeu_ps(c2 + j, r20);
            _mm256_storeu_ps(c2 + j + 8, r21);
            _mm256_storeu_ps(c3 + j, r30);
            _mm256_storeu_ps(c3 + j + 8, r31);
            _mm256_storeu_ps(c4 + j, r40);
            _mm256_storeu_ps(c4 + j + 8, r41);
            _mm256_storeu_ps(c5 + j, r50);
            _mm256_storeu_ps(c5 + j + 8, r51);
        }
        for (; j < n8 || (j < N && nt > 0); j += 8) {
            const bool part = j >= n8;
            const __m256i m = part ? tail : _mm256_set1_epi32(-1);
            float * cs[6] = {c0, c1, c2, c3, c4, c5};
            const float * as[6] = {a0, a1, a2, a3, a4, a5};
            __m256 r[6];
            for (int t = 0; t < 6; ++t) {
                r[t] = _mm256_maskload_ps(cs[t] + j, m);
            }
            for (int k = 0; k < K; ++k) {
                const __m256 b0 = _mm256_maskload_ps(B + (size_t) k * ldb + j, m);
                for (int t = 0; t < 6; ++t) {
                    r[t] = _mm256_fmadd_ps(_mm256_broadcast_ss(as[t] + k), b0, r[t]);
                }
            }
            for (int t = 0; t < 6; ++t) {
                _mm256_maskstore_ps(cs[t] + j, m, r[t]);
            }
            if (part) {
                break;
            }
        }
    }
    for (; i < M; ++i) {
        const float * a0 = A + (size_t) i * lda;
        float * c0 = C + (size_t) i * ldc;
        int j = 0;
        for (; j < n16; j += 16) {
            __m256 r0 = _mm256_loadu_ps(c0 + j), r1 = _mm256_loadu_ps(c0 + j + 8);
            for (int k = 0; k < K; ++k) {
                const __m256 a = _mm256_broadcast_ss(a0 + k);
                r0 = _mm256_fmadd_ps(a, _mm256_loadu_ps(B + (size_t) k * ldb + j), r0);
                r1 = _mm256_fmadd_ps(a, _mm256_loadu_ps(B + (size_t) k * ldb + j + 8), r1);
            }
            _mm256_storeu_ps(c0 + j, r0);
            _mm256_storeu_ps(c0 + j + 8, r1);
        }
        for (; j < n8 || (j < N && nt > 0); j += 8) {
            const bool part = j >= n8;
            const __m256i m = part ? tail : _mm256_set1_epi32(-1);
            __m256 r0 = _mm256_maskload_ps(c0 + j, m);
            for (int k = 0; k < K; ++k) {
                r0 = _mm256_fmadd_ps(_mm256_broadcast_ss(a0 + k), _mm256_maskload_ps(B + (size_t) k * ldb + j, m), r0);
            }
            _mm256_maskstore_ps(c0 + j, m, r0);
            if (part) {
                break;
            }
        }
    }
}

size_t nabla_flash_attn_ext_tile_bytes(int64_t DK, int64_t DV) {
    // query tile, scores, mask tile, accumulator, value tile, transposed keys
    const size_t floats =
        (size_t) FA_TILE_Q * (size_t) (DK + 2 * FA_TILE_KV + DV) + (size_t) FA_TILE_KV * (size_t) (DV + DK);
    return sizeof(float) * floats;
}

void nabla_flash_attn_ext_tiled(const struct nabla_compute_params * params, struct nabla_tensor * dst, int64_t ir0,
                                int64_t ir1) {
    fa_check_shapes(dst);
    const fa_node fa(dst);
    NABLA_ASSERT(fa.k->type == fa.v->type);

    const int DK = (int) fa.DK;
    const int DV = (int) fa.DV;
    const bool kv_f16 = fa.k->type == NABLA_TYPE_F16;
    // f32 values without a row list are rows at a fixed stride: the product reads them in place
    const bool v_in_place = !kv_f16 && fa.kv_rows == nullptr && fa.v->nb[1] % sizeof(float) == 0;

    // per-thread block: query tile, scores, mask tile, accumulator, value tile, transposed keys
    const size_t block_bytes = nabla_flash_attn_ext_tile_bytes(DK, DV);
    float * Qt = (float *) ((char *) params->wdata + (size_t) params->ith * (block_bytes + 64));
    float * St = Qt + (size_t) FA_TILE_Q * DK;
    float * Mt = St + FA_TILE_Q * FA_TILE_KV;
    float * At = Mt + FA_TILE_Q * FA_TILE_KV;
    float * Vt = At + (size_t) FA_TILE_Q * DV;
    float * Kt = Vt + (size_t) FA_TILE_KV * DV;

    float M[FA_TILE_Q];
    float S[FA_TILE_Q];
    bool skip[FA_TILE_Q];
    bool dead[FA_TILE_KV];   // empty kv_rows slots of the current key tile

    for (int64_t ir = ir0; ir < ir1;) {
        const int64_t iq3 = ir / (fa.n_head * fa.N);
        const int64_t iq2 = (ir - iq3 * fa.n_head * fa.N) / fa.N;
        const int64_t iq1 = ir - (iq3 * fa.n_head + iq2) * fa.N;

        const int tile_rows = (int) std::min<int64_t>(FA_TILE_Q, std::min(ir1 - ir, fa.N - iq1));
        NABLA_ASSERT(tile_rows > 0);

        const float slope = fa.slope(iq2);
        const int64_t ik2 = iq2 / fa.rk2, ik3 = iq3 / fa.rk3;
        const int64_t iv2 = iq2 / fa.rv2, iv3 = iq3 / fa.rv3;
        const int32_t * list = fa.kv_rows != nullptr ? fa.kv_list(iq3) : nullptr;

        // a tile of fewer rows computes only those: a head of a few queries costs no more than them
        const int R = tile_rows;
        for (int i = 0; i < R; ++i) {
            M[i] = -INFINITY;
            S[i] = 0.0f;
        }
        memset(At, 0, sizeof(float) * (size_t) R * DV);
        memset(Mt, 0, sizeof(float) * (size_t) R * FA_TILE_KV);

        for (int tq = 0; tq < R; ++tq) {
            const float * pq = (const float *) ((const char *) fa.q->data + (iq1 + tq) * fa.q->nb[1] +
                                                iq2 * fa.q->nb[2] + iq3 * fa.q->nb[3]);
            // the scale goes on the queries once, not on every tile of scores
            nabla_cpu_scale_row_f32(DK, Qt + (size_t) tq * DK, pq, fa.scale);
        }
        memset(Kt, 0, sizeof(float) * (size_t) DK * FA_TILE_KV);
        memset(Vt, 0, sizeof(float) * (size_t) FA_TILE_KV * DV);

        for (int64_t kt0 = 0; kt0 < fa.n_keys; kt0 += FA_TILE_KV) {
            const int W = (int) std::min<int64_t>(FA_TILE_KV, fa.n_keys - kt0);

            int64_t idx[FA_TILE_KV];
            bool any_dead = false;
            for (int tk = 0; tk < W; ++tk) {
                const int64_t p = fa.kv_index(list, kt0 + tk);
                dead[tk] = p < 0;
                any_dead = any_dead || dead[tk];
                idx[tk] = p < 0 ? 0 : p;
            }

            // 1. mask tile; a tile masked for every valid row costs nothing more
            if (fa.mask != nullptr) {
                bool all_masked = true;
                for (int tq = 0; tq < tile_rows; ++tq) {
                    const nabla_fp16_t * mp = fa.mask_row(iq1 + tq, iq2, iq3) + kt0;
                    float * mrow = Mt + tq * FA_TILE_KV;
                    int tk = 0;
                    if (!any_dead) {
                        all_masked = mask_row_f32(W & ~7, mrow, mp, slope) && all_masked;
                        tk = W & ~7;
                    }
                    for (; tk < W; ++tk) {
                        const float mv = dead[tk] ? -INFINITY : slope * nabla_table_f32_f16[mp[tk]];
                        mrow[tk] = mv;
                        all_masked = all_masked && mv == -INFINITY;
                    }
                    for (int tk = W; tk < FA_TILE_KV; ++tk) {
                        mrow[tk] = -INFINITY;
                    }
                }
                if (all_masked) {
                    continue;
                }
            }

            // 2. keys, transposed: column tk holds key tk; blocks of 8 keys by 8 dimensions in
            // registers, the rest one element at a time
            const int W8 = W & ~7, D8 = DK & ~7;
            for (int tk = 0; tk < W8; tk += 8) {
                const char * rows[8];
                for (int t = 0; t < 8; ++t) {
                    rows[t] =
                        (const char *) fa.k->data + idx[tk + t] * fa.k->nb[1] + ik2 * fa.k->nb[2] + ik3 * fa.k->nb[3];
                }
                for (int d = 0; d < D8; d += 8) {
                    __m256 r[8];
                    for (int t = 0; t < 8; ++t) {
                        r[t] = kv_f16 ? _mm256_cvtph_ps(
                                            _mm_loadu_si128((const __m128i *) ((const nabla_fp16_t *) rows[t] + d)))
                                      : _mm256_loadu_ps((const float *) rows[t] + d);
                    }
                    transpose8_store(r, Kt + (size_t) d * FA_TILE_KV + tk, FA_TILE_KV);
                }
                for (int t = 0; t < 8; ++t) {
                    for (int d = D8; d < DK; ++d) {
                        Kt[(size_t) d * FA_TILE_KV + tk + t] =
                            kv_f16 ? nabla_table_f32_f16[((const nabla_fp16_t *) rows[t])[d]]
                                   : ((const float *) rows[t])[d];
                    }
                }
            }
            for (int tk = W8; tk < W; ++tk) {
                const char * k_row =
                    (const char *) fa.k->data + idx[tk] * fa.k->nb[1] + ik2 * fa.k->nb[2] + ik3 * fa.k->nb[3];
                if (kv_f16) {
                    const nabla_fp16_t * kp = (const nabla_fp16_t *) k_row;
                    for (int d = 0; d < DK; ++d) {
                        Kt[(size_t) d * FA_TILE_KV + tk] = nabla_table_f32_f16[kp[d]];
                    }
                } else {
                    const float * kp = (const float *) k_row;
                    for (int d = 0; d < DK; ++d) {
                        Kt[(size_t) d * FA_TILE_KV + tk] = kp[d];
                    }
                }
            }

            // 3. scores
            memset(St, 0, sizeof(float) * (size_t) R * FA_TILE_KV);
            nabla_gemm_acc_f32(St, FA_TILE_KV, Qt, DK, Kt, FA_TILE_KV, R, DK, FA_TILE_KV);
            if (fa.softcap != 0.0f) {
                for (int i = 0; i < R * FA_TILE_KV; ++i) {
                    St[i] = tanhf(St[i]);
                }
                nabla_vec_scale_f32(R * FA_TILE_KV, St, fa.softcap);
            }

            // 3b. relative logits of the band: key kt0 + tk lies r = qpos - key positions behind the
            // query, and only 0 <= r < rel_extent carries a logit, so most tiles skip this
            if (fa.rel != nullptr) {
                add_rel_band(fa, St, FA_TILE_KV, iq1, iq2, iq3, tile_rows, kt0, W);
            }

            // 4. missing keys of a short tile
            if (W < FA_TILE_KV) {
                for (int i = 0; i < R; ++i) {
                    for (int tk = W; tk < FA_TILE_KV; ++tk) {
                        St[i * FA_TILE_KV + tk] = -INFINITY;
                    }
                }
            }

            // 5. mask (empty slots are -infinity in it); without a mask, empty slots directly
            if (fa.mask != nullptr) {
                for (int tq = 0; tq < tile_rows; ++tq) {
                    nabla_vec_acc_f32(FA_TILE_KV, St + tq * FA_TILE_KV, Mt + tq * FA_TILE_KV);
                }
            } else if (any_dead) {
                for (int i = 0; i < R; ++i) {
                    for (int tk = 0; tk < W; ++tk) {
                        if (dead[tk]) {
                            St[i * FA_TILE_KV + tk] = -INFINITY;
                        }
                    }
                }
            }

            // 6. online softmax per row
            for (int i = 0; i < R; ++i) {
                float * srow = St + i * FA_TILE_KV;
                const float mx = max64(srow);
                if (mx == -INFINITY) {
                    skip[i] = true;
                    continue;
                }
                skip[i] = false;
                const float Mn = fmaxf(M[i], mx);
                if (Mn > M[i]) {
                    const float f = expf(M[i] - Mn);
                    nabla_vec_scale_f32(DV, At + (size_t) i * DV, f);
                    S[i] = S[i] * f;
                }
                M[i] = Mn;
                S[i] += exp_sum64(srow, Mn);
            }

            // 7. values: f32 rows in order are read where they lie, the W of them the tile has
            const char * v_base = (const char *) fa.v->data + iv2 * fa.v->nb[2] + iv3 * fa.v->nb[3];
            const float * vt = Vt;
            int ldv = DV;
            int n_vals = FA_TILE_KV;
            if (v_in_place) {
                vt = (const float *) (v_base + kt0 * fa.v->nb[1]);
                ldv = (int) (fa.v->nb[1] / sizeof(float));
                n_vals = W;
            } else {
                for (int tk = 0; tk < W; ++tk) {
                    const char * v_row = v_base + idx[tk] * fa.v->nb[1];
                    if (kv_f16) {
                        nabla_cpu_fp16_to_fp32_row((const nabla_fp16_t *) v_row, Vt + (size_t) tk * DV, DV);
                    } else {
                        memcpy(Vt + (size_t) tk * DV, v_row, sizeof(float) * (size_t) DV);
                    }
                }
            }

            // 8. skipped rows add nothing
            for (int i = 0; i < R; ++i) {
                if (skip[i]) {
                    memset(St + i * FA_TILE_KV, 0, sizeof(float) * FA_TILE_KV);
                }
            }

            // 9. weighted values
            nabla_gemm_acc_f32(At, DV, St, FA_TILE_KV, vt, ldv, R, n_vals, DV);
        }

        for (int tq = 0; tq < tile_rows; ++tq) {
            float * arow = At + (size_t) tq * DV;
            if (fa.sinks != nullptr) {
                const float sink = fa.sink(iq1 + tq, iq2, iq3);
                if (sink > M[tq]) {
                    const float f = expf(M[tq] - sink);
                    nabla_vec_scale_f32(DV, arow, f);
                    S[tq] = S[tq] * f + 1.0f;
                } else {
                    S[tq] = S[tq] + expf(sink - M[tq]);
                }
            }
            const float z = S[tq] == 0.0f ? 0.0f : 1.0f / S[tq];
            nabla_vec_scale_f32(DV, arow, z);
            memcpy((char *) dst->data + fa.out_offset(dst, iq1 + tq, iq2, iq3), arow, sizeof(float) * (size_t) DV);
        }

        ir += tile_rows;
    }
}

// ---------------------------------------------------------------------------------------------
// driver
// ---------------------------------------------------------------------------------------------

namespace {

// Keys and values as floats the fast paths read directly.
bool fa_kv_float(const fa_node & fa) {
    return (fa.k->type == NABLA_TYPE_F32 || fa.k->type == NABLA_TYPE_F16) && fa.v->type == fa.k->type &&
           fa.q->type == NABLA_TYPE_F32;
}

// Query rows a split node takes: a decode step of as many streams, one row each, whether the
// streams share one cache (rows of one sequence dimension, told apart by the mask) or each has a
// cache of its own (rows of the batch dimension).
constexpr int64_t FA_SPLIT_MAX_ROWS = 16;

// Keys the rows of a shared cache see together. Rows of sequences of their own see their own
// cells, which add up to the cache window at most; rows of one sequence see it each.
int64_t fa_keys_seen(const fa_node & fa) {
    int64_t total = 0;
    for (int64_t iq1 = 0; iq1 < fa.N; ++iq1) {
        total += fa_live_keys(fa, iq1, 0).count;
    }
    return total;
}

// Whether the query rows' keys are split among the team: each thread scores a slice of a row's
// keys for the heads, and the slices' records are merged into each head's output after.
bool fa_split_kv(const struct nabla_compute_params * params, const fa_node & fa) {
    // Query heads that share a key/value head read each key once on this path, so it pays from
    // fewer keys on than for heads of their own.
    const bool shared_kv = fa.rk2 > 1 && fa.rv2 > 1 && fa.n_kv >= 2 * FA_SPLIT_MIN_KEYS && fa_split_slice_fits(fa);
    if (params->use_ref || fa.kv_rows != nullptr || !fa_kv_float(fa) || !(fa.n_kv >= 512 || shared_kv)) {
        return false;
    }
    if (fa.N == 1 && fa.ne3 == 1) {
        return true;
    }
    if (fa.N * fa.ne3 > FA_SPLIT_MAX_ROWS || !fa_split_slice_fits(fa)) {
        return false;
    }
    // From 8 rows on the tiled path reads a key once for all rows of a head: it takes rows that
    // share their keys (a prompt's), this path rows that see few keys in common (streams). The mask
    // is read only when it is a leaf, whose data is there before the graph starts: the node loop
    // forms a phase while the one before it still runs.
    return fa.N < FA_TILED_MIN_Q ||
           (fa.ne3 == 1 && fa.mask != nullptr && fa.mask->op == NABLA_OP_NONE && fa_keys_seen(fa) <= 2 * fa.n_kv);
}

// How the split path cuts one query row's keys (and the heads), the same for both of its halves.
struct fa_split_row {
    int64_t lo = 0;   // the live keys [lo, hi) the slices cover
    int64_t hi = 0;
    int64_t n_slices = 0;     // records a head
    int64_t chunk_size = 0;   // keys a slice
    int64_t group_heads = 0;
    int64_t n_chunks = 0;      // slices times head groups
    int64_t first_chunk = 0;   // the row's chunks follow those of the rows before it
    int64_t first_rec = 0;     // head h's record of slice sl: first_rec + h * n_slices + sl
    int64_t first_group = 0;   // the row's head groups follow those of the rows before it
};

// Row r of the plan is query row r % N of sequence r / N.
struct fa_split_plan {
    bool slices = false;   // key slices taken in turn (else one slice a thread, over all keys)
    int64_t n_rows = 1;
    int64_t n_chunks = 0;
    fa_split_row rows[FA_SPLIT_MAX_ROWS];
};

// Slices of a row: more of them than threads, taken in turn, so a thread that starts late leaves
// its share to the others; each a block of keys the row sees or more. A row cut alone or among
// other sequences' rows is cut alike, so its output is the same bits either way (unless the work
// buffer runs short).
void fa_plan_row(const struct nabla_compute_params * params, const fa_node & fa, const fa_row_keys & rk,
                 int64_t max_slices, fa_split_row & row) {
    const int64_t nth = params->nth;
    row.lo = rk.lo;
    row.hi = rk.hi;
    const int64_t by_keys = (rk.count + FA_SPLIT_MIN_KEYS - 1) / FA_SPLIT_MIN_KEYS;
    row.n_slices = std::max<int64_t>(1, std::min<int64_t>({4 * nth, max_slices, by_keys}));
    row.chunk_size = (row.hi - row.lo + row.n_slices - 1) / row.n_slices;
    // too few key slices for the team: the heads are cut into groups as well, two chunks a thread
    row.group_heads = fa.n_head;
    if (row.n_slices < 2 * nth) {
        const int64_t want = (2 * nth + row.n_slices - 1) / row.n_slices;
        const int64_t per_kv = fa.rk2 == fa.rv2 ? std::min(fa.rk2, fa.n_head) : 1;
        const int64_t kv_heads = (fa.n_head + per_kv - 1) / per_kv;
        if (want <= kv_heads) {
            row.group_heads = (fa.n_head + want - 1) / want;
        } else {
            // fewer keys than that leaves each group a key/value head: the chunks' own costs weigh,
            // so the size whose longest thread costs least. A group of whole key/value heads, or of
            // an equal part of one, reads and widens each key and value row once for the query
            // heads it takes; one across several reads the rows of each. Larger groups than the
            // first that leaves a chunk a thread at most only cost more.
            int64_t least = 0;
            int64_t rounds = 2;
            for (int64_t gh = 1; gh <= fa.n_head && rounds > 1; ++gh) {
                const int64_t pieces = gh % per_kv == 0   ? gh / per_kv
                                       : per_kv % gh == 0 ? 1
                                                          : (gh + per_kv - 2) / per_kv + 1;
                rounds = ((fa.n_head + gh - 1) / gh * row.n_slices + nth - 1) / nth;
                const int64_t cost = rounds * (FA_SPLIT_HEAD_COST * gh + FA_SPLIT_PIECE_COST * pieces);
                if (least == 0 || cost < least) {
                    least = cost;
                    row.group_heads = gh;
                }
            }
        }
    }
    row.n_chunks = (fa.n_head + row.group_heads - 1) / row.group_heads * row.n_slices;
}

fa_split_plan fa_plan_split(const struct nabla_compute_params * params, const fa_node & fa) {
    const int nth = params->nth;
    const int64_t rec_floats = fa.DV + 2;
    fa_split_plan sp;
    if (!fa_split_slice_fits(fa)) {
        sp.rows[0].n_slices = nth;
        sp.rows[0].chunk_size = (fa.n_kv + nth - 1) / nth;
        return sp;
    }
    // the slices cover only the keys some head sees, so a window leaves no thread idle
    sp.slices = true;
    sp.n_rows = fa.N * fa.ne3;
    const size_t room = params->wsize / sizeof(float) - (size_t) nth * fa_row_scratch_floats(fa);
    const int64_t room_recs = (int64_t) (room / (size_t) rec_floats);
    int64_t max_slices = room_recs / fa.n_head;
    fa_row_keys keys[FA_SPLIT_MAX_ROWS];
    int64_t recs = 0;
    for (int64_t r = 0; r < sp.n_rows; ++r) {
        keys[r] = fa_live_keys(fa, r % fa.N, r / fa.N);
        fa_plan_row(params, fa, keys[r], max_slices, sp.rows[r]);
        recs += sp.rows[r].n_slices * fa.n_head;
    }
    if (recs > room_recs) {
        // the planner's room is for as many threads as it planned: fewer slices a row then
        max_slices = room_recs / (fa.n_head * sp.n_rows);
        NABLA_ASSERT(max_slices >= 1 && "fattn: work buffer too small for the split rows");
        for (int64_t r = 0; r < sp.n_rows; ++r) {
            fa_plan_row(params, fa, keys[r], max_slices, sp.rows[r]);
        }
    }
    for (int64_t r = 0; r < sp.n_rows; ++r) {
        fa_split_row & row = sp.rows[r];
        row.first_chunk = sp.n_chunks;
        row.first_rec = r == 0 ? 0 : sp.rows[r - 1].first_rec + sp.rows[r - 1].n_slices * fa.n_head;
        row.first_group = r == 0 ? 0 : sp.rows[r - 1].first_group + sp.rows[r - 1].n_chunks / sp.rows[r - 1].n_slices;
        sp.n_chunks += row.n_chunks;
    }
    return sp;
}

void fa_merge_head(const fa_node & fa, const fa_split_row & row, int64_t r, int64_t h, const float * partials,
                   float * acc, struct nabla_tensor * dst);

// Counts of slices written a cache line apart where the pool has room (a row's head groups are
// n_head at most): the writers of different groups then do not take one line from each other.
int64_t fa_count_spread(const fa_node & fa) {
    constexpr int64_t per_line = 64 / sizeof(std::atomic<int32_t>);
    const int64_t groups = std::max<int64_t>(1, fa.N * fa.ne3 * fa.n_head);
    return std::max<int64_t>(1, std::min<int64_t>(per_line, NABLA_CPU_SLICE_GROUPS / groups));
}

// The split path's first half: this thread's records of the key slices. With merge, the thread that
// writes a head group's last slice merges the group's records into its output as well (the second
// half's bytes, in the same slice order), so no phase end waits between the halves.
void fa_split_records(const struct nabla_compute_params * params, struct nabla_tensor * dst, const fa_node & fa,
                      const fa_split_plan & sp, bool merge) {
    const int ith = params->ith;
    const int nth = params->nth;
    const int64_t rec_floats = fa.DV + 2;
    float * partials = (float *) params->wdata + (size_t) nth * fa_row_scratch_floats(fa);

    if (sp.slices) {
        if (!params->chunk_preset) {
            if (ith == 0) {
                nabla_threadpool_chunk_set(params->threadpool, nth);
            }
            nabla_barrier(params->threadpool);
        }
        // no more chunks than shares: share ith is chunk ith, and no thread asks the counter
        const bool one_each = sp.n_chunks <= nth;
        const int64_t spread = fa_count_spread(fa);
        int64_t r = 0;
        for (int64_t c = ith; c < sp.n_chunks;
             c = one_each ? sp.n_chunks : nabla_threadpool_chunk_add(params->threadpool, 1)) {
            // chunks are taken in rising order by each thread: the row only moves forward
            while (r > 0 && c < sp.rows[r].first_chunk) {
                --r;
            }
            while (c >= sp.rows[r].first_chunk + sp.rows[r].n_chunks) {
                ++r;
            }
            const fa_split_row & row = sp.rows[r];
            const int64_t cr = c - row.first_chunk;
            const int64_t sl = cr % row.n_slices;
            const int64_t h0 = (cr / row.n_slices) * row.group_heads;
            const int64_t ic0 = row.lo + std::min<int64_t>(row.hi - row.lo, sl * row.chunk_size);
            const int64_t ic1 = row.lo + std::min<int64_t>(row.hi - row.lo, (sl + 1) * row.chunk_size);
            const int64_t h1 = std::min<int64_t>(fa.n_head, h0 + row.group_heads);
            fa_split_slice(fa, r % fa.N, r / fa.N, h0, h1, ic0, ic1, sl == 0,
                           partials + (row.first_rec + sl) * rec_floats, row.n_slices * rec_floats);
            if (!merge) {
                continue;
            }
            // acq_rel: the last writer sees every slice's records; the phase's end orders its zeroing
            // before the next such node's first count. A group of one slice is its writer's alone.
            if (row.n_slices > 1) {
                std::atomic<int32_t> & written =
                    params->threadpool->slices_written[(row.first_group + cr / row.n_slices) * spread];
                if (written.fetch_add(1, std::memory_order_acq_rel) + 1 < row.n_slices) {
                    continue;
                }
                written.store(0, std::memory_order_relaxed);
            }
            float * acc = (float *) params->wdata + (size_t) ith * fa_row_scratch_floats(fa);
            for (int64_t h = h0; h < h1; ++h) {
                fa_merge_head(fa, row, r, h, partials, acc, dst);
            }
        }
        return;
    }

    const int64_t chunk_size = sp.rows[0].chunk_size;
    const int64_t ic0 = std::min<int64_t>(fa.n_kv, (int64_t) ith * chunk_size);
    const int64_t ic1 = std::min<int64_t>(fa.n_kv, (int64_t) (ith + 1) * chunk_size);
    float * rec = partials + (size_t) ith * rec_floats;
    const int64_t stride = (int64_t) nth * rec_floats;
    if (ic0 < ic1) {
        nabla_flash_attn_ext_rows(params, dst, 0, fa.n_head, ic0, ic1, rec, stride);
    } else {
        for (int64_t h = 0; h < fa.n_head; ++h) {
            rec[h * stride + 0] = -INFINITY;
            rec[h * stride + 1] = 0.0f;
        }
    }
}

// The split path's second half: each (row, head)'s records merged in slice order into its output.
void fa_split_merge(const struct nabla_compute_params * params, struct nabla_tensor * dst, const fa_node & fa,
                    const fa_split_plan & sp) {
    const int ith = params->ith;
    const int nth = params->nth;
    float * acc = (float *) params->wdata + (size_t) ith * fa_row_scratch_floats(fa);
    const float * partials = (const float *) params->wdata + (size_t) nth * fa_row_scratch_floats(fa);

    for (int64_t item = ith; item < sp.n_rows * fa.n_head; item += nth) {
        const int64_t r = item / fa.n_head;
        fa_merge_head(fa, sp.rows[r], r, item % fa.n_head, partials, acc, dst);
    }
}

// Head h of row r: its records merged in slice order into its output, through acc (DV floats).
void fa_merge_head(const fa_node & fa, const fa_split_row & row, int64_t r, int64_t h, const float * partials,
                   float * acc, struct nabla_tensor * dst) {
    const int DV = (int) fa.DV;
    const int64_t rec_floats = fa.DV + 2;
    memset(acc, 0, (size_t) DV * sizeof(float));
    float M = -INFINITY;
    float S = 0.0f;

    for (int64_t c = 0; c < row.n_slices; ++c) {
        const float * rp = partials + (row.first_rec + h * row.n_slices + c) * rec_floats;
        const float Mc = rp[0];
        const float Sc = rp[1];
        if (Sc == 0.0f) {
            continue;
        }
        const float Mn = fmaxf(M, Mc);
        const float a = expf(M - Mn);
        const float b = expf(Mc - Mn);
        merge_scaled(DV, acc, rp + 2, a, b);
        S = b * Sc + a * S;
        M = Mn;
    }

    if (S != 0.0f) {
        nabla_vec_scale_f32(DV, acc, 1.0f / S);
    }
    memcpy((char *) dst->data + fa.out_offset(dst, r % fa.N, h, r / fa.N), acc, (size_t) DV * sizeof(float));
}

}   // namespace

size_t nabla_flash_attn_ext_split_rows_bytes(int64_t N, int64_t ne3, int64_t n_head, int64_t n_kv, int64_t DV,
                                             int n_tasks) {
    const int64_t n_rows = N * ne3;
    if (n_rows < 2 || n_rows > FA_SPLIT_MAX_ROWS) {
        return 0;
    }
    // as many slices a row as fa_plan_row cuts at most; from 8 rows of one cache on, rows see at
    // most twice the window together (fa_split_kv), a row a block of keys more than its share
    const int64_t blocks = (n_kv + FA_SPLIT_MIN_KEYS - 1) / FA_SPLIT_MIN_KEYS;
    int64_t slices = n_rows * std::min<int64_t>(4 * (int64_t) n_tasks, blocks);
    if (N >= FA_TILED_MIN_Q) {
        slices = std::min<int64_t>(slices, 2 * blocks + N);
    }
    return sizeof(float) * (size_t) slices * (size_t) n_head * (size_t) (DV + 2);
}

nabla_fa_tile_plan nabla_fa_plan_tiles(int64_t N, int64_t n_heads, int nth) {
    nabla_fa_tile_plan tp;
    if (N <= 0 || n_heads <= 0) {
        return tp;
    }
    tp.tiles_per_head = (N + FA_TILE_Q - 1) / FA_TILE_Q;
    tp.tile_rows = (N + tp.tiles_per_head - 1) / tp.tiles_per_head;
    // fewer than two tiles a thread leaves the team waiting on the last ones: smaller tiles, while
    // a tile keeps 8 rows or more
    while (n_heads * tp.tiles_per_head < 2 * (int64_t) nth && tp.tile_rows >= 2 * FA_TILED_MIN_Q) {
        tp.tile_rows = (tp.tile_rows + 1) / 2;
        tp.tiles_per_head = (N + tp.tile_rows - 1) / tp.tile_rows;
    }
    tp.n_tiles = n_heads * tp.tiles_per_head;
    return tp;
}

namespace {

// Whether the writer of a head group's last key slice merges the group: in the node loop, when
// every (row, head group) has a count of its own. (Head groups of a row: n_head at most.)
bool fa_merges_at_last_slice(const struct nabla_compute_params * params, const fa_node & fa) {
    return params->chunk_preset && fa_split_slice_fits(fa) && fa.N * fa.ne3 * fa.n_head <= NABLA_CPU_SLICE_GROUPS;
}

}   // namespace

int nabla_flash_attn_ext_passes(const struct nabla_compute_params * params, const struct nabla_tensor * dst) {
    const fa_node fa(dst);
    return params->chunk_preset && fa_split_kv(params, fa) && !fa_merges_at_last_slice(params, fa) ? 2 : 1;
}

bool nabla_flash_attn_ext_slices_merge(const struct nabla_compute_params * params, const struct nabla_tensor * dst) {
    const fa_node fa(dst);
    return fa_split_kv(params, fa) && fa_merges_at_last_slice(params, fa);
}

void nabla_flash_attn_ext_forward(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    fa_check_shapes(dst);
    const fa_node fa(dst);

    const int ith = params->ith;
    const int nth = params->nth;

    if (fa_split_kv(params, fa)) {
        const fa_split_plan sp = fa_plan_split(params, fa);
        if (params->pass < 0 && fa_merges_at_last_slice(params, fa)) {
            fa_split_records(params, dst, fa, sp, true);
            return;
        }
        if (params->pass != 1) {
            fa_split_records(params, dst, fa, sp, false);
        }
        if (params->pass == 0) {
            return;
        }
        if (params->pass < 0) {
            nabla_barrier(params->threadpool);
        }
        fa_split_merge(params, dst, fa, sp);
        return;
    }

    const int64_t n_heads = fa.n_head * fa.ne3;
    const int64_t n_rows = fa.N * n_heads;
    const bool tiled = !params->use_ref && fa_kv_float(fa) && fa.N >= FA_TILED_MIN_Q;

    if (!params->chunk_preset) {
        if (ith == 0) {
            nabla_threadpool_chunk_set(params->threadpool, nth);
        }
        nabla_barrier(params->threadpool);
    }

    if (tiled && !nabla_is_numa()) {
        const nabla_fa_tile_plan tp = nabla_fa_plan_tiles(fa.N, n_heads, nth);
        for (int64_t c = ith; c < tp.n_tiles; c = nabla_threadpool_chunk_add(params->threadpool, 1)) {
            const int64_t h = c / tp.tiles_per_head;
            const int64_t q0 = (c % tp.tiles_per_head) * tp.tile_rows;
            const int64_t q1 = std::min(fa.N, q0 + tp.tile_rows);
            if (q0 < q1) {
                nabla_flash_attn_ext_tiled(params, dst, h * fa.N + q0, h * fa.N + q1);
            }
        }
        return;
    }

    int64_t n_chunks = nth;
    if (n_rows > 0) {
        const int64_t chunk_size = (n_rows + 4 * (int64_t) nth - 1) / (4 * (int64_t) nth);
        n_chunks = (n_rows + chunk_size - 1) / chunk_size;
    }
    if (nth == 1 || n_chunks < nth || nabla_is_numa()) {
        n_chunks = nth;
    }

    const int64_t rows_per_chunk = (n_rows + n_chunks - 1) / n_chunks;

    int64_t c = ith;
    while (c < n_chunks) {
        const int64_t r0 = rows_per_chunk * c;
        const int64_t r1 = std::min(r0 + rows_per_chunk, n_rows);
        if (r0 < r1) {
            if (tiled) {
                nabla_flash_attn_ext_tiled(params, dst, r0, r1);
            } else {
                nabla_flash_attn_ext_rows(params, dst, r0, r1, 0, fa.n_keys, nullptr, 0);
            }
        }
        c = nabla_threadpool_chunk_add(params->threadpool, 1);
    }
}

void nabla_compute_forward_flash_attn_ext(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const int32_t prec = nabla_get_op_prec(dst);
    switch (prec) {
        case 0:
        case 5:
        case 10:
        case 15: nabla_flash_attn_ext_forward(params, dst); break;
        default: NABLA_ABORT("fatal error");
    }
}
