// Grid-search quantizers of the i-quant types: iq2 (xxs, xs, s), iq3 (xxs, s) and iq1 (s, m and
// the reduced-grid xs, xxs, xxxs). Each group of 8 (iq3: 4) magnitudes is rounded to levels,
// snapped to the type's lattice when the rounded point is not a grid row, and the sub-block scale
// is chosen by weighted least squares over a fan of trial scales.

#include "nabla-quants.h"
#include "base/nabla-impl.h"

#include <float.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace {

inline nabla_half f2h(float f) { return NABLA_FP32_TO_FP16(f); }

// level index of a scaled magnitude: the odd level 2c + 1 nearest to v, c in 0..cmax
inline int level_index(float v, int cmax) { return nabla_clamp_int(nabla_round_int(0.5f * (v - 1)), 0, cmax); }

// Reached when a group's final codes still have no row in the lattice map after snapping, which
// the packing step cannot encode. It prints the key and the n codes before stopping, and being
// noreturn it lets the callers use the grid index afterwards without another check.
[[noreturn]] void off_grid_abort(unsigned u, const int8_t * L, int n) {
    printf("Oops: found point %u not on grid:", u);
    for (int i = 0; i < n; ++i) printf(" %d", L[i]);
    printf("\n");
    NABLA_ABORT("fatal error");
}

// Packs eight codes at two bits each, element 0 lowest, into the 16-bit index of the lattice map.
// Codes must lie in 0..3 or they would run into the next element's bits; the callers produce 0..2.
// For example codes 1, 0, 2 followed by zeros give 1 + (2 << 4) = 33.
inline int key8(const int8_t * L) {
    int u = 0;
    for (int j = 0; j < 8; ++j) u |= L[j] << (2 * j);
    return u;
}

// Same idea as key8 for the iq3 groups: four codes of 0..7 at three bits each, so the key lies in
// 0..4095. Codes 7, 1, 0, 0 give 7 + 8 = 15.
inline int key4(const int8_t * L) { return L[0] | (L[1] << 3) | (L[2] << 6) | (L[3] << 9); }

// signs of one group of 8 with even parity: the element of smallest w * x^2 keeps a wrong sign
inline uint8_t signs_even_parity(const float * xb, const float * w, float * xval) {
    // Bit i of s is set when element i is negative, while xval receives the magnitudes that the
    // rest of the search works on.
    uint8_t s = 0;
    int nflip = 0;
    for (int i = 0; i < 8; ++i) {
        if (xb[i] >= 0) {
            xval[i] = xb[i];
        } else {
            xval[i] = -xb[i];
            ++nflip;
            s |= (uint8_t) (1u << i);
        }
    }
    // An odd number of negatives has to be made even, so one sign is flipped where the weighted
    // error is smallest. The magnitude of that element is negated as well, so the later fits see
    // it as a value pointing away from its stored sign; level_index then clamps it to code 0.
    if (nflip % 2) {
        int imin = 0;
        float min = w[0] * xb[0] * xb[0];
        for (int i = 1; i < 8; ++i) {
            const float ax = w[i] * xb[i] * xb[i];
            if (ax < min) {
                min = ax;
                imin = i;
            }
        }
        xval[imin] = -xval[imin];
        s ^= (uint8_t) (1u << imin);
    }
    // Bit 7 can be dropped because the parity is even: it equals the parity of the seven bits that
    // are kept. If only element 7 is negative and element 2 is the cheapest to flip, s goes from
    // 0x80 to 0x84 and 0x04 is returned; its single set bit implies that bit 7 is set.
    return s & 127;
}

// weighted fit of the codes (levels 2c + 1) of n elements
inline void fit_codes(int n, const float * w, const float * xval, const int8_t * L, float & sumqx, float & sumq2) {
    // For fixed codes the scale that minimises the sum of w * (x - scale * q)^2 is sumqx / sumq2,
    // and it lowers the error by sumqx^2 / sumq2. Callers compare trials by that second quantity.
    // sumq2 is 0 when all weights are 0, so it must be tested before dividing.
    sumqx = sumq2 = 0;
    for (int i = 0; i < n; ++i) {
        const float q = (float) (2 * L[i] + 1);
        sumqx += w[i] * xval[i] * q;
        sumq2 += w[i] * q * q;
    }
}

// Declares three local pointers in the calling function and checks nothing itself; the assertions
// after each use do that. The argument is expanded three times, so the getter passed to it runs
// three times and must be free of side effects.
#define CHECK_IQ2_LATTICE(lat)                                                        \
    const uint64_t * kgrid_q2xs = (lat).kgrid_q2xs;                                   \
    const int * kmap_q2xs = (lat).kmap_q2xs;                                          \
    const uint16_t * kneighbors_q2xs = (lat).kneighbors_q2xs

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------------------------
// iq2_xxs
// ---------------------------------------------------------------------------------------------

