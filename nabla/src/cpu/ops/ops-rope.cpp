// ROPE and ROPE_BACK: rotary position embedding with YaRN angle scaling, in the plain form (one
// position per token) and the multi-section forms (four position components per token).
//
// Each thread keeps a cache of the cosines and sines of one token in its slice of the work
// buffer and rebuilds it only when the token changes, so the trigonometric calls are paid once
// per token and thread rather than once per head.
#include "ops.h"

#include "ops.h"
#include "elem-io.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {


using nabla_elem::io;

// Angle settings that stay the same for the whole node. low and high bound, in pair numbers, the
// ramp between extrapolated and interpolated angles.
struct rope_angle_params {
    float freq_scale;
    float ext_factor;
    float attn_factor;
    float low;
    float high;
};

// Interpolated / extrapolated angle of pair i0/2 and its magnitude factor.
inline void nabla_rope_yarn_angle(float theta_extrap, const rope_angle_params & p, int64_t i0, float * cos_v, float * sin_v) {
    const float theta_interp = theta_extrap * p.freq_scale;
    float theta  = theta_interp;
    float mscale = p.attn_factor;
    // With ext_factor 0 there is no blending, and the magnitude is attn_factor alone.
    if (p.ext_factor != 0.0f) {
        // Position of the pair on the ramp from low to high; the minimum of 0.001 prevents a
        // division by zero when the two coincide.
        const float y    = ((float) (i0 / 2) - p.low) / std::max(0.001f, p.high - p.low);
        // The ramp is 1 up to low and 0 from high on. With low = 2, high = 6, ext_factor = 1 and
        // pair 3, y is 0.25 and mix is 0.75, so the angle is three quarters extrapolated and one
        // quarter interpolated.
        const float ramp = 1.0f - std::min(1.0f, std::max(0.0f, y));
        const float mix  = ramp * p.ext_factor;
        theta  = (1.0f - mix) * theta_interp + mix * theta_extrap;
        // The magnitude grows with the logarithm of the context stretch: freq_scale = 0.25 gives
        // 0.1 * ln 4 + 1, about 1.139, times attn_factor.
        mscale = (0.1f * logf(1.0f / p.freq_scale) + 1.0f) * p.attn_factor;
    }
    *cos_v = cosf(theta) * mscale;
    *sin_v = sinf(theta) * mscale;
}

// Frequency factor of pair k; pairs past the factor tensor (never rotated outside the vision
// mode) use 1 rather than reading past its end.
inline float freq_factor(const float * ff, int64_t n_ff, int64_t k) {
    return ff != nullptr && k < n_ff ? ff[k] : 1.0f;
}

// Fills the cache for a token with a single position p: the cosine of pair k at index 2k and its
// sine at 2k + 1, both including the magnitude factor. Pair k has the base angle p *
// theta_scale^k, built up by repeated multiplication.
void nabla_rope_fill_cache(float p, float theta_scale, const rope_angle_params & ap, const float * ff, int64_t n_ff,
                           int64_t ne0, float sin_sign, float * cache) {
    float theta = p;
    for (int64_t i0 = 0; i0 + 1 < ne0; i0 += 2) {
        // The factor divides a copy; theta itself stays unscaled so that the next step of the
        // progression does not inherit this pair's factor.
        const float theta_extrap = ff != nullptr ? theta / freq_factor(ff, n_ff, i0 / 2) : theta;
        float c, s;
        nabla_rope_yarn_angle(theta_extrap, ap, i0, &c, &s);
        cache[i0]     = c;
        cache[i0 + 1] = s * sin_sign;
        theta *= theta_scale;
    }
}

