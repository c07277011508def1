// F32 data movement at the edges of images and rows: PAD (zeros or wrap-around), PAD_REFLECT_1D,
// ROLL, and WIN_PART / WIN_UNPART (windows of channel-innermost images).
#include "ops.h"
#include "cpu/vec/nabla-cpu-tables.h"
#include "cpu/quant-dot/quant-dot.h"
#include "cpu/vec/vec.h"

#include <algorithm>
#include <cmath>

namespace {

// Works out, for every destination row or pixel, which part of src[0] lands there, and copies it
// or fills in zeros. The entry points at the end check the source type; all but the reflecting pad
// then pass the work to a helper in the anonymous namespace. The pads deal out rows in turn by
// thread index, the roll gives each thread one run of neighbouring rows, and window split and
// merge run on thread 0 alone. No two threads write the same destination row, so the helpers need
// no locking. Split and merge are inverses and must keep the same window numbering.
void nabla_pad_zero_f32(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * src0 = dst->src[0];
    const int32_t * o = (const int32_t *) dst->op_params;
    const int64_t lp0 = o[0], rp0 = o[1], lp1 = o[2], rp1 = o[3], lp2 = o[4], rp2 = o[5], lp3 = o[6], rp3 = o[7];

    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const int64_t ne00 = src0->ne[0];
    const size_t nb00 = src0->nb[0];
    const int64_t nrows = ne1 * ne2 * ne3;

    for (int64_t ir = params->ith; ir < nrows; ir += params->nth) {
        const int64_t i1 = ir % ne1;
        const int64_t i2 = (ir / ne1) % ne2;
        const int64_t i3 = ir / (ne1 * ne2);
        // The row number doubles as the output offset, so dst must be packed without gaps; its
        // strides are not consulted here.
        float * out = (float *) dst->data + ir * ne0;
        // This test must come before the source address is formed: with lp1 = 1, destination row 0
        // would otherwise map to source row -1.
        if (i1 < lp1 || i1 >= ne1 - rp1 || i2 < lp2 || i2 >= ne2 - rp2 || i3 < lp3 || i3 >= ne3 - rp3) {
            memset(out, 0, (size_t) ne0 * sizeof(float));
            continue;
        }
        const char * in =
            (const char *) src0->data + (i1 - lp1) * src0->nb[1] + (i2 - lp2) * src0->nb[2] + (i3 - lp3) * src0->nb[3];
        // Bulk copying needs adjacent source floats and non-negative pads, since a negative count
        // cast to size_t would become a huge length.
        if (nb00 == sizeof(float) && lp0 >= 0 && rp0 >= 0) {
            memset(out, 0, (size_t) lp0 * sizeof(float));
            memcpy(out + lp0, in, (size_t) ne00 * sizeof(float));
            memset(out + lp0 + ne00, 0, (size_t) rp0 * sizeof(float));
        } else {
            // A negative pad crops instead of padding. With lp0 = -1 the left test never holds and
            // out[0] reads source element 1.
            for (int64_t i0 = 0; i0 < ne0; ++i0) {
                out[i0] = (i0 < lp0 || i0 >= ne0 - rp0) ? 0.0f : *(const float *) (in + (i0 - lp0) * nb00);
            }
        }
    }
}

// Fills each destination cell by reducing its coordinates modulo the source extents, so a pad may
// be longer than the source itself. Only the left amounts are read from the parameters, because
// the destination extents already include the right ones.
void nabla_pad_circular_f32(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * src0 = dst->src[0];
    const int32_t * o = (const int32_t *) dst->op_params;
    const int64_t lp[4] = {o[0], o[2], o[4], o[6]};

    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t nrows = ne1 * ne2 * ne3;

    // a negative remainder would index before the source
    auto wrap = [](int64_t i, int64_t n) {
        const int64_t r = i % n;
        return r < 0 ? r + n : r;
    };

    for (int64_t ir = params->ith; ir < nrows; ir += params->nth) {
        const int64_t i1 = ir % ne1;
        const int64_t i2 = (ir / ne1) % ne2;
        const int64_t i3 = ir / (ne1 * ne2);
        const int64_t j1 = wrap(ne01 + i1 - lp[1], ne01);
        const int64_t j2 = wrap(ne02 + i2 - lp[2], ne02);
        const int64_t j3 = wrap(ne03 + i3 - lp[3], ne03);
        const char * in = (const char *) src0->data + j1 * src0->nb[1] + j2 * src0->nb[2] + j3 * src0->nb[3];
        float * out = (float *) dst->data + ir * ne0;
        for (int64_t i0 = 0; i0 < ne0; ++i0) {
            // With ne00 = 4 and lp[0] = 2, i0 = 0 gives 4 + 0 - 2 = 2, i0 = 2 gives 0, and i0 = 6
            // gives 8, which wraps to 0 again.
            const int64_t j0 = wrap(ne00 + i0 - lp[0], ne00);
            out[i0] = *(const float *) (in + j0 * src0->nb[0]);
        }
    }
}

// Looks up the source row for each destination row by subtracting the shifts of dims 1 to 3, then
// rotates within the row using two copies. Source and destination rows must hold adjacent floats,
// as the strides of dim 0 are not used.
void nabla_roll_rows_f32(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * src0 = dst->src[0];
    const int32_t * o = (const int32_t *) dst->op_params;

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];

    // Corrects by one extent at most, which is cheaper than a modulo but requires every shift to
    // be no larger in magnitude than its dimension.
    auto into = [](int64_t i, int64_t n) { return i < 0 ? i + n : (i >= n ? i - n : i); };