void nabla_quantize_row_iq2_xxs_impl(const float * x, void * vy, int64_t n, const float * quant_weights) {
    // This type has no fallback weighting, so a null weight pointer is rejected here, unlike in
    // iq2_s and iq3 where it selects a formula based on x alone.
    NABLA_ASSERT(quant_weights && "missing quantization weights");
    CHECK_IQ2_LATTICE(nabla_iq2_grid_get(NABLA_TYPE_IQ2_XXS));
    NABLA_ASSERT(kgrid_q2xs && "forgot to call nabla_quantize_init()?");
    NABLA_ASSERT(kmap_q2xs && "forgot to call nabla_quantize_init()?");
    NABLA_ASSERT(kneighbors_q2xs && "forgot to call nabla_quantize_init()?");
    NABLA_ASSERT(n%QK_K == 0);

    block_iq2_xxs * y = (block_iq2_xxs *) vy;
    const int64_t nbl = n / QK_K;
    float scales[QK_K / 32], weight[32], xval[32], waux[32];
    int8_t L[32], Laux[32], Lprev[32];
    uint8_t block_signs[4];
    // Two 32-bit words per sub-block of 32. The first holds four 8-bit grid indexes, the second
    // four 7-bit sign masks in bits 0..27 and the 4-bit sub-block scale in bits 28..31.
    uint32_t q2[2 * (QK_K / 32)];
    nabla_iq2_neighbour_cache cache[4];

    for (int64_t ibl = 0; ibl < nbl; ++ibl) {
        // Written first so that a super-block whose sub-blocks are all skipped ends up with scale
        // 0 without further work.
        y[ibl].d = f2h(0.f);
        memset(q2, 0, sizeof(q2));
        float max_scale = 0;
        const float * xbl = x + QK_K * ibl;
        float sumx2 = 0;
        for (int i = 0; i < QK_K; ++i) sumx2 += xbl[i] * xbl[i];
        // Mean square of the whole super-block. Adding it under the root in the weights below
        // keeps elements near zero from losing all influence: with x = 0 the weight is still qw *
        // sqrt(sigma2).
        const float sigma2 = sumx2 / QK_K;

        for (int ib = 0; ib < QK_K / 32; ++ib) {
            const float * xb = xbl + 32 * ib;
            const float * qw = quant_weights + QK_K * ibl + 32 * ib;
            for (int i = 0; i < 32; ++i) weight[i] = qw[i] * sqrtf(sigma2 + xb[i] * xb[i]);
            // The neighbour search takes the square roots of the weights, so they are computed
            // once per sub-block and not in each trial.
            for (int i = 0; i < 32; ++i) waux[i] = sqrtf(weight[i]);
            for (int k = 0; k < 4; ++k) block_signs[k] = signs_even_parity(xb + 8 * k, weight + 8 * k, xval + 8 * k);
            float max = xval[0];
            for (int i = 1; i < 32; ++i) max = std::max(max, xval[i]);
            // Skipping is possible because q2 was cleared: the sub-block keeps grid index 0 and
            // empty sign masks. It also keeps a vanishing maximum out of the divisions that
            // follow.
            if (max < 1e-15f) {
                scales[ib] = 0;
                continue;
            }
            uint8_t Lq[32];
            // Only the returned scale is used here; the codes in Lq are discarded. Three times
            // that scale takes the place of the plain maximum as the reference for the trial
            // scales, so a single outlier need not set the range.
            float scale = nabla_quant_search_positive(32, 4, xval, Lq, weight);
            const float eff_max = scale * 3;
            // eff_max is the divisor of the trial scales, so a scale that is zero or negative ends
            // the sub-block here, with its words in q2 still zero.
            if (eff_max <= 0) {
                scales[ib] = 0;
                continue;
            }
            // The caches depend on the magnitudes and weights of this sub-block, so they are set
            // up again for each one, and then serve the 13 trials as well as the final pass.
            for (int k = 0; k < 4; ++k) nabla_iq2_neighbour_cache_init(&cache[k], xval + 8 * k, waux + 8 * k);
            float best = 0;
            memset(L, 0, sizeof(L));
            bool have_prev = false;
            // The 13 trials map eff_max to 4.4 up to 5.6, around 5, the highest level (code 2).
            // With eff_max = 1 and is = 0, id is 5: a magnitude of 0.5 becomes 2.5, whose nearest
            // odd level is 3, so it is coded as 1 and stands for 3 / 5 = 0.6.
            for (int is = -6; is <= 6; ++is) {
                const float id = (5 + 0.1f * (float) is) / eff_max;
                const float this_scale = 1 / id;
                for (int i = 0; i < 32; ++i) Laux[i] = (int8_t) level_index(id * xval[i], 2);
                for (int k = 0; k < 4; ++k) {
                    const int u = key8(Laux + 8 * k);
                    // A map entry of 0 or more is the grid row. A negative entry encodes where the
                    // neighbour list of this key starts, as -(offset + 1), so -1 means offset 0
                    // and -41 means offset 40. The same decoding is used wherever a map entry is
                    // negative in this document.
                    if (kmap_q2xs[u] < 0) {
                        const uint16_t * neighbours = kneighbors_q2xs - kmap_q2xs[u] - 1;
                        nabla_iq2_neighbour_cache_find(&cache[k], u, neighbours, kgrid_q2xs, xval + 8 * k, waux + 8 * k,
                                                       this_scale, Laux + 8 * k);
                    }
                }
                // the same codes as the previous trial give the same sums, which cannot win
                if (have_prev && memcmp(Laux, Lprev, 32) == 0) continue;
                memcpy(Lprev, Laux, 32);
                have_prev = true;
                float sumqx, sumq2;
                fit_codes(32, weight, xval, Laux, sumqx, sumq2);
                // Tests sumqx^2 / sumq2 > best without a division. With sumqx = 6 and sumq2 = 9
                // best becomes 4; a later trial with 5 and 5 wins because 25 > 20. The square
                // hides the sign, so a negative sumqx can win and make scale negative, which is
                // dealt with after the final pass.
                if (sumq2 > 0 && sumqx * sumqx > best * sumq2) {
                    scale = sumqx / sumq2;
                    best = scale * sumqx;
                    memcpy(L, Laux, 32);
                }
            }
            // Rounds all 32 magnitudes again with the fitted scale, snaps the groups that miss the
            // grid and fits once more. As this overwrites the whole of L, the codes saved by the
            // trials survive only if scale is not positive.
            if (scale > 0) {
                const float id = 1 / scale;
                for (int i = 0; i < 32; ++i) L[i] = (int8_t) level_index(id * xval[i], 2);
                for (int k = 0; k < 4; ++k) {
                    const int u = key8(L + 8 * k);
                    if (kmap_q2xs[u] < 0) {
                        const uint16_t * neighbours = kneighbors_q2xs - kmap_q2xs[u] - 1;
                        nabla_iq2_neighbour_cache_find(&cache[k], u, neighbours, kgrid_q2xs, xval + 8 * k, waux + 8 * k,
                                                       scale, L + 8 * k);
                    }
                }
                float sumqx, sumq2;
                fit_codes(32, weight, xval, L, sumqx, sumq2);
                if (sumq2 > 0) scale = sumqx / sumq2;
            }
            // A negative scale is stored as a positive one with all signs inverted. The mask 127
            // is enough: inverting seven bits changes their parity, so the implied eighth sign
            // inverts too. For instance 0000011 has two bits set and becomes 1111100 with five,
            // which turns the implied bit from 0 to 1.
            if (scale < 0) {
                scale = -scale;
                for (int k = 0; k < 4; ++k) block_signs[k] = (~block_signs[k]) & 127;
            }
            for (int k = 0; k < 4; ++k) {
                const int u = key8(L + 8 * k);
                const int grid_index = kmap_q2xs[u];
                if (grid_index < 0) off_grid_abort((unsigned) u, L + 8 * k, 8);
                // The four indexes share one word at 8 bits each, so a row number above 255 would
                // spill into the next group's field. The sign masks use 7 bits each and leave the
                // top 4 bits free for the scale, which is not known until the super-block maximum
                // is.
                q2[2 * ib + 0] |= (uint32_t) grid_index << (8 * k);
                q2[2 * ib + 1] |= (uint32_t) block_signs[k] << (7 * k);
            }
            NABLA_ASSERT(scale >= 0);
            scales[ib] = scale;
            max_scale = std::max(max_scale, scale);
        }

        // d is already 0 here, so clearing qs completes the block and avoids dividing by a zero
        // maximum.
        if (!max_scale) {
            memset(y[ibl].qs, 0, sizeof(y[ibl].qs));
            continue;
        }
        // Sub-block scales are coded as odd multiples (2l + 1) * d with l in 0..15, so the largest
        // one lands on 31 * d. With max_scale = 0.62, d is 0.02; a sub-block scale of 0.3 is 15 *
        // d and gives l = 7. A skipped sub-block has scale 0, which clamps to l = 0.
        const float d = max_scale / 31;
        y[ibl].d = f2h(d);
        const float id = 1 / d;
        for (int ib = 0; ib < QK_K / 32; ++ib) {
            const int l = nabla_clamp_int(nabla_round_int(0.5f * (id * scales[ib] - 1)), 0, 15);
            q2[2 * ib + 1] |= (uint32_t) l << 28;
        }
        memcpy(y[ibl].qs, q2, sizeof(q2));
    }
}

// ---------------------------------------------------------------------------------------------
// iq2_xs and iq2_s: sub-blocks of 16, two groups of 8, 19 trials
// ---------------------------------------------------------------------------------------------

namespace {

// Trials and final pass of one 16-element sub-block; L receives the final codes.
float iq2_sub16_search(const float * xval, const float * weight, const float * waux, int8_t * L,
                       const uint64_t * kgrid_q2xs, const int * kmap_q2xs, const uint16_t * kneighbors_q2xs,
                       nabla_iq2_neighbour_cache * cache, float max) {
    // Works on magnitudes prepared by the caller, which also supplies two cache entries and a max
    // above 0, since max is a divisor below. The returned scale can be negative; the caller must
    // then negate it and invert the signs.
    for (int k = 0; k < 2; ++k) nabla_iq2_neighbour_cache_init(&cache[k], xval + 8 * k, waux + 8 * k);
    float best = 0;
    // Fallback if no trial wins, for example when all weights are 0: max is mapped to the top
    // level 5, L stays at code 0 and on_grid stays true, so the final pass is skipped.
    float scale = max / 5;
    bool on_grid[2] = {true, true};
    memset(L, 0, 16);
    int8_t Laux[16], Lprev[16];
    bool on_aux[2], on_prev[2] = {false, false};
    bool have_prev = false;
    // The 19 trials map max to 4.1 up to 5.9. No preliminary scale search is done here, hence a
    // wider fan than in iq2_xxs.
    for (int is = -9; is <= 9; ++is) {
        const float id = (5 + 0.1f * (float) is) / max;
        const float this_scale = 1 / id;
        for (int i = 0; i < 16; ++i) Laux[i] = (int8_t) level_index(id * xval[i], 2);
        for (int k = 0; k < 2; ++k) {
            const int u = key8(Laux + 8 * k);
            // Recorded before snapping, because afterwards the codes no longer show whether plain
            // rounding had already hit a grid row.
            on_aux[k] = kmap_q2xs[u] >= 0;
            if (!on_aux[k]) {
                const uint16_t * neighbours = kneighbors_q2xs - kmap_q2xs[u] - 1;
                nabla_iq2_neighbour_cache_find(&cache[k], u, neighbours, kgrid_q2xs, xval + 8 * k, waux + 8 * k,
                                               this_scale, Laux + 8 * k);
            }
        }
        // The flags are compared along with the codes because the same codes can come once from
        // plain rounding and once from snapping, and the flags of the winning trial decide which
        // groups the final pass redoes.
        if (have_prev && memcmp(Laux, Lprev, 16) == 0 && on_aux[0] == on_prev[0] && on_aux[1] == on_prev[1]) continue;
        memcpy(Lprev, Laux, 16);
        on_prev[0] = on_aux[0];
        on_prev[1] = on_aux[1];
        have_prev = true;
        float sumqx, sumq2;
        fit_codes(16, weight, xval, Laux, sumqx, sumq2);
        if (sumq2 > 0 && sumqx * sumqx > best * sumq2) {
            scale = sumqx / sumq2;
            best = scale * sumqx;
            memcpy(L, Laux, 16);
            on_grid[0] = on_aux[0];
            on_grid[1] = on_aux[1];
        }
    }
    // Only the groups that had to be snapped in the best trial are rounded again, now with the
    // fitted scale instead of the trial scale; groups that hit the grid by themselves keep their
    // codes. The refit then covers all 16 elements, as one scale serves both groups.
    if ((!on_grid[0] || !on_grid[1]) && scale > 0) {
        const float id = 1 / scale;
        for (int k = 0; k < 2; ++k) {
            if (on_grid[k]) continue;
            for (int i = 0; i < 8; ++i) L[8 * k + i] = (int8_t) level_index(id * xval[8 * k + i], 2);
            const int u = key8(L + 8 * k);
            if (kmap_q2xs[u] < 0) {
                const uint16_t * neighbours = kneighbors_q2xs - kmap_q2xs[u] - 1;
                nabla_iq2_neighbour_cache_find(&cache[k], u, neighbours, kgrid_q2xs, xval + 8 * k, waux + 8 * k,
                                               scale, L + 8 * k);
            }
        }
        float sumqx, sumq2;
        fit_codes(16, weight, xval, L, sumqx, sumq2);
        if (sumq2 > 0) scale = sumqx / sumq2;
    }
    return scale;
}

}  // namespace

