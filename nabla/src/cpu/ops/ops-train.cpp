// Training operations: cross-entropy loss and its gradient, one AdamW step and one SGD step (both
// in place), and OUT_PROD, the outer-product accumulation behind weight gradients.
#include "ops.h"
#include "cpu/vec/nabla-cpu-tables.h"
#include "cpu/quant-dot/quant-dot.h"
#include "cpu/vec/vec.h"

#include <algorithm>
#include <cmath>

namespace {

// Returns minus infinity for an empty row.
inline float row_max(const float * x, int64_t n) {
    float m = -INFINITY;
    for (int64_t i = 0; i < n; ++i) {
        m = m > x[i] ? m : x[i];
    }
    return m;
}

// Each thread adds up target times log-probability over its rows, then thread 0 joins the partial
// sums into the mean loss. For a single row x = {0, 0} with target {1, 0}, both log-probabilities
// are -0.693, the row sum is -0.693 and the loss is 0.693.
void nabla_compute_forward_cross_entropy_loss_f32(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * src0 = dst->src[0];
    const struct nabla_tensor * src1 = dst->src[1];

    NABLA_ASSERT(src0->type == NABLA_TYPE_F32);
    NABLA_ASSERT(src1->type == NABLA_TYPE_F32);
    NABLA_ASSERT(src0->nb[0] == nabla_type_size(src0->type));
    NABLA_ASSERT(src1->nb[0] == nabla_type_size(src1->type));
    NABLA_ASSERT(nabla_are_same_shape(src0, src1));
    NABLA_ASSERT(nabla_is_scalar(dst));
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);

    const int ith = params->ith;
    const int nth = params->nth;
    const int64_t nc = src0->ne[0];
    const int64_t nr = nabla_nrows(src0);

    // The work buffer holds one partial sum per thread, followed by one row of nc floats per
    // thread.
    NABLA_ASSERT(params->wsize >= sizeof(float) * (nth + nth * nc));

    float * partial = (float *) params->wdata;
    float * st      = partial + nth + ith * nc;

    int64_t r0, r1;
    nabla_cpu_row_block(nr, ith, nth, &r0, &r1);

    float sum_thread = 0.0f;
    for (int64_t i1 = r0; i1 < r1; ++i1) {
        const float * x = (const float *) ((const char *) src0->data + i1 * src0->nb[1]);
        const float * t = (const float *) ((const char *) src1->data + i1 * src1->nb[1]);
        const float max = row_max(x, nc);
        // Nothing else fills st, so the steps below build on what this call leaves there;
        // subtracting lse then completes the log-probabilities.
        const float lse = (float) nabla_vec_log_sum_exp_f32((int) nc, st, x, max);
        nabla_vec_add_scalar_f32((int) nc, st, st, (float) -lse);
        nabla_vec_mul_f32((int) nc, st, st, t);
        float row = 0.0f;
        nabla_vec_sum_f32((int) nc, &row, st);
        sum_thread = sum_thread + row;
    }
    // Written even by a thread without rows, whose sum is 0, because thread 0 reads all nth
    // entries. The barrier makes sure they are all in place before that.
    partial[ith] = sum_thread;
    nabla_barrier(params->threadpool);

    if (ith == 0) {
        // Adding per-thread sums means the last bits of the loss can depend on the thread count.
        // The factor below turns the sum into a mean over rows and flips its sign.
        float loss = 0.0f;
        nabla_vec_sum_f32(nth, &loss, partial);
        ((float *) dst->data)[0] = (-1.0f / (float) nr) * loss;
    }
}

