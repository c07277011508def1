// UPSCALE of F32 images: nearest, bilinear (optionally antialiased) and bicubic resampling.
#include "ops.h"
#include "cpu/vec/nabla-cpu-tables.h"
#include "cpu/quant-dot/quant-dot.h"
#include "cpu/vec/vec.h"

#include <algorithm>
#include <cmath>

namespace {

// What every sampler needs to map an output pixel to source pixels.
struct resample_geometry {
    // Source extents, used by the samplers that clamp or limit their neighbourhood to the image.
    int64_t ne00, ne01;   // source width and height
    size_t nb00, nb01;    // source pixel and row strides
    // Samplers divide by these to go from output to source coordinates, so they must not be zero.
    float sf0, sf1;       // scale factors (output over input)
    float po;             // pixel offset: 0.5, or 0 with aligned corners
};

// One source plane read as at(x, y).
struct resample_plane {
    const char * base;
    size_t nb00, nb01;
    // Performs no bounds check; the samplers have to pass coordinates inside the plane.
    float at(int64_t x, int64_t y) const { return *(const float *) (base + x * nb00 + y * nb01); }
};

struct sample_nearest {
    static float sample(const resample_geometry & g, const resample_plane & p, int64_t i0, int64_t i1) {
        // The cast truncates, so with sf0 = 2 the output pixels 4 and 5 both read source pixel 2.
        // The pixel offset po is not used in this mode.
        const int64_t x = (int64_t) ((float) i0 / g.sf0);
        const int64_t y = (int64_t) ((float) i1 / g.sf1);
        return p.at(x, y);
    }
};

struct sample_bilinear {
    static float sample(const resample_geometry & g, const resample_plane & p, int64_t i0, int64_t i1) {
        const float po = g.po;
        // Shifts to the pixel centre, scales, and shifts back. With sf1 = 2 and po = 0.5, output
        // row 3 lands at 3.5 / 2 - 0.5 = 1.25, that is, a quarter of the way from source row 1 to
        // row 2.
        const float y = ((float) i1 + po) / g.sf1 - po;
        const int64_t y0 = (int64_t) floorf(y);
        // Clamping both neighbours repeats the border pixels. Output row 0 at sf1 = 2 maps to y =
        // -0.25, so y0 = -1 and both rows become 0. The fraction is measured from the clamped row
        // and limited to 0..1, which gives dy = 0 here.
        const int64_t y0c = std::max<int64_t>(0, std::min<int64_t>(g.ne01 - 1, y0));
        const int64_t y1c = std::max<int64_t>(0, std::min<int64_t>(g.ne01 - 1, y0 + 1));
        const float dy = std::max(0.0f, std::min(1.0f, y - (float) y0c));

        const float x = ((float) i0 + po) / g.sf0 - po;
        const int64_t x0 = (int64_t) floorf(x);
        const int64_t x0c = std::max<int64_t>(0, std::min<int64_t>(g.ne00 - 1, x0));
        const int64_t x1c = std::max<int64_t>(0, std::min<int64_t>(g.ne00 - 1, x0 + 1));
        const float dx = std::max(0.0f, std::min(1.0f, x - (float) x0c));

        const float a = p.at(x0c, y0c);
        const float b = p.at(x1c, y0c);
        const float c = p.at(x0c, y1c);
        const float d = p.at(x1c, y1c);
        // The four weights add up to 1, so a constant image stays constant apart from rounding.
        return (1.0f - dx) * a * (1.0f - dy) + dx * b * (1.0f - dy) + (1.0f - dx) * c * dy + dx * d * dy;
    }
};

// Bilinear with antialiasing: a triangle filter as wide as the scale-down, normalised by its weights.
struct sample_bilinear_antialias {
    static float sample(const resample_geometry & g, const resample_plane & p, int64_t i0, int64_t i1) {
        const float po = g.po;
        // Half-width of the filter in source pixels. Shrinking to half size (sf1 = 0.5) gives 2,
        // so that the source pixels between the samples also contribute; when enlarging it stays
        // at 1.
        const float support1 = std::max(1.0f / g.sf1, 1.0f);
        const float support0 = std::max(1.0f / g.sf0, 1.0f);
        const float inv1 = 1.0f / support1;
        const float inv0 = 1.0f / support0;
        // Unlike in sample_bilinear, po is not subtracted here. It comes back in the window bounds
        // and in the distance sy - y + po, so these must be changed together.
        const float y = ((float) i1 + po) / g.sf1;
        const float x = ((float) i0 + po) / g.sf0;
        // Half-open window of source rows, cut off at the image border. With sf1 = 0.5, po = 0.5
        // and i1 = 1, y is 3 and the window is 1 to 5; rows 1, 2, 3 and 4 get weights 0.25, 0.75,
        // 0.75 and 0.25.
        const int64_t y_min = std::max<int64_t>((int64_t) (y - support1 + po), 0);
        const int64_t y_max = std::min<int64_t>((int64_t) (y + support1 + po), g.ne01);
        const int64_t x_min = std::max<int64_t>((int64_t) (x - support0 + po), 0);
        const int64_t x_max = std::min<int64_t>((int64_t) (x + support0 + po), g.ne00);
        float sum = 0.0f, total = 0.0f;
        for (int64_t sy = y_min; sy < y_max; ++sy) {
            const float wy = std::max(0.0f, 1.0f - fabsf(((float) sy - y + po) * inv1));
            for (int64_t sx = x_min; sx < x_max; ++sx) {
                const float wx = std::max(0.0f, 1.0f - fabsf(((float) sx - x + po) * inv0));
                const float w = wx * wy;
                if (w > 0.0f) {
                    total += w;
                    sum += w * p.at(sx, sy);
                }
            }
        }
        // Dividing by the accumulated weight makes up both for the filter width (the weights above
        // add up to 2) and for rows or columns cut off at the border. If nothing contributed, the
        // result is 0 instead of 0 / 0.
        return total > 0.0f ? sum / total : 0.0f;
    }
};

// Bicubic convolution (a = -0.75) over the 4 x 4 neighbourhood, edges clamped.
struct sample_bicubic {
    static float sample(const resample_geometry & g, const resample_plane & p, int64_t i0, int64_t i1) {
        const float a = -0.75f;
        // The two pieces of the cubic kernel: near_w applies to distances from 0 to 1, far_w to
        // distances from 1 to 2. They meet at distance 1, where both are 0.
        auto near_w = [a](float t) { return ((a + 2.0f) * t - (a + 3.0f)) * t * t + 1.0f; };
        auto far_w = [a](float t) { return ((a * t - 5.0f * a) * t + 8.0f * a) * t - 4.0f * a; };
        const float po = g.po;
        const float y = ((float) i1 + po) / g.sf1 - po;
        const float fy0 = floorf(y);
        const float dy = y - fy0;
        const int64_t y0 = (int64_t) fy0;
        const float x = ((float) i0 + po) / g.sf0 - po;
        const float fx0 = floorf(x);
        const float dx = x - fx0;
        const int64_t x0 = (int64_t) fx0;
        // Weights for the columns x0 - 1 to x0 + 2, by their distance from x. At dx = 0 they are
        // 0, 1, 0, 0, so the source pixel is reproduced. At dx = 0.5 they are -0.09375, 0.59375,
        // 0.59375 and -0.09375, which add up to 1.
        const float wxs[4] = {far_w(dx + 1.0f), near_w(dx), near_w(1.0f - dx), far_w(2.0f - dx)};
        const float wys[4] = {far_w(dy + 1.0f), near_w(dy), near_w(1.0f - dy), far_w(2.0f - dy)};
        float acc = 0.0f;
        // Filters each of the four rows horizontally, then combines the row results vertically.
        // Clamping the coordinates repeats border pixels. Since the outer weights can be negative,
        // the result may go beyond the range of the source values, and it is not clamped.
        for (int r = 0; r < 4; ++r) {
            const int64_t yy = std::max<int64_t>(0, std::min<int64_t>(g.ne01 - 1, y0 - 1 + r));
            float rs = 0.0f;
            for (int c = 0; c < 4; ++c) {
                const int64_t xx = std::max<int64_t>(0, std::min<int64_t>(g.ne00 - 1, x0 - 1 + c));
                rs += wxs[c] * p.at(xx, yy);
            }
            acc += wys[r] * rs;
        }
        return acc;
    }
};

// The pixel loop, one instance per sampler, so the mode is chosen once per node.
template <typename Sampler>
void resample_planes(const struct nabla_compute_params * params, struct nabla_tensor * dst, const resample_geometry & g,
                     float sf2, float sf3) {
    const struct nabla_tensor * src0 = dst->src[0];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    for (int64_t i3 = 0; i3 < ne3; ++i3) {
        // Planes and batches are picked by truncation in every mode; the sampler interpolates
        // within a plane only.
        const int64_t i03 = (int64_t) ((float) i3 / sf3);
        // Planes are dealt out in turn: with 3 threads and 4 planes, thread 0 takes planes 0 and
        // 3. No two threads write the same plane, but a tensor with a single plane is handled by
        // thread 0 alone.
        for (int64_t i2 = params->ith; i2 < ne2; i2 += params->nth) {
            const int64_t i02 = (int64_t) ((float) i2 / sf2);
            const resample_plane plane = {(const char *) src0->data + i02 * src0->nb[2] + i03 * src0->nb[3], g.nb00,
                                          g.nb01};
            for (int64_t i1 = 0; i1 < ne1; ++i1) {
                for (int64_t i0 = 0; i0 < ne0; ++i0) {
                    float * out = (float *) ((char *) dst->data + i0 * nb0 + i1 * nb1 + i2 * nb2 + i3 * nb3);
                    *out = Sampler::sample(g, plane, i0, i1);
                }
            }
        }
    }
}

void nabla_upscale_resample_f32(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * src0 = dst->src[0];
    NABLA_ASSERT(src0->type == NABLA_TYPE_F32);

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];