void nabla_quantize_row_iq2_xs_impl(const float * x, void * vy, int64_t n, const float * quant_weights) {
    NABLA_ASSERT(quant_weights && "missing quantization weights");
    CHECK_IQ2_LATTICE(nabla_iq2_grid_get(NABLA_TYPE_IQ2_XS));
    NABLA_ASSERT(kmap_q2xs && "forgot to call nabla_quantize_init()?");
    NABLA_ASSERT(kgrid_q2xs && "forgot to call nabla_quantize_init()?");
    NABLA_ASSERT(kneighbors_q2xs && "forgot to call nabla_quantize_init()?");
    NABLA_ASSERT(n%QK_K == 0);

    block_iq2_xs * y = (block_iq2_xs *) vy;
    const int64_t nbl = n / QK_K;
    float scales[QK_K / 16], weight[16], xval[16], waux[16];
    int8_t L[16];
    uint8_t block_signs[2];
    // One 16-bit word per group of 8, with the grid index in bits 0..8 and the seven sign bits in
    // bits 9..15. The sub-block scales do not fit in there and go to the separate scales array.
    uint16_t q2[QK_K / 8];
    nabla_iq2_neighbour_cache cache[2];

    for (int64_t ibl = 0; ibl < nbl; ++ibl) {
        y[ibl].d = f2h(0.f);
        memset(q2, 0, sizeof(q2));
        // The 4-bit scales are merged in with OR at the end of the super-block, so old contents of
        // the output buffer would corrupt them; it also leaves a valid all-zero array when the
        // block is skipped.
        memset(y[ibl].scales, 0, sizeof(y[ibl].scales));
        float max_scale = 0;
        const float * xbl = x + QK_K * ibl;
        float sumx2 = 0;
        for (int i = 0; i < QK_K; ++i) sumx2 += xbl[i] * xbl[i];
        const float sigma2 = sumx2 / QK_K;

        for (int ib = 0; ib < QK_K / 16; ++ib) {
            const float * xb = xbl + 16 * ib;
            const float * qw = quant_weights + QK_K * ibl + 16 * ib;
            for (int i = 0; i < 16; ++i) weight[i] = qw[i] * sqrtf(sigma2 + xb[i] * xb[i]);
            for (int i = 0; i < 16; ++i) waux[i] = sqrtf(weight[i]);
            for (int k = 0; k < 2; ++k) block_signs[k] = signs_even_parity(xb + 8 * k, weight + 8 * k, xval + 8 * k);
            float max = xval[0];
            for (int i = 1; i < 16; ++i) max = std::max(max, xval[i]);
            if (max < 1e-15f) {
                scales[ib] = 0;
                continue;
            }
            float scale = iq2_sub16_search(xval, weight, waux, L, kgrid_q2xs, kmap_q2xs, kneighbors_q2xs, cache, max);
            // As in iq2_xxs, inverting the seven stored signs also inverts the implied eighth, so
            // the parity rule still holds.
            if (scale < 0) {
                scale = -scale;
                for (int k = 0; k < 2; ++k) block_signs[k] = (~block_signs[k]) & 127;
            }
            for (int k = 0; k < 2; ++k) {
                const int u = key8(L + 8 * k);
                const int grid_index = kmap_q2xs[u];
                if (grid_index < 0) off_grid_abort((unsigned) u, L + 8 * k, 8);
                // The index must stay below 512 to keep out of the sign bits. Index 300 with sign
                // mask 5 gives 300 + 5 * 512 = 2860.
                q2[2 * ib + k] = (uint16_t) (grid_index | (block_signs[k] << 9));
            }
            NABLA_ASSERT(scale >= 0);
            scales[ib] = scale;
            max_scale = std::max(max_scale, scale);
        }

        if (!max_scale) {
            memset(y[ibl].qs, 0, sizeof(y[ibl].qs));
            continue;
        }
        const float d = max_scale / 31;
        y[ibl].d = f2h(d);
        const float id = 1 / d;
        for (int ib = 0; ib < QK_K / 16; ++ib) {
            const int l = nabla_clamp_int(nabla_round_int(0.5f * (id * scales[ib] - 1)), 0, 15);
            // Two scales share a byte, the even sub-block in the low half. For ib = 5 and l = 9,
            // scales[2] receives 0x90.
            y[ibl].scales[ib / 2] |= (uint8_t) (l << (4 * (ib % 2)));
        }
        memcpy(y[ibl].qs, q2, sizeof(q2));
    }
}

