// REPEAT (tile src[0] over the node) and REPEAT_BACK (sum the tiles back into src[0]'s shape).
#include "ops.h"

#include "elem-io.h"

#include <cmath>
#include <cstring>

namespace {

// T stands only for the element width: values are copied bit for bit, so one instance serves every
// type of that size.
template <typename T> void repeat_rows(struct nabla_tensor * dst) {
    const struct nabla_tensor * src0 = dst->src[0];
    // Each extent of dst must be a whole multiple of the source's; the divisions below rely on
    // leaving no remainder.
    NABLA_ASSERT(nabla_can_repeat(src0, dst));

    const size_t nb0 = dst->nb[0];
    const size_t nb00 = src0->nb[0];
    // Elements must be packed within a row on both sides, since whole source rows are copied with
    // a single memcpy. Rows and planes may still have gaps, as they are addressed through nb[1] to
    // nb[3].
    if (sizeof(T) == 4) {
        NABLA_ASSERT(nb0 == sizeof(float));
        NABLA_ASSERT(nb00 == sizeof(float));
    } else {
        NABLA_ASSERT(nb0 == sizeof(nabla_fp16_t));
        NABLA_ASSERT(nb00 == sizeof(nabla_fp16_t));
    }
    if (nabla_is_empty(src0) || nabla_is_empty(dst)) {
        return;   // nothing to tile (and no extent to divide by)
    }

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    // Number of tiles along each dimension. A 2 x 3 source and a 6 x 3 destination give nr0 = 3
    // and nr1 = 1.
    const int nr0 = (int) (dst->ne[0] / ne00);
    const int nr1 = (int) (dst->ne[1] / ne01);
    const int nr2 = (int) (dst->ne[2] / ne02);
    const int nr3 = (int) (dst->ne[3] / ne03);

    // In each dimension the outer index i counts tiles and the inner index k counts positions
    // inside the tile, so the destination index is i * ne + k. With ne01 = 3, tile i1 = 1 and k1 =
    // 2 address destination row 5. The loops nest so that dst is visited in increasing row order.
    for (int i3 = 0; i3 < nr3; ++i3) {
        for (int64_t k3 = 0; k3 < ne03; ++k3) {
            for (int i2 = 0; i2 < nr2; ++i2) {
                for (int64_t k2 = 0; k2 < ne02; ++k2) {
                    for (int i1 = 0; i1 < nr1; ++i1) {
                        for (int64_t k1 = 0; k1 < ne01; ++k1) {
                            const char * s =
                                (const char *) src0->data + k1 * src0->nb[1] + k2 * src0->nb[2] + k3 * src0->nb[3];
                            char * d = (char *) dst->data + (i3 * ne03 + k3) * dst->nb[3] +
                                       (i2 * ne02 + k2) * dst->nb[2] + (i1 * ne01 + k1) * dst->nb[1];
                            // Lays the same source row side by side nr0 times: {a, b} with nr0 = 3
                            // fills {a, b, a, b, a, b}.
                            for (int i0 = 0; i0 < nr0; ++i0) {
                                memcpy(d + (size_t) i0 * ne00 * nb0, s, (size_t) ne00 * sizeof(T));
                            }
                        }
                    }
                }
            }
        }
    }
}

}   // namespace

void nabla_compute_forward_repeat(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    // The switch sorts the types by width alone. It runs on every thread, so an unsupported type
    // aborts regardless of ith, while the copying is left to thread 0.
    switch (dst->src[0]->type) {
        case NABLA_TYPE_F32:
        case NABLA_TYPE_I32:
            if (params->ith == 0)
                repeat_rows<uint32_t>(dst);
            break;
        case NABLA_TYPE_F16:
        case NABLA_TYPE_I16:
        case NABLA_TYPE_BF16:
            if (params->ith == 0)
                repeat_rows<uint16_t>(dst);
            break;
        default: NABLA_ABORT("fatal error");
    }
}

void nabla_compute_forward_repeat_back(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * src0 = dst->src[0];
    if (src0->type != NABLA_TYPE_F32) {
        NABLA_ABORT("fatal error");
    }
    if (params->ith != 0) {
        return;
    }
    // The roles are swapped compared with the forward operation: here src0 is the large tensor and
    // must be a whole number of dst tiles in each dimension.
    NABLA_ASSERT(nabla_can_repeat(dst, src0));
    const size_t nb0 = dst->nb[0];
    const size_t nb00 = src0->nb[0];
    NABLA_ASSERT(nb0 == sizeof(float));
    NABLA_ASSERT(nb00 == sizeof(float));
    if (nabla_is_empty(dst)) {
        return;   // no extent to divide by
    }

    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const int nr0 = (int) (src0->ne[0] / ne0);
    const int nr1 = (int) (src0->ne[1] / ne1);
    const int nr2 = (int) (src0->ne[2] / ne2);
    const int nr3 = (int) (src0->ne[3] / ne3);

    // The tiles are accumulated into dst, so it has to start at zero. A contiguous tensor is
    // cleared in one call; otherwise each row is cleared separately, which leaves the bytes
    // between rows untouched, as they may belong to another tensor when dst is a view.
    if (nabla_is_contiguous(dst)) {
        memset(dst->data, 0, (size_t) (ne0 * ne1 * ne2 * ne3) * sizeof(float));
    } else {
        for (int64_t k3 = 0; k3 < ne3; ++k3) {
            for (int64_t k2 = 0; k2 < ne2; ++k2) {
                for (int64_t k1 = 0; k1 < ne1; ++k1) {
                    memset((char *) dst->data + k1 * dst->nb[1] + k2 * dst->nb[2] + k3 * dst->nb[3], 0,
                           (size_t) ne0 * sizeof(float));
                }
            }
        }
    }

    // Same tile and position nesting as in repeat_rows, but now the i * ne + k index applies to
    // the source, and many source rows map onto one destination row.
    for (int i3 = 0; i3 < nr3; ++i3) {
        for (int64_t k3 = 0; k3 < ne3; ++k3) {
            for (int i2 = 0; i2 < nr2; ++i2) {
                for (int64_t k2 = 0; k2 < ne2; ++k2) {
                    for (int i1 = 0; i1 < nr1; ++i1) {
                        for (int64_t k1 = 0; k1 < ne1; ++k1) {
                            float * d =
                                (float *) ((char *) dst->data + k1 * dst->nb[1] + k2 * dst->nb[2] + k3 * dst->nb[3]);
                            // Adds each piece of ne0 source elements onto the same destination
                            // row. With ne0 = 2, the row {1, 2, 3, 4, 5, 6} ends up as {1 + 3 + 5,
                            // 2 + 4 + 6} = {9, 12}.
                            for (int i0 = 0; i0 < nr0; ++i0) {
                                const float * s =
                                    (const float *) ((const char *) src0->data + (i3 * ne3 + k3) * src0->nb[3] +
                                                     (i2 * ne2 + k2) * src0->nb[2] + (i1 * ne1 + k1) * src0->nb[1] +
                                                     (size_t) i0 * ne0 * nb00);
                                nabla_vec_acc_f32((int) ne0, d, s);
                            }
                        }
                    }
                }
            }
        }
    }
}
