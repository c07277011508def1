// Relative positions of attention over images: GET_REL_POS (the table rows for each query/key
// distance) and ADD_REL_POS (those terms added to the attention scores block by block).
#include "ops.h"

#include "binary-ops.h"
#include "cpu/quant-dot/nabla-cpu-traits.h"

#include <cstring>

namespace {

// Adds the src1 and src2 terms to square blocks of ne10 x ne10 scores. The data is addressed by
// flat float indices rather than strides, so all the tensors must be densely packed.
void add_rel_pos_blocks(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * src0 = dst->src[0];
    const struct nabla_tensor * src1 = dst->src[1];
    const struct nabla_tensor * src2 = dst->src[2];

    // In the in-place case dst is taken to hold the scores already. Otherwise thread 0 copies
    // them, and the barrier keeps the others from adding to elements that the copy would then
    // overwrite.
    const bool inplace = dst->op_params[0] != 0;
    if (!inplace) {
        if (params->ith == 0) {
            memcpy(dst->data, src0->data, nabla_nbytes(dst));
        }
        nabla_barrier(params->threadpool);
    }

    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];

    const float * w = (const float *) src1->data;
    const float * h = (const float *) src2->data;
    float * d = (float *) dst->data;

    int64_t i0, i1;
    // The split is over the outermost dimension of src1. Different i13 values address different
    // blocks of d, so the additions of two threads do not meet.
    nabla_cpu_row_block(ne13, params->ith, params->nth, &i0, &i1);

    for (int64_t i13 = i0; i13 < i1; ++i13) {
        for (int64_t i12 = 0; i12 < ne12; ++i12) {
            for (int64_t i11 = 0; i11 < ne11; ++i11) {
                // Start of the current block: the block number times its ne10 * ne10 elements.
                const int64_t m = ne10 * ne10 * ((i13 * ne12 + i12) * ne11 + i11);
                for (int64_t i10 = 0; i10 < ne10; ++i10) {
                    const int64_t jp = ((i13 * ne12 + i12) * ne11 + i11) * ne10 + i10;
                    const float wv = w[jp];
                    const float hv = h[jp];
                    for (int64_t j = 0; j < ne10; ++j) {
                        // hv goes to the whole of row i10 and wv to the whole of column i10. In
                        // the first block with ne10 = 2 and i10 = 1, hv is added to d[2] and d[3],
                        // and wv to d[1] and d[3].
                        d[m + i10 * ne10 + j] += hv;
                        d[m + i10 + j * ne10] += wv;
                    }
                }
            }
        }
    }
}

void get_rel_pos_copy(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    if (params->ith != 0) {
        return;
    }
    const struct nabla_tensor * src0 = dst->src[0];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    const int64_t ne00 = src0->ne[0];
    const uint16_t * s = (const uint16_t *) src0->data;
    uint16_t * d = (uint16_t *) dst->data;
    for (int64_t i2 = 0; i2 < ne2; ++i2) {
        for (int64_t i1 = 0; i1 < ne1; ++i1) {
            // Table row for the distance between i2 and i1, shifted by ne1 - 1 so that it starts
            // at 0. With ne1 = 3, i2 = 0 selects rows 2, 1, 0 and i2 = 2 selects rows 4, 3, 2. The
            // table therefore needs ne1 + ne2 - 1 rows.
            const int64_t pos = (ne1 - 1 - i1) + i2;
            memcpy(d + (i2 * ne1 + i1) * ne0, s + pos * ne00, (size_t) ne0 * sizeof(uint16_t));
        }
    }
}

}   // namespace

void nabla_compute_forward_add_rel_pos(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    switch (dst->src[0]->type) {
        case NABLA_TYPE_F32: add_rel_pos_blocks(params, dst); break;
        default: NABLA_ABORT("fatal error");
    }
}

// Both 16-bit formats share one copy routine because the values are moved as raw bits and not
// converted.
void nabla_compute_forward_get_rel_pos(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    switch (dst->src[0]->type) {
        case NABLA_TYPE_F16:
        case NABLA_TYPE_BF16: get_rel_pos_copy(params, dst); break;
        default: NABLA_ABORT("fatal error");
    }
}