void nabla_quantize_row_iq2_s_impl(const float * x, void * vy, int64_t n, const float * quant_weights) {
    CHECK_IQ2_LATTICE(nabla_iq2_grid_get(NABLA_TYPE_IQ2_S));
    NABLA_ASSERT(kmap_q2xs && "forgot to call nabla_quantize_init()?");
    NABLA_ASSERT(kgrid_q2xs && "forgot to call nabla_quantize_init()?");
    NABLA_ASSERT(kneighbors_q2xs && "forgot to call nabla_quantize_init()?");
    NABLA_ASSERT(n%QK_K == 0);

    block_iq2_s * y = (block_iq2_s *) vy;
    const int64_t nbl = n / QK_K;
    float scales[QK_K / 16], weight[16], xval[16], waux[16];
    int8_t L[16];
    uint8_t block_signs[2];
    nabla_iq2_neighbour_cache cache[2];

    for (int64_t ibl = 0; ibl < nbl; ++ibl) {
        // Clearing the whole block lets the code below merge qh and scales with OR, and lets both
        // skipped sub-blocks and a skipped super-block leave zeros behind.
        memset(&y[ibl], 0, sizeof(block_iq2_s));
        float max_scale = 0;
        const float * xbl = x + QK_K * ibl;
        float sumx2 = 0;
        for (int i = 0; i < QK_K; ++i) sumx2 += xbl[i] * xbl[i];
        // Twice the mean square, unlike iq2_xxs and iq2_xs, which use the mean square itself.
        const float sigma2 = 2 * sumx2 / QK_K;

        for (int ib = 0; ib < QK_K / 16; ++ib) {
            const float * xb = xbl + 16 * ib;
            if (quant_weights) {
                const float * qw = quant_weights + QK_K * ibl + 16 * ib;
                for (int i = 0; i < 16; ++i) weight[i] = qw[i] * sqrtf(sigma2 + xb[i] * xb[i]);
            } else {
                // Fallback weighting without caller weights. As sigma2 is doubled, the constant
                // part is half the mean square, so that small elements still count next to the x^2
                // term.
                for (int i = 0; i < 16; ++i) weight[i] = 0.25f * sigma2 + xb[i] * xb[i];
            }
            for (int i = 0; i < 16; ++i) waux[i] = sqrtf(weight[i]);
            for (int k = 0; k < 2; ++k) {
                // This format has room for all eight signs, so no parity has to be forced and the
                // magnitudes keep their true, non-negative values.
                uint8_t s = 0;
                for (int i = 0; i < 8; ++i) {
                    const float v = xb[8 * k + i];
                    xval[8 * k + i] = fabsf(v);
                    if (v < 0) s |= (uint8_t) (1u << i);
                }
                block_signs[k] = s;
            }
            float max = xval[0];
            for (int i = 1; i < 16; ++i) max = std::max(max, xval[i]);
            if (max < 1e-8f) {
                scales[ib] = 0;
                continue;
            }
            float scale = iq2_sub16_search(xval, weight, waux, L, kgrid_q2xs, kmap_q2xs, kneighbors_q2xs, cache, max);
            // All eight sign bits are stored here, so the whole byte is inverted and no mask of
            // 127 is applied.
            if (scale < 0) {
                scale = -scale;
                for (int k = 0; k < 2; ++k) block_signs[k] = (uint8_t) ~block_signs[k];
            }
            for (int k = 0; k < 2; ++k) {
                const int u = key8(L + 8 * k);
                const int grid_index = kmap_q2xs[u];
                if (grid_index < 0) off_grid_abort((unsigned) u, L + 8 * k, 8);
                const int i = 2 * ib + k;
                // Indexes are up to 10 bits wide: the low 8 go to qs, the upper 2 to qh, four
                // groups to a byte. For i = 5 and index 700 (2 * 256 + 188), qs[5] is 188 and
                // qh[1] receives 2 << 2 = 8. The sign bytes follow after the QK_K / 8 index bytes
                // in qs.
                y[ibl].qs[i] = (uint8_t) (grid_index & 255);
                y[ibl].qh[i / 4] |= (uint8_t) ((grid_index >> 8) << (2 * (i % 4)));
                y[ibl].qs[QK_K / 8 + i] = block_signs[k];
            }
            NABLA_ASSERT(scale >= 0);
            scales[ib] = scale;
            max_scale = std::max(max_scale, scale);
        }

        if (!max_scale) continue;
        const float d = max_scale / 31;
        // The correction factor goes only into the stored d. The scale codes below are computed
        // from the uncorrected d, so the largest sub-block still gets l = 15.
        y[ibl].d = f2h(d * 0.9875f);
        const float id = 1 / d;
        for (int ib = 0; ib < QK_K / 16; ++ib) {
            const int l = nabla_clamp_int(nabla_round_int(0.5f * (id * scales[ib] - 1)), 0, 15);
            y[ibl].scales[ib / 2] |= (uint8_t) (l << (4 * (ib % 2)));
        }
    }
}

void nabla_quantize_row_iq2_s_ref(const float * x, void * y, int64_t n_per_row) {
    NABLA_ASSERT(n_per_row%QK_K == 0);
    // the from-float entry of the type table: make sure the lattice exists
    nabla_quantize_init(NABLA_TYPE_IQ2_S);
    // The null weights select the fallback formula inside the implementation. Initialisation has
    // to come first because the implementation asserts that the lattice pointers are set.
    nabla_quantize_row_iq2_s_impl(x, y, n_per_row, nullptr);
}

// ---------------------------------------------------------------------------------------------
// iq3
// ---------------------------------------------------------------------------------------------

namespace {

// trials over 32 magnitudes in groups of 4 on an iq3 lattice; L gets the final level indices
float iq3_sub32_search(const float * xval, const float * weight, const float * waux, int8_t * L, int ntry,
                       bool start_on_grid, bool final_all, const uint32_t * kgrid_q3xs, const int * kmap_q3xs,
                       const uint16_t * kneighbors_q3xs, float max) {
    // 15 is the top level for codes 0..7, so this maps max to the highest code. It is the scale
    // that remains if no trial wins; max must be above 0 because the trials divide by it.
    float scale = max / 15;
    float best = 0;
    bool on_grid[8];
    // start_on_grid matters only if no trial wins. With true the zero codes in L are kept as they
    // are; with false the final pass below is forced and rounds the magnitudes with the initial
    // scale max / 15.
    for (int k = 0; k < 8; ++k) on_grid[k] = start_on_grid;
    memset(L, 0, 32);
    int8_t Laux[32];
    bool on_aux[8];
    // The trials map max to 15 plus or minus 0.2 * ntry: 31 trials over 12..18 for ntry = 15, and
    // 19 trials over 13.2..16.8 for ntry = 9.
    for (int is = -ntry; is <= ntry; ++is) {
        const float id = (15 + 0.2f * (float) is) / max;
        const float this_scale = 1 / id;
        for (int k = 0; k < 8; ++k) {
            for (int i = 0; i < 4; ++i) Laux[4 * k + i] = (int8_t) level_index(id * xval[4 * k + i], 7);
            const int u = key4(Laux + 4 * k);
            on_aux[k] = kmap_q3xs[u] >= 0;
            if (!on_aux[k]) {
                const uint16_t * neighbours = kneighbors_q3xs - kmap_q3xs[u] - 1;
                nabla_iq3_find_best_neighbour(neighbours, kgrid_q3xs, xval + 4 * k, waux + 4 * k, this_scale,
                                              Laux + 4 * k);
            }
        }
        float sumqx, sumq2;
        fit_codes(32, weight, xval, Laux, sumqx, sumq2);
        if (sumq2 > 0 && sumqx * sumqx > best * sumq2) {
            scale = sumqx / sumq2;
            best = scale * sumqx;
            memcpy(L, Laux, 32);
            // The flags have to be copied together with the codes, since they describe how exactly
            // these codes came about.
            memcpy(on_grid, on_aux, sizeof(on_grid));
        }
    }
    int n_not_ongrid = 0;
    for (int k = 0; k < 8; ++k) n_not_ongrid += !on_grid[k];
    // The final pass runs once at least one group was snapped. With final_all it then rounds all
    // eight groups again with the fitted scale, otherwise only the snapped ones. If the best trial
    // hit the grid everywhere, its codes and scale stand in both modes.
    if (n_not_ongrid > 0 && scale > 0) {
        const float id = 1 / scale;
        for (int k = 0; k < 8; ++k) {
            if (on_grid[k] && !final_all) continue;
            for (int i = 0; i < 4; ++i) L[4 * k + i] = (int8_t) level_index(id * xval[4 * k + i], 7);
            const int u = key4(L + 4 * k);
            if (kmap_q3xs[u] < 0) {
                const uint16_t * neighbours = kneighbors_q3xs - kmap_q3xs[u] - 1;
                nabla_iq3_find_best_neighbour(neighbours, kgrid_q3xs, xval + 4 * k, waux + 4 * k, scale, L + 4 * k);
            }
        }
        float sumqx, sumq2;
        fit_codes(32, weight, xval, L, sumqx, sumq2);
        if (sumq2 > 0) scale = sumqx / sumq2;
    }
    return scale;
}

}  // namespace

