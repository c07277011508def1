// ARGSORT, TOP_K and TOP_K_MASK; rows interleaved over the threads.
//
// Indices are ordered by the values they point to, equal values by the smaller index first: a
// total order, so sorting and partial selection give one defined result per row.
#include "ops.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Compares two indices through the row x, which it only borrows. The index test on equal values
// makes the result independent of the sort algorithm: x = {3, 1, 3} sorts to 1, 0, 2.
struct order_asc {
    const float * x;
    bool operator()(int32_t a, int32_t b) const { return x[a] < x[b] || (x[a] == x[b] && a < b); }
};

// Ties still go to the smaller index, so this is not the reverse of order_asc: x = {3, 1, 3} gives
// 0, 2, 1.
struct order_desc {
    const float * x;
    bool operator()(int32_t a, int32_t b) const { return x[a] > x[b] || (x[a] == x[b] && a < b); }
};

} // namespace

// Writes 0 to ne00 - 1 into each output row and sorts those indices in place, so no work buffer is
// needed. The output holds int32 indices, which have the same four-byte size as the float checked
// below.
void nabla_compute_forward_argsort(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * src0 = dst->src[0];
    if (src0->type != NABLA_TYPE_F32) {
        NABLA_ABORT("fatal error");
    }
    const size_t nb0 = dst->nb[0];
    NABLA_ASSERT(nb0 == sizeof(float));

    const int64_t ne00  = src0->ne[0];
    const int64_t nr    = nabla_nrows(src0);
    const int32_t order = dst->op_params[0];

    for (int64_t r = params->ith; r < nr; r += params->nth) {
        // Rows are addressed by nb[1] alone, so higher dimensions must follow one another without
        // gaps.
        const float * x = (const float *) ((const char *) src0->data + r * src0->nb[1]);
        int32_t *     y = (int32_t *) ((char *) dst->data + r * dst->nb[1]);
        for (int64_t j = 0; j < ne00; ++j) {
            y[j] = (int32_t) j;
        }
        switch (order) {
            case NABLA_SORT_ORDER_ASC:  std::sort(y, y + ne00, order_asc{x}); break;
            case NABLA_SORT_ORDER_DESC: std::sort(y, y + ne00, order_desc{x}); break;
            default:                    NABLA_ABORT("invalid sort order");
        }
    }
}

// Selects the k largest entries of each row, with k taken from the output's row length. The sort
// runs in a work row because all ne00 indices take part while the output row has room for only k.
void nabla_compute_forward_top_k(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * src0 = dst->src[0];
    if (src0->type != NABLA_TYPE_F32) {
        NABLA_ABORT("fatal error");
    }
    const size_t nb0 = dst->nb[0];
    NABLA_ASSERT(nb0 == sizeof(float));

    const int64_t ne00 = src0->ne[0];
    const int64_t k    = dst->ne[0];
    const int64_t nr   = nabla_nrows(src0);

    // Each thread owns ne00 + 16 ints of wdata. The 16 spare ints put 64 bytes between the entries
    // of neighbouring threads.
    int32_t * work = (int32_t *) ((char *) params->wdata + (size_t) params->ith * (size_t) (ne00 + 16) * sizeof(int32_t));

    for (int64_t r = params->ith; r < nr; r += params->nth) {
        const float * x = (const float *) ((const char *) src0->data + r * src0->nb[1]);
        int32_t *     y = (int32_t *) ((char *) dst->data + r * dst->nb[1]);
        for (int64_t j = 0; j < ne00; ++j) {
            work[j] = (int32_t) j;
        }
        // Orders only the first k indices and leaves the rest unspecified; k must not exceed ne00.
        std::partial_sort(work, work + k, work + ne00, order_desc{x});
        memcpy(y, work, (size_t) k * sizeof(int32_t));
        // The set of indices stays the same but the output is not in sorted order: for x = {1, 5,
        // 3} and k = 2 the work row starts 1, 2 and y becomes 2, 1. Callers must not take y[0] for
        // the largest.
        if (k > 1) {
            std::swap(y[0], y[1]);
        }
    }
}

