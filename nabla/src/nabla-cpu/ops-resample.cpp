// F32 data movement: UPSCALE (nearest, bilinear with optional antialias, bicubic), PAD (zeros or
// wrap-around), PAD_REFLECT_1D, ROLL, and WIN_PART / WIN_UNPART of channel-innermost images.
#include "ops-4.h"

#include <algorithm>
#include <cmath>

namespace {

// Fills dst from dst->src[0], with the settings of each operation held as integers in op_params.
// The nabla_compute_forward_* entries refuse source types other than F32 and hand over to a helper
// in the unnamed namespace, except the reflecting pad, which runs its own loop. The helpers start
// from an output position and work out which source position feeds it. Nothing is kept between
// calls. Threads write to the same dst without locks, because ith and nth give them separate
// planes (resampling) or separate rows (padding, rolling), while the window operations run on
// thread 0 alone.
void nabla_upscale_resample_f32(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * src0 = dst->src[0];
    NABLA_ASSERT(src0->type == NABLA_TYPE_F32);

    const int ith = params->ith;
    const int nth = params->nth;

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t  nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t  nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

    // The low byte is the mode, while the flags are tested on the whole word. Without the mask, a
    // flag set outside that byte would make every mode comparison fail.
    const uint32_t mode_word = (uint32_t) dst->op_params[0];
    const uint32_t mode      = mode_word & 0xFF;

    // Each factor is output size over input size, so dividing an output index by it gives a source
    // coordinate. Factors above 1 enlarge.
    float sf0 = (float) ne0 / (float) ne00;
    float sf1 = (float) ne1 / (float) ne01;
    const float sf2 = (float) ne2 / (float) ne02;
    const float sf3 = (float) ne3 / (float) ne03;

    // Offset of a pixel's centre within the pixel. With 0.5, going from 2 to 4 pixels (sf0 = 2)
    // puts outputs 0 to 3 at source positions -0.25, 0.25, 0.75 and 1.25.
    float po = 0.5f;
    if (mode_word & NABLA_SCALE_FLAG_ALIGN_CORNERS) {
        po = 0.0f;
        // Aligned corners scale the distance between the first and last pixel: from 3 to 5 pixels
        // sf0 is 4 / 2 = 2, so output 4 lands exactly on source 2. A size of 1 keeps the plain
        // ratio, because this formula would give a zero factor or divide by zero.
        if (ne0 > 1 && ne00 > 1) sf0 = (float) (ne0 - 1) / (float) (ne00 - 1);
        if (ne1 > 1 && ne01 > 1) sf1 = (float) (ne1 - 1) / (float) (ne01 - 1);
    }
    const bool antialias = (mode_word & NABLA_SCALE_FLAG_ANTIALIAS) != 0;

    // Rejecting other modes before any pixel is written lets the last else branch below stand for
    // bicubic without a test of its own.
    if (mode != NABLA_SCALE_MODE_NEAREST && mode != NABLA_SCALE_MODE_BILINEAR && mode != NABLA_SCALE_MODE_BICUBIC) {
        NABLA_ABORT("unsupported upscale mode");
    }

    for (int64_t i3 = 0; i3 < ne3; ++i3) {
        // Dimensions 2 and 3 are never interpolated, whatever the mode. The index is truncated to
        // one source plane, so 2 planes scaled to 4 are read as 0, 0, 1, 1.
        const int64_t i03 = (int64_t) ((float) i3 / sf3);
        // Planes are dealt out in turn: with 3 threads, thread 1 takes planes 1, 4, 7. If there
        // are fewer planes than threads, the surplus threads write nothing.
        for (int64_t i2 = ith; i2 < ne2; i2 += nth) {
            const int64_t i02 = (int64_t) ((float) i2 / sf2);
            const char * plane = (const char *) src0->data + i02 * nb02 + i03 * nb03;
            // Addresses by byte strides, so the source need not be contiguous. There is no bounds
            // check, so x and y must already lie inside the plane.
            auto at = [&](int64_t x, int64_t y) { return *(const float *) (plane + x * nb00 + y * nb01); };
            for (int64_t i1 = 0; i1 < ne1; ++i1) {
                for (int64_t i0 = 0; i0 < ne0; ++i0) {
                    float * out = (float *) ((char *) dst->data + i0 * nb0 + i1 * nb1 + i2 * nb2 + i3 * nb3);
                    float result = 0.0f;
                    if (mode == NABLA_SCALE_MODE_NEAREST) {
                        // Truncation picks the pixel and po plays no part: from 2 to 4 pixels,
                        // outputs 0 to 3 read sources 0, 0, 1, 1.
                        const int64_t x = (int64_t) ((float) i0 / sf0);
                        const int64_t y = (int64_t) ((float) i1 / sf1);
                        result = at(x, y);
                    } else if (mode == NABLA_SCALE_MODE_BILINEAR && !antialias) {
                        const float y = ((float) i1 + po) / sf1 - po;
                        const int64_t y0 = (int64_t) floorf(y);
                        // Near the borders y0 can be -1 and y0 + 1 can be ne01. Clamping each on
                        // its own repeats the edge row outwards.
                        const int64_t y0c = std::max<int64_t>(0, std::min<int64_t>(ne01 - 1, y0));
                        const int64_t y1c = std::max<int64_t>(0, std::min<int64_t>(ne01 - 1, y0 + 1));
                        // The fraction is measured from the clamped row. For y = -0.25 both rows
                        // are 0 and dy becomes 0, so the edge value comes out unchanged.
                        const float dy = std::max(0.0f, std::min(1.0f, y - (float) y0c));

                        const float x = ((float) i0 + po) / sf0 - po;
                        const int64_t x0 = (int64_t) floorf(x);
                        const int64_t x0c = std::max<int64_t>(0, std::min<int64_t>(ne00 - 1, x0));
                        const int64_t x1c = std::max<int64_t>(0, std::min<int64_t>(ne00 - 1, x0 + 1));
                        const float dx = std::max(0.0f, std::min(1.0f, x - (float) x0c));

                        const float a = at(x0c, y0c);
                        const float b = at(x1c, y0c);
                        const float c = at(x0c, y1c);
                        const float d = at(x1c, y1c);
                        result = (1.0f - dx) * a * (1.0f - dy) + dx * b * (1.0f - dy) + (1.0f - dx) * c * dy + dx * d * dy;
                    } else if (mode == NABLA_SCALE_MODE_BILINEAR) {
                        // When shrinking, the triangle filter widens to 1 / sf source pixels so
                        // that pixels between the sample points still count. When enlarging, it
                        // stays at 1.
                        const float support1 = std::max(1.0f / sf1, 1.0f);
                        const float support0 = std::max(1.0f / sf0, 1.0f);
                        const float inv1 = 1.0f / support1;
                        const float inv0 = 1.0f / support0;
                        const float y = ((float) i1 + po) / sf1;
                        const float x = ((float) i0 + po) / sf0;
                        const int64_t y_min = std::max<int64_t>((int64_t) (y - support1 + po), 0);
                        const int64_t y_max = std::min<int64_t>((int64_t) (y + support1 + po), ne01);
                        // From 8 to 4 pixels, support0 is 2 and output 1 has x = 3. The range is
                        // then 1 up to but not including 5, with weights 0.25, 0.75, 0.75, 0.25.
                        const int64_t x_min = std::max<int64_t>((int64_t) (x - support0 + po), 0);
                        const int64_t x_max = std::min<int64_t>((int64_t) (x + support0 + po), ne00);
                        float sum = 0.0f, total = 0.0f;
                        for (int64_t sy = y_min; sy < y_max; ++sy) {
                            const float wy = std::max(0.0f, 1.0f - fabsf(((float) sy - y + po) * inv1));
                            for (int64_t sx = x_min; sx < x_max; ++sx) {
                                const float wx = std::max(0.0f, 1.0f - fabsf(((float) sx - x + po) * inv0));
                                const float w = wx * wy;
                                if (w > 0.0f) {
                                    total += w;
                                    sum += w * at(sx, sy);
                                }
                            }
                        }
                        // Dividing by the collected weight makes up for the part of the filter cut
                        // off at the image border. The test avoids a division by zero when no
                        // pixel had a positive weight.
                        result = total > 0.0f ? sum / total : 0.0f;
                    } else {
                        const float a = -0.75f;
                        // The two pieces of the cubic convolution kernel: near_w for distances up
                        // to 1, far_w for distances from 1 to 2. They meet at zero at distance 1,
                        // and far_w is zero again at 2.
                        auto near_w = [a](float t) { return ((a + 2.0f) * t - (a + 3.0f)) * t * t + 1.0f; };
                        auto far_w  = [a](float t) { return ((a * t - 5.0f * a) * t + 8.0f * a) * t - 4.0f * a; };
                        const float y = ((float) i1 + po) / sf1 - po;
                        const float fy0 = floorf(y);
                        const float dy = y - fy0;
                        const int64_t y0 = (int64_t) fy0;
                        const float x = ((float) i0 + po) / sf0 - po;
                        const float fx0 = floorf(x);
                        const float dx = x - fx0;
                        const int64_t x0 = (int64_t) fx0;
                        // Weights for the four columns x0 - 1 to x0 + 2. At dx = 0 they are 0, 1,
                        // 0, 0, which returns the source pixel itself. At dx = 0.5 they are
                        // -0.09375, 0.59375, 0.59375, -0.09375, which sum to 1; the negative ones
                        // let results overshoot the input range.
                        const float wxs[4] = {far_w(dx + 1.0f), near_w(dx), near_w(1.0f - dx), far_w(2.0f - dx)};
                        const float wys[4] = {far_w(dy + 1.0f), near_w(dy), near_w(1.0f - dy), far_w(2.0f - dy)};
                        float acc = 0.0f;
                        for (int r = 0; r < 4; ++r) {
                            const int64_t yy = std::max<int64_t>(0, std::min<int64_t>(ne01 - 1, y0 - 1 + r));
                            float rs = 0.0f;
                            for (int c = 0; c < 4; ++c) {
                                const int64_t xx = std::max<int64_t>(0, std::min<int64_t>(ne00 - 1, x0 - 1 + c));
                                rs += wxs[c] * at(xx, yy);
                            }
                            acc += wys[r] * rs;
                        }
                        result = acc;
                    }
                    *out = result;
                }
            }
        }
    }
}

// Walks dst as a flat list of rows, where thread ith takes every nth-th row. op_params holds a
// before/after pair of pad counts for each dimension, starting with the innermost.
void nabla_pad_zero_f32(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * src0 = dst->src[0];
    const int32_t * o = (const int32_t *) dst->op_params;
    const int64_t lp0 = o[0], rp0 = o[1], lp1 = o[2], rp1 = o[3], lp2 = o[4], rp2 = o[5], lp3 = o[6], rp3 = o[7];

    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const int64_t ne00 = src0->ne[0];
    const size_t  nb00 = src0->nb[0];
    const int64_t nrows = ne1 * ne2 * ne3;

    for (int64_t ir = params->ith; ir < nrows; ir += params->nth) {
        const int64_t i1 = ir % ne1;
        const int64_t i2 = (ir / ne1) % ne2;
        const int64_t i3 = ir / (ne1 * ne2);
        // Relies on dst being tightly packed, whereas the source is read through its strides.
        float * out = (float *) dst->data + ir * ne0;
        // A row outside the source in any outer dimension is all zeros. With lp1 = rp1 = 1 and ne1
        // = 4, rows 0 and 3 are cleared and rows 1 and 2 come from source rows 0 and 1.
        if (i1 < lp1 || i1 >= ne1 - rp1 || i2 < lp2 || i2 >= ne2 - rp2 || i3 < lp3 || i3 >= ne3 - rp3) {
            memset(out, 0, (size_t) ne0 * sizeof(float));
            continue;
        }
        const char * in = (const char *) src0->data + (i1 - lp1) * src0->nb[1] + (i2 - lp2) * src0->nb[2] +
                          (i3 - lp3) * src0->nb[3];
        // The block copy needs adjacent source elements and pad counts that are not negative,
        // since a negative count cast to size_t would become huge. The loop below handles the
        // rest: lp0 = -1 drops the first element, as out[0] then reads source element 1.
        if (nb00 == sizeof(float) && lp0 >= 0 && rp0 >= 0) {
            memset(out, 0, (size_t) lp0 * sizeof(float));
            memcpy(out + lp0, in, (size_t) ne00 * sizeof(float));
            memset(out + lp0 + ne00, 0, (size_t) rp0 * sizeof(float));
        } else {
            for (int64_t i0 = 0; i0 < ne0; ++i0) {
                out[i0] = (i0 < lp0 || i0 >= ne0 - rp0) ? 0.0f : *(const float *) (in + (i0 - lp0) * nb00);
            }
        }
    }
}

void nabla_pad_circular_f32(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * src0 = dst->src[0];
    const int32_t * o = (const int32_t *) dst->op_params;
    // The leading counts are enough here: the trailing padding follows from the size of dst and
    // the wrap.
    const int64_t lp[4] = {o[0], o[2], o[4], o[6]};

    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t nrows = ne1 * ne2 * ne3;

    // a negative remainder would index before the source
    auto wrap = [](int64_t i, int64_t n) { const int64_t r = i % n; return r < 0 ? r + n : r; };

    for (int64_t ir = params->ith; ir < nrows; ir += params->nth) {
        const int64_t i1 = ir % ne1;
        const int64_t i2 = (ir / ne1) % ne2;
        const int64_t i3 = ir / (ne1 * ne2);
        // With ne01 = 3 and a leading pad of 1, row 0 gives (3 + 0 - 1) % 3 = 2, the last source
        // row. Pads longer than the source work too: a pad of 5 gives -2, which wrap turns into 1.
        const int64_t j1 = wrap(ne01 + i1 - lp[1], ne01);
        const int64_t j2 = wrap(ne02 + i2 - lp[2], ne02);
        const int64_t j3 = wrap(ne03 + i3 - lp[3], ne03);
        const char * in = (const char *) src0->data + j1 * src0->nb[1] + j2 * src0->nb[2] + j3 * src0->nb[3];
        float * out = (float *) dst->data + ir * ne0;
        for (int64_t i0 = 0; i0 < ne0; ++i0) {
            const int64_t j0 = wrap(ne00 + i0 - lp[0], ne00);
            out[i0] = *(const float *) (in + j0 * src0->nb[0]);
        }
    }
}

void nabla_roll_rows_f32(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * src0 = dst->src[0];
    const int32_t * o = (const int32_t *) dst->op_params;

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];