// Writes (softmax(x) - t) * grad / nr, which is the derivative of the mean loss when each target
// row sums to 1. For x = {0, 0}, t = {1, 0}, grad = 1 and nr = 2 the row is {-0.25, 0.25}. Each
// output row depends on its own inputs only, so no barrier is needed.
void nabla_compute_forward_cross_entropy_loss_back_f32(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * grad  = dst->src[0];
    const struct nabla_tensor * src0f = dst->src[1];
    const struct nabla_tensor * src1f = dst->src[2];

    NABLA_ASSERT(nabla_is_contiguous(dst));
    NABLA_ASSERT(nabla_is_contiguous(src0f));
    NABLA_ASSERT(nabla_is_contiguous(src1f));
    NABLA_ASSERT(nabla_is_contiguous(grad));
    NABLA_ASSERT(nabla_are_same_shape(src0f, src1f) && nabla_are_same_shape(src0f, dst));

    const int64_t nc = src0f->ne[0];
    const int64_t nr = nabla_nrows(src0f);
    // grad is a single value, the gradient arriving at the scalar loss; dividing by nr matches the
    // mean taken in the loss.
    const float d_by_nr = ((const float *) grad->data)[0] / (float) nr;

    int64_t r0, r1;
    nabla_cpu_row_block(nr, params->ith, params->nth, &r0, &r1);

    for (int64_t i1 = r0; i1 < r1; ++i1) {
        float *       ds = (float *) ((char *) dst->data + i1 * dst->nb[1]);
        const float * x  = (const float *) ((const char *) src0f->data + i1 * src0f->nb[1]);
        const float * t  = (const float *) ((const char *) src1f->data + i1 * src1f->nb[1]);
        const float max = row_max(x, nc);
        // ds receives unnormalised values and the call returns their sum, so the scaling must come
        // before the target is subtracted.
        const double sum = nabla_vec_soft_max_f32((int) nc, ds, x, max);
        nabla_vec_scale_f32((int) nc, ds, (float) (1.0 / sum));
        nabla_vec_sub_f32((int) nc, ds, ds, t);
        nabla_vec_scale_f32((int) nc, ds, d_by_nr);
    }
}

// Row ir of the parameter tensor as (i01, i02, i03) and its byte offset, shared by w, g, m, v.
inline size_t opt_row_offset(const struct nabla_tensor * w, int64_t ir) {
    // Peels off the outermost index first: with ne01 = 3 and ne02 = 2, row 7 gives i03 = 1, i02 =
    // 0 and i01 = 1.
    const int64_t ne01 = w->ne[1], ne02 = w->ne[2];
    const int64_t i03 = ir / (ne02 * ne01);
    const int64_t i02 = (ir - i03 * ne02 * ne01) / ne01;
    const int64_t i01 = ir - i03 * ne02 * ne01 - i02 * ne01;
    return (size_t) i01 * w->nb[1] + (size_t) i02 * w->nb[2] + (size_t) i03 * w->nb[3];
}

// True when [a, a+n) and [b, b+n) floats do not overlap.
inline bool disjoint(const float * a, const float * b, int64_t n) {
    // Ranges that only touch count as disjoint, so tensors laid end to end still qualify for the
    // vector loops.
    return a + n <= b || b + n <= a;
}