    // The low byte selects the mode and the higher bits carry flags, so the flags are tested on
    // the full word and not on the masked value.
    const uint32_t mode_word = (uint32_t) dst->op_params[0];
    const uint32_t mode = mode_word & 0xFF;

    resample_geometry g = {ne00, ne01, src0->nb[0], src0->nb[1], (float) ne0 / (float) ne00, (float) ne1 / (float) ne01,
                           0.5f};
    const float sf2 = (float) ne2 / (float) ne02;
    const float sf3 = (float) ne3 / (float) ne03;

    // Scales by the gaps between pixels instead of by the pixel counts, so the first and last
    // pixels of both images coincide. Going from 3 to 5 pixels gives sf0 = 4 / 2 = 2, and output
    // pixel 4 lands on source pixel 2. An extent of 1 on either side keeps the plain ratio, since
    // the formula would give a zero divisor or a zero scale.
    if (mode_word & NABLA_SCALE_FLAG_ALIGN_CORNERS) {
        g.po = 0.0f;
        if (ne0 > 1 && ne00 > 1)
            g.sf0 = (float) (ne0 - 1) / (float) (ne00 - 1);
        if (ne1 > 1 && ne01 > 1)
            g.sf1 = (float) (ne1 - 1) / (float) (ne01 - 1);
    }
    // Looked at only for the bilinear mode; the other modes ignore the flag.
    const bool antialias = (mode_word & NABLA_SCALE_FLAG_ANTIALIAS) != 0;

    switch (mode) {
        case NABLA_SCALE_MODE_NEAREST: resample_planes<sample_nearest>(params, dst, g, sf2, sf3); break;
        case NABLA_SCALE_MODE_BILINEAR:
            if (antialias) {
                resample_planes<sample_bilinear_antialias>(params, dst, g, sf2, sf3);
            } else {
                resample_planes<sample_bilinear>(params, dst, g, sf2, sf3);
            }
            break;
        case NABLA_SCALE_MODE_BICUBIC: resample_planes<sample_bicubic>(params, dst, g, sf2, sf3); break;
        default: NABLA_ABORT("unsupported upscale mode");
    }
}

}   // namespace

void nabla_compute_forward_upscale(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    if (dst->src[0]->type != NABLA_TYPE_F32) {
        NABLA_ABORT("fatal error");
    }
    nabla_upscale_resample_f32(params, dst);
}