    // Corrects by one length at most, so a shift must not exceed the size of its dimension in
    // either direction.
    auto into = [](int64_t i, int64_t n) { return i < 0 ? i + n : (i >= n ? i - n : i); };

    const int64_t nr    = ne1 * ne2 * ne3;
    // Always one more than nr / nth rounded down, so the blocks cover all rows. For 8 rows and 4
    // threads the block is 3, the threads get 3, 3, 2 and 0 rows, and the min calls keep the
    // ranges inside nr.
    const int64_t block = (nr + params->nth) / params->nth;
    const int64_t r0    = std::min(nr, params->ith * block);
    const int64_t r1    = std::min(nr, (params->ith + 1) * block);

    // Source index that lands in output element 0. Rolling 5 elements by 2 gives s = 3, so the
    // output order is 3, 4, 0, 1, 2.
    const int64_t s = into(-(int64_t) o[0], ne00);

    for (int64_t ir = r0; ir < r1; ++ir) {
        const int64_t i1 = ir % ne1;
        const int64_t i2 = (ir / ne1) % ne2;
        const int64_t i3 = ir / (ne1 * ne2);
        const int64_t j1 = into(i1 - o[1], ne01);
        const int64_t j2 = into(i2 - o[2], ne02);
        const int64_t j3 = into(i3 - o[3], ne03);
        float *       out = (float *) ((char *) dst->data + i3 * dst->nb[3] + i2 * dst->nb[2] + i1 * dst->nb[1]);
        const float * in  = (const float *) ((const char *) src0->data + j3 * src0->nb[3] + j2 * src0->nb[2] + j1 * src0->nb[1]);
        // The tail of the source row goes first, then its head. With s = 0 the second copy has
        // zero length. Both rows must have adjacent elements, and dst must not share memory with
        // the source.
        memcpy(out, in + s, (size_t) (ne00 - s) * sizeof(float));
        memcpy(out + (ne00 - s), in, (size_t) s * sizeof(float));
    }
}

