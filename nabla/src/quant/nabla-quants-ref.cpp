// Scale searches, the non-linear 4-bit quantizer, the reference row quantizers and the
// importance-weighted row quantizers.
//
// The output bytes of these functions are part of the format's contract (files written by one
// build must match another), so every sum is accumulated in element order in single precision,
// each expression keeps the operation order written here, and integer rounding is explicit:
// nabla_round_int (ties to even), roundf/lroundf (ties away from zero) or truncation.

#include "nabla-quants.h"
#include "base/nabla-impl.h"

#include <float.h>
#include <math.h>
#include <string.h>

// Turns rows of floats into packed fixed-size blocks of low-bit codes plus scales, either from the
// data alone or with a per-element importance array. The k-quant paths work in three steps: a
// scale search fits each sub-block, the sub-block scales (and minimums) are themselves quantized
// to a few bits, then the codes are derived again from the stored, rounded scales and packed. That
// last step reads the block header back, so scales must be written before it runs. The searches
// write codes to caller-owned arrays and return the scale; nothing is kept between calls.
static inline float h2f(nabla_half h) {
    return NABLA_FP16_TO_FP32(h);
}

static inline nabla_half f2h(float f) {
    return NABLA_FP32_TO_FP16(f);
}

// The largest magnitude and the value that has it (the first of equal ones; 0 for none).
static inline void abs_max(const float * x, int n, float * amax_out, float * max_out) {
    float amax = 0.0f, max = 0.0f;
    for (int j = 0; j < n; ++j) {
        const float v = fabsf(x[j]);
        // The strict comparison lets the first of equal magnitudes win: {-3, 3} gives max = -3 and
        // {3, -3} gives 3. Callers divide by max, so this choice fixes the sign of the scale and
        // with it the output bytes. A NaN element fails the comparison and is skipped.
        if (amax < v) {
            amax = v;
            max = x[j];
        }
    }
    *amax_out = amax;
    *max_out = max;
}

// ---------------------------------------------------------------------------------------------
// scale search
// ---------------------------------------------------------------------------------------------

float nabla_quant_search_symmetric(int n, int nmax, const float * x, uint8_t * L, const float * weights) {
    // Fits x[i] as scale * l with l in [-nmax, nmax - 1]. Each of 19 trial inverse scales gives a
    // set of rounded codes, and for fixed codes the weighted least-squares scale is sumlx / suml2.
    // The codes go to L as l + nmax, so nmax stands for zero. Without weights, x * x is used,
    // which favours large elements. The returned scale can be negative.
    float amax, max;
    abs_max(x, n, &amax, &max);
    // A block of near-zero values would make the division by max blow up. Codes of 0 are harmless
    // here because the returned scale of 0 cancels them when decoding.
    if (amax < 1e-15f) {
        memset(L, 0, n);
        return 0.f;
    }
    // The element of largest magnitude is sent to -nmax, the end of the signed range that has one
    // step more. With nmax = 8 and max = 4, iscale is -2, so 4 becomes -8 and the fitted scale
    // comes out near -0.5.
    float iscale = (float) -nmax / max;
    float sumlx = 0;
    float suml2 = 0;
    for (int i = 0; i < n; ++i) {
        const int l = nabla_clamp_int(nabla_round_int(iscale * x[i]), -nmax, nmax - 1);
        L[i] = (uint8_t) (l + nmax);
        const float w = weights ? weights[i] : x[i] * x[i];
        sumlx += w * x[i] * (float) l;
        suml2 += w * (float) l * (float) l;
    }
    float scale = suml2 != 0.f ? sumlx / suml2 : 0.0f;
    // The weighted squared error is a constant minus sumlx * sumlx / suml2, so a larger value of
    // this term means a better fit. It is the quantity the trials below compete on.
    float best = scale * sumlx;
    for (int is = -9; is <= 9; ++is) {
        if (is == 0) {
            continue;
        }
        // The trials stretch or shrink the grid around the starting point: for nmax = 8 the
        // largest element lands between 7.1 and 8.9 steps from zero before clamping. Step 0 is
        // skipped because it was evaluated above.
        iscale = -((float) nmax + 0.1f * (float) is) / max;
        sumlx = suml2 = 0;
        for (int i = 0; i < n; ++i) {
            const int l = nabla_clamp_int(nabla_round_int(iscale * x[i]), -nmax, nmax - 1);
            const float w = weights ? weights[i] : x[i] * x[i];
            sumlx += w * x[i] * (float) l;
            suml2 += w * (float) l * (float) l;
        }
        // Compares sumlx^2 / suml2 with best without dividing; this is valid only for positive
        // suml2, hence the first test. Ties keep the earlier candidate, so the order of trials
        // affects the output.
        if (suml2 > 0 && sumlx * sumlx > best * suml2) {
            // Codes are rebuilt only for a winning trial, with the same expression as in the sums,
            // so L and scale stay a matching pair.
            for (int i = 0; i < n; ++i) {
                const int l = nabla_clamp_int(nabla_round_int(iscale * x[i]), -nmax, nmax - 1);
                L[i] = (uint8_t) (l + nmax);
            }
            scale = sumlx / suml2;
            best = scale * sumlx;
        }
    }
    return scale;
}

// Starts from one rounding of the whole block, then makes up to five passes that try to improve
// single codes while the others stay fixed. Elements are weighted by x * x. Signed codes live in a
// local array during the search and get the nmax offset only at the end.
float nabla_quant_refine_symmetric(int n, int nmax, const float * x, uint8_t * L) {
    float amax, max;
    abs_max(x, n, &amax, &max);
    if (amax < 1e-15f) {
        memset(L, 0, n);
        return 0.f;
    }
    const float iscale = (float) -nmax / max;
    int l[32];   // n <= 32 at every call site
    float sumlx = 0;
    float suml2 = 0;
    for (int i = 0; i < n; ++i) {
        l[i] = nabla_clamp_int(nabla_round_int(iscale * x[i]), -nmax, nmax - 1);
        const float w = x[i] * x[i];
        sumlx += w * x[i] * (float) l[i];
        suml2 += w * (float) l[i] * (float) l[i];
    }
    for (int itry = 0; itry < 5; ++itry) {
        int n_changed = 0;
        for (int i = 0; i < n; ++i) {
            const float w = x[i] * x[i];
            // Taking element i out of both sums leaves the best scale for the other elements, slx
            // / sl2. Dividing x[i] by that scale gives the code to try. An element whose remaining
            // slx is not positive is left as it is, which also keeps the division valid.
            float slx = sumlx - w * x[i] * (float) l[i];
            if (slx <= 0) {
                continue;
            }
            float sl2 = suml2 - w * (float) l[i] * (float) l[i];
            const int new_l = nabla_clamp_int(nabla_round_int(x[i] * sl2 / slx), -nmax, nmax - 1);
            if (new_l == l[i]) {
                continue;
            }
            slx += w * x[i] * (float) new_l;
            sl2 += w * (float) new_l * (float) new_l;
            // A new code is taken only if slx^2 / sl2 strictly grows, written as a cross product.
            // The running sums are updated at once, so later elements in the same pass already see
            // the change and the element order matters.
            if (sl2 > 0 && slx * slx * suml2 > sumlx * sumlx * sl2) {
                l[i] = new_l;
                sumlx = slx;
                suml2 = sl2;
                ++n_changed;
            }
        }
        // A pass without changes would repeat itself exactly, so the loop ends early.
        if (!n_changed) {
            break;
        }
    }
    for (int i = 0; i < n; ++i) {
        L[i] = (uint8_t) (l[i] + nmax);
    }
    return suml2 > 0.0f ? sumlx / suml2 : 0.0f;
}

static inline float affine_err(float diff, bool use_mad) {
    return use_mad ? fabsf(diff) : diff * diff;
}