// Multi-section counterpart of nabla_rope_fill_cache with the same cache layout. Four angles
// advance side by side, and the sections decide which of them each pair uses.
void nabla_rope_fill_cache_multi(const int32_t * pos, int64_t i2, int64_t ne2, const int32_t sections[4], int mode,
                                 float theta_scale, const rope_angle_params & ap, const float * ff, int64_t n_ff,
                                 int64_t ne0, float sin_sign, float * cache) {
    // The components are stored as four runs of ne2 values, not token by token. With ne2 = 10,
    // token 3 reads entries 3, 13, 23 and 33.
    const float p_t = (float) pos[i2];
    const float p_h = (float) pos[i2 + ne2];
    const float p_w = (float) pos[i2 + 2 * ne2];
    const float p_e = (float) pos[i2 + 3 * ne2];
    float t = p_t, h = p_h, w = p_w, e = p_e;

    const int64_t sect_dims = (int64_t) sections[0] + sections[1] + sections[2] + sections[3];
    NABLA_ASSERT(sect_dims <= ne0);
    // a zero sum would divide by zero below (possible only with negative section sizes)
    NABLA_ASSERT(sect_dims > 0);
    // First sector of the third and of the fourth section; the section sizes count pairs, not
    // elements.
    const int64_t sec_w = (int64_t) sections[0] + sections[1];
    const int64_t sec_e = sec_w + sections[2];
    const bool vision = mode == NABLA_ROPE_TYPE_VISION;
    const bool interleaved = mode == NABLA_ROPE_TYPE_IMROPE;

    for (int64_t i0 = 0; i0 + 1 < ne0; i0 += 2) {
        const int64_t k = i0 / 2;
        // The assignment of sections starts over after sect_dims pairs, which covers rows that
        // have more pairs than the sections add up to.
        const int64_t sector = k % sect_dims;

        // Vision mode resets a component at the start of its section, so each section begins at
        // the full position value. In the other modes, a section that starts at pair k carries on
        // with the factor theta_scale^k.
        if (vision) {
            if (sector == 0) {
                t = p_t;
            } else if (sector == sections[0]) {
                h = p_h;
            } else if (sector == sec_w) {
                w = p_w;
            } else if (sector == sec_e) {
                e = p_e;
            }
        }

        float theta;
        // The components take turns: remainder 0 uses t, 1 uses h and 2 uses w, each until its
        // section size is used up; whatever is left uses e. Sections {3, 2, 2, 0} give t, h, w, t,
        // h, w, t for sectors 0 to 6.
        if (interleaved) {
            const int64_t r = sector % 3;
            if (r == 1 && sector < 3 * (int64_t) sections[1]) {
                theta = h;
            } else if (r == 2 && sector < 3 * (int64_t) sections[2]) {
                theta = w;
            } else if (r == 0 && sector < 3 * (int64_t) sections[0]) {
                theta = t;
            } else {
                theta = e;
            }
        } else {
            // Sections lie one after another: {2, 3, 3, 0} uses t for sectors 0 and 1, h for 2 to
            // 4 and w for 5 to 7.
            if (sector < sections[0]) {
                theta = t;
            } else if (sector < sec_w) {
                theta = h;
            } else if (sector < sec_e) {
                theta = w;
            } else {
                theta = e;
            }
        }

        const float theta_extrap = ff != nullptr ? theta / freq_factor(ff, n_ff, k) : theta;
        float c, s;
        nabla_rope_yarn_angle(theta_extrap, ap, i0, &c, &s);
        cache[i0]     = c;
        cache[i0 + 1] = sin_sign * s;

        // All four angles advance on every pair, even those this pair did not use, so that each
        // stays in step with the pair number.
        t *= theta_scale;
        h *= theta_scale;
        w *= theta_scale;
        e *= theta_scale;
    }
}

template <typename T>
inline void rotate_pair(const T * x, T * y, int64_t ia, int64_t ib, float c, float s) {
    // Both elements are read before either is written, which keeps the rotation correct when x and
    // y are the same row.
    const float a = io<T>::load(x + ia);
    const float b = io<T>::load(x + ib);
    io<T>::store(y + ia, a * c - b * s);
    io<T>::store(y + ib, a * s + b * c);
}

