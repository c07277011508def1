// SUM, SUM_ROWS, MEAN, ARGMAX (thread 0 alone), COUNT_EQUAL and CUMSUM (rows split over threads).
//
// f32 sums are double sums in index order, so no result depends on the thread count or on the
// vector width.
#include "ops.h"

#include "elem-io.h"

#include <cmath>
#include <cstring>

using nabla_elem::io;

namespace {

// Calls fn(i1, i2, i3) for every row of t, i3 outermost.
template <typename F> void for_each_row(const struct nabla_tensor * t, F fn) {
    // i1 runs fastest, so a callback that accumulates into a captured total adds the rows in the
    // same order on every run. If any of the three extents is zero, fn is not called at all.
    for (int64_t i3 = 0; i3 < t->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < t->ne[2]; ++i2) {
            for (int64_t i1 = 0; i1 < t->ne[1]; ++i1) {
                fn(i1, i2, i3);
            }
        }
    }
}

// The strides nb are byte counts, so the arithmetic is done on a char pointer; this also handles
// rows that are padded or permuted in memory. The result is const even for a destination tensor,
// and callers that write through it cast the const away.
inline const char * row_ptr(const struct nabla_tensor * t, int64_t i1, int64_t i2, int64_t i3) {
    return (const char *) t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// Adds every element into one double and rounds to float once, at the final store. Rounding after
// each row would make the result depend on how the elements are divided into rows. An empty source
// stores 0.
void sum_f32(struct nabla_tensor * dst) {
    const struct nabla_tensor * src0 = dst->src[0];
    const int64_t ne00 = src0->ne[0];
    double total = 0.0;
    // The row summing helper takes a plain float array, so it can be used only when neighbouring
    // elements are exactly one float apart. Otherwise the else branch steps by nb[0] bytes and
    // loads through memcpy, which makes no demand on alignment.
    if (src0->nb[0] == sizeof(float)) {
        for_each_row(src0, [&](int64_t i1, int64_t i2, int64_t i3) {
            total += nabla_cpu_sum_f64(ne00, (const float *) row_ptr(src0, i1, i2, i3));
        });
    } else {
        for_each_row(src0, [&](int64_t i1, int64_t i2, int64_t i3) {
            const char * p = row_ptr(src0, i1, i2, i3);
            for (int64_t i = 0; i < ne00; ++i) {
                float v;
                memcpy(&v, p + i * src0->nb[0], sizeof(v));
                total += (double) v;
            }
        });
    }
    *(float *) dst->data = (float) total;
}

// Half-precision sum for both 16-bit formats; T selects the conversion in io. Unlike sum_f32 it
// accumulates in float, first within a row and then over the rows, so the grouping by row is part
// of the result: changing it can change the last bits.
template <typename T> void sum_half(struct nabla_tensor * dst) {
    const struct nabla_tensor * src0 = dst->src[0];
    const int64_t ne00 = src0->ne[0];
    float total = 0.0f;
    for_each_row(src0, [&](int64_t i1, int64_t i2, int64_t i3) {
        const T * x = (const T *) row_ptr(src0, i1, i2, i3);
        float row = 0.0f;
        for (int64_t i = 0; i < ne00; ++i) {
            row += io<T>::load(x + i);
        }
        total += row;
    });
    // The total is narrowed back to the 16-bit source format, so the destination must hold
    // elements of type T, not float.
    io<T>::store((T *) dst->data, total);
}

} // namespace

void nabla_compute_forward_sum(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const enum nabla_type t = dst->src[0]->type;
    if (t != NABLA_TYPE_F32 && t != NABLA_TYPE_F16 && t != NABLA_TYPE_BF16) {
        NABLA_ABORT("fatal error");
    }
    // One thread does the whole reduction, since dst is a single value that several threads would
    // otherwise have to combine. The type check comes first, so an unsupported type aborts
    // whichever thread sees it.
    if (params->ith != 0) {
        return;
    }
    switch (t) {
        case NABLA_TYPE_F32: sum_f32(dst); break;
        case NABLA_TYPE_F16: sum_half<nabla_fp16_t>(dst); break;
        default:             sum_half<nabla_bf16_t>(dst); break;
    }
}

