// These kernels run on every token of a stream, after a model call has pushed the candidate buffer
// out of the cache, so they move whole vectors.
#include "candidate-row.h"

#include <algorithm>
#include <cmath>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

void common_candidates_fill_row(tarn_token_candidate * out, const float * logits, int32_t n) {
    static_assert(sizeof(tarn_token_candidate) == 3 * sizeof(float), "a candidate is three 32-bit words");
    int32_t i = 0;
#if defined(__AVX2__)
    // eight candidates are three vectors: (id logit 0) repeated, starting at word 0, 8 and 16
    const __m256i idx0 = _mm256_setr_epi32(0, 0, 0, 1, 1, 1, 2, 2);
    const __m256i idx1 = _mm256_setr_epi32(2, 3, 3, 3, 4, 4, 4, 5);
    const __m256i idx2 = _mm256_setr_epi32(5, 5, 6, 6, 6, 7, 7, 7);
    const __m256 zero = _mm256_setzero_ps();
    __m256i ids = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i eight = _mm256_set1_epi32(8);
    float * dst = reinterpret_cast<float *>(out);
    for (; i + 8 <= n; i += 8) {
        const __m256 l = _mm256_loadu_ps(logits + i);
        const __m256 d = _mm256_castsi256_ps(ids);
        __m256 v0 = _mm256_blend_ps(_mm256_permutevar8x32_ps(d, idx0), _mm256_permutevar8x32_ps(l, idx0), 0x92);
        __m256 v1 = _mm256_blend_ps(_mm256_permutevar8x32_ps(d, idx1), _mm256_permutevar8x32_ps(l, idx1), 0x24);
        __m256 v2 = _mm256_blend_ps(_mm256_permutevar8x32_ps(d, idx2), _mm256_permutevar8x32_ps(l, idx2), 0x49);
        v0 = _mm256_blend_ps(v0, zero, 0x24);
        v1 = _mm256_blend_ps(v1, zero, 0x49);
        v2 = _mm256_blend_ps(v2, zero, 0x92);
        _mm256_storeu_ps(dst + 3 * i, v0);
        _mm256_storeu_ps(dst + 3 * i + 8, v1);
        _mm256_storeu_ps(dst + 3 * i + 16, v2);
        ids = _mm256_add_epi32(ids, eight);
    }
#endif
    for (; i < n; ++i) {
        out[i] = {i, logits[i], 0.0f};
    }
}

// Eight candidates per step: a scalar walk is bound by its chain of compares.
size_t common_candidates_argmax(const tarn_token_candidate * d, size_t n) {
    if (n == 0 || std::isnan(d[0].logit)) {
        return 0;
    }
    size_t i = 0;
    float best_v = -INFINITY;
    int64_t best_i = -1;   // none above -inf yet
#if defined(__AVX2__)
    if (n >= 8) {
        // candidate j of a group of eight has its logit at word 3j + 1: words 1, 4, 7 of the first
        // vector, 2, 5 of the second, 0, 3, 6 of the third
        const __m256i pick0 = _mm256_setr_epi32(1, 4, 7, 0, 0, 0, 0, 0);
        const __m256i pick1 = _mm256_setr_epi32(0, 0, 0, 2, 5, 0, 0, 0);
        const __m256i pick2 = _mm256_setr_epi32(0, 0, 0, 0, 0, 0, 3, 6);
        const __m256i eight = _mm256_set1_epi32(8);
        __m256i ids = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        __m256 lane_v = _mm256_set1_ps(-INFINITY);
        __m256i lane_i = _mm256_set1_epi32(-1);
        const float * w = reinterpret_cast<const float *>(d);
        for (; i + 8 <= n; i += 8) {
            const __m256 v0 = _mm256_loadu_ps(w + 3 * i);
            const __m256 v1 = _mm256_loadu_ps(w + 3 * i + 8);
            const __m256 v2 = _mm256_loadu_ps(w + 3 * i + 16);
            __m256 l = _mm256_blend_ps(_mm256_permutevar8x32_ps(v0, pick0), _mm256_permutevar8x32_ps(v1, pick1), 0x18);
            l = _mm256_blend_ps(l, _mm256_permutevar8x32_ps(v2, pick2), 0xE0);
            // ordered compare: a NaN never replaces a lane's best
            const __m256 up = _mm256_cmp_ps(l, lane_v, _CMP_GT_OQ);
            lane_v = _mm256_blendv_ps(lane_v, l, up);
            lane_i = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(lane_i), _mm256_castsi256_ps(ids), up));
            ids = _mm256_add_epi32(ids, eight);
        }
        alignas(32) float vs[8];
        alignas(32) int32_t is[8];
        _mm256_store_ps(vs, lane_v);
        _mm256_store_si256(reinterpret_cast<__m256i *>(is), lane_i);
        // each lane holds the first of its best: the lowest position among the equal bests wins
        for (int k = 0; k < 8; ++k) {
            if (is[k] >= 0 && (best_i < 0 || vs[k] > best_v || (vs[k] == best_v && is[k] < best_i))) {
                best_v = vs[k];
                best_i = is[k];
            }
        }
    }
#endif
    for (; i < n; ++i) {
        if (d[i].logit > best_v) {
            best_v = d[i].logit;
            best_i = (int64_t) i;
        }
    }
    // nothing above -inf: position 0 is as high as any
    return best_i < 0 ? 0 : (size_t) best_i;
}