// Cuts the image into npx by npy square windows of side w, stored one after another in dst. Both
// tensors are indexed as packed arrays.
void nabla_window_split_f32(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    if (params->ith != 0) {
        return;
    }
    const struct nabla_tensor * src0 = dst->src[0];
    const int32_t npx = dst->op_params[0];
    const int32_t npy = dst->op_params[1];
    const int32_t w   = dst->op_params[2];

    const int64_t C = dst->ne[0];
    const int64_t W = src0->ne[1];
    const int64_t H = src0->ne[2];
    const float * in  = (const float *) src0->data;
    float *       out = (float *) dst->data;

    for (int64_t py = 0; py < npy; ++py) {
        for (int64_t px = 0; px < npx; ++px) {
            for (int64_t i2 = 0; i2 < w; ++i2) {
                for (int64_t i1 = 0; i1 < w; ++i1) {
                    const int64_t y = py * w + i2;
                    const int64_t x = px * w + i1;
                    float * o = out + (((py * npx + px) * w + i2) * w + i1) * C;
                    // Windows may reach past the right and bottom edges. For W = 5 and w = 3,
                    // window 1 covers x = 3 to 5, and its column at x = 5 is zeroed.
                    if (y < H && x < W) {
                        memcpy(o, in + (y * W + x) * C, (size_t) C * sizeof(float));
                    } else {
                        memset(o, 0, (size_t) C * sizeof(float));
                    }
                }
            }
        }
    }
}