void nabla_quantize_row_iq3_xxs_impl(const float * x, void * vy, int64_t n, const float * quant_weights) {
    // The argument selects the lattice by its number of rows. With 256 rows an index fits in one
    // byte, which is what the packing below relies on.
    const nabla_iq3_lattice lat = nabla_iq3_grid_get(256);
    const uint32_t * kgrid_q3xs = lat.kgrid_q3xs;
    const int * kmap_q3xs = lat.kmap_q3xs;
    const uint16_t * kneighbors_q3xs = lat.kneighbors_q3xs;
    NABLA_ASSERT(kgrid_q3xs && "forgot to call nabla_quantize_init()?");
    NABLA_ASSERT(kmap_q3xs && "forgot to call nabla_quantize_init()?");
    NABLA_ASSERT(kneighbors_q3xs && "forgot to call nabla_quantize_init()?");
    NABLA_ASSERT(n%QK_K == 0);

    block_iq3_xxs * y = (block_iq3_xxs *) vy;
    const int64_t nbl = n / QK_K;
    float scales[QK_K / 32], weight[32], xval[32], waux[32];
    int8_t L[32];
    uint8_t block_signs[4];
    // Byte image of qs: QK_K / 4 bytes of grid indexes, one per group of 4, followed by one 32-bit
    // word per sub-block with four 7-bit sign masks and the 4-bit scale on top.
    uint8_t q3[3 * (QK_K / 8)];

    for (int64_t ibl = 0; ibl < nbl; ++ibl) {
        y[ibl].d = f2h(0.f);
        memset(q3, 0, sizeof(q3));
        float max_scale = 0;
        const float * xbl = x + QK_K * ibl;
        float sumx2 = 0;
        for (int i = 0; i < QK_K; ++i) sumx2 += xbl[i] * xbl[i];
        const float sigma2 = 2 * sumx2 / QK_K;

        for (int ib = 0; ib < QK_K / 32; ++ib) {
            const float * xb = xbl + 32 * ib;
            if (quant_weights) {
                const float * qw = quant_weights + QK_K * ibl + 32 * ib;
                for (int i = 0; i < 32; ++i) weight[i] = qw[i] * sqrtf(sigma2 + xb[i] * xb[i]);
            } else {
                // Without caller weights an element counts by its own square, with no added floor,
                // so exact zeros have no influence on the fit.
                for (int i = 0; i < 32; ++i) weight[i] = xb[i] * xb[i];
            }
            for (int i = 0; i < 32; ++i) waux[i] = sqrtf(weight[i]);
            // Signs are handled per group of 8 although the grid works on groups of 4, so each
            // sign mask covers two grid rows.
            for (int k = 0; k < 4; ++k) block_signs[k] = signs_even_parity(xb + 8 * k, weight + 8 * k, xval + 8 * k);
            float max = xval[0];
            for (int i = 1; i < 32; ++i) max = std::max(max, xval[i]);
            if (max < 1e-8f) {
                scales[ib] = 0;
                continue;
            }
            // Uses the wide fan of 31 trials, skips the final pass if no trial wins, and redoes
            // only snapped groups.
            float scale = iq3_sub32_search(xval, weight, waux, L, 15, true, false, kgrid_q3xs, kmap_q3xs,
                                           kneighbors_q3xs, max);
            if (scale < 0) {
                scale = -scale;
                for (int k = 0; k < 4; ++k) block_signs[k] = (~block_signs[k]) & 127;
            }
            for (int k = 0; k < 8; ++k) {
                const int u = key4(L + 4 * k);
                const int grid_index = kmap_q3xs[u];
                if (grid_index < 0) off_grid_abort((unsigned) u, L + 4 * k, 4);
                q3[8 * ib + k] = (uint8_t) grid_index;
            }
            const uint32_t word = block_signs[0] | (block_signs[1] << 7) | (block_signs[2] << 14) | (block_signs[3] << 21);
            // memcpy is used because q3 is a byte array, so writing through a uint32_t pointer
            // could break alignment and aliasing rules.
            memcpy(q3 + QK_K / 4 + 4 * ib, &word, 4);
            NABLA_ASSERT(scale >= 0);
            scales[ib] = scale;
            max_scale = std::max(max_scale, scale);
        }

        if (!max_scale) {
            memset(y[ibl].qs, 0, sizeof(y[ibl].qs));
            continue;
        }
        const float d = max_scale / 31;
        // The factor changes the stored value alone; the 4-bit codes are still taken from the
        // plain d.
        y[ibl].d = f2h(d * 1.0125f);
        const float id = 1 / d;
        for (int ib = 0; ib < QK_K / 32; ++ib) {
            const int l = nabla_clamp_int(nabla_round_int(0.5f * (id * scales[ib] - 1)), 0, 15);
            // The sign word was written before max_scale was known, so it is read back to add the
            // scale in its top four bits, which the 28 sign bits left at zero.
            uint32_t word;
            memcpy(&word, q3 + QK_K / 4 + 4 * ib, 4);
            word |= (uint32_t) l << 28;
            memcpy(q3 + QK_K / 4 + 4 * ib, &word, 4);
        }
        memcpy(y[ibl].qs, q3, sizeof(q3));
    }
}

void nabla_quantize_row_iq3_s_impl(const float * x, void * vy, int64_t n, const float * quant_weights) {
    // The 512-row lattice needs 9-bit indexes, so unlike iq3_xxs the format keeps a ninth bit per
    // group in qh.
    const nabla_iq3_lattice lat = nabla_iq3_grid_get(512);
    const uint32_t * kgrid_q3xs = lat.kgrid_q3xs;
    const int * kmap_q3xs = lat.kmap_q3xs;
    const uint16_t * kneighbors_q3xs = lat.kneighbors_q3xs;
    NABLA_ASSERT(kgrid_q3xs && "forgot to call nabla_quantize_init()?");
    NABLA_ASSERT(kmap_q3xs && "forgot to call nabla_quantize_init()?");
    NABLA_ASSERT(kneighbors_q3xs && "forgot to call nabla_quantize_init()?");
    NABLA_ASSERT(n%QK_K == 0);

    block_iq3_s * y = (block_iq3_s *) vy;
    const int64_t nbl = n / QK_K;
    float scales[QK_K / 32], weight[32], xval[32], waux[32];
    int8_t L[32];
    uint8_t block_signs[4];

    for (int64_t ibl = 0; ibl < nbl; ++ibl) {
        memset(&y[ibl], 0, sizeof(block_iq3_s));
        float max_scale = 0;
        const float * xbl = x + QK_K * ibl;
        float sumx2 = 0;
        for (int i = 0; i < QK_K; ++i) sumx2 += xbl[i] * xbl[i];
        const float sigma2 = 2 * sumx2 / QK_K;

        for (int ib = 0; ib < QK_K / 32; ++ib) {
            const float * xb = xbl + 32 * ib;
            if (quant_weights) {
                const float * qw = quant_weights + QK_K * ibl + 32 * ib;
                for (int i = 0; i < 32; ++i) weight[i] = qw[i] * sqrtf(sigma2 + xb[i] * xb[i]);
            } else {
                for (int i = 0; i < 32; ++i) weight[i] = xb[i] * xb[i];
            }
            for (int i = 0; i < 32; ++i) waux[i] = sqrtf(weight[i]);
            for (int k = 0; k < 4; ++k) {
                uint8_t s = 0;
                for (int i = 0; i < 8; ++i) {
                    const float v = xb[8 * k + i];
                    xval[8 * k + i] = fabsf(v);
                    if (v < 0) s |= (uint8_t) (1u << i);
                }
                block_signs[k] = s;
            }
            float max = xval[0];
            for (int i = 1; i < 32; ++i) max = std::max(max, xval[i]);
            // Only an exactly zero sub-block is skipped here, whereas the other searches in this
            // document use a small positive threshold.
            if (!max) {
                scales[ib] = 0;
                continue;
            }
            // Uses the narrow fan of 19 trials but a more thorough finish: the final pass also
            // runs if no trial wins, and it redoes all groups as soon as one was snapped.
            float scale = iq3_sub32_search(xval, weight, waux, L, 9, false, true, kgrid_q3xs, kmap_q3xs,
                                           kneighbors_q3xs, max);
            if (scale < 0) {
                scale = -scale;
                for (int k = 0; k < 4; ++k) block_signs[k] = (uint8_t) ~block_signs[k];
            }
            for (int k = 0; k < 8; ++k) {
                const int u = key4(L + 4 * k);
                const int grid_index = kmap_q3xs[u];
                if (grid_index < 0) off_grid_abort((unsigned) u, L + 4 * k, 4);
                // Eight groups of 4 give eight high bits, which fill exactly one qh byte per
                // sub-block. Index 300 in group k = 3 stores 44 in qs and sets bit 3 of qh.
                y[ibl].qs[8 * ib + k] = (uint8_t) (grid_index & 255);
                y[ibl].qh[ib] |= (uint8_t) (((grid_index >> 8) & 1) << k);
            }
            memcpy(y[ibl].signs + 4 * ib, block_signs, 4);
            NABLA_ASSERT(scale >= 0);
            scales[ib] = scale;
            max_scale = std::max(max_scale, scale);
        }

        if (!max_scale) continue;
        const float d = max_scale / 31;
        y[ibl].d = f2h(d * 1.033f);
        const float id = 1 / d;
        // Sub-blocks are taken in pairs because two 4-bit scales form one byte, the even one in
        // the low half. A plain assignment is therefore enough where iq2_s has to use OR.
        for (int ib = 0; ib < QK_K / 32; ib += 2) {
            const int l1 = nabla_clamp_int(nabla_round_int(0.5f * (id * scales[ib + 0] - 1)), 0, 15);
            const int l2 = nabla_clamp_int(nabla_round_int(0.5f * (id * scales[ib + 1] - 1)), 0, 15);
            y[ibl].scales[ib / 2] = (uint8_t) (l1 | (l2 << 4));
        }
    }
}