// Updates the running averages m and v and then the weights w, all through the source tensors;
// dst->data is not touched here. Rows are divided among threads and no row needs another, so there
// is no barrier.
void nabla_compute_forward_opt_step_adamw_f32(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * src0         = dst->src[0];
    const struct nabla_tensor * src0_grad    = dst->src[1];
    const struct nabla_tensor * src0_grad_m  = dst->src[2];
    const struct nabla_tensor * src0_grad_v  = dst->src[3];
    const struct nabla_tensor * adamw_params = dst->src[4];

    NABLA_ASSERT(nabla_are_same_shape(src0, src0_grad));
    NABLA_ASSERT(nabla_are_same_shape(src0, src0_grad_m));
    NABLA_ASSERT(nabla_are_same_shape(src0, src0_grad_v));
    NABLA_ASSERT(nabla_nelements(adamw_params) == 7);
    const size_t nb00 = src0->nb[0];
    NABLA_ASSERT(nb00 == sizeof(float));

    const float * pr = nabla_get_data_f32(adamw_params);
    // The order of these seven values is fixed by position. The last two are the factors applied
    // to m and v for bias correction; no step count is kept here, so the caller has to supply them
    // anew as training goes on.
    const float lr = pr[0], beta1 = pr[1], beta2 = pr[2], eps = pr[3], wd = pr[4], beta1h = pr[5], beta2h = pr[6];
    // Weight decay shrinks w directly and does not pass through the gradient, so it stays out of m
    // and v. lr = 0.1 and wd = 0.01 give keep = 0.999.
    const float keep = 1.0f - lr * wd;
    const float omb1 = 1.0f - beta1;
    const float omb2 = 1.0f - beta2;

    const int nr = (int) nabla_nrows(src0);
    const int64_t ne00 = src0->ne[0];
    int64_t r0, r1;
    nabla_cpu_row_block(nr, params->ith, params->nth, &r0, &r1);

    for (int64_t ir = r0; ir < r1; ++ir) {
        // One offset, worked out from the strides of src0, serves all four tensors, so the
        // gradient, m and v must have the same memory layout as the weights and not just the same
        // shape.
        const size_t off = opt_row_offset(src0, ir);
        float *       w = (float *) ((char *) src0->data + off);
        const float * g = (const float *) ((const char *) src0_grad->data + off);
        float *       m = (float *) ((char *) src0_grad_m->data + off);
        float *       v = (float *) ((char *) src0_grad_v->data + off);

        int64_t i = 0;
        // The vector loop reads eight elements before writing any. If rows overlapped, it would
        // miss values that the scalar loop has just written, so such rows go through the scalar
        // loop from the start.
        if (ne00 >= 8 && disjoint(w, g, ne00) && disjoint(w, m, ne00) && disjoint(w, v, ne00) &&
            disjoint(m, v, ne00) && disjoint(g, m, ne00) && disjoint(g, v, ne00)) {
            const __m256 vb1 = _mm256_set1_ps(beta1), vomb1 = _mm256_set1_ps(omb1);
            const __m256 vb2 = _mm256_set1_ps(beta2), vomb2 = _mm256_set1_ps(omb2);
            const __m256 vb1h = _mm256_set1_ps(beta1h), vb2h = _mm256_set1_ps(beta2h);
            const __m256 veps = _mm256_set1_ps(eps), vlr = _mm256_set1_ps(lr), vkeep = _mm256_set1_ps(keep);
            for (; i + 8 <= ne00; i += 8) {
                const __m256 gi = _mm256_loadu_ps(g + i);
                __m256 mi = _mm256_loadu_ps(m + i);
                __m256 vi = _mm256_loadu_ps(v + i);
                // These steps follow the scalar loop below operation for operation, with products
                // and sums rounded separately. Change both together, or the result for an element
                // could depend on its place in the row.
                mi = _mm256_add_ps(_mm256_mul_ps(vb1, mi), _mm256_mul_ps(vomb1, gi));
                vi = _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(gi, gi), vomb2), _mm256_mul_ps(vb2, vi));
                _mm256_storeu_ps(m + i, mi);
                _mm256_storeu_ps(v + i, vi);
                const __m256 mh = _mm256_mul_ps(vb1h, mi);
                const __m256 vh = _mm256_add_ps(_mm256_sqrt_ps(_mm256_mul_ps(vi, vb2h)), veps);
                const __m256 wi = _mm256_loadu_ps(w + i);
                _mm256_storeu_ps(w + i, _mm256_sub_ps(_mm256_mul_ps(vkeep, wi), _mm256_div_ps(_mm256_mul_ps(mh, vlr), vh)));
            }
        }
        // Finishes what the vector loop left, or does the whole row if that loop was not entered:
        // ne00 = 19 leaves 3 elements.
        for (; i < ne00; ++i) {
            const float gi = g[i];
            m[i] = beta1 * m[i] + omb1 * gi;
            v[i] = (gi * gi) * omb2 + beta2 * v[i];
            // m and v are stored without the correction; only the step uses the corrected values.
            // Starting from zero with g = 2, beta1 = 0.9 and beta2 = 0.999, m = 0.2 and v = 0.004;
            // factors 10 and 1000 give mh = 2 and a root of 2, so the step is about lr.
            const float mh = beta1h * m[i];
            // eps is added outside the root, so it keeps the divisor above zero when v is 0.
            const float vh = sqrtf(v[i] * beta2h) + eps;
            w[i] = keep * w[i] - (mh * lr) / vh;
        }
    }
}