void nabla_compute_forward_sum_rows(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * src0 = dst->src[0];
    if (src0->type != NABLA_TYPE_F32) {
        NABLA_ABORT("fatal error");
    }
    if (params->ith != 0) {
        return;
    }
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const int64_t ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    NABLA_ASSERT(src0->nb[0] == sizeof(float));
    NABLA_ASSERT(dst->nb[0] == sizeof(float));
    // Dimension 0 collapses to a single element and the other three must match the source, because
    // the loop uses the source's row indices to address dst as well.
    NABLA_ASSERT(ne0 == 1);
    NABLA_ASSERT(ne1 == ne01);
    NABLA_ASSERT(ne2 == ne02);
    NABLA_ASSERT(ne3 == ne03);

    const int64_t ne00 = src0->ne[0];
    // Each source row gives one float at the same (i1, i2, i3) in dst. For example, a 4 x 3 source
    // yields three sums, and a row with ne00 == 0 yields 0.
    for_each_row(src0, [&](int64_t i1, int64_t i2, int64_t i3) {
        float * d = (float *) row_ptr(dst, i1, i2, i3);
        *d = (float) nabla_cpu_sum_f64(ne00, (const float *) row_ptr(src0, i1, i2, i3));
    });
}

void nabla_compute_forward_mean(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * src0 = dst->src[0];
    if (src0->type != NABLA_TYPE_F32) {
        NABLA_ABORT("fatal error");
    }
    if (params->ith != 0) {
        return;
    }
    const int64_t ne00 = src0->ne[0];
    // Same walk as the row sums, followed by a division by the row length. The double sum is
    // rounded to float before dividing, so there are two roundings: {1, 2, 4} is stored as 7 and
    // then becomes 7 / 3.
    for_each_row(src0, [&](int64_t i1, int64_t i2, int64_t i3) {
        float * d = (float *) row_ptr(dst, i1, i2, i3);
        *d = (float) nabla_cpu_sum_f64(ne00, (const float *) row_ptr(src0, i1, i2, i3));
        if (ne00 > 0) {   // an empty row keeps its sum, 0, rather than 0/0
            *d /= (float) ne00;
        }
    });
}

void nabla_compute_forward_argmax(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * src0 = dst->src[0];
    if (src0->type != NABLA_TYPE_F32) {
        NABLA_ABORT("fatal error");
    }
    if (params->ith != 0) {
        return;
    }
    const int64_t ne00 = src0->ne[0];
    for (int64_t i1 = 0; i1 < src0->ne[1]; ++i1) {
        const float * x = (const float *) ((const char *) src0->data + i1 * src0->nb[1]);
        float   m   = -INFINITY;
        // Starting at index 0 means an empty row still writes a defined result.
        int32_t idx = 0;
        for (int64_t j = 0; j < ne00; ++j) {
            // m is updated before the comparison, so equality holds both for a new maximum and for
            // a repeat of the current one. Ties therefore go to the last position: {3, 7, 7, 1}
            // gives 2. A row made up entirely of -INFINITY gives its last index for the same
            // reason.
            m = (m > x[j]) ? m : x[j];
            if (m == x[j]) {
                idx = (int32_t) j;
            }
        }
        // The results are 32-bit indices placed nb[0] bytes apart, one for each row i1.
        memcpy((char *) dst->data + i1 * dst->nb[0], &idx, sizeof(idx));
    }
}