void nabla_quantize_row_iq3_xxs_ref(const float * x, void * y, int64_t k) {
    nabla_quantize_init(NABLA_TYPE_IQ3_XXS);
    nabla_quantize_row_iq3_xxs_impl(x, y, k, nullptr);
}

void nabla_quantize_row_iq3_s_ref(const float * x, void * y, int64_t n_per_row) {
    NABLA_ASSERT(n_per_row%QK_K == 0);
    nabla_quantize_init(NABLA_TYPE_IQ3_S);
    nabla_quantize_row_iq3_s_impl(x, y, n_per_row, nullptr);
}

// ---------------------------------------------------------------------------------------------
// iq1: exact split search over sorted values, then snapping to the ternary grid
// ---------------------------------------------------------------------------------------------

namespace {

// Values of the codes 0, 1, 2, shifted up by IQ1_DELTA in k_xp and down in k_xm. The tables mirror
// each other: k_xm[c] equals -k_xp[2 - c]. The handling of negative scales in iq1_split_search
// depends on this, so both have to be changed together.
const float k_xp[3] = {-1 + IQ1_DELTA, IQ1_DELTA, 1 + IQ1_DELTA};
const float k_xm[3] = {-1 - IQ1_DELTA, -IQ1_DELTA, 1 - IQ1_DELTA};

// Holds borrowed pointers to the lattice tables plus the number of rows, which the neighbour
// search needs and the reduced-grid packing uses as an upper bound for its assertions.
struct iq1_grid {
    const uint64_t * kgrid_q2xs;
    const int * kmap_q2xs;
    const uint16_t * kneighbors_q2xs;
    int ngrid;
};

// A near-zero sub-block, or one without a usable fit, yields scale 0, grid index 0 for each group
// and the default shift. For iq1_m only the first two entries of index are filled, as 16 elements
// make two groups.
struct iq1_sub_result {
    float scale;
    int shift;          // +1 / -1, or 0..3 for iq1_m
    int index[4];       // grid index per group
};

inline const float * iq1_m_table(int shift, int k) {
    // The shift number combines one choice per group: 0 is plus for both, 1 is plus then minus, 2
    // is minus then plus, 3 is minus for both. 3 - shift therefore swaps the table of both groups
    // at once.
    const bool plus = k == 0 ? (shift == 0 || shift == 1) : (shift == 0 || shift == 2);
    return plus ? k_xp : k_xm;
}

// The split search of one sub-block of m elements (32, or 16 for iq1_m).
iq1_sub_result iq1_split_search(int m, bool is_m, const float * xb, const float * w, const iq1_grid & g) {
    iq1_sub_result r;
    r.scale = 0;
    r.shift = is_m ? 0 : 1;
    for (int k = 0; k < 4; ++k) r.index[k] = 0;

    float max = 0;
    for (int i = 0; i < m; ++i) max = std::max(max, fabsf(xb[i]));
    if (max < (is_m ? 1e-7f : 1e-12f)) return r;

    struct pair { float x; int i; } pairs[32];
    // The signed values are sorted, not the magnitudes, and the original position travels along so
    // that codes can be put back in place. The stable sort keeps equal values in input order,
    // which makes the split, and so the result, reproducible.
    for (int i = 0; i < m; ++i) pairs[i] = {xb[i], i};
    std::stable_sort(pairs, pairs + m, [](const pair & a, const pair & b) {
        return nabla_compare_float_ascending(&a.x, &b.x) < 0;
    });
    // prefix sums in sorted order, per group for iq1_m
    float SX[2][33], SW[2][33];
    // The two groups of iq1_m may use different tables, so each needs its own sums. An element of
    // the other group adds 0, so both arrays are indexed by the same sorted position and one split
    // (i1, i2) applies to both. Entry j covers the first j elements, hence 33 entries for m = 32.
    const int ngroups_sums = is_m ? 2 : 1;
    for (int gi = 0; gi < ngroups_sums; ++gi) {
        SX[gi][0] = SW[gi][0] = 0;
    }
    for (int j = 0; j < m; ++j) {
        const int i = pairs[j].i;
        for (int gi = 0; gi < ngroups_sums; ++gi) {
            const bool mine = !is_m || (i / 8 == gi);
            SX[gi][j + 1] = SX[gi][j] + (mine ? w[i] * xb[i] : 0.0f);
            SW[gi][j + 1] = SW[gi][j] + (mine ? w[i] : 0.0f);
        }
    }

    // Starting below any possible score makes the first candidate with sumq2 > 0 win even if its
    // sumqx is 0.
    float best = -FLT_MAX;
    float scale = 0;
    int best_i1 = -1, best_i2 = -1, best_choice = 0;
    const int nchoices = is_m ? 4 : 2;
    // In sorted order a ternary coding is two cut points: elements before i1 get code 0, those up
    // to i2 code 1, the rest code 2. Empty ranges are allowed, so 32 elements give 33 * 34 / 2 =
    // 561 splits, times 2 tables. The prefix sums make the cost of each candidate independent of
    // m.
    for (int i1 = 0; i1 <= m; ++i1) {
        for (int i2 = i1; i2 <= m; ++i2) {
            for (int c = 0; c < nchoices; ++c) {
                float sumqx = 0, sumq2 = 0;
                for (int gi = 0; gi < ngroups_sums; ++gi) {
                    const float * q = is_m ? iq1_m_table(c, gi) : (c == 0 ? k_xp : k_xm);
                    const float * sx = SX[gi];
                    const float * sw = SW[gi];
                    // Differences of prefix sums give the weighted sum of x in each of the three
                    // ranges, and each range shares one table value, so this equals fitting the
                    // elements one by one.
                    const float gqx = (sx[i1] - sx[0]) * q[0] + (sx[i2] - sx[i1]) * q[1] + (sx[m] - sx[i2]) * q[2];
                    const float gq2 = (sw[i1] - sw[0]) * q[0] * q[0] + (sw[i2] - sw[i1]) * q[1] * q[1] +
                                      (sw[m] - sw[i2]) * q[2] * q[2];
                    if (gi == 0) {
                        sumqx = gqx;
                        sumq2 = gq2;
                    } else {
                        sumqx += gqx;
                        sumq2 += gq2;
                    }
                }
                if (sumq2 > 0 && sumqx * sumqx > best * sumq2) {
                    scale = sumqx / sumq2;
                    best = scale * sumqx;
                    best_i1 = i1;
                    best_i2 = i2;
                    best_choice = c;
                }
            }
        }
    }
    // No candidate had a positive sumq2, for example because all weights are 0, so the zero result
    // prepared above is returned.
    if (best_i1 < 0) return r;

    int8_t L[32];
    for (int j = 0; j < m; ++j) {
        L[pairs[j].i] = (int8_t) (j < best_i1 ? 0 : j < best_i2 ? 1 : 2);
    }
    int shift = is_m ? best_choice : (best_choice == 0 ? 1 : -1);
    // Reversing the codes and switching to the other table negates each value exactly, so the
    // product with the negated scale is unchanged. Code 2 in k_xp is 1 + IQ1_DELTA; it turns into
    // code 0 in k_xm, which is -1 - IQ1_DELTA. This must happen before the grid lookup, as it
    // changes the keys.
    if (scale < 0) {
        for (int j = 0; j < m; ++j) L[j] = (int8_t) (2 - L[j]);
        scale = -scale;
        shift = is_m ? 3 - shift : -shift;
    }

    bool snapped = false;
    const int ngroups = m / 8;
    for (int k = 0; k < ngroups; ++k) {
        const float * table = is_m ? iq1_m_table(shift, k) : (shift == 1 ? k_xp : k_xm);
        const int u = key8(L + 8 * k);
        int grid_index = g.kmap_q2xs[u];
        if (grid_index < 0) {
            const uint16_t * neighbours = g.kneighbors_q2xs - g.kmap_q2xs[u] - 1;
            // Unlike the iq2 and iq3 searches this call compares signed values through the table
            // of the group, so it needs the final scale and shift. Its return value is the grid
            // index, and L is passed along because the refit below reads the codes again.
            grid_index = nabla_iq1_find_best_neighbour(neighbours, g.kgrid_q2xs, xb + 8 * k, w + 8 * k, scale, table,
                                                       L + 8 * k, g.ngrid);
            snapped = true;
        }
        r.index[k] = grid_index;
    }
    // Without snapping the codes are still those of the best split, whose scale is already the
    // least-squares one. After snapping, the refit is accepted only if it is positive: signs and
    // shifts are settled by now, so a negative scale could no longer be expressed.
    if (snapped) {
        float sumqx = 0, sumq2 = 0;
        for (int k = 0; k < ngroups; ++k) {
            const float * table = is_m ? iq1_m_table(shift, k) : (shift == 1 ? k_xp : k_xm);
            for (int j = 0; j < 8; ++j) {
                const float q = table[L[8 * k + j]];
                sumqx += w[8 * k + j] * q * xb[8 * k + j];
                sumq2 += w[8 * k + j] * q * q;
            }
        }
        if (sumqx > 0 && sumq2 > 0) scale = sumqx / sumq2;
    }
    NABLA_ASSERT(scale >= 0);
    r.scale = scale;
    r.shift = shift;
    return r;
}

iq1_grid iq1_grid_of(enum nabla_type type) {
    const nabla_iq2_lattice lat = nabla_iq2_grid_get(type);
    return {lat.kgrid_q2xs, lat.kmap_q2xs, lat.kneighbors_q2xs, nabla_iq2_grid_size(type)};
}

float super_block_sigma2(const float * xbl) {
    float sumx2 = 0;
    for (int i = 0; i < QK_K; ++i) sumx2 += xbl[i] * xbl[i];
    // Twice the mean square, shared by all iq1 types as the floor term under the root in their
    // weights.
    return 2 * sumx2 / QK_K;
}

}  // namespace