    const int64_t nr = ne1 * ne2 * ne3;
    // The block size is above nr / nth, so the blocks cover all rows and the clamps below trim the
    // tail: 8 rows on 4 threads give blocks of 3, that is 3, 3, 2 and 0 rows.
    const int64_t block = (nr + params->nth) / params->nth;
    const int64_t r0 = std::min(nr, params->ith * block);
    const int64_t r1 = std::min(nr, (params->ith + 1) * block);

    // Source index that lands in out[0]. A shift of 1 on a row of 5 gives s = 4, so the last
    // element comes first and elements 0 to 3 follow it.
    const int64_t s = into(-(int64_t) o[0], ne00);

    for (int64_t ir = r0; ir < r1; ++ir) {
        const int64_t i1 = ir % ne1;
        const int64_t i2 = (ir / ne1) % ne2;
        const int64_t i3 = ir / (ne1 * ne2);
        const int64_t j1 = into(i1 - o[1], ne01);
        const int64_t j2 = into(i2 - o[2], ne02);
        const int64_t j3 = into(i3 - o[3], ne03);
        float * out = (float *) ((char *) dst->data + i3 * dst->nb[3] + i2 * dst->nb[2] + i1 * dst->nb[1]);
        const float * in =
            (const float *) ((const char *) src0->data + j3 * src0->nb[3] + j2 * src0->nb[2] + j1 * src0->nb[1]);
        memcpy(out, in + s, (size_t) (ne00 - s) * sizeof(float));
        memcpy(out + (ne00 - s), in, (size_t) s * sizeof(float));
    }
}

// Cuts the image into npx by npy windows of w by w pixels, stored one after another in row order.
// Both tensors are addressed as packed arrays with the C channels of a pixel adjacent.
void nabla_window_split_f32(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    if (params->ith != 0) {
        return;
    }
    const struct nabla_tensor * src0 = dst->src[0];
    const int32_t npx = dst->op_params[0];
    const int32_t npy = dst->op_params[1];
    const int32_t w = dst->op_params[2];

    const int64_t C = dst->ne[0];
    const int64_t W = src0->ne[1];
    const int64_t H = src0->ne[2];
    const float * in = (const float *) src0->data;
    float * out = (float *) dst->data;

    for (int64_t py = 0; py < npy; ++py) {
        for (int64_t px = 0; px < npx; ++px) {
            for (int64_t i2 = 0; i2 < w; ++i2) {
                for (int64_t i1 = 0; i1 < w; ++i1) {
                    const int64_t y = py * w + i2;
                    const int64_t x = px * w + i1;
                    float * o = out + (((py * npx + px) * w + i2) * w + i1) * C;
                    // Windows may overhang the right and bottom edges, and the overhang is zeroed.
                    // With W = 5 and w = 4, the second window has x = 4 as its only real column.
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

// Walks the image pixels rather than the windows, so the overhang that the split filled with zeros
// is simply never visited.
void nabla_window_merge_f32(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    if (params->ith != 0) {
        return;
    }
    const struct nabla_tensor * src0 = dst->src[0];
    const int64_t w = dst->op_params[0];
    const int64_t C = dst->ne[0];
    const int64_t W = dst->ne[1];
    const int64_t H = dst->ne[2];
    // Windows per image row, rounded up: W = 5 and w = 4 give (5 + 3) / 4 = 2, while W = 8 adds
    // nothing and also gives 2. It must equal the npx used for the split, or pixels come from the
    // wrong window.
    const int64_t px = (W + (w - W % w) % w) / w;
    const int64_t ne01 = src0->ne[1], ne02 = src0->ne[2], ne00 = src0->ne[0];

    const float * in = (const float *) src0->data;
    float * out = (float *) dst->data;
    for (int64_t i2 = 0; i2 < H; ++i2) {
        for (int64_t i1 = 0; i1 < W; ++i1) {
            // Dividing by w selects the window and the remainder selects the pixel inside it. For
            // w = 4, column 5 is column 1 of the second window across.
            const int64_t j = ((((i2 / w) * px + i1 / w) * ne02 + i2 % w) * ne01 + i1 % w) * ne00;
            memcpy(out + (i2 * W + i1) * C, in + j, (size_t) C * sizeof(float));
        }
    }
}

}   // namespace

void nabla_compute_forward_pad(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    if (dst->src[0]->type != NABLA_TYPE_F32) {
        NABLA_ABORT("fatal error");
    }
    if (dst->op_params[8] != 0) {
        nabla_pad_circular_f32(params, dst);
    } else {
        nabla_pad_zero_f32(params, dst);
    }
}

// Copies each source row into the middle of its destination row, then mirrors both ends from that
// copy. Each pad must be shorter than the source row, or the mirror would read cells that the copy
// did not fill.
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
                float * left =
                    (float *) ((char *) dst->data + i3 * dst->nb[3] + i2 * dst->nb[2] + i1 * dst->nb[1]) + p0;
                const float * in = (const float *) ((const char *) src0->data + i3 * src0->nb[3] + i2 * src0->nb[2] +
                                                    i1 * src0->nb[1]);
                memcpy(left, in, (size_t) ne00 * sizeof(float));
                // The edge element is the mirror axis and is not repeated: a b c d with p0 = 2 and
                // p1 = 1 becomes c b a b c d c.
                for (int64_t i = 1; i <= p0; ++i)
                    left[-i] = left[i];
                // Points at the last copied element, the axis for the right side.
                float * right = left - p0 + (ne0 - p1 - 1);
                for (int64_t i = 1; i <= p1; ++i)
                    right[i] = right[-i];
            }
        }
    }
}

void nabla_compute_forward_roll(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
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