// Applies w = w * (1 - lr * wd) - lr * g in place on src0, without momentum or any other stored
// state. With w = 1, g = 2, lr = 0.1 and wd = 0.01 the new weight is 0.999 - 0.2 = 0.799.
void nabla_compute_forward_opt_step_sgd_f32(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * src0       = dst->src[0];
    const struct nabla_tensor * src0_grad  = dst->src[1];
    const struct nabla_tensor * sgd_params = dst->src[2];

    NABLA_ASSERT(nabla_are_same_shape(src0, src0_grad));
    NABLA_ASSERT(nabla_nelements(sgd_params) == 2);
    const size_t nb00 = src0->nb[0];
    NABLA_ASSERT(nb00 == sizeof(float));

    const float * pr = nabla_get_data_f32(sgd_params);
    const float lr = pr[0], wd = pr[1];
    const float keep = 1.0f - lr * wd;

    const int nr = (int) nabla_nrows(src0);
    const int64_t ne00 = src0->ne[0];
    int64_t r0, r1;
    nabla_cpu_row_block(nr, params->ith, params->nth, &r0, &r1);

    for (int64_t ir = r0; ir < r1; ++ir) {
        // The gradient is addressed with the strides of the weights, so both must be laid out
        // alike.
        const size_t off = opt_row_offset(src0, ir);
        float *       w = (float *) ((char *) src0->data + off);
        const float * g = (const float *) ((const char *) src0_grad->data + off);
        int64_t i = 0;
        // The entry limit is 32 although the loop steps by 8: a row of 20 is done entirely by the
        // scalar loop, while a row of 35 gets 32 elements here and 3 there.
        if (ne00 >= 32 && disjoint(w, g, ne00)) {
            const __m256 vkeep = _mm256_set1_ps(keep), vlr = _mm256_set1_ps(lr);
            for (; i + 8 <= ne00; i += 8) {
                const __m256 wi = _mm256_loadu_ps(w + i);
                const __m256 gi = _mm256_loadu_ps(g + i);
                _mm256_storeu_ps(w + i, _mm256_sub_ps(_mm256_mul_ps(vkeep, wi), _mm256_mul_ps(vlr, gi)));
            }
        }
        for (; i < ne00; ++i) {
            w[i] = keep * w[i] - lr * g[i];
        }
    }
}

// Each output row i1 is the sum over i01 of row i01 of src0 times the single value src1[i1, i01].
// Work is divided by output rows, so no two threads write the same row, and i01 ascends for each
// row whatever the thread count, which keeps the order of additions the same.
void nabla_compute_forward_out_prod_f32(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * src0 = dst->src[0];
    const struct nabla_tensor * src1 = dst->src[1];

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne10 = src1->ne[0], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const size_t nb10 = src1->nb[0], nb11 = src1->nb[1], nb12 = src1->nb[2], nb13 = src1->nb[3];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);
    NABLA_ASSERT(src0->type == NABLA_TYPE_F32);
    NABLA_ASSERT(src1->type == NABLA_TYPE_F32);
    NABLA_ASSERT(ne0 == ne00);
    NABLA_ASSERT(ne1 == ne10);
    NABLA_ASSERT(ne2 == ne12);
    NABLA_ASSERT(ne3 == ne13);
    // src0 may have fewer matrices than the result, as long as they divide evenly; each is then
    // reused for a run of neighbouring output matrices.
    NABLA_ASSERT(ne2 % ne02 == 0);
    NABLA_ASSERT(ne3 % ne03 == 0);
    NABLA_ASSERT(nb00 == sizeof(float));
    NABLA_ASSERT(nb0 == sizeof(float));

    // The loops below only add to dst, so it has to start at zero. One thread clears it as a
    // single packed block, and the barrier keeps the others from adding before that is done.
    if (params->ith == 0) {
        memset(dst->data, 0, sizeof(float) * (size_t) (ne0 * ne1 * ne2 * ne3));
    }
    nabla_barrier(params->threadpool);

    // For ne2 = 6 and ne02 = 2, dps2 is 3: output matrices 0-2 use matrix 0 of src0 and 3-5 use
    // matrix 1.
    const int64_t dps2 = ne2 / ne02;
    const int64_t dps3 = ne3 / ne03;

    const int64_t nr = ne1 * ne2 * ne3;
    int64_t r0, r1;
    nabla_cpu_row_block(nr, params->ith, params->nth, &r0, &r1);

    const int64_t blck_0 = 16;
    const int64_t blck_1 = 32;

    // Works on up to 16 output rows against up to 32 rows of src0 at a time, so the same source
    // rows are used again while they are likely still in cache.
    for (int64_t bir = r0; bir < r1; bir += blck_0) {
        const int64_t bir1 = std::min(bir + blck_0, r1);
        for (int64_t bi01 = 0; bi01 < ne01; bi01 += blck_1) {
            const int64_t bne01 = std::min(bi01 + blck_1, ne01);
            for (int64_t ir = bir; ir < bir1; ++ir) {
                const int64_t i3 = ir / (ne2 * ne1);
                const int64_t i2 = (ir - i3 * ne2 * ne1) / ne1;
                const int64_t i1 = ir - i3 * ne2 * ne1 - i2 * ne1;
                const int64_t i02 = i2 / dps2;
                const int64_t i03 = i3 / dps3;
                float * d = (float *) ((char *) dst->data + i1 * nb1 + i2 * nb2 + i3 * nb3);
                // The combined call gets the two row strides but no row count, so blck_1 has to
                // match the 32 rows it covers. With ne01 = 70, rows 0-63 go through it in two
                // blocks and rows 64-69 are added one by one.
                if (bne01 - bi01 == blck_1) {
                    const char * a = (const char *) src0->data + bi01 * nb01 + i02 * nb02 + i03 * nb03;
                    const char * b = (const char *) src1->data + i1 * nb10 + bi01 * nb11 + i2 * nb12 + i3 * nb13;
                    nabla_vec_mad_f32_x32((int) ne0, (int) nb01, (int) nb11, d, a, b);
                } else {
                    for (int64_t i01 = bi01; i01 < bne01; ++i01) {
                        const float * a = (const float *) ((const char *) src0->data + i01 * nb01 + i02 * nb02 + i03 * nb03);
                        // src1 is read one value at a time through its strides, so unlike src0 it
                        // need not have packed elements; a transposed view works.
                        const float bv = *(const float *) ((const char *) src1->data + i1 * nb10 + i01 * nb11 + i2 * nb12 + i3 * nb13);
                        nabla_vec_mad_f32((int) ne0, d, a, bv);
                    }
                }
            }
        }
    }
}