// Starts each output row at minus infinity and copies back mask values only at selected positions,
// so a selected position that the mask itself blocks stays blocked. The fill comes before the
// copies, so dst must not share memory with mask.
void nabla_compute_forward_top_k_mask(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * mask   = dst->src[0];
    const struct nabla_tensor * top_k  = dst->src[1];
    const struct nabla_tensor * score  = dst->src[2];
    const struct nabla_tensor * blocks = dst->src[3];
    const struct nabla_tensor * extra  = dst->src[4];

    NABLA_ASSERT(dst->type == mask->type);
    NABLA_ASSERT(dst->nb[0] == nabla_type_size(dst->type));

    const size_t  es   = nabla_type_size(dst->type);
    const int64_t n_kv = dst->ne[0];
    const int64_t R1 = dst->ne[1], R2 = dst->ne[2], R3 = dst->ne[3];
    const int64_t nr = R1 * R2 * R3;
    if (nabla_is_empty(dst)) {
        return;   // an empty result: nothing to write
    }
    const int64_t n_top = top_k->ne[0];
    // The valid range of a top_k entry depends on what it numbers: a column of blocks, an entry of
    // score, or directly a position in the row.
    const int64_t bound = blocks != nullptr ? blocks->ne[1] : (score != nullptr ? score->ne[0] : n_kv);

    auto i32_at = [](const struct nabla_tensor * t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        int32_t v;
        memcpy(&v, (const char *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3], sizeof(v));
        return v;
    };

    for (int64_t r = params->ith; r < nr; r += params->nth) {
        // Splits the flat row number: with R1 = 3 and R2 = 2, r = 7 gives i1 = 1, i2 = 0, i3 = 1.
        const int64_t i1 = r % R1;
        const int64_t i2 = (r / R1) % R2;
        const int64_t i3 = r / (R1 * R2);

        // The remainders repeat a mask with fewer rows, so a size of 1 in a dimension serves all
        // output rows there.
        const char * src = (const char *) mask->data + (i3 % mask->ne[3]) * mask->nb[3] + (i2 % mask->ne[2]) * mask->nb[2] +
                           (i1 % mask->ne[1]) * mask->nb[1];
        char * d = (char *) dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3];

        // Writes the bit pattern of minus infinity for the element width: half precision for two
        // bytes, and single precision for any other size, which is taken as four bytes.
        if (es == 2) {
            const uint16_t ninf = 0xFC00;
            for (int64_t c = 0; c < n_kv; ++c) memcpy(d + c * 2, &ninf, 2);
        } else {
            const uint32_t ninf = 0xFF800000u;
            for (int64_t c = 0; c < n_kv; ++c) memcpy(d + c * 4, &ninf, 4);
        }

        // Out-of-range positions are dropped, so a negative entry can pad a list. A position named
        // twice is just copied again.
        auto keep = [&](int64_t c) {
            if (c >= 0 && c < n_kv) {
                memcpy(d + c * es, src + c * es, es);
            }
        };

        for (int64_t j = 0; j < n_top; ++j) {
            const int64_t t = i32_at(top_k, j, i1, i2, i3);
            if (t < 0 || t >= bound) {
                continue;
            }
            if (score != nullptr) {
                float s;
                memcpy(&s, (const char *) score->data + t * score->nb[0] + i1 * score->nb[1] + i2 * score->nb[2] +
                               i3 * score->nb[3], sizeof(s));
                // Written as a negated comparison so that a NaN score is skipped along with minus
                // infinity.
                if (!(s > -INFINITY)) {
                    continue;
                }
            }
            if (blocks != nullptr) {
                // A selected block stands for all positions listed in its column: t = 3 keeps
                // blocks[0..ne[0]-1, 3]. The same table serves all rows, hence the zeros for the
                // outer indices.
                for (int64_t e = 0; e < blocks->ne[0]; ++e) {
                    keep(i32_at(blocks, e, t, 0, 0));
                }
            } else {
                keep(t);
            }
        }
        // These positions are kept whatever the scores say, and they number places in the row even
        // when blocks is given.
        if (extra != nullptr) {
            for (int64_t e = 0; e < extra->ne[0]; ++e) {
                keep(i32_at(extra, e, i1, i2, i3));
            }
        }
    }
}