void nabla_quantize_row_iq1_s_impl(const float * x, void * vy, int64_t n, const float * quant_weights) {
    NABLA_ASSERT(quant_weights && "missing quantization weights");
    const iq1_grid g = iq1_grid_of(NABLA_TYPE_IQ1_S);
    const uint64_t * kgrid_q2xs = g.kgrid_q2xs;
    const int * kmap_q2xs = g.kmap_q2xs;
    const uint16_t * kneighbors_q2xs = g.kneighbors_q2xs;
    NABLA_ASSERT(kgrid_q2xs && "forgot to call nabla_quantize_init()?");
    NABLA_ASSERT(kmap_q2xs && "forgot to call nabla_quantize_init()?");
    NABLA_ASSERT(kneighbors_q2xs && "forgot to call nabla_quantize_init()?");
    NABLA_ASSERT(n%QK_K == 0);

    block_iq1_s * y = (block_iq1_s *) vy;
    const int64_t nbl = n / QK_K;
    float weight[32];
    for (int64_t ibl = 0; ibl < nbl; ++ibl) {
        // Scale and codes are cleared before the search, so a super-block without any scale can
        // simply be left by continue.
        y[ibl].d = f2h(0.f);
        memset(y[ibl].qs, 0, sizeof(y[ibl].qs));
        memset(y[ibl].qh, 0, sizeof(y[ibl].qh));
        const float * xbl = x + QK_K * ibl;
        const float sigma2 = super_block_sigma2(xbl);
        float scales[8];
        int shifts[8];
        float max_scale = 0;
        for (int ib = 0; ib < QK_K / 32; ++ib) {
            const float * xb = xbl + 32 * ib;
            const float * qw = quant_weights + QK_K * ibl + 32 * ib;
            for (int i = 0; i < 32; ++i) weight[i] = qw[i] * sqrtf(sigma2 + xb[i] * xb[i]);
            const iq1_sub_result r = iq1_split_search(32, false, xb, weight, g);
            // Gathers the upper three bits of four 11-bit indexes in bits 0..11. Index 1500 is 5 *
            // 256 + 220, so qs gets 220 and h gets 5 << (3 * k). Bits 12..15 stay free for the
            // scale and shift, which have to wait for max_scale.
            uint16_t h = 0;
            for (int k = 0; k < 4; ++k) {
                y[ibl].qs[4 * ib + k] = (uint8_t) (r.index[k] & 255);
                h |= (uint16_t) ((r.index[k] >> 8) << (3 * k));
            }
            y[ibl].qh[ib] = h;
            scales[ib] = r.scale;
            shifts[ib] = r.shift;
            max_scale = std::max(max_scale, r.scale);
        }
        if (!max_scale) continue;
        // With l in 0..7 the largest odd multiple is 15, so the largest sub-block scale becomes 15
        // * d.
        const float d = max_scale / 15;
        y[ibl].d = f2h(d * 1.125f);
        const float id = 1 / d;
        for (int ib = 0; ib < QK_K / 32; ++ib) {
            int l = nabla_clamp_int(nabla_round_int(0.5f * (id * scales[ib] - 1)), 0, 7);
            // Bit 3 of the 4-bit field records that the k_xm table was used. For l = 5 and shift
            // -1 the field is 13, so qh receives 13 << 12 = 0xD000.
            if (shifts[ib] == -1) l |= 8;
            y[ibl].qh[ib] |= (uint16_t) (l << 12);
        }
    }
}

void nabla_quantize_row_iq1_x_impl(enum nabla_type type, const float * x, void * vy, int64_t n,
                                   const float * quant_weights) {
    NABLA_ASSERT(quant_weights && "missing quantization weights");
    // The three types share the search and differ in grid and packing. Any other type would get a
    // wrong block size below, so it is stopped here.
    if (type != NABLA_TYPE_IQ1_XS && type != NABLA_TYPE_IQ1_XXS && type != NABLA_TYPE_IQ1_XXXS) {
        NABLA_ABORT("fatal error");
    }
    const iq1_grid g = iq1_grid_of(type);
    const int ngrid = g.ngrid;
    const uint64_t * kgrid_q2xs = g.kgrid_q2xs;
    const int * kmap_q2xs = g.kmap_q2xs;
    const uint16_t * kneighbors_q2xs = g.kneighbors_q2xs;
    NABLA_ASSERT(kgrid_q2xs && "forgot to call nabla_quantize_init()?");
    NABLA_ASSERT(kmap_q2xs && "forgot to call nabla_quantize_init()?");
    NABLA_ASSERT(kneighbors_q2xs && "forgot to call nabla_quantize_init()?");
    NABLA_ASSERT(n%QK_K == 0);

    const size_t bytes = type == NABLA_TYPE_IQ1_XS ? sizeof(block_iq1_xs)
                         : type == NABLA_TYPE_IQ1_XXS ? sizeof(block_iq1_xxs) : sizeof(block_iq1_xxxs);
    const int64_t nbl = n / QK_K;
    float weight[32];
    for (int64_t ibl = 0; ibl < nbl; ++ibl) {
        // The block struct is chosen at run time, so the output advances by a byte count instead
        // of by typed indexing.
        uint8_t * blk = (uint8_t *) vy + bytes * ibl;
        const float * xbl = x + QK_K * ibl;
        const float sigma2 = super_block_sigma2(xbl);
        // Indexes are kept unpacked for the whole super-block, because each type splits them into
        // low bytes and high bits in its own way.
        int index[32] = {0};
        float scales[8];
        int shifts[8];
        float max_scale = 0;
        for (int ib = 0; ib < QK_K / 32; ++ib) {
            const float * xb = xbl + 32 * ib;
            const float * qw = quant_weights + QK_K * ibl + 32 * ib;
            for (int i = 0; i < 32; ++i) weight[i] = qw[i] * sqrtf(sigma2 + xb[i] * xb[i]);
            const iq1_sub_result r = iq1_split_search(32, false, xb, weight, g);
            for (int k = 0; k < 4; ++k) index[4 * ib + k] = r.index[k];
            scales[ib] = r.scale;
            shifts[ib] = r.shift;
            max_scale = std::max(max_scale, r.scale);
        }
        const float dd = max_scale / 15;
        // Guards the division for a super-block without any scale; the packing branches then leave
        // d at 0 and do not call sub_scale.
        const float id = max_scale ? 1 / dd : 0.0f;
        auto sub_scale = [&](int ib) {
            int l = nabla_clamp_int(nabla_round_int(0.5f * (id * scales[ib] - 1)), 0, 7);
            if (shifts[ib] == -1)
                l |= 8;
            return l;
        };
        if (type == NABLA_TYPE_IQ1_XS) {
            block_iq1_xs * y = (block_iq1_xs *) blk;
            y->d = 0;
            memset(y->qh, 0, sizeof(y->qh));
            memset(y->scales, 0, sizeof(y->scales));
            for (int ib = 0; ib < QK_K / 32; ++ib) {
                for (int k = 0; k < 4; ++k) {
                    const int gi = index[4 * ib + k];
                    // The index bound protects the packing: each group has two high bits in qh
                    // here, so a row of 1024 or more would overlap the next group's bits.
                    NABLA_ASSERT(gi < ngrid);
                    y->qs[4 * ib + k] = (uint8_t) (gi & 255);
                    y->qh[ib] |= (uint8_t) ((gi >> 8) << (2 * k));
                }
            }
            if (max_scale) {
                for (int ib = 0; ib < QK_K / 32; ++ib) y->scales[ib / 2] |= (uint8_t) (sub_scale(ib) << (4 * (ib % 2)));
                y->d = f2h(dd * 1.125f);
            }
        } else if (type == NABLA_TYPE_IQ1_XXS) {
            block_iq1_xxs * y = (block_iq1_xxs *) blk;
            y->d = 0;
            memset(y->qh, 0, sizeof(y->qh));
            for (int ib = 0; ib < QK_K / 32; ++ib) {
                for (int k = 0; k < 4; ++k) {
                    const int gi = index[4 * ib + k];
                    NABLA_ASSERT(gi < ngrid);
                    y->qs[4 * ib + k] = (uint8_t) (gi & 255);
                    // One high bit per group, so the four groups take the low half of qh and the
                    // row must stay below 512. The high half is left for the 4-bit scale and
                    // shift. Index 300 in group k = 2 stores 44 in qs and sets bit 2.
                    y->qh[ib] |= (uint8_t) ((gi >> 8) << k);
                }
            }
            if (max_scale) {
                for (int ib = 0; ib < QK_K / 32; ++ib) y->qh[ib] |= (uint8_t) (sub_scale(ib) << 4);
                y->d = f2h(dd * 1.125f);
            }
        } else {
            block_iq1_xxxs * y = (block_iq1_xxxs *) blk;
            y->d = 0;
            memset(y->scales, 0, sizeof(y->scales));
            for (int j = 0; j < 32; ++j) {
                // There are no high bits at all in this format, so the cast to a byte is lossless
                // only while the grid has at most 256 rows.
                NABLA_ASSERT(index[j] < ngrid);
                y->qs[j] = (uint8_t) index[j];
            }
            if (max_scale) {
                for (int ib = 0; ib < QK_K / 32; ++ib) y->scales[ib / 2] |= (uint8_t) (sub_scale(ib) << (4 * (ib % 2)));
                y->d = f2h(dd * 1.125f);
            }
        }
    }
}