// Fits x[i] as scale * l + min with l in [0, nmax]. The minimum is handed back negated through
// the_min, so decoding is scale * l - the_min. Laux is scratch space of n bytes: a trial writes
// there and is copied to L only when it wins. At least one element is required because x[0] and
// weights[0] are read first.
float nabla_quant_search_affine(int n, int nmax, const float * x, const float * weights, uint8_t * L,
                                float * the_min, uint8_t * Laux, float rmin, float rdelta, int nstep,
                                bool use_mad) {
    float min = x[0];
    float max = x[0];
    float sum_w = weights[0];
    float sum_x = sum_w * x[0];
    for (int i = 1; i < n; ++i) {
        if (x[i] < min) min = x[i];
        if (x[i] > max) max = x[i];
        const float w = weights[i];
        sum_w += w;
        sum_x += w * x[i];
    }
    // The lower end is held at or below zero, so a block spanning 2 to 5 is coded from 0. This
    // keeps the returned negated minimum from being negative, which the callers that store it in
    // unsigned 4-bit or 6-bit fields depend on.
    if (min > 0) {
        min = 0;
    }
    // Reached when all elements are equal and not positive. A block of -2 gets codes 0, scale 0
    // and the_min = 2, which decodes to -2. A constant positive block does not come here, since
    // its min was set to 0 above.
    if (max == min) {
        memset(L, 0, n);
        *the_min = -min;
        return 0.f;
    }
    // First guess: spread the range evenly over nmax steps. For min = -1, max = 2 and nmax = 15,
    // iscale is 5 and scale 0.2, so an element of 0 gets code 5 and decodes to 0.2 * 5 - 1 = 0.
    float iscale = (float) nmax / (max - min);
    float scale = 1 / iscale;
    float best_error = 0;
    for (int i = 0; i < n; ++i) {
        const int l = nabla_clamp_int(nabla_round_int(iscale * (x[i] - min)), 0, nmax);
        L[i] = (uint8_t) l;
        const float diff = scale * (float) l + min - x[i];
        best_error += weights[i] * affine_err(diff, use_mad);
    }
    if (nstep < 1) {
        *the_min = -min;
        return scale;
    }
    // Tries nstep + 1 step counts around nmax. With nmax = 15, rmin = -1, rdelta = 0.1 and nstep =
    // 20, the range is divided into 14 to 16 steps. min and max in the rounding below change when
    // a trial wins, because min is overwritten, so later trials depend on earlier ones.
    for (int is = 0; is <= nstep; ++is) {
        iscale = (rmin + rdelta * (float) is + (float) nmax) / (max - min);
        float sum_l = 0, sum_l2 = 0, sum_xl = 0;
        for (int i = 0; i < n; ++i) {
            const int l = nabla_clamp_int(nabla_round_int(iscale * (x[i] - min)), 0, nmax);
            Laux[i] = (uint8_t) l;
            const float w = weights[i];
            sum_l += w * (float) l;
            sum_l2 += w * (float) l * (float) l;
            sum_xl += w * (float) l * x[i];
        }
        // Determinant of the weighted least-squares equations for scale and minimum. It is zero
        // when all codes are the same, where no unique line exists, and such a trial is dropped.
        const float D = sum_w * sum_l2 - sum_l * sum_l;
        if (D > 0) {
            float this_scale = (sum_w * sum_xl - sum_x * sum_l) / D;
            float this_min = (sum_l2 * sum_x - sum_l * sum_xl) / D;
            // A fitted minimum above zero would break the sign rule for the_min, so it is set to
            // zero and the scale is fitted again for a line through the origin. D > 0 rules out a
            // zero sum_l2, so the division is valid.
            if (this_min > 0) {
                this_min = 0;
                this_scale = sum_xl / sum_l2;
            }
            // The error is measured with the trial's own fitted scale and minimum. The fit itself
            // is least squares in both modes; use_mad changes only how candidates are compared.
            float cur_error = 0;
            for (int i = 0; i < n; ++i) {
                const float diff = this_scale * (float) Laux[i] + this_min - x[i];
                cur_error += weights[i] * affine_err(diff, use_mad);
            }
            if (cur_error < best_error) {
                memcpy(L, Laux, n);
                best_error = cur_error;
                scale = this_scale;
                min = this_min;
            }
        }
    }
    *the_min = -min;
    return scale;
}

// Fits non-negative values as scale * l with l in [0, nmax] and no offset; the weighted k-quants
// use it to compress sub-block scales and minimums. A small grid picks the starting inverse scale
// by weighted squared error, then up to five passes adjust single codes. Codes are clamped only
// from above, so the inputs must not be negative.
float nabla_quant_search_positive(int n, int nmax, const float * x, uint8_t * L, const float * weights) {
    float max = 0;
    for (int i = 0; i < n; ++i) {
        if (x[i] > max) max = x[i];
    }
    if (max < 1e-15f) {
        memset(L, 0, n);
        return 0.f;
    }
    float iscale = (float) nmax / max;
    for (int i = 0; i < n; ++i) {
        L[i] = (uint8_t) nabla_round_int(iscale * x[i]);
    }
    const float scale = 1 / iscale;
    float best_mse = 0;
    for (int i = 0; i < n; ++i) {
        const float diff = x[i] - scale * (float) L[i];
        best_mse += weights[i] * diff * diff;
    }
    for (int is = -4; is <= 4; ++is) {
        if (is == 0) continue;
        // For nmax = 15 the largest value is placed between 14.6 and 15.4 steps. Unlike the
        // symmetric search, each trial is judged with the plain reciprocal as its scale; the
        // least-squares scale comes in only after the grid.
        const float iscale_is = (0.1f * (float) is + (float) nmax) / max;
        const float scale_is = 1 / iscale_is;
        float mse = 0;
        for (int i = 0; i < n; ++i) {
            int l = nabla_round_int(iscale_is * x[i]);
            l = l < nmax ? l : nmax;
            const float diff = x[i] - scale_is * (float) l;
            mse += weights[i] * diff * diff;
        }
        if (mse < best_mse) {
            best_mse = mse;
            iscale = iscale_is;
        }
    }
    // Only the winning inverse scale was kept, so the codes are computed again here, together with
    // the sums that the passes below update in place.
    float sumlx = 0;
    float suml2 = 0;
    for (int i = 0; i < n; ++i) {
        int l = nabla_round_int(iscale * x[i]);
        l = l < nmax ? l : nmax;
        L[i] = (uint8_t) l;
        const float w = weights[i];
        sumlx += w * x[i] * (float) l;
        suml2 += w * (float) l * (float) l;
    }
    for (int itry = 0; itry < 5; ++itry) {
        int n_changed = 0;
        for (int i = 0; i < n; ++i) {
            const float w = weights[i];
            float slx = sumlx - w * x[i] * (float) L[i];
            float sl2 = suml2 - w * (float) L[i] * (float) L[i];
            // Taking out the only non-zero code leaves both sums at zero, and the division below
            // would then be undefined. Such an element keeps its code.
            if (!(slx > 0 && sl2 > 0)) {
                continue;
            }
            int new_l = nabla_round_int(x[i] * sl2 / slx);
            new_l = new_l < nmax ? new_l : nmax;
            if (new_l == L[i]) {
                continue;
            }
            slx += w * x[i] * (float) new_l;
            sl2 += w * (float) new_l * (float) new_l;
            if (slx * slx * suml2 > sumlx * sumlx * sl2) {
                L[i] = (uint8_t) new_l;
                sumlx = slx;
                suml2 = sl2;
                ++n_changed;
            }
        }
        if (!n_changed) {
            break;
        }
    }
    return suml2 > 0.0f ? sumlx / suml2 : 0.0f;
}

// ---------------------------------------------------------------------------------------------
// non-linear 4-bit quantizer (iq4_nl, iq4_xs)
// ---------------------------------------------------------------------------------------------

// index of the nearest level: the number of midpoints at or below t
static inline int iq4_index(const float * mid, float t) {
    int idx = 0;
    for (int i = 0; i < 15; ++i) {
        // Counting instead of stopping early gives the nearest level only if the midpoints ascend.
        // A value exactly on a midpoint goes to the higher level, because the comparison includes
        // equality.
        idx += mid[i] <= t;
    }
    return idx;
}