// Two passes instead of tracking positions: the highest value first (a max per element, four
// vectors a step), then the first position holding it, which stops there. A NaN never becomes the
// maximum (MAXPS returns its second operand, the running maximum, when the first is a NaN), and
// -0 and +0 compare equal, so the first of either sign is found.
size_t common_logits_argmax(const float * l, size_t n) {
    if (n == 0 || std::isnan(l[0])) {
        return 0;
    }
    size_t i = 0;
    float top = -INFINITY;
#if defined(__AVX2__)
    if (n >= 32) {
        __m256 m0 = _mm256_set1_ps(-INFINITY);
        __m256 m1 = m0, m2 = m0, m3 = m0;
        for (; i + 32 <= n; i += 32) {
            m0 = _mm256_max_ps(_mm256_loadu_ps(l + i), m0);
            m1 = _mm256_max_ps(_mm256_loadu_ps(l + i + 8), m1);
            m2 = _mm256_max_ps(_mm256_loadu_ps(l + i + 16), m2);
            m3 = _mm256_max_ps(_mm256_loadu_ps(l + i + 24), m3);
        }
        const __m256 m = _mm256_max_ps(_mm256_max_ps(m0, m1), _mm256_max_ps(m2, m3));
        alignas(32) float ms[8];
        _mm256_store_ps(ms, m);
        for (float v : ms) {
            top = v > top ? v : top;
        }
    }
#endif
    for (; i < n; ++i) {
        top = l[i] > top ? l[i] : top;
    }
    // nothing above -inf: position 0 is as high as any
    if (!(top > -INFINITY)) {
        return 0;
    }
    i = 0;
#if defined(__AVX2__)
    const __m256 t = _mm256_set1_ps(top);
    for (; i + 8 <= n; i += 8) {
        const int mask = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(l + i), t, _CMP_EQ_OQ));
        if (mask != 0) {
            return i + (size_t) __builtin_ctz((unsigned) mask);
        }
    }
#endif
    for (; i < n; ++i) {
        if (l[i] == top) {
            return i;
        }
    }
    return 0;   // not reached: the maximum is one of the values
}

namespace {

bool better(const tarn_token_candidate & a, const tarn_token_candidate & b) {
    return a.logit > b.logit || (a.logit == b.logit && a.id < b.id);
}

}   // namespace

// One pass over the row keeps only what beats the k-th best seen so far; the row's later entries
// have higher ids, so an equal logit never beats it. The kept set is cut back to k whenever it
// reaches 4k, which raises the bar. On model rows almost every entry is below the bar, so the
// vector loop only asks, 32 entries at a time, whether any is above it (or a NaN), and the scalar
// look runs only where one is.
int32_t common_candidates_top_k_row(const float * l, int32_t n, int32_t k, tarn_token_candidate * out,
                                    std::vector<tarn_token_candidate> & scratch) {
    if (n <= 0 || k <= 0) {
        return 0;
    }
    k = std::min(k, n);
    std::vector<tarn_token_candidate> & kept = scratch;
    kept.clear();
    const size_t cap = (size_t) k * 4;
    kept.reserve(cap);
    bool nan = false;
    int32_t i = 0;
    for (; i < k; ++i) {
        nan |= std::isnan(l[i]);
        kept.push_back({i, l[i], 0.0f});
    }
    if (nan) {
        return -1;
    }
    float bar =
        std::min_element(kept.begin(), kept.end(), [](const auto & a, const auto & b) { return better(b, a); })->logit;
    // one entry: a NaN ends the pass, an entry above the bar is kept (the bar may have risen since a
    // vector compare picked it)
    auto look = [&](int32_t j) {
        const float v = l[j];
        if (std::isnan(v)) {
            nan = true;
        } else if (v > bar) {
            kept.push_back({j, v, 0.0f});
            if (kept.size() >= cap) {
                std::nth_element(kept.begin(), kept.begin() + (k - 1), kept.end(), better);
                kept.resize((size_t) k);
                bar = kept[(size_t) k - 1].logit;
            }
        }
    };
#if defined(__AVX2__)
    for (; !nan && i + 32 <= n; i += 32) {
        const __m256 b = _mm256_set1_ps(bar);
        // not at or below the bar: above it, or a NaN
        const __m256 m0 = _mm256_cmp_ps(_mm256_loadu_ps(l + i), b, _CMP_NLE_UQ);
        const __m256 m1 = _mm256_cmp_ps(_mm256_loadu_ps(l + i + 8), b, _CMP_NLE_UQ);
        const __m256 m2 = _mm256_cmp_ps(_mm256_loadu_ps(l + i + 16), b, _CMP_NLE_UQ);
        const __m256 m3 = _mm256_cmp_ps(_mm256_loadu_ps(l + i + 24), b, _CMP_NLE_UQ);
        if (_mm256_movemask_ps(_mm256_or_ps(_mm256_or_ps(m0, m1), _mm256_or_ps(m2, m3))) == 0) {
            continue;
        }
        uint32_t mask = (uint32_t) _mm256_movemask_ps(m0) | (uint32_t) _mm256_movemask_ps(m1) << 8 |
                        (uint32_t) _mm256_movemask_ps(m2) << 16 | (uint32_t) _mm256_movemask_ps(m3) << 24;
        while (mask != 0 && !nan) {
            look(i + __builtin_ctz(mask));
            mask &= mask - 1;
        }
    }
#endif
    for (; !nan && i < n; ++i) {
        look(i);
    }
    if (nan) {
        return -1;
    }
    std::partial_sort(kept.begin(), kept.begin() + k, kept.end(), better);
    std::copy(kept.begin(), kept.begin() + k, out);
    return k;
}