// F16 and block-coded a: each row of a is widened into the thread's scratch row first.
void nabla_compute_forward_out_prod_conv(const struct nabla_compute_params * params, struct nabla_tensor * dst, bool f16) {
    const struct nabla_tensor * src0 = dst->src[0];
    const struct nabla_tensor * src1 = dst->src[1];
    const enum nabla_type type = src0->type;

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne10 = src1->ne[0], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const size_t nb10 = src1->nb[0], nb11 = src1->nb[1], nb12 = src1->nb[2], nb13 = src1->nb[3];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

    // f16 selects the half-precision converter; otherwise the type's own conversion function is
    // used, and nb00 is checked against the type size.
    if (f16) {
        NABLA_ASSERT(src0->type == NABLA_TYPE_F16);
        NABLA_ASSERT(src1->type == NABLA_TYPE_F32);
        NABLA_ASSERT(dst->type == NABLA_TYPE_F32);
    }
    // Matrix counts must match exactly here; src0 is not repeated as in the F32 version, which is
    // why i2 and i3 index it directly further down.
    NABLA_ASSERT(ne02 == ne12);
    NABLA_ASSERT(ne03 == ne13);
    NABLA_ASSERT(ne2 == ne12);
    NABLA_ASSERT(ne3 == ne13);
    if (f16) {
        NABLA_ASSERT(nb00 == sizeof(nabla_fp16_t));
    } else {
        NABLA_ASSERT(nb00 == nabla_type_size(type));
    }
    NABLA_ASSERT(nb0 == sizeof(float));
    NABLA_ASSERT(ne0 == ne00);
    NABLA_ASSERT(ne1 == ne10);
    NABLA_ASSERT(ne2 == ne02);
    NABLA_ASSERT(ne3 == ne03);

    // the scratch rows must fit, or the widening would write past the buffer
    NABLA_ASSERT(params->wsize >= sizeof(float) * (size_t) (params->ith + 1) * (size_t) (ne0 + 16));

    // As in the F32 version, dst must be zero before the first addition, so the other threads wait
    // at the barrier until thread 0 has cleared it.
    if (params->ith == 0) {
        memset(dst->data, 0, sizeof(float) * (size_t) (ne0 * ne1 * ne2 * ne3));
    }
    nabla_barrier(params->threadpool);

    // Rows lie ne0 + 16 floats apart, so the written parts of neighbouring threads are 64 bytes
    // apart. This spacing must agree with the size check above.
    float * scratch = (float *) params->wdata + (size_t) params->ith * (size_t) (ne0 + 16);
    const nabla_to_float_t to_float = f16 ? nullptr : nabla_get_type_traits(type)->to_float;
    // A type without a conversion function stops here, before any row is read.
    NABLA_ASSERT(f16 || to_float != nullptr);

    const int64_t nr = ne1 * ne2 * ne3;
    int64_t r0, r1;
    nabla_cpu_row_block(nr, params->ith, params->nth, &r0, &r1);

    for (int64_t ir = r0; ir < r1; ++ir) {
        const int64_t i3 = ir / (ne2 * ne1);
        const int64_t i2 = (ir - i3 * ne2 * ne1) / ne1;
        const int64_t i1 = ir - i3 * ne2 * ne1 - i2 * ne1;
        float * d = (float *) ((char *) dst->data + i1 * nb1 + i2 * nb2 + i3 * nb3);
        // The scratch row holds one widened row of src0 and is overwritten in each round, so it
        // must be added to d before the next conversion. The same source row is widened again for
        // each output row that needs it.
        for (int64_t i01 = 0; i01 < ne01; ++i01) {
            const void * a = (const char *) src0->data + i01 * nb01 + i2 * nb02 + i3 * nb03;
            if (f16) {
                nabla_cpu_fp16_to_fp32_row((const nabla_fp16_t *) a, scratch, ne0);
            } else {
                to_float(a, scratch, ne0);
            }
            const float bv = *(const float *) ((const char *) src1->data + i1 * nb10 + i01 * nb11 + i2 * nb12 + i3 * nb13);
            nabla_vec_mad_f32((int) ne0, d, scratch, bv);
        }
    }
}

} // namespace