// Quantizes one super-block against a table of 16 levels. Each block gets its own scale from a
// candidate search; with several blocks the scales are packed to 6 bits under a shared dh, with
// one block dh is the scale itself. The table must ascend and values[0] must not be zero. The
// caller supplies L for the whole super-block, weight for one block and scales with one float per
// block.
void nabla_quantize_row_iq4_nl_impl(int super_block_size, int block_size, const float * x,
                                    nabla_fp16_t * dh, uint8_t * q4, uint16_t * scales_h,
                                    uint8_t * scales_l, float * scales, float * weight, uint8_t * L,
                                    const int8_t * values, const float * quant_weights, int ntry) {
    float v[16];
    float mid[15];
    for (int i = 0; i < 16; ++i) v[i] = (float) values[i];
    for (int i = 0; i < 15; ++i) mid[i] = (v[i] + v[i + 1]) * 0.5f;

    float sigma2 = 0;
    for (int j = 0; j < super_block_size; ++j) sigma2 += x[j] * x[j];
    // Twice the mean square of the super-block. It enters only the importance-weighted formula,
    // where it keeps the weights of small elements from dropping to nearly nothing.
    sigma2 *= 2.f / (float) super_block_size;

    memset(q4, 0, super_block_size / 2);
    dh[0] = f2h(0.f);

    const int nb = super_block_size / block_size;
    float max_scale = 0, amax_scale = 0;
    for (int ib = 0; ib < nb; ++ib) {
        const float * xb = x + ib * block_size;
        uint8_t * Lb = L + ib * block_size;
        if (quant_weights) {
            const float * qw = quant_weights + ib * block_size;
            for (int j = 0; j < block_size; ++j) weight[j] = qw[j] * sqrtf(sigma2 + xb[j] * xb[j]);
        } else {
            for (int j = 0; j < block_size; ++j) weight[j] = xb[j] * xb[j];
        }
        float amax, max;
        abs_max(xb, block_size, &amax, &max);
        // The indices in L are not touched for a near-zero block, so with a single block and ntry
        // <= 0 whatever the caller put there is what gets packed.
        if (amax < 1e-15f) {
            scales[ib] = 0;
            continue;
        }
        // With ntry > 0 the first candidate sends max to -v[0], while the trials below send it to
        // v[0] + t. Both signs of the scale are thus considered. With ntry <= 0 the first
        // candidate sends max to v[0].
        const float d0 = ntry > 0 ? -max / v[0] : max / v[0];
        // candidate inverse scales: id_0, then one per trial step
        float ids[64];
        int ncand = 0;
        ids[ncand++] = 1 / d0;
        if (ntry >= 0) {
            // A negative ntry skips the trials and leaves one candidate. Otherwise there are 2 *
            // ntry + 2 in all: 16 for ntry = 7. The array is filled exactly at ntry = 31, and
            // beyond that the bound cuts off the highest steps.
            for (int t = -ntry; t <= ntry && ncand < 64; ++t) {
                ids[ncand++] = ((float) t + v[0]) / max;
            }
        }
        // Indices of the first candidate, not of the winner. They survive only for a single block
        // with ntry <= 0; in the other cases L is computed again from the chosen scale further
        // down.
        for (int j = 0; j < block_size; ++j) {
            Lb[j] = (uint8_t) iq4_index(mid, ids[0] * xb[j]);
        }
        float sumqx[64] = {0}, sumq2[64] = {0};
        for (int j = 0; j < block_size; ++j) {
            const float w = weight[j];
            // All candidates are advanced together for each element. Each candidate's sums still
            // grow in element order, so the results are the same as for evaluating the candidates
            // one after another.
            for (int c = 0; c < ncand; ++c) {
                const float q = v[iq4_index(mid, ids[c] * xb[j])];
                sumqx[c] += q * w * xb[j];
                sumq2[c] += q * w * q;
            }
        }
        float d = sumq2[0] > 0 ? sumqx[0] / sumq2[0] : 0.f;
        float best = d * sumqx[0];
        for (int c = 1; c < ncand; ++c) {
            if (sumq2[c] > 0 && sumqx[c] * sumqx[c] > best * sumq2[c]) {
                d = sumqx[c] / sumq2[c];
                best = d * sumqx[c];
            }
        }
        scales[ib] = d;
        const float abs_d = fabsf(d);
        if (abs_d > amax_scale) {
            amax_scale = abs_d;
            max_scale = d;
        }
    }

    if (nb > 1) {
        // The two high bits of each scale are ORed into these words, so they must start at zero.
        memset(scales_h, 0, ((nb + 7) / 8) * sizeof(uint16_t));
        // The block scale of largest magnitude, sign included, is mapped to -32, the longer end of
        // the signed 6-bit range. A max_scale of 0.64 gives dd = -0.02, and -32 * -0.02 returns
        // 0.64. The codes below use the unrounded dd, while dh holds its half-precision form.
        const float dd = -max_scale * 0.03125f;
        dh[0] = f2h(dd);
        const float id = dd != 0.f ? 1 / dd : 0.f;
        for (int ib = 0; ib < nb; ++ib) {
            int l = nabla_clamp_int(nabla_round_int(id * scales[ib]), -32, 31);
            const float dl = dd * (float) l;
            const float idl = dl != 0.f ? 1 / dl : 0.f;
            uint8_t * Lb = L + ib * block_size;
            const float * xb = x + ib * block_size;
            for (int j = 0; j < block_size; ++j) {
                // Indices are chosen against the rounded block scale dl, not the fitted one, so
                // they make up for part of the rounding. If the scale rounds to 0, idl is 0 and
                // every element gets the index that belongs to the value 0.
                Lb[j] = (uint8_t) iq4_index(mid, idl * xb[j]);
            }
            // The offset makes the code 0 to 63, which is split into 4 low and 2 high bits. For ib
            // = 9 and l = -5 the code is 27: the low part 11 goes to the upper nibble of
            // scales_l[4], the high part 1 to bits 2 and 3 of scales_h[1].
            l += 32;
            const uint8_t l_l = (uint8_t) (l & 0xF);
            const uint8_t l_h = (uint8_t) (l >> 4);
            // The even block assigns the byte and the odd one ORs into it. scales_l is therefore
            // not cleared beforehand, but the blocks must be visited in ascending order.
            if (ib % 2 == 0) {
                scales_l[ib / 2] = l_l;
            } else {
                scales_l[ib / 2] |= (uint8_t) (l_l << 4);
            }
            scales_h[ib / 8] |= (uint16_t) (l_h << (2 * (ib % 8)));
        }
    } else {
        dh[0] = f2h(scales[0]);
        if (ntry > 0) {
            const float id = scales[0] != 0.f ? 1 / scales[0] : 0.f;
            for (int j = 0; j < super_block_size; ++j) {
                L[j] = (uint8_t) iq4_index(mid, id * x[j]);
            }
        }
    }

    // Each group of 32 elements fills 16 bytes, with element j in the low nibble and element j +
    // 16 in the high one. The indices are at most 15, so no mask is needed.
    for (int i = 0; i < super_block_size / 32; ++i) {
        for (int j = 0; j < 16; ++j) {
            q4[16 * i + j] = (uint8_t) (L[32 * i + j] | (L[32 * i + 16 + j] << 4));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// helpers shared by the reference and importance-weighted quantizers
// ---------------------------------------------------------------------------------------------

// smallest and largest element of a block, for the asymmetric (scale and minimum) formats
static inline void min_max(const float * x, int n, float * min_out, float * max_out) {
    float min = FLT_MAX, max = -FLT_MAX;
    for (int j = 0; j < n; ++j) {
        if (x[j] < min) min = x[j];
        if (x[j] > max) max = x[j];
    }
    *min_out = min;
    *max_out = max;
}

// codes of elements j and j + 16 in one byte; for 5-bit codes bit 4 of element e into bit e of qh
static inline void pack_legacy(const uint8_t * L, uint8_t * qs, uint8_t * qh_bytes) {
    // As an example, code 21 for element 3 is binary 10101: the low nibble 5 goes to qs[3] and the
    // top bit to bit 3 of qh. The word is copied out in the host's byte order. Types with 4-bit
    // codes pass a null qh_bytes.
    uint32_t qh = 0;
    for (int j = 0; j < 16; ++j) {
        qs[j] = (uint8_t) ((L[j] & 0xF) | ((L[j + 16] & 0xF) << 4));
        qh |= (uint32_t) ((L[j] & 0x10) >> 4) << j;
        qh |= (uint32_t) ((L[j + 16] & 0x10) >> 4) << (j + 16);
    }
    if (qh_bytes) {
        memcpy(qh_bytes, &qh, sizeof(qh));
    }
}

// One byte holds four elements that lie 32 apart, the first in the lowest bits: element 70 ends up
// in bits 4 and 5 of qs[6]. The codes are not masked, so a value above 3 would spill into its
// neighbour.
static inline void pack_2bit(const uint8_t * L, uint8_t * qs) {
    for (int h = 0; h < 2; ++h) {
        for (int l = 0; l < 32; ++l) {
            qs[32 * h + l] = (uint8_t) (L[128 * h + l] | (L[128 * h + l + 32] << 2) | (L[128 * h + l + 64] << 4) |
                                        (L[128 * h + l + 96] << 6));
        }
    }
}

// Derives the 2-bit codes from the header that was just stored, so d, dmin and scales must be set
// first. Each scales byte carries the sub-block scale in its low nibble and the minimum in its
// high one. Working from the rounded values lets the codes absorb part of the rounding error.
static inline void q2_K_finish(block_q2_K * y, const float * x, uint8_t * L) {
    for (int j = 0; j < QK_K / 16; ++j) {
        const float d = h2f(y->d) * (float) (y->scales[j] & 0xF);
        // With a zero scale there is nothing to divide by. The search codes stay in L; they lie
        // within 0 to 3 and are multiplied by zero on decoding.
        if (!d) continue;
        const float dm = h2f(y->dmin) * (float) (y->scales[j] >> 4);
        for (int ii = 0; ii < 16; ++ii) {
            const int l = nabla_round_int((x[16 * j + ii] + dm) / d);
            L[16 * j + ii] = (uint8_t) nabla_clamp_int(l, 0, 3);
        }
    }
    pack_2bit(L, y->qs);
}

// Stores a 6-bit scale code: the low nibbles of 16 sub-blocks share bytes 0 to 7, the high bit
// pairs bytes 8 to 11. For j = 10 and l = 45, 13 goes to the upper nibble of s[2] and 2 to bits 4
// and 5 of s[10]. Everything is ORed in, so the 12 bytes must be zeroed beforehand.
static inline void q3_K_set_scale(uint8_t * s, int j, int l) {
    if (j < 8) {
        s[j] |= (uint8_t) (l & 0xF);
    } else {
        s[j - 8] |= (uint8_t) ((l & 0xF) << 4);
    }
    s[8 + j % 4] |= (uint8_t) ((l >> 4) << (2 * (j / 4)));
}

// Inverse of q3_K_set_scale. The result still carries the offset of 32.
static inline int q3_K_get_scale(const uint8_t * s, int j) {
    const int low = j < 8 ? (s[j] & 0xF) : (s[j - 8] >> 4);
    const int high = (s[8 + (j % 4)] >> (2 * (j / 4))) & 3;
    return low | high << 4;
}

static inline void q3_K_finish(block_q3_K * y, const float * x, uint8_t * L) {
    for (int j = 0; j < QK_K / 16; ++j) {
        // For a super-block without any scale the bytes are 0 and read as -32, but y->d is 0 then,
        // so the product is still zero and the sub-block is skipped.
        const int sc = q3_K_get_scale(y->scales, j) - 32;
        const float d = h2f(y->d) * (float) sc;
        if (!d) continue;
        for (int ii = 0; ii < 16; ++ii) {
            const int l = nabla_round_int(x[16 * j + ii] / d);
            L[16 * j + ii] = (uint8_t) (nabla_clamp_int(l, -4, 3) + 4);
        }
    }
    // A 3-bit code is split into its top bit, kept in hmask, and two low bits for qs. Element 70
    // with code 6 sets bit 2 of hmask[6] and leaves 2 in L. This must come before pack_2bit, which
    // has no room for the third bit.
    memset(y->hmask, 0, QK_K / 8);
    for (int e = 0; e < QK_K; ++e) {
        if (L[e] > 3) {
            y->hmask[e % 32] |= (uint8_t) (1u << (e / 32));
            L[e] -= 4;
        }
    }
    pack_2bit(L, y->qs);
}

// Unpacks the 6-bit scale and minimum of sub-block j. The first four of each occupy the low bits
// of bytes 0 to 7. The last four have their low nibbles in bytes 8 to 11 and their upper two bits
// in the spare top bits of bytes 0 to 7.
static inline void get_scale_min_k4(int j, const uint8_t * q, uint8_t * d, uint8_t * m) {
    if (j < 4) {
        *d = q[j] & 63;
        *m = q[j + 4] & 63;
    } else {
        *d = (q[j + 4] & 0xF) | ((q[j - 4] >> 6) << 4);
        *m = (q[j + 4] >> 4) | ((q[j] >> 6) << 4);
    }
}

// Packs eight scales and eight minimums of 6 bits into 12 bytes. For j = 5 with scale 45 and
// minimum 18, scales[9] receives 13 and 2 as nibbles, scales[1] gets 2 in its top bits and
// scales[5] gets 1. Inputs above 63 would corrupt those top bits. The first four entries assign
// and the later ones OR, so j must ascend.
static inline void pack_scale_min_k4(uint8_t * scales, const uint8_t * ls, const uint8_t * lm) {
    memset(scales, 0, 12);
    for (int j = 0; j < QK_K / 32; ++j) {
        if (j < 4) {
            scales[j] = ls[j];
            scales[j + 4] = lm[j];
        } else {
            scales[j + 4] = (uint8_t) ((ls[j] & 0xF) | ((lm[j] & 0xF) << 4));
            scales[j - 4] |= (uint8_t) ((ls[j] >> 4) << 6);
            scales[j] |= (uint8_t) ((lm[j] >> 4) << 6);
        }
    }
}

// re-quantization with the stored q4_K / q5_K scales
static inline void k4_requantize(const uint8_t * scales, nabla_half dh, nabla_half dminh, const float * x,
                                 uint8_t * L, int nmax) {
    for (int j = 0; j < QK_K / 32; ++j) {
        uint8_t sc, m;
        get_scale_min_k4(j, scales, &sc, &m);
        const float d = h2f(dh) * (float) sc;
        // A stored scale of zero leaves the search codes in place, which already lie within 0 to
        // nmax and so pack without spilling.
        if (!d) continue;
        const float dm = h2f(dminh) * (float) m;
        for (int ii = 0; ii < 32; ++ii) {
            // Inverts x = d * l - dm. With d = 0.1 and dm = 0.5, a value of 0.3 gives code 8. The
            // clamp is needed because the stored scale and minimum may no longer cover the block's
            // full range.
            const int l = nabla_round_int((x[32 * j + ii] + dm) / d);
            L[32 * j + ii] = (uint8_t) nabla_clamp_int(l, 0, nmax);
        }
    }
}

static inline void q4_K_pack(const uint8_t * L, uint8_t * qs) {
    for (int c = 0; c < QK_K / 64; ++c) {
        for (int l = 0; l < 32; ++l) {
            qs[32 * c + l] = (uint8_t) (L[64 * c + l] | (L[64 * c + 32 + l] << 4));
        }
    }
}

// The low four bits are paired as in q4_K_pack, and the fifth bit goes to qh. Byte qh[l] gathers
// two bits from each 64-element group: element 100 is in group 1 at offset 32 + 4, so it uses bit
// 3 of qh[4]. qh is cleared first because only set bits are written.
static inline void q5_K_pack(const uint8_t * L, uint8_t * qs, uint8_t * qh) {
    memset(qh, 0, QK_K / 8);
    for (int c = 0; c < QK_K / 64; ++c) {
        for (int l = 0; l < 32; ++l) {
            int a = L[64 * c + l];
            int b = L[64 * c + 32 + l];
            if (a > 15) {
                a -= 16;
                qh[l] |= (uint8_t) (1u << (2 * c));
            }
            if (b > 15) {
                b -= 16;
                qh[l] |= (uint8_t) (1u << (2 * c + 1));
            }
            qs[32 * c + l] = (uint8_t) (a | (b << 4));
        }
    }
}

// q6_K steps after the sub-block fits: super-block scale, 8-bit scales, re-quantization, packing
static inline void q6_K_finish(block_q6_K * y, const float * x, uint8_t * L, const float * scales) {
    float max_scale = 0, max_abs_scale = 0;
    for (int j = 0; j < QK_K / 16; ++j) {
        const float abs_scale = fabsf(scales[j]);
        if (abs_scale > max_abs_scale) {
            max_abs_scale = abs_scale;
            max_scale = scales[j];
        }
    }
    if (max_abs_scale < 1e-15f) {
        // Zeroes the entire block, scales included, so the packed codes decode to zero whatever
        // offset they carry. L is not used on this path.
        memset(y, 0, sizeof(block_q6_K));
        return;
    }
    // The sub-block scale of largest magnitude is sent to -128, which int8 can hold while +128
    // does not fit. With scales 0.5 and -0.5, iscale is -256; the first becomes -128 and the
    // second would be 128, which the clamp below turns into 127.
    const float iscale = -128.f / max_scale;
    y->d = f2h(1 / iscale);
    for (int j = 0; j < QK_K / 16; ++j) {
        const int s = nabla_round_int(iscale * scales[j]);
        y->scales[j] = (int8_t) (s < 127 ? s : 127);
    }
    for (int j = 0; j < QK_K / 16; ++j) {
        // Uses the half-precision d as read back from the block, so that the codes fit what is
        // stored. Skipped sub-blocks keep their search codes, which are already offset to 0 to 63.
        const float d = h2f(y->d) * (float) y->scales[j];
        if (!d) continue;
        for (int ii = 0; ii < 16; ++ii) {
            const int l = nabla_round_int(x[16 * j + ii] / d);
            L[16 * j + ii] = (uint8_t) (nabla_clamp_int(l, -32, 31) + 32);
        }
    }
    // The low nibbles of elements 64 apart share a ql byte, and the upper bit pairs of four
    // elements 32 apart share a qh byte. Element 200 with code 45 puts 13 in the upper nibble of
    // ql[72] and 2 in bits 4 and 5 of qh[40].
    for (int h = 0; h < 2; ++h) {
        for (int l = 0; l < 32; ++l) {
            const uint8_t a = L[128 * h + l], b = L[128 * h + l + 32];
            const uint8_t c = L[128 * h + l + 64], e = L[128 * h + l + 96];
            y->ql[64 * h + l] = (uint8_t) ((a & 15) | ((c & 15) << 4));
            y->ql[64 * h + 32 + l] = (uint8_t) ((b & 15) | ((e & 15) << 4));
            y->qh[32 * h + l] = (uint8_t) ((a >> 4) | ((b >> 4) << 2) | ((c >> 4) << 4) | ((e >> 4) << 6));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// reference quantizers: legacy types
// ---------------------------------------------------------------------------------------------

void nabla_quantize_row_q4_0_ref(const float * x, void * vy, int64_t k) {
    block_q4_0 * y = (block_q4_0 *) vy;
    // Only whole blocks are written; a remainder of k is ignored by the integer division.
    const int64_t nb = k / QK4_0;
    for (int64_t i = 0; i < nb; i++, x += QK4_0) {
        float amax, max;
        abs_max(x, QK4_0, &amax, &max);
        // Dividing by -8 puts the extreme element at the bottom code. For max = 4, d is -0.5: 4
        // gets code 0, 0 gets code 8, and -4 would get 16 and is held at 15. A zero block has id =
        // 0, so all its codes are 8.
        const float d = max / -8;
        const float id = d ? 1.0f / d : 0.0f;
        y[i].d = f2h(d);
        uint8_t L[QK4_0];
        for (int j = 0; j < QK4_0; ++j) {
            // The added 8.5 combines the offset of 8 with a half for rounding. The sum is not
            // negative, so truncation acts as rounding half up, unlike the ties-to-even rounding
            // in the searches.
            const int q = (int8_t) (int) (x[j] * id + 8.5f);
            L[j] = (uint8_t) (q < 15 ? q : 15);
        }
        pack_legacy(L, y[i].qs, nullptr);
    }
}

void nabla_quantize_row_q4_1_ref(const float * x, void * vy, int64_t k) {
    block_q4_1 * y = (block_q4_1 *) vy;
    const int64_t nb = k / QK4_1;
    for (int64_t i = 0; i < nb; i++, x += QK4_1) {
        float min, max;
        min_max(x, QK4_1, &min, &max);
        // The 16 codes span the block's true range, and min is stored with its sign, without the
        // limit at zero that the affine search applies. For -1 to 2, d is 0.2 and the value 0 gets
        // code 5. A constant block has d = 0, so m alone carries its value.
        const float d = (max - min) / ((1 << 4) - 1);
        const float id = d ? 1.0f / d : 0.0f;
        y[i].d = f2h(d);
        y[i].m = f2h(min);
        uint8_t L[QK4_1];
        for (int j = 0; j < QK4_1; ++j) {
            const int q = (int8_t) (int) ((x[j] - min) * id + 0.5f);
            L[j] = (uint8_t) (q < 15 ? q : 15);
        }
        pack_legacy(L, y[i].qs, nullptr);
    }
}

void nabla_quantize_row_q5_0_ref(const float * x, void * vy, int64_t k) {
    block_q5_0 * y = (block_q5_0 *) vy;
    const int64_t nb = k / QK5_0;
    for (int64_t i = 0; i < nb; i++, x += QK5_0) {
        float amax, max;
        abs_max(x, QK5_0, &amax, &max);
        // Same scheme as q4_0 with 32 levels: the extreme element gets code 0, zero gets 16, and
        // the opposite extreme is held at 31. The fifth bit of each code goes to qh.
        const float d = max / -16;
        const float id = d ? 1.0f / d : 0.0f;
        y[i].d = f2h(d);
        uint8_t L[QK5_0];
        for (int j = 0; j < QK5_0; ++j) {
            const int q = (int8_t) (int) (x[j] * id + 16.5f);
            L[j] = (uint8_t) (q < 31 ? q : 31);
        }
        pack_legacy(L, y[i].qs, y[i].qh);
    }
}

void nabla_quantize_row_q5_1_ref(const float * x, void * vy, int64_t k) {
    block_q5_1 * y = (block_q5_1 *) vy;
    const int64_t nb = k / QK5_1;
    for (int64_t i = 0; i < nb; i++, x += QK5_1) {
        float min, max;
        min_max(x, QK5_1, &min, &max);
        const float d = (max - min) / ((1 << 5) - 1);
        const float id = d ? 1.0f / d : 0.0f;
        y[i].d = f2h(d);
        y[i].m = f2h(min);
        uint8_t L[QK5_1];
        for (int j = 0; j < QK5_1; ++j) {
            // No upper clamp is applied: the largest element gives about 31 plus the half, which
            // truncates to 31.
            L[j] = (uint8_t) (int8_t) (int) ((x[j] - min) * id + 0.5f);
        }
        pack_legacy(L, y[i].qs, y[i].qh);
    }
}

void nabla_quantize_row_q8_0_ref(const float * x, void * vy, int64_t k) {
    block_q8_0 * y = (block_q8_0 *) vy;
    const int64_t nb = k / QK8_0;
    for (int64_t i = 0; i < nb; i++, x += QK8_0) {
        float amax, max;
        abs_max(x, QK8_0, &amax, &max);
        // Uses the magnitude instead of the signed extreme, so d is not negative and the codes
        // span -127 to 127, with -128 left out.
        const float d = amax / ((1 << 7) - 1);
        const float id = d ? 1.0f / d : 0.0f;
        y[i].d = f2h(d);
        for (int j = 0; j < QK8_0; ++j) {
            // roundf sends ties away from zero, so 2.5 becomes 3 where nabla_round_int would give
            // 2. Swapping one for the other changes the output bytes.
            y[i].qs[j] = (int8_t) roundf(x[j] * id);
        }
    }
}

void nabla_quantize_row_q8_1_ref(const float * x, void * vy, int64_t k) {
    block_q8_1 * y = (block_q8_1 *) vy;
    const int64_t nb = k / QK8_1;
    for (int64_t i = 0; i < nb; i++, x += QK8_1) {
        float amax, max;
        abs_max(x, QK8_1, &amax, &max);
        const float d = amax / ((1 << 7) - 1);
        const float id = d ? 1.0f / d : 0.0f;
        y[i].d = f2h(d);
        int sum = 0;
        for (int j = 0; j < QK8_1; ++j) {
            y[i].qs[j] = (int8_t) roundf(x[j] * id);
            sum += y[i].qs[j];
        }
        // The sum of the codes is multiplied by the unrounded d and rounded to half precision
        // once, so it can differ slightly from the sum times the stored d.
        y[i].s = f2h((float) sum * d);
    }
}

void nabla_quantize_row_q1_0_ref(const float * x, void * vy, int64_t k) {
    block_q1_0 * y = (block_q1_0 *) vy;
    const int64_t nb = k / QK1_0;
    for (int64_t i = 0; i < nb; i++, x += QK1_0) {
        float sum = 0;
        for (int j = 0; j < QK1_0; ++j) sum += fabsf(x[j]);
        // For a block of 128 elements this is the mean magnitude, which is also the least-squares
        // scale when only the signs are kept.
        y[i].d = f2h(sum * (1.0f / 128.0f));
        memset(y[i].qs, 0, sizeof(y[i].qs));
        for (int j = 0; j < QK1_0; ++j) {
            // Both zeros count as positive, since -0.0 >= 0 holds. Bits are filled from the lowest
            // up: element 10 is bit 2 of byte 1. The bytes were cleared above because only set
            // bits are written.
            if (x[j] >= 0) {
                y[i].qs[j / 8] |= (uint8_t) (1u << (j % 8));
            }
        }
    }
}

void nabla_quantize_row_q2_0_ref(const float * x, void * vy, int64_t k) {
    block_q2_0 * y = (block_q2_0 *) vy;
    const int64_t nb = k / QK2_0;
    for (int64_t i = 0; i < nb; i++, x += QK2_0) {
        float amax, max;
        abs_max(x, QK2_0, &amax, &max);
        y[i].d = f2h(amax);
        const float id = amax > 0 ? 1.0f / amax : 0.0f;
        memset(y[i].qs, 0, sizeof(y[i].qs));
        for (int j = 0; j < QK2_0; ++j) {
            // The scaled value lies between -1 and 1, so rounding and adding 1 gives 0, 1 or 2. A
            // magnitude of exactly half of amax rounds outward to a full step. In a zero block id
            // is 0 and each element gets code 1.
            const int code = nabla_clamp_int((int) roundf(x[j] * id) + 1, 0, 3);
            y[i].qs[j / 4] |= (uint8_t) (code << (2 * (j % 4)));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// reference quantizers: ternary types
// ---------------------------------------------------------------------------------------------

static inline void ternary_scale(const float * x, nabla_half * dh, float * id) {
    float amax = 0.0f;
    for (int j = 0; j < QK_K; ++j) {
        // The reciprocal handed back is taken from this full-precision maximum, while the header
        // stores it in half precision. A zero block gets id = 0 and thus the middle digit
        // throughout.
        const float v = fabsf(x[j]);
        if (v > amax) amax = v;
    }
    *dh = f2h(amax);
    *id = amax ? 1.0f / amax : 0.0f;
}

// Maps -1, 0 and 1 to the digits 0, 1 and 2. lroundf rounds ties away from zero, so a value of
// exactly half the maximum counts as a full step.
static inline int ternary_digit(float v, float id) {
    return (int) lroundf(v * id) + 1;
}

// five base-3 digits, the first most significant, stored so that the multiply-by-3 extraction
// recovers them exactly
static inline uint8_t tq1_pack(const int * t, int ndigits) {
    uint8_t q = 0;
    for (int n = 0; n < ndigits; ++n) q = (uint8_t) (q * 3 + t[n]);
    // A short group is padded with zero digits at the end, so its first digit keeps the same
    // weight of 81 as in a full group.
    for (int n = ndigits; n < 5; ++n) q = (uint8_t) (q * 3);
    // Scales the base-3 number from 0..242 up to a byte, rounding up. Digits 2, 1, 0, 1, 2 make
    // 194, stored as 205. Multiplying by 3 then yields 615, whose high byte is 2 with 103 left
    // over, then 309 for the digit 1, and so on. Rounding down would lose digits.
    return (uint8_t) (((uint16_t) q * 256 + (243 - 1)) / 243);
}

void nabla_quantize_row_tq1_0_ref(const float * x, void * vy, int64_t k) {
    block_tq1_0 * y = (block_tq1_0 *) vy;
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; i++, x += QK_K) {
        float id;
        ternary_scale(x, &y[i].d, &id);
        int t[5];
        // The 256 elements are handled in three parts: 160 in 32 bytes with strides of 32, 80 in
        // 16 bytes with strides of 16, and the last 16 in four bytes of four digits with strides
        // of 4. A reader has to follow the same strides.
        for (int m = 0; m < 32; ++m) {
            for (int n = 0; n < 5; ++n) t[n] = ternary_digit(x[m + 32 * n], id);
            y[i].qs[m] = tq1_pack(t, 5);
        }
        for (int m = 0; m < 16; ++m) {
            for (int n = 0; n < 5; ++n) t[n] = ternary_digit(x[160 + m + 16 * n], id);
            y[i].qs[32 + m] = tq1_pack(t, 5);
        }
        for (int j = 0; j < 4; ++j) {
            for (int n = 0; n < 4; ++n) t[n] = ternary_digit(x[240 + j + 4 * n], id);
            y[i].qh[j] = tq1_pack(t, 4);
        }
    }
}

void nabla_quantize_row_tq2_0_ref(const float * x, void * vy, int64_t k) {
    block_tq2_0 * y = (block_tq2_0 *) vy;
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; i++, x += QK_K) {
        float id;
        ternary_scale(x, &y[i].d, &id);
        for (int h = 0; h < 2; ++h) {
            for (int l = 0; l < 32; ++l) {
                uint8_t q = 0;
                for (int n = 0; n < 4; ++n) {
                    // Elements 32 apart share a byte, the first in the lowest two bits. The digits
                    // are 0 to 2, so they fit without overlapping.
                    q |= (uint8_t) ((ternary_digit(x[128 * h + 32 * n + l], id) & 3) << (2 * n));
                }
                y[i].qs[32 * h + l] = q;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// reference quantizers: floating-point micro-block types and f8_e4m3
// ---------------------------------------------------------------------------------------------

// nearest of the 16 products kvalues_fp4[i] * d; ties to the lower index
static inline uint8_t fp4_code(const float * cand, float v) {
    uint8_t best = 0;
    float best_err = fabsf(cand[0] - v);
    for (int i = 1; i < 16; ++i) {
        const float err = fabsf(cand[i] - v);
        // Strict comparison gives ties to the lower index. When the scale is zero, all candidates
        // are equally far away and the result is 0.
        if (err < best_err) {
            best_err = err;
            best = (uint8_t) i;
        }
    }
    return best;
}

void nabla_quantize_row_mxfp4_ref(const float * x, void * vy, int64_t k) {
    block_mxfp4 * y = (block_mxfp4 *) vy;
    const int64_t nb = k / QK_MXFP4;
    for (int64_t i = 0; i < nb; i++, x += QK_MXFP4) {
        float amax = 0.0f;
        for (int j = 0; j < QK_MXFP4; ++j) {
            if (fabsf(x[j]) > amax) amax = fabsf(x[j]);
        }
        int e = 0;
        if (amax != 0.0f) {
            // Picks a power-of-two scale from the exponent of the largest element. For amax = 5,
            // floor(log2) is 2, so e is 2 - 2 + 127 = 127. Very small maximums would give a
            // negative exponent and are held at 0, as is an all-zero block.
            e = (int) (floorf(log2f(amax)) - 2.0f + 127.0f);
            if (e < 0) e = 0;
        }
        y[i].e = (uint8_t) e;
        const float d = nabla_e8m0_to_fp32_half((uint8_t) e);
        float cand[16];
        // Candidates are computed once per block, so the search for each element compares decoded
        // values directly and needs no division.
        for (int c = 0; c < 16; ++c) cand[c] = (float) kvalues_fp4[c] * d;
        for (int j = 0; j < QK_MXFP4 / 2; ++j) {
            const uint8_t q0 = fp4_code(cand, x[j]);
            const uint8_t q1 = fp4_code(cand, x[j + QK_MXFP4 / 2]);
            y[i].qs[j] = (uint8_t) (q0 | (q1 << 4));
        }
    }
}

// unsigned E4M3 byte of a positive scale s (s > 0): rounds half up, saturates to 0x7E
static inline uint8_t nvfp4_scale_byte(float s) {
    if (s > 448.0f) s = 448.0f;
    const uint32_t bits = nabla_fp32_to_bits(s);
    // Moves the exponent from the float bias of 127 to the E4M3 bias of 7. E >= 1 means the value
    // is normal in the small format.
    int E = (int) ((bits >> 23) & 0xFF) - 120;
    if (E >= 1) {
        if (E >= 15) return 0x7E;
        const uint32_t mant = bits & 0x7FFFFF;
        // Keeps three mantissa bits and adds the next one for rounding. For s = 1.4375 the top
        // bits are 3 and the next bit is 1, so M is 4 and E is 7, giving byte 60, which is 1.5. An
        // M of 8 carries into the exponent.
        int M = (int) (mant >> 20) + (int) ((mant >> 19) & 1);
        if (M == 8) {
            M = 0;
            E += 1;
            if (E == 15) return 0x7E;
        }
        return (uint8_t) (E * 8 + M);
    }
    // Below 1/64 the format is subnormal with steps of 1/512, so 0.005 becomes 2.56 steps and
    // rounds to 3. Rounding may reach 8, which belongs to the smallest normal value; it is held at
    // 7.
    int M = (int) (s * 512.0f + 0.5f);
    if (M == 8) M = 7;
    return (uint8_t) (M < 1 ? 0 : M);
}

void nabla_quantize_row_nvfp4_ref(const float * x, void * vy, int64_t k) {
    block_nvfp4 * y = (block_nvfp4 *) vy;
    const int64_t nb = k / QK_NVFP4;
    for (int64_t i = 0; i < nb; i++, x += QK_NVFP4) {
        // Each group of 16 elements has its own scale byte, unlike the mxfp4 path with one
        // exponent per block.
        for (int s = 0; s < QK_NVFP4 / 16; ++s) {
            const float * xs = x + 16 * s;
            float amax = 0.0f;
            for (int j = 0; j < 16; ++j) {
                if (fabsf(xs[j]) > amax) amax = fabsf(xs[j]);
            }
            const float sc = amax / 6.0f;
            const uint8_t u = sc > 0 ? nvfp4_scale_byte(sc) : 0;
            y[i].d[s] = u;
            // Candidates are built from the scale byte as decoded, not from sc, so each code is
            // the best one for the rounded scale. If the byte is 0, c and all candidates are 0 and
            // fp4_code returns 0.
            const float c = u ? nabla_ue4m3_to_fp32(u) * 0.5f : 0.0f;
            float cand[16];
            for (int q = 0; q < 16; ++q) cand[q] = (float) kvalues_fp4[q] * c;
            for (int j = 0; j < 8; ++j) {
                const uint8_t q0 = fp4_code(cand, xs[j]);
                const uint8_t q1 = fp4_code(cand, xs[j + 8]);
                y[i].qs[8 * s + j] = (uint8_t) (q0 | (q1 << 4));
            }
        }
    }
}

void nabla_quantize_row_mxfp8_ref(const float * x, void * vy, int64_t k) {
    block_mxfp8 * y = (block_mxfp8 *) vy;
    const int64_t nb = k / QK_MXFP8;
    for (int64_t i = 0; i < nb; i++, x += QK_MXFP8) {
        float amax = 0.0f;
        for (int j = 0; j < QK_MXFP8; ++j) {
            if (fabsf(x[j]) > amax) amax = fabsf(x[j]);
        }
        int e = 0;
        if (amax != 0.0f) {
            // Rounding the exponent up keeps the scaled maximum within 448, the largest finite
            // E4M3 value. For amax = 1000 the ratio is about 2.23, so e becomes 129, the scale is
            // 4 and the maximum is coded as 250.
            e = nabla_clamp_int((int) (ceilf(log2f(amax / 448.0f)) + 127.0f), 0, 254);
        }
        y[i].e = (uint8_t) e;
        // An exponent field of 0 cannot express 2^-127 as a normal float, so its subnormal bit
        // pattern is used. Its reciprocal, 2^127, is still finite, and a zero block stays zero.
        const float r = nabla_bits_to_fp32(e == 0 ? 0x00400000u : (uint32_t) e << 23);
        const float inv = 1.0f / r;
        for (int j = 0; j < QK_MXFP8; ++j) {
            y[i].qs[j] = nabla_fp32_to_fp8_e4m3(inv * x[j]);
        }
    }
}

// One byte per element with no block and no scale, so any k works.
void nabla_quantize_row_f8_e4m3_ref(const float * x, void * vy, int64_t k) {
    uint8_t * y = (uint8_t *) vy;
    for (int64_t i = 0; i < k; ++i) {
        y[i] = nabla_fp32_to_fp8_e4m3(x[i]);
    }
}

// ---------------------------------------------------------------------------------------------
// reference quantizers: k-quants
// ---------------------------------------------------------------------------------------------

void nabla_quantize_row_q2_K_ref(const float * x, void * vy, int64_t k) {
    block_q2_K * y = (block_q2_K *) vy;
    const int64_t nb = k / QK_K;
    uint8_t L[QK_K];
    uint8_t Laux[16];
    float weights[16];
    float mins[QK_K / 16];
    float scales[QK_K / 16];
    const float q4scale = 15.f;
    for (int64_t i = 0; i < nb; i++, x += QK_K) {
        float max_scale = 0, max_min = 0;
        for (int j = 0; j < QK_K / 16; ++j) {
            // Magnitudes serve as weights, so large elements dominate the fit. Together with the
            // absolute error selected below, this gives a weighted sum of absolute differences,
            // tried over grids of 2.5 to 4 steps.
            for (int l = 0; l < 16; ++l) weights[l] = fabsf(x[16 * j + l]);
            scales[j] = nabla_quant_search_affine(16, 3, x + 16 * j, weights, L + 16 * j, &mins[j], Laux, -0.5f,
                                                  0.1f, 15, true);
            if (scales[j] > max_scale) max_scale = scales[j];
            if (mins[j] > max_min) max_min = mins[j];
        }
        if (max_scale > 0) {
            const float iscale = q4scale / max_scale;
            for (int j = 0; j < QK_K / 16; ++j) {
                // The plain assignment also clears the high nibble, into which the minimum is ORed
                // below. The scales must therefore be written first, and the other branch zeroes
                // the bytes for the same reason. The largest scale gets code 15.
                y[i].scales[j] = (uint8_t) nabla_round_int(iscale * scales[j]);
            }
            y[i].d = f2h(max_scale / q4scale);
        } else {
            memset(y[i].scales, 0, QK_K / 16);
            y[i].d = f2h(0.f);
        }
        if (max_min > 0) {
            const float iscale = q4scale / max_min;
            for (int j = 0; j < QK_K / 16; ++j) {
                y[i].scales[j] |= (uint8_t) (nabla_round_int(iscale * mins[j]) << 4);
            }
            y[i].dmin = f2h(max_min / q4scale);
        } else {
            y[i].dmin = f2h(0.f);
        }
        // Runs last because it reads d, dmin and the packed scales back to compute the final
        // codes.
        q2_K_finish(&y[i], x, L);
    }
}

void nabla_quantize_row_q3_K_ref(const float * x, void * vy, int64_t k) {
    block_q3_K * y = (block_q3_K *) vy;
    const int64_t nb = k / QK_K;
    uint8_t L[QK_K];
    float scales[QK_K / 16];
    for (int64_t i = 0; i < nb; i++, x += QK_K) {
        float max_scale = 0, amax = 0;
        for (int j = 0; j < QK_K / 16; ++j) {
            scales[j] = nabla_quant_refine_symmetric(16, 4, x + 16 * j, L + 16 * j);
            const float scale = fabsf(scales[j]);
            if (scale > amax) {
                amax = scale;
                max_scale = scales[j];
            }
        }
        // q3_K_set_scale only ORs bits in, so the bytes have to be cleared for each super-block.
        memset(y[i].scales, 0, 12);
        if (max_scale) {
            // The sub-block scale of largest magnitude goes to -32. One of equal size and opposite
            // sign would land on +32, which the clamp below reduces to 31 before the offset makes
            // the code 0 to 63.
            const float iscale = -32.f / max_scale;
            for (int j = 0; j < QK_K / 16; ++j) {
                const int8_t l8 = (int8_t) nabla_round_int(iscale * scales[j]);
                const int l = nabla_clamp_int(l8, -32, 31) + 32;
                q3_K_set_scale(y[i].scales, j, l);
            }
            y[i].d = f2h(1 / iscale);
        } else {
            y[i].d = f2h(0.f);
        }
        q3_K_finish(&y[i], x, L);
    }
}

// Shared body of the 4-bit and 5-bit reference quantizers, which differ in the code range, the
// search grid and the packing. Each super-block goes through fitting, 6-bit scales and minimums,
// header, re-quantization and packing.
static void quantize_row_q45_K_ref(const float * x, void * vy, int64_t k, bool five) {
    const int nmax = five ? 31 : 15;
    const int64_t nb = k / QK_K;
    uint8_t L[QK_K];
    uint8_t Laux[32];
    float weights[32];
    float mins[QK_K / 32];
    float scales[QK_K / 32];
    for (int64_t i = 0; i < nb; i++, x += QK_K) {
        float max_scale = 0, max_min = 0;
        for (int j = 0; j < QK_K / 32; ++j) {
            float sum_x2 = 0;
            for (int l = 0; l < 32; ++l) sum_x2 += x[32 * j + l] * x[32 * j + l];
            // Adding the root mean square to each magnitude gives even a zero element some weight,
            // while larger ones still count more.
            const float av_x = sqrtf(sum_x2 / 32);
            for (int l = 0; l < 32; ++l) weights[l] = av_x + fabsf(x[32 * j + l]);
            // The 4-bit grid tries 14 to 16 steps and the 5-bit grid 30.5 to 32, both compared by
            // squared error.
            scales[j] = nabla_quant_search_affine(32, nmax, x + 32 * j, weights, L + 32 * j, &mins[j], Laux,
                                                  five ? -0.5f : -1.0f, 0.1f, five ? 15 : 20, false);
            if (scales[j] > max_scale) max_scale = scales[j];
            if (mins[j] > max_min) max_min = mins[j];
        }
        // The largest scale and the largest minimum each map to 63, the top of a 6-bit field. If
        // no sub-block has a positive one, the factor is 0 and the codes become 0 without a
        // division by zero.
        const float inv_scale = max_scale > 0 ? 63.f / max_scale : 0.f;
        const float inv_min = max_min > 0 ? 63.f / max_min : 0.f;
        uint8_t ls[QK_K / 32], lm[QK_K / 32];
        for (int j = 0; j < QK_K / 32; ++j) {
            const uint8_t a = (uint8_t) nabla_round_int(inv_scale * scales[j]);
            const uint8_t b = (uint8_t) nabla_round_int(inv_min * mins[j]);
            ls[j] = a < 63 ? a : 63;
            lm[j] = b < 63 ? b : 63;
        }
        if (five) {
            block_q5_K * y = (block_q5_K *) vy + i;
            // Scales, d and dmin must all be in the block before k4_requantize, which works from
            // the packed, rounded values.
            pack_scale_min_k4(y->scales, ls, lm);
            y->d = f2h(max_scale / 63.f);
            y->dmin = f2h(max_min / 63.f);
            k4_requantize(y->scales, y->d, y->dmin, x, L, nmax);
            q5_K_pack(L, y->qs, y->qh);
        } else {
            block_q4_K * y = (block_q4_K *) vy + i;
            pack_scale_min_k4(y->scales, ls, lm);
            y->d = f2h(max_scale / 63.f);
            y->dmin = f2h(max_min / 63.f);
            k4_requantize(y->scales, y->d, y->dmin, x, L, nmax);
            q4_K_pack(L, y->qs);
        }
    }
}

void nabla_quantize_row_q4_K_ref(const float * x, void * vy, int64_t k) {
    quantize_row_q45_K_ref(x, vy, k, false);
}

void nabla_quantize_row_q5_K_ref(const float * x, void * vy, int64_t k) {
    quantize_row_q45_K_ref(x, vy, k, true);
}

void nabla_quantize_row_q6_K_ref(const float * x, void * vy, int64_t k) {
    block_q6_K * y = (block_q6_K *) vy;
    const int64_t nb = k / QK_K;
    uint8_t L[QK_K];
    float scales[QK_K / 16];
    for (int64_t i = 0; i < nb; i++, x += QK_K) {
        for (int j = 0; j < QK_K / 16; ++j) {
            // A null weight array makes the search use x * x. The codes it leaves in L are in 0 to
            // 63 and matter only for sub-blocks whose stored scale ends up as zero.
            scales[j] = nabla_quant_search_symmetric(16, 32, x + 16 * j, L + 16 * j, nullptr);
        }
        q6_K_finish(&y[i], x, L, scales);
    }
}

void nabla_quantize_row_q8_K_ref(const float * x, void * vy, int64_t k) {
    block_q8_K * y = (block_q8_K *) vy;
    const int64_t nb = k / QK_K;
    for (int64_t i = 0; i < nb; i++, x += QK_K) {
        float amax, max;
        abs_max(x, QK_K, &amax, &max);
        if (!amax) {
            y[i].d = 0;
            memset(y[i].qs, 0, QK_K);
            memset(y[i].bsums, 0, sizeof(y[i].bsums));
            continue;
        }
        // Sends the extreme element to -127, so d is negative whenever max is positive. Here d is
        // stored as computed, without a conversion to half precision.
        const float iscale = -127.f / max;
        for (int j = 0; j < QK_K; ++j) {
            const int v = nabla_round_int(iscale * x[j]);
            y[i].qs[j] = (int8_t) (v < 127 ? v : 127);
        }
        // Sums of 16 neighbouring codes. Their magnitude is at most 16 * 127 = 2032, well inside
        // int16. They are taken from the stored codes, so any change to qs requires new sums.
        for (int g = 0; g < QK_K / 16; ++g) {
            int sum = 0;
            for (int ii = 0; ii < 16; ++ii) sum += y[i].qs[16 * g + ii];
            y[i].bsums[g] = (int16_t) sum;
        }
        y[i].d = 1 / iscale;
    }
}

// ---------------------------------------------------------------------------------------------
// reference quantizers: non-linear 4-bit types
// ---------------------------------------------------------------------------------------------

void nabla_quantize_row_iq4_nl_ref(const float * x, void * vy, int64_t k) {
    NABLA_ASSERT(k%QK4_NL == 0);
    block_iq4_nl * y = (block_iq4_nl *) vy;
    const int64_t nb = k / QK4_NL;
    // With one block per super-block the 6-bit scale path is not entered, so neither this word nor
    // the null scales_l is accessed. The ntry of -1 limits the search to a single candidate scale.
    uint16_t unused_h;
    float scale;
    float weight[QK4_NL];
    uint8_t L[QK4_NL];
    for (int64_t i = 0; i < nb; i++) {
        // a block below the zero threshold gets no index from the search: store the zero level
        memset(L, 8, sizeof(L));
        nabla_quantize_row_iq4_nl_impl(QK4_NL, 32, x + QK4_NL * i, &y[i].d, y[i].qs, &unused_h, nullptr, &scale,
                                       weight, L, kvalues_iq4nl, nullptr, -1);
    }
}

void nabla_quantize_row_iq4_xs_ref(const float * x, void * vy, int64_t n_per_row) {
    NABLA_ASSERT(n_per_row%QK_K == 0);
    block_iq4_xs * y = (block_iq4_xs *) vy;
    const int64_t nb = n_per_row / QK_K;
    float scales[QK_K / 32];
    float weight[32];
    uint8_t L[QK_K];
    for (int64_t i = 0; i < nb; i++) {
        memset(L, 8, sizeof(L));
        // An ntry of 7 gives 16 candidate scales per block. As there are several blocks, their
        // scales are packed into scales_l and scales_h, and all indices are computed again from
        // the packed form.
        nabla_quantize_row_iq4_nl_impl(QK_K, 32, x + QK_K * i, &y[i].d, y[i].qs, &y[i].scales_h, y[i].scales_l,
                                       scales, weight, L, kvalues_iq4nl, nullptr, 7);
    }
}

// ---------------------------------------------------------------------------------------------
// importance-weighted quantizers
// ---------------------------------------------------------------------------------------------

static float row_mean_square(const float * x, int64_t n) {
    float sum_x2 = 0;
    for (int64_t j = 0; j < n; ++j) sum_x2 += x[j] * x[j];
    return sum_x2 / (float) n;
}

// Weighted versions of the four 32-element types. quant_weights holds one value per element of the
// row and is read unconditionally. The spread term is the mean square of the entire row, unlike
// the k-quants, which take it per super-block.
static void quantize_row_legacy_impl(const float * x, void * vy, int64_t n_per_row, const float * quant_weights,
                                     int kind) {
    // kind: 0 q4_0, 1 q5_0, 2 q4_1, 3 q5_1
    const float sigma2 = row_mean_square(x, n_per_row);
    const int64_t nb = n_per_row / 32;
    float weight[32];
    uint8_t L[32], Laux[32];
    for (int64_t ib = 0; ib < nb; ++ib) {
        const float * xb = x + 32 * ib;
        const float * qw = quant_weights + 32 * ib;
        // The importance is scaled by a magnitude that cannot fall below the row's root mean
        // square, so small elements still count. An importance of 0 removes the element from the
        // fit, though it still receives a code.
        for (int j = 0; j < 32; ++j) weight[j] = qw[j] * sqrtf(sigma2 + xb[j] * xb[j]);
        switch (kind) {
            case 0: {
                block_q4_0 * y = (block_q4_0 *) vy + ib;
                // The codes arrive already offset by 8, matching the layout of the reference
                // quantizer. They are packed as found, without a second pass against the
                // half-precision d.
                const float d = nabla_quant_search_symmetric(32, 8, xb, L, weight);
                y->d = f2h(d);
                pack_legacy(L, y->qs, nullptr);
            } break;
            case 1: {
                block_q5_0 * y = (block_q5_0 *) vy + ib;
                const float d = nabla_quant_search_symmetric(32, 16, xb, L, weight);
                y->d = f2h(d);
                pack_legacy(L, y->qs, y->qh);
            } break;
            case 2: {
                block_q4_1 * y = (block_q4_1 *) vy + ib;
                float min;
                // With 36 steps of 0.05 starting at -0.9, the grid runs from 14.1 to 15.9 steps
                // over the range.
                const float d = nabla_quant_search_affine(32, 15, xb, weight, L, &min, Laux, -0.9f, 0.05f, 36, false);
                y->d = f2h(d);
                // The search returns the negated minimum, while this format stores the signed one,
                // so the sign is turned back. The result is zero or below, whereas the reference
                // quantizer can also store a positive minimum.
                y->m = f2h(-min);
                pack_legacy(L, y->qs, nullptr);
            } break;
            default: {
                block_q5_1 * y = (block_q5_1 *) vy + ib;
                float min;
                const float d = nabla_quant_search_affine(32, 31, xb, weight, L, &min, Laux, -0.9f, 0.05f, 36, false);
                y->d = f2h(d);
                y->m = f2h(-min);
                pack_legacy(L, y->qs, y->qh);
            } break;
        }
    }
}

void nabla_quantize_row_q4_0_impl(const float * x, void * y, int64_t n_per_row, const float * quant_weights) {
    quantize_row_legacy_impl(x, y, n_per_row, quant_weights, 0);
}

void nabla_quantize_row_q5_0_impl(const float * x, void * y, int64_t n_per_row, const float * quant_weights) {
    quantize_row_legacy_impl(x, y, n_per_row, quant_weights, 1);
}

void nabla_quantize_row_q4_1_impl(const float * x, void * y, int64_t n_per_row, const float * quant_weights) {
    quantize_row_legacy_impl(x, y, n_per_row, quant_weights, 2);
}

void nabla_quantize_row_q5_1_impl(const float * x, void * y, int64_t n_per_row, const float * quant_weights) {
    quantize_row_legacy_impl(x, y, n_per_row, quant_weights, 3);
}

void nabla_quantize_row_q2_K_impl(const float * x, void * vy, int64_t n_per_row, const float * quant_weights) {
    NABLA_ASSERT(quant_weights);
    block_q2_K * y = (block_q2_K *) vy;
    const int64_t nb = n_per_row / QK_K;
    uint8_t L[QK_K], Laux[16], Ls[QK_K / 16], Lm[QK_K / 16];
    float weight[16], sw[QK_K / 16], mins[QK_K / 16], scales[QK_K / 16];
    for (int64_t i = 0; i < nb; i++, x += QK_K) {
        float sum_x2 = 0;
        for (int j = 0; j < QK_K; ++j) sum_x2 += x[j] * x[j];
        const float sigma2 = sum_x2 / QK_K;
        for (int j = 0; j < QK_K / 16; ++j) {
            // x advances with the loop but quant_weights does not, so the super-block offset
            // appears only here.
            const float * qw = quant_weights + QK_K * i + 16 * j;
            for (int l = 0; l < 16; ++l) weight[l] = qw[l] * sqrtf(sigma2 + x[16 * j + l] * x[16 * j + l]);
            float sumw = 0;
            for (int l = 0; l < 16; ++l) sumw += weight[l];
            // The total weight of a sub-block becomes its weight in the second-level fit, so the
            // shared d and dmin favour the sub-blocks that matter most.
            sw[j] = sumw;
            scales[j] = nabla_quant_search_affine(16, 3, x + 16 * j, weight, L + 16 * j, &mins[j], Laux, -0.9f,
                                                  0.05f, 36, false);
        }
        // Scales and minimums are each fitted to 4 bits by a weighted search, instead of simply
        // mapping the largest to 15 as the reference version does. The scale d may thus differ
        // from the largest scale divided by 15.
        const float dm = nabla_quant_search_positive(QK_K / 16, 15, scales, Ls, sw);
        const float mm = nabla_quant_search_positive(QK_K / 16, 15, mins, Lm, sw);
        y[i].d = f2h(dm);
        y[i].dmin = f2h(mm);
        for (int j = 0; j < QK_K / 16; ++j) {
            y[i].scales[j] = (uint8_t) (Ls[j] | (Lm[j] << 4));
        }
        q2_K_finish(&y[i], x, L);
    }
}

void nabla_quantize_row_q3_K_impl(const float * x, void * vy, int64_t n_per_row, const float * quant_weights) {
    block_q3_K * y = (block_q3_K *) vy;
    const int64_t nb = n_per_row / QK_K;
    uint8_t L[QK_K], Ls[QK_K / 16];
    float weight[16], sw[QK_K / 16], scales[QK_K / 16];
    for (int64_t i = 0; i < nb; i++, x += QK_K) {
        float sum_x2 = 0;
        for (int j = 0; j < QK_K; ++j) sum_x2 += x[j] * x[j];
        // The mean square is doubled here, which evens out the weights more than in the q2_K
        // version.
        const float sigma2 = 2 * sum_x2 / QK_K;
        for (int j = 0; j < QK_K / 16; ++j) {
            const float * qw = quant_weights + QK_K * i + 16 * j;
            for (int l = 0; l < 16; ++l) weight[l] = qw[l] * sqrtf(sigma2 + x[16 * j + l] * x[16 * j + l]);
            float sumw = 0;
            for (int l = 0; l < 16; ++l) sumw += weight[l];
            sw[j] = sumw;
            scales[j] = nabla_quant_search_symmetric(16, 4, x + 16 * j, L + 16 * j, weight);
        }
        memset(y[i].scales, 0, 12);
        // Sub-block scales can have either sign, so the second level uses the symmetric search as
        // well. Its codes come with the offset of 32 already added, which is the form
        // q3_K_set_scale stores and q3_K_finish expects.
        const float d_block = nabla_quant_search_symmetric(QK_K / 16, 32, scales, Ls, sw);
        for (int j = 0; j < QK_K / 16; ++j) {
            q3_K_set_scale(y[i].scales, j, Ls[j]);
        }
        y[i].d = f2h(d_block);
        q3_K_finish(&y[i], x, L);
    }
}

// Weighted counterpart of quantize_row_q45_K_ref. It differs in the element weights, in the finer
// search grid and in fitting the 6-bit scales and minimums by weighted search; header order,
// re-quantization and packing are the same.
static void quantize_row_q45_K_impl(const float * x, void * vy, int64_t n_per_row, const float * quant_weights,
                                    bool five) {
    const int nmax = five ? 31 : 15;
    const int64_t nb = n_per_row / QK_K;
    uint8_t L[QK_K], Laux[32], Ls[QK_K / 32], Lm[QK_K / 32];
    float weight[32], sw[QK_K / 32], mins[QK_K / 32], scales[QK_K / 32];
    for (int64_t i = 0; i < nb; i++, x += QK_K) {
        float sum_x2 = 0;
        for (int j = 0; j < QK_K; ++j) sum_x2 += x[j] * x[j];
        const float sigma2 = 2 * sum_x2 / QK_K;
        for (int j = 0; j < QK_K / 32; ++j) {
            const float * qw = quant_weights + QK_K * i + 32 * j;
            for (int l = 0; l < 32; ++l) weight[l] = qw[l] * sqrtf(sigma2 + x[32 * j + l] * x[32 * j + l]);
            float sumw = 0;
            for (int l = 0; l < 32; ++l) sumw += weight[l];
            sw[j] = sumw;
            scales[j] = nabla_quant_search_affine(32, nmax, x + 32 * j, weight, L + 32 * j, &mins[j], Laux, -0.9f,
                                                  0.05f, 36, false);
        }
        // The codes are capped at 63, so they fit the 6-bit fields of pack_scale_min_k4. If all
        // scales or all minimums are near zero, the codes and the returned factor are 0.
        const float d_block = nabla_quant_search_positive(QK_K / 32, 63, scales, Ls, sw);
        const float m_block = nabla_quant_search_positive(QK_K / 32, 63, mins, Lm, sw);
        if (five) {
            block_q5_K * y = (block_q5_K *) vy + i;
            pack_scale_min_k4(y->scales, Ls, Lm);
            y->d = f2h(d_block);
            y->dmin = f2h(m_block);
            // Replaces the search codes with ones that fit the packed scales and the
            // half-precision d and dmin, which is why these are stored first.
            k4_requantize(y->scales, y->d, y->dmin, x, L, nmax);
            q5_K_pack(L, y->qs, y->qh);
        } else {
            block_q4_K * y = (block_q4_K *) vy + i;
            pack_scale_min_k4(y->scales, Ls, Lm);
            y->d = f2h(d_block);
            y->dmin = f2h(m_block);
            k4_requantize(y->scales, y->d, y->dmin, x, L, nmax);
            q4_K_pack(L, y->qs);
        }
    }
}

void nabla_quantize_row_q4_K_impl(const float * x, void * y, int64_t n_per_row, const float * quant_weights) {
    quantize_row_q45_K_impl(x, y, n_per_row, quant_weights, false);
}

void nabla_quantize_row_q5_K_impl(const float * x, void * y, int64_t n_per_row, const float * quant_weights) {
    quantize_row_q45_K_impl(x, y, n_per_row, quant_weights, true);
}

void nabla_quantize_row_q6_K_impl(const float * x, void * vy, int64_t n_per_row, const float * quant_weights) {
    block_q6_K * y = (block_q6_K *) vy;
    const int64_t nb = n_per_row / QK_K;
    uint8_t L[QK_K];
    float scales[QK_K / 16];
    for (int64_t i = 0; i < nb; i++, x += QK_K) {
        for (int j = 0; j < QK_K / 16; ++j) {
            // The importance values are used directly as weights, without the magnitude term of
            // the other weighted k-quants. From here on the steps are those of the reference
            // version.
            scales[j] = nabla_quant_search_symmetric(16, 32, x + 16 * j, L + 16 * j,
                                                     quant_weights + QK_K * i + 16 * j);
        }
        q6_K_finish(&y[i], x, L, scales);
    }
}
