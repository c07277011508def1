// SOLVE_TRI: X with A X = B for lower-triangular A (diagonal included), by forward substitution
// over single right-hand columns; threads take contiguous blocks of columns of the whole batch.
#include "ops.h"

// Solves each right-hand column on its own from the top row down: X[j] = (B[j] - sum of A[j][I] *
// X[I] over I < j) / A[j][j]. Columns share no unknowns, so the threads need no barrier. Only
// strides nb[2] and nb[3] are used, so rows inside each matrix must be packed.
static void nabla_compute_forward_solve_tri_f32(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * src0 = dst->src[0];   // A
    const struct nabla_tensor * src1 = dst->src[1];   // B

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne0  = dst->ne[0],  ne1  = dst->ne[1],  ne2  = dst->ne[2],  ne3  = dst->ne[3];

    NABLA_ASSERT(src0->type == NABLA_TYPE_F32);
    NABLA_ASSERT(src1->type == NABLA_TYPE_F32);
    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);
    NABLA_ASSERT(ne00 == ne01);
    NABLA_ASSERT(ne0 == ne10);
    NABLA_ASSERT(ne1 == ne11);
    NABLA_ASSERT(ne02 == ne12 && ne12 == ne2);
    NABLA_ASSERT(ne03 == ne13 && ne13 == ne3);

    const int64_t n     = ne11;
    const int64_t total = ne03 * ne02 * ne10;
    const int64_t nth   = params->nth;
    // Rounding up gives every column an owner, and late threads may get none: total = 5 with nth =
    // 4 gives per = 2, ranges 0-1, 2-3 and 4, and for the last thread an empty range from 6 to 5.
    const int64_t per   = (total + nth - 1) / nth;
    const int64_t i0    = params->ith * per;
    const int64_t i1    = i0 + per < total ? i0 + per : total;

    for (int64_t i = i0; i < i1; ++i) {
        const int64_t i03 = i / (ne02 * ne10);
        const int64_t i02 = (i % (ne02 * ne10)) / ne10;
        const int64_t c   = i - ne10 * (i02 + ne02 * i03);

        const float * A = (const float *) ((const char *) src0->data + i02 * src0->nb[2] + i03 * src0->nb[3]);
        const float * B = (const float *) ((const char *) src1->data + i02 * src1->nb[2] + i03 * src1->nb[3]);
        float *       X = (float *) ((char *) dst->data + i02 * dst->nb[2] + i03 * dst->nb[3]);

        for (int64_t j = 0; j < n; ++j) {
            float sum = 0.0f;
            // Reads only rows of X above j, already written for column c, so j has to ascend. With
            // A = [2 0; 1 4] and B = (6, 11), X[0] = 3 and X[1] = (11 - 3) / 4 = 2.
            for (int64_t I = 0; I < j; ++I) {
                sum += A[j * n + I] * X[I * ne10 + c];
            }
            X[j * ne10 + c] = (B[j * ne10 + c] - sum) / A[j * n + j];
        }
    }
}

void nabla_compute_forward_solve_tri(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    if (dst->src[0]->type == NABLA_TYPE_F32 && dst->src[1]->type == NABLA_TYPE_F32) {
        nabla_compute_forward_solve_tri_f32(params, dst);
    } else {
        NABLA_ABORT("fatal error");
    }
}