// One row: the mode's pairs of [n_offs, n_offs + n_dims) rotated, the rest copied bit for bit.
template <typename T>
void nabla_rope_rotate_row(const T * x, T * y, const float * cache, int mode, int64_t ne0, int64_t n_dims, int64_t n_offs) {
    // The modes differ in which elements form a pair, while pair k takes its cosine and sine from
    // cache[2k] and cache[2k + 1] in all of them. Mode 0 pairs neighbouring elements.
    switch (mode) {
        case 0:
            for (int64_t i0 = 0; i0 + 1 < n_dims; i0 += 2) {
                rotate_pair(x, y, n_offs + i0, n_offs + i0 + 1, cache[i0], cache[i0 + 1]);
            }
            break;
        case NABLA_ROPE_TYPE_NEOX:
        case NABLA_ROPE_TYPE_MROPE:
        case NABLA_ROPE_TYPE_IMROPE:
            // Pairs an element of the first half of the rotated range with its counterpart in the
            // second half. With n_dims = 8 and n_offs = 0, pair 1 consists of elements 1 and 5.
            for (int64_t i0 = 0; i0 + 1 < n_dims; i0 += 2) {
                rotate_pair(x, y, n_offs + i0 / 2, n_offs + i0 / 2 + n_dims / 2, cache[i0], cache[i0 + 1]);
            }
            break;
        case NABLA_ROPE_TYPE_VISION:
            // Here the loop covers the whole row and not just n_dims elements. rope_impl requires
            // n_dims == ne0 / 2, so the partner lies half a row further on, and the return skips
            // the copying of unrotated elements.
            for (int64_t i0 = 0; i0 + 1 < ne0; i0 += 2) {
                rotate_pair(x, y, i0 / 2, i0 / 2 + n_dims, cache[i0], cache[i0 + 1]);
            }
            return;
        default:
            NABLA_ABORT("rope type not supported");
    }
    // When working in place the unrotated elements are already where they belong, and memcpy must
    // not be given overlapping ranges. With ne0 = 10, n_offs = 2 and n_dims = 6, elements 0, 1, 8
    // and 9 are copied.
    if (x != y) {
        memcpy(y, x, (size_t) n_offs * sizeof(T));
        memcpy(y + n_offs + n_dims, x + n_offs + n_dims, (size_t) (ne0 - n_offs - n_dims) * sizeof(T));
    }
}