// Inverse of nabla_window_split_f32. It loops over the image only, so the zero cells added at the
// edges are never read.
void nabla_window_merge_f32(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    if (params->ith != 0) {
        return;
    }
    const struct nabla_tensor * src0 = dst->src[0];
    const int64_t w  = dst->op_params[0];
    const int64_t C  = dst->ne[0];
    const int64_t W  = dst->ne[1];
    const int64_t H  = dst->ne[2];
    // Windows per image row, rounded up: W = 5 and w = 3 give (5 + 1) / 3 = 2. The outer % w keeps
    // an exact multiple from gaining an extra window. It must match the npx used for the split, or
    // the rows of windows would be misaligned.
    const int64_t px = (W + (w - W % w) % w) / w;
    const int64_t ne01 = src0->ne[1], ne02 = src0->ne[2], ne00 = src0->ne[0];

    const float * in  = (const float *) src0->data;
    float *       out = (float *) dst->data;
    for (int64_t i2 = 0; i2 < H; ++i2) {
        for (int64_t i1 = 0; i1 < W; ++i1) {
            // Window number first, then row and column inside it. With w = 3 and px = 2, pixel x =
            // 4, y = 0 is in window 1, column 1, cell (1 * 3 + 0) * 3 + 1 = 10.
            const int64_t j = ((((i2 / w) * px + i1 / w) * ne02 + i2 % w) * ne01 + i1 % w) * ne00;
            memcpy(out + (i2 * W + i1) * C, in + j, (size_t) C * sizeof(float));
        }
    }
}

} // namespace