void nabla_quantize_row_iq1_m_impl(const float * x, void * vy, int64_t n, const float * quant_weights) {
    const iq1_grid g = iq1_grid_of(NABLA_TYPE_IQ1_M);
    const uint64_t * kgrid_q2xs = g.kgrid_q2xs;
    const int * kmap_q2xs = g.kmap_q2xs;
    const uint16_t * kneighbors_q2xs = g.kneighbors_q2xs;
    NABLA_ASSERT(kgrid_q2xs && "forgot to call nabla_quantize_init()?");
    NABLA_ASSERT(kmap_q2xs && "forgot to call nabla_quantize_init()?");
    NABLA_ASSERT(kneighbors_q2xs && "forgot to call nabla_quantize_init()?");
    NABLA_ASSERT(n%QK_K == 0);

    block_iq1_m * y = (block_iq1_m *) vy;
    const int64_t nbl = n / QK_K;
    float weight[16];
    // Indexed by the shift 0..3. The high index bits of group 0 use bits 0..2 of qh and those of
    // group 1 bits 4..6, so bit 3 marks the minus table for group 0 and bit 7 for group 1. Shift
    // 1, plus then minus, is thus 0x80.
    const uint8_t shift_mask[4] = {0x00, 0x80, 0x08, 0x88};
    for (int64_t ibl = 0; ibl < nbl; ++ibl) {
        memset(y[ibl].qs, 0, sizeof(y[ibl].qs));
        memset(y[ibl].qh, 0, sizeof(y[ibl].qh));
        memset(y[ibl].scales, 0, sizeof(y[ibl].scales));
        const float * xbl = x + QK_K * ibl;
        const float sigma2 = super_block_sigma2(xbl);
        // Fills the shared weight buffer for one sub-block. It is called in both passes, because
        // the buffer holds only 16 values and is overwritten by each sub-block.
        auto weights_of = [&](int ib) {
            const float * xb = xbl + 16 * ib;
            if (quant_weights) {
                const float * qw = quant_weights + QK_K * ibl + 16 * ib;
                for (int i = 0; i < 16; ++i) weight[i] = qw[i] * sqrtf(sigma2 + xb[i] * xb[i]);
            } else {
                for (int i = 0; i < 16; ++i) weight[i] = xb[i] * xb[i];
            }
        };
        float scales[16];
        int shifts[16];
        float max_scale = 0;
        for (int ib = 0; ib < QK_K / 16; ++ib) {
            weights_of(ib);
            const iq1_sub_result r = iq1_split_search(16, true, xbl + 16 * ib, weight, g);
            y[ibl].qs[2 * ib + 0] = (uint8_t) (r.index[0] & 255);
            y[ibl].qs[2 * ib + 1] = (uint8_t) (r.index[1] & 255);
            y[ibl].qh[ib] = (uint8_t) ((r.index[0] >> 8) | ((r.index[1] >> 8) << 4));
            scales[ib] = r.scale;
            shifts[ib] = r.shift;
            max_scale = std::max(max_scale, r.scale);
        }
        if (!max_scale) continue;

        // Each 16-bit word holds the 3-bit scales of four sub-blocks in bits 0..11. The remaining
        // four bits of the four words together carry the 16-bit half-float super-block scale.
        uint16_t sc[4] = {0, 0, 0, 0};
        float dd = max_scale / 15;
        const float id = 1 / dd;
        // Rounding the sub-block scales to 3 bits changes the fit, so a second pass over the
        // stored codes collects the sums for a new super-block scale with codes and multipliers
        // held fixed.
        float sumqx = 0, sumq2 = 0;
        for (int ib = 0; ib < QK_K / 16; ++ib) {
            const int l = nabla_clamp_int(nabla_round_int(0.5f * (id * scales[ib] - 1)), 0, 7);
            sc[ib / 4] |= (uint16_t) (l << (3 * (ib % 4)));
            y[ibl].qh[ib] |= shift_mask[shifts[ib]];
            weights_of(ib);
            const float * xb = xbl + 16 * ib;
            for (int k = 0; k < 2; ++k) {
                const float * table = iq1_m_table(shifts[ib], k);
                // Rebuilds the 11-bit row from the packed bytes: for k = 0 bits 0..2 of qh move to
                // 8..10, for k = 1 bits 4..6 do. The mask 0x700 drops the shift flags just added,
                // which land on bit 11. With k = 1 and qh = 0x50 the high part is 0x500, or 1280.
                const int row = y[ibl].qs[2 * ib + k] + ((y[ibl].qh[ib] << (8 - 4 * k)) & 0x700);
                const uint64_t pg = kgrid_q2xs[row];
                for (int j = 0; j < 8; ++j) {
                    // Grid bytes hold the levels 2c + 1, so the bytes 1, 3 and 5 turn back into
                    // the codes 0, 1 and 2 that index the table.
                    const int code = ((int) (uint8_t) (pg >> (8 * j)) - 1) / 2;
                    const float q = table[code] * (float) (2 * l + 1);
                    sumqx += weight[8 * k + j] * q * xb[8 * k + j];
                    sumq2 += weight[8 * k + j] * q * q;
                }
            }
        }
        // If the sums are empty, the first estimate max_scale / 15 remains in use.
        if (sumq2 > 0) dd = sumqx / sumq2;
        const uint16_t h = f2h(dd * 1.1125f);
        // Spreads the four hex digits of h over the top bits of the words, lowest digit first. For
        // h = 0x3C12 the words receive 0x2000, 0x1000, 0xC000 and 0x3000. The 3-bit scales below
        // are untouched because they end at bit 11.
        sc[0] |= (uint16_t) ((h & 0xF) << 12);
        sc[1] |= (uint16_t) ((h & 0xF0) << 8);
        sc[2] |= (uint16_t) ((h & 0xF00) << 4);
        sc[3] |= (uint16_t) (h & 0xF000);
        memcpy(y[ibl].scales, sc, sizeof(sc));
    }
}

}  // extern "C"