template <typename T>
void rope_impl(const nabla_compute_params * params, nabla_tensor * dst, bool forward) {
    const nabla_tensor * src0 = dst->src[0];
    const nabla_tensor * src1 = dst->src[1];
    const nabla_tensor * src2 = dst->src[2];

    const int32_t n_dims     = dst->op_params[1];
    const int32_t mode       = dst->op_params[2];
    const int32_t n_ctx_orig = dst->op_params[4];
    const float freq_base = nabla_get_op_params_f32(dst, 5);
    const float freq_scale = nabla_get_op_params_f32(dst, 6);
    const float ext_factor = nabla_get_op_params_f32(dst, 7);
    const float attn_factor = nabla_get_op_params_f32(dst, 8);
    const float beta_fast = nabla_get_op_params_f32(dst, 9);
    const float beta_slow = nabla_get_op_params_f32(dst, 10);
    int32_t sections[4];
    memcpy(sections, &dst->op_params[11], sizeof(sections));
    const int32_t n_offs = dst->op_params[15];

    const int64_t ne0  = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    const size_t  nb0  = dst->nb[0];
    const size_t  nb00 = src0->nb[0];

    NABLA_ASSERT(src0->type == NABLA_TYPE_F32 || src0->type == NABLA_TYPE_F16 || src0->type == NABLA_TYPE_BF16);
    NABLA_ASSERT(src1->type == NABLA_TYPE_I32);
    NABLA_ASSERT(nb0 == nb00);
    NABLA_ASSERT(nb0 == sizeof(T));
    NABLA_ASSERT(n_dims <= ne0);
    NABLA_ASSERT(n_dims % 2 == 0);
    NABLA_ASSERT(n_offs >= 0);
    NABLA_ASSERT(n_offs % 2 == 0);
    NABLA_ASSERT(n_offs + n_dims <= ne0);
    // A bit test and not an equality, so any mode containing this bit takes the four-component
    // path. Positions must then hold 4 * ne2 values.
    const bool multi = (mode & NABLA_ROPE_TYPE_MROPE) != 0;
    if (multi) {
        NABLA_ASSERT(sections[0] > 0 || sections[1] > 0 || sections[2] > 0);
    }
    if (mode == NABLA_ROPE_TYPE_VISION) {
        NABLA_ASSERT(n_dims == ne0/2);
        NABLA_ASSERT(n_offs == 0);
    }
    const float * ff = nullptr;
    int64_t n_ff = 0;
    if (src2 != nullptr) {
        NABLA_ASSERT(src2->type == NABLA_TYPE_F32);
        // One factor for each pair in n_dims; freq_factor covers pairs beyond the end of the
        // tensor.
        NABLA_ASSERT(src2->ne[0] >= n_dims / 2);
        ff   = (const float *) src2->data;
        n_ff = src2->ne[0];
    }
    // this thread's cache slice must lie inside the work buffer
    NABLA_ASSERT(params->wdata != nullptr && params->wsize >= (size_t) params->nth * ((size_t) ne0 + 16) * sizeof(float));

    // Ratio between the angles of successive pairs. With freq_base = 10000 and n_dims = 4 it is
    // 10000^(-0.5) = 0.01, so the two pairs rotate by p and 0.01 * p.
    const float theta_scale = powf(freq_base, -2.0f / (float) n_dims);
    float corr_dims[2];
    nabla_rope_yarn_corr_dims(n_dims, n_ctx_orig, freq_base, beta_fast, beta_slow, nabla_rope_get_yarn_rounding(dst),
                              corr_dims);
    const rope_angle_params ap = {freq_scale, ext_factor, attn_factor, corr_dims[0], corr_dims[1]};
    // Negating the sines turns the rotation around, so the backward pass can share all the
    // remaining code.
    const float sin_sign = forward ? 1.0f : -1.0f;

    const int32_t * pos = (const int32_t *) src1->data;
    // Slices are ne0 + 16 floats apart and the fill functions write at most ne0 of them. The
    // stride has to match the size assertion above.
    float * cache = (float *) params->wdata + (size_t) params->ith * ((size_t) ne0 + 16);

    const int64_t nr  = nabla_nrows(dst);
    // Rounds up, so the last threads may get fewer rows or none. With 5 rows and 4 threads the
    // ranges are 0-2, 2-4, 4-5, and an empty one starting at 6, which the loop condition skips.
    const int64_t dr  = (nr + params->nth - 1) / params->nth;
    const int64_t ir0 = dr * params->ith;
    const int64_t ir1 = std::min(ir0 + dr, nr);

    // -1 matches no token, so the first row always fills the cache.
    int64_t cached_i2 = -1;
    for (int64_t ir = ir0; ir < ir1; ++ir) {
        const int64_t i1 = ir % ne1;
        const int64_t i2 = (ir / ne1) % ne2;
        const int64_t i3 = ir / (ne1 * ne2);

        // i1 runs fastest, so consecutive rows usually share a token and reuse the cache.
        // Positions depend on i2 alone, which is why i3 is not part of the check.
        if (i2 != cached_i2) {
            if (multi) {
                nabla_rope_fill_cache_multi(pos, i2, ne2, sections, mode, theta_scale, ap, ff, n_ff, ne0, sin_sign, cache);
            } else {
                nabla_rope_fill_cache((float) pos[i2], theta_scale, ap, ff, n_ff, ne0, sin_sign, cache);
            }
            cached_i2 = i2;
        }

        const T * x = (const T *) ((const char *) src0->data + i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3]);
        T * y = (T *) ((char *) dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
        nabla_rope_rotate_row<T>(x, y, cache, mode, ne0, n_dims, n_offs);
    }
}

// Selects the element type used for loading and storing; the angles and the rotation itself are
// computed in float for all three types.
void rope_dispatch(const nabla_compute_params * params, nabla_tensor * dst, bool forward) {
    switch (dst->src[0]->type) {
        case NABLA_TYPE_F32:  rope_impl<float>(params, dst, forward); return;
        case NABLA_TYPE_F16:  rope_impl<nabla_fp16_t>(params, dst, forward); return;
        case NABLA_TYPE_BF16: rope_impl<nabla_bf16_t>(params, dst, forward); return;
        default:              NABLA_ABORT("fatal error");
    }
}

} // namespace

void nabla_compute_forward_rope(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    rope_dispatch(params, dst, true);
}

// Applies the transposed rotation. The magnitude factor is multiplied in just as in the forward
// direction, so the result undoes the forward pass only where that factor is 1.
void nabla_compute_forward_rope_back(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    rope_dispatch(params, dst, false);
}