void nabla_compute_forward_cross_entropy_loss(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    if (dst->src[0]->type != NABLA_TYPE_F32) {
        NABLA_ABORT("fatal error");
    }
    nabla_compute_forward_cross_entropy_loss_f32(params, dst);
}

// The type tested belongs to src[0], the incoming gradient. The scores and targets in src[1] and
// src[2] are also read as floats and must be F32 too.
void nabla_compute_forward_cross_entropy_loss_back(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    if (dst->src[0]->type != NABLA_TYPE_F32) {
        NABLA_ABORT("fatal error");
    }
    nabla_compute_forward_cross_entropy_loss_back_f32(params, dst);
}

// Only the weights' type is tested; the gradient, m and v must be F32 as well, since the step
// reads them as floats.
void nabla_compute_forward_opt_step_adamw(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    if (dst->src[0]->type != NABLA_TYPE_F32) {
        NABLA_ABORT("fatal error");
    }
    nabla_compute_forward_opt_step_adamw_f32(params, dst);
}

void nabla_compute_forward_opt_step_sgd(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    if (dst->src[0]->type != NABLA_TYPE_F32) {
        NABLA_ABORT("fatal error - sgd is F32 only");
    }
    nabla_compute_forward_opt_step_sgd_f32(params, dst);
}

// Chooses by the type of src0 alone: F32 rows are used where they lie, while other listed types
// need wdata for the widened rows.
void nabla_compute_forward_out_prod(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    switch (dst->src[0]->type) {
        case NABLA_TYPE_F32:
            nabla_compute_forward_out_prod_f32(params, dst);
            break;
        case NABLA_TYPE_F16:
            nabla_compute_forward_out_prod_conv(params, dst, true);
            break;
        // The types are listed one by one, so a newly added block type ends in the abort below
        // until it gets a case here.
        case NABLA_TYPE_Q4_0: case NABLA_TYPE_Q4_1: case NABLA_TYPE_Q5_0: case NABLA_TYPE_Q5_1:
        case NABLA_TYPE_Q8_0: case NABLA_TYPE_Q2_K: case NABLA_TYPE_Q3_K: case NABLA_TYPE_Q4_K:
        case NABLA_TYPE_Q5_K: case NABLA_TYPE_Q6_K: case NABLA_TYPE_IQ2_XXS: case NABLA_TYPE_IQ2_XS:
        case NABLA_TYPE_IQ3_XXS: case NABLA_TYPE_IQ1_S: case NABLA_TYPE_IQ4_NL: case NABLA_TYPE_IQ3_S:
        case NABLA_TYPE_IQ2_S: case NABLA_TYPE_IQ4_XS: case NABLA_TYPE_IQ1_M: case NABLA_TYPE_TQ1_0:
        case NABLA_TYPE_TQ2_0: case NABLA_TYPE_MXFP4: case NABLA_TYPE_NVFP4: case NABLA_TYPE_Q1_0:
        case NABLA_TYPE_Q2_0: case NABLA_TYPE_F8_E4M3: case NABLA_TYPE_IQ1_XS: case NABLA_TYPE_IQ1_XXS:
        case NABLA_TYPE_IQ1_XXXS:
            nabla_compute_forward_out_prod_conv(params, dst, false);
            break;
        default:
            NABLA_ABORT("fatal error");
    }
}