void nabla_compute_forward_upscale(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    if (dst->src[0]->type != NABLA_TYPE_F32) {
        NABLA_ABORT("fatal error");
    }
    nabla_upscale_resample_f32(params, dst);
}

void nabla_compute_forward_pad(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    if (dst->src[0]->type != NABLA_TYPE_F32) {
        NABLA_ABORT("fatal error");
    }
    // Slot 8 comes after the eight pad counts and selects wrap-around instead of zeros.
    if (dst->op_params[8] != 0) {
        nabla_pad_circular_f32(params, dst);
    } else {
        nabla_pad_zero_f32(params, dst);
    }
}

// Mirrors each row about its end elements without repeating them: a b c d with p0 = 2 and p1 = 1
// becomes c b a b c d c. Both pads must be smaller than ne00, or the mirror would reach beyond the
// copied elements.
void nabla_compute_forward_pad_reflect_1d(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * src0 = dst->src[0];
    NABLA_ASSERT(src0->type == NABLA_TYPE_F32);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);

    const int64_t p0 = dst->op_params[0];
    const int64_t p1 = dst->op_params[1];
    const int64_t ne00 = src0->ne[0];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];

    for (int64_t i3 = 0; i3 < ne3; ++i3) {
        for (int64_t i2 = 0; i2 < ne2; ++i2) {
            for (int64_t i1 = params->ith; i1 < ne1; i1 += params->nth) {
                float * left = (float *) ((char *) dst->data + i3 * dst->nb[3] + i2 * dst->nb[2] + i1 * dst->nb[1]) + p0;
                const float * in = (const float *) ((const char *) src0->data + i3 * src0->nb[3] + i2 * src0->nb[2] +
                                                    i1 * src0->nb[1]);
                // The copy must come first, because both mirror loops read from dst rather than
                // from the source.
                memcpy(left, in, (size_t) ne00 * sizeof(float));
                for (int64_t i = 1; i <= p0; ++i) left[-i] = left[i];
                // Points at the last copied element. In the example above ne0 is 7, so this is
                // index 7 - 1 - 1 = 5, which holds d.
                float * right = left - p0 + (ne0 - p1 - 1);
                for (int64_t i = 1; i <= p1; ++i) right[i] = right[-i];
            }
        }
    }
}

void nabla_compute_forward_roll(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    // The helper casts the data straight to float without a check of its own, so the type has to
    // be settled here.
    if (dst->src[0]->type != NABLA_TYPE_F32) {
        NABLA_ABORT("fatal error");
    }
    nabla_roll_rows_f32(params, dst);
}

void nabla_compute_forward_win_part(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    if (dst->src[0]->type != NABLA_TYPE_F32) {
        NABLA_ABORT("fatal error");
    }
    nabla_window_split_f32(params, dst);
}

void nabla_compute_forward_win_unpart(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    if (dst->src[0]->type != NABLA_TYPE_F32) {
        NABLA_ABORT("fatal error");
    }
    nabla_window_merge_f32(params, dst);
}