void nabla_compute_forward_count_equal(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * src0 = dst->src[0];
    const struct nabla_tensor * src1 = dst->src[1];
    if (src0->type != NABLA_TYPE_I32) {
        NABLA_ABORT("fatal error");
    }
    NABLA_ASSERT(src0->type == NABLA_TYPE_I32);
    NABLA_ASSERT(src1->type == NABLA_TYPE_I32);
    NABLA_ASSERT(nabla_are_same_shape(src0, src1));
    NABLA_ASSERT(nabla_is_scalar(dst));
    NABLA_ASSERT(dst->type == NABLA_TYPE_I64);

    const int ith = params->ith;
    const int nth = params->nth;
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const int64_t nr = nabla_nrows(src0);

    int64_t sum = 0;
    // The extents serve as divisors below, so they must be non-zero. With an empty tensor the
    // count stays 0, but the thread must still go on to the barrier; returning here would leave
    // the others waiting.
    if (ne01 > 0 && ne02 > 0) {
        int64_t ir0, ir1;
        nabla_cpu_row_block(nr, ith, nth, &ir0, &ir1);
        for (int64_t r = ir0; r < ir1; ++r) {
            // Splits the flat row number into its three indices, i1 fastest. With ne01 = 4 and
            // ne02 = 3, row 17 becomes i1 = 1, i2 = 1, i3 = 1, since 1 + 4 * (1 + 3 * 1) = 17.
            const int64_t i1 = r % ne01;
            const int64_t i2 = (r / ne01) % ne02;
            const int64_t i3 = r / (ne01 * ne02);
            const char * a = row_ptr(src0, i1, i2, i3);
            const char * b = row_ptr(src1, i1, i2, i3);
            int64_t i0 = 0;
            // Handles two elements per step; the loop after it picks up the last one when ne00 is
            // odd. Both tensors are stepped by their own nb[0], so their layouts may differ
            // although their shapes may not.
            for (; i0 + 2 <= ne00; i0 += 2) {
                int32_t a0, b0, a1, b1;
                memcpy(&a0, a + i0 * src0->nb[0], 4);
                memcpy(&b0, b + i0 * src1->nb[0], 4);
                memcpy(&a1, a + (i0 + 1) * src0->nb[0], 4);
                memcpy(&b1, b + (i0 + 1) * src1->nb[0], 4);
                sum += (a0 == b0) + (a1 == b1);
            }
            for (; i0 < ne00; ++i0) {
                int32_t a0, b0;
                memcpy(&a0, a + i0 * src0->nb[0], 4);
                memcpy(&b0, b + i0 * src1->nb[0], 4);
                sum += a0 == b0;
            }
        }
    }

    // The work buffer holds one int64_t for each thread, indexed by ith. Slot 0 stays unwritten
    // because thread 0 keeps its count in the local sum.
    int64_t * slots = (int64_t *) params->wdata;
    if (ith != 0) {
        slots[ith] = sum;
    }
    // All the slots must be written before thread 0 reads them, so every thread has to reach this
    // barrier, including those that were given no rows.
    nabla_barrier(params->threadpool);
    if (ith != 0) {
        return;
    }
    for (int t = 1; t < nth; ++t) {
        sum += slots[t];
    }
    memcpy(dst->data, &sum, sizeof(sum));
}

void nabla_compute_forward_cumsum(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * src0 = dst->src[0];
    if (src0->type != NABLA_TYPE_F32) {
        NABLA_ABORT("fatal error");
    }
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    NABLA_ASSERT(src0->nb[0] == sizeof(float));
    NABLA_ASSERT(dst->nb[0] == sizeof(float));
    NABLA_ASSERT(ne0 == ne00);
    NABLA_ASSERT(ne1 == ne01);
    NABLA_ASSERT(ne2 == ne02);
    NABLA_ASSERT(ne3 == ne03);

    // ne01 and ne02 are divisors in the row split, and y[0] = x[0] needs at least one element in
    // the row.
    if (ne01 <= 0 || ne02 <= 0 || ne00 <= 0) {
        return;
    }
    int64_t ir0, ir1;
    // Rows do not depend on one another, so the threads need neither a barrier nor shared state.
    nabla_cpu_row_block(nabla_nrows(src0), params->ith, params->nth, &ir0, &ir1);
    for (int64_t r = ir0; r < ir1; ++r) {
        const int64_t i1 = r % ne01;
        const int64_t i2 = (r / ne01) % ne02;
        const int64_t i3 = r / (ne01 * ne02);
        const float * x = (const float *) row_ptr(src0, i1, i2, i3);
        float *       y = (float *) row_ptr(dst, i1, i2, i3);
        // Running sum in float: {1, 2, 3} becomes {1, 3, 6}. Going left to right also works when
        // dst and src0 share memory, because x[j] is read before y[j] replaces it and y[j - 1] is
        // already final.
        y[0] = x[0];
        for (int64_t j = 1; j < ne00; ++j) {
            y[j] = y[j - 1] + x[j];
        }
    }
}
