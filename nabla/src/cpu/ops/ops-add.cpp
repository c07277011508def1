// ADD (float operands through the broadcasting kernel, quantized first operands row by row through
// f32), ADD_ID (per-row bias chosen by id), and the fused step of a MUL or ADD by a row followed by
// the ADD of a residual.
#include "ops.h"

#include "binary-ops.h"
#include "cpu/quant-dot/nabla-cpu-traits.h"

#include <algorithm>
#include <cstring>

namespace {

// Each row is decoded to f32 in a per-thread buffer, added to the f32 row of src[1], and encoded
// into the type of dst. There is no broadcasting here, and the result is rounded again by the
// encoding.
void add_quantized(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * src0 = dst->src[0];
    const struct nabla_tensor * src1 = dst->src[1];

    NABLA_ASSERT(nabla_are_same_shape(src0, src1) && nabla_are_same_shape(src0, dst));

    const enum nabla_type type = src0->type;
    const nabla_to_float_t to_float = nabla_get_type_traits(type)->to_float;
    // Encoding follows the type of dst while decoding follows src[0], so the two may differ.
    const nabla_from_float_t from_float = nabla_get_type_traits_cpu(dst->type)->from_float;

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const size_t nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const size_t nb10 = src1->nb[0], nb11 = src1->nb[1], nb12 = src1->nb[2], nb13 = src1->nb[3];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

    NABLA_ASSERT(nb00 == nabla_type_size(type));
    NABLA_ASSERT(nb10 == sizeof(float));
    // Ascending strides rule out a permuted destination, since whole encoded rows are written at
    // once.
    NABLA_ASSERT(nb0 <= nb1);
    NABLA_ASSERT(nb1 <= nb2);
    NABLA_ASSERT(nb2 <= nb3);
    // F8_E4M3 is named separately because the dispatcher sends it here too, next to the
    // block-quantized types.
    NABLA_ASSERT(nabla_is_quantized(src0->type) || src0->type == NABLA_TYPE_F8_E4M3);
    NABLA_ASSERT(src1->type == NABLA_TYPE_F32);
    // Conversion works on whole blocks, so a row may not end inside one.
    NABLA_ASSERT(ne00 % nabla_blck_size(type) == 0);
    if (from_float == nullptr) {
        // the sum could not be stored back: refuse instead of writing nothing
        NABLA_ABORT("add: no conversion from f32 to %s", nabla_type_name(dst->type));
    }

    const int nr = (int) nabla_nrows(src0);
    // Protects the index arithmetic below from dividing by a zero extent.
    if (nr == 0 || ne01 == 0 || ne02 == 0) {
        return;
    }

    int64_t ir0, ir1;
    nabla_cpu_row_block(nr, params->ith, params->nth, &ir0, &ir1);

    // Each thread owns a slice of ne00 + 16 floats, so the work buffer must hold nth such slices.
    // With rows of 256, thread 2 starts at float 544. The extra 16 floats keep 64 bytes between
    // the rows of neighbouring threads.
    float * wdata = (float *) ((char *) params->wdata + (size_t) params->ith * (size_t) (ne00 + 16) * sizeof(float));

    for (int64_t ir = ir0; ir < ir1; ++ir) {
        const int64_t i03 = ir / (ne02 * ne01);
        const int64_t i02 = (ir - i03 * ne02 * ne01) / ne01;
        const int64_t i01 = ir - i03 * ne02 * ne01 - i02 * ne01;

        // The whole row is in scratch before anything is stored, so dst may share src[0]'s buffer
        // when the layouts match.
        to_float((const char *) src0->data + i01 * nb01 + i02 * nb02 + i03 * nb03, wdata, ne00);
        nabla_vec_acc_f32((int) ne00, wdata,
                          (const float *) ((const char *) src1->data + i01 * nb11 + i02 * nb12 + i03 * nb13));
        from_float(wdata, (char *) dst->data + i01 * nb1 + i02 * nb2 + i03 * nb3, ne00);
    }
}

// Adds to each row of src[0] one row of src[1], chosen by an id from src[2]; an id of -1 means
// that the row gets no bias.
void add_id_rows(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * src0 = dst->src[0];
    const struct nabla_tensor * src1 = dst->src[1];
    const struct nabla_tensor * src2 = dst->src[2];

    const size_t nb0 = dst->nb[0];
    const size_t nb10 = src1->nb[0];

    NABLA_ASSERT(dst->type == NABLA_TYPE_F32);
    NABLA_ASSERT(src0->type == NABLA_TYPE_F32);
    NABLA_ASSERT(src1->type == NABLA_TYPE_F32);
    NABLA_ASSERT(src2->type == NABLA_TYPE_I32);
    NABLA_ASSERT(src0->nb[0] == sizeof(float));
    NABLA_ASSERT(src1->nb[0] == sizeof(float));
    NABLA_ASSERT(nb0 == sizeof(float));
    NABLA_ASSERT(nb10 == sizeof(float));

    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    const int64_t ne11 = src1->ne[1];
    const int nr = (int) nabla_nrows(src0);
    if (nr == 0 || ne1 == 0 || ne2 == 0) {
        return;
    }

    int64_t ir0, ir1;
    nabla_cpu_row_block(nr, params->ith, params->nth, &ir0, &ir1);

    for (int64_t ir = ir0; ir < ir1; ++ir) {
        const int64_t i3 = ir / (ne2 * ne1);
        const int64_t i2 = (ir - i3 * ne2 * ne1) / ne1;
        const int64_t i1 = ir - i3 * ne2 * ne1 - i2 * ne1;

        int32_t id;
        // The id depends on i1 and i2 only, so all i3 slices share the same choice.
        memcpy(&id, (const char *) src2->data + i1 * src2->nb[0] + i2 * src2->nb[1], sizeof(id));
        const int64_t i11 = id;
        // Besides the marker -1, only rows that exist in src[1] are accepted: with 4 rows, ids 0
        // to 3.
        NABLA_ASSERT(i11 == -1 || (i11 >= 0 && i11 < ne11));

        float * d = (float *) ((char *) dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
        const float * s =
            (const float *) ((const char *) src0->data + i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3]);
        if (i11 == -1) {
            // In place the row already holds the right values, so the copy is skipped; memmove
            // also copes with partly overlapping rows.
            if (d != s) {
                memmove(d, s, (size_t) ne0 * sizeof(float));
            }
        } else {
            nabla_vec_add_f32((int) ne0, d, s, (const float *) ((const char *) src1->data + i11 * src1->nb[1]));
        }
    }
}

}   // namespace

// The type of src[0] alone picks the path. Float types go to the kernel that can broadcast src[1],
// while the encoded types need equal shapes and an f32 src[1].
void nabla_compute_forward_add(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    switch (dst->src[0]->type) {
        case NABLA_TYPE_F32:
        case NABLA_TYPE_F16:
        case NABLA_TYPE_BF16: nabla_binary_add(params, dst); break;
        case NABLA_TYPE_Q4_0:
        case NABLA_TYPE_Q4_1:
        case NABLA_TYPE_Q5_0:
        case NABLA_TYPE_Q5_1:
        case NABLA_TYPE_Q8_0:
        case NABLA_TYPE_Q2_K:
        case NABLA_TYPE_Q3_K:
        case NABLA_TYPE_Q4_K:
        case NABLA_TYPE_Q5_K:
        case NABLA_TYPE_Q6_K:
        case NABLA_TYPE_IQ2_XXS:
        case NABLA_TYPE_IQ2_XS:
        case NABLA_TYPE_IQ3_XXS:
        case NABLA_TYPE_IQ1_S:
        case NABLA_TYPE_IQ4_NL:
        case NABLA_TYPE_IQ3_S:
        case NABLA_TYPE_IQ2_S:
        case NABLA_TYPE_IQ4_XS:
        case NABLA_TYPE_IQ1_M:
        case NABLA_TYPE_TQ1_0:
        case NABLA_TYPE_TQ2_0:
        case NABLA_TYPE_MXFP4:
        case NABLA_TYPE_NVFP4:
        case NABLA_TYPE_Q1_0:
        case NABLA_TYPE_Q2_0:
        case NABLA_TYPE_F8_E4M3:
        case NABLA_TYPE_IQ1_XS:
        case NABLA_TYPE_IQ1_XXS:
        case NABLA_TYPE_IQ1_XXXS: add_quantized(params, dst); break;
        // Types not listed, the integer ones among them, have no addition here and stop the
        // program.
        default: NABLA_ABORT("fatal error");
    }
}

void nabla_compute_forward_add_id(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    switch (dst->src[0]->type) {
        case NABLA_TYPE_F32: add_id_rows(params, dst); break;
        default:
            NABLA_ABORT("unsupported type for nabla_compute_forward_add_id: %s", nabla_type_name(dst->src[0]->type));
    }
}

// Computes x + (a * r) or x + (a + r) in one pass and writes only the data of add. The result of
// first is never stored, so the two nodes may be fused only if no other node reads first.
void nabla_compute_forward_row_op_add(const struct nabla_compute_params * params, struct nabla_tensor * first,
                                      struct nabla_tensor * add) {
    NABLA_ASSERT(first->op == NABLA_OP_MUL || first->op == NABLA_OP_ADD);
    NABLA_ASSERT(add->src[0] == first || add->src[1] == first);
    const struct nabla_tensor * a = first->src[0];
    const struct nabla_tensor * r = first->src[1];
    // Addition commutes, so the residual may sit on either side; it is whichever operand of add is
    // not first.
    const struct nabla_tensor * x = add->src[0] == first ? add->src[1] : add->src[0];
    NABLA_ASSERT(a->type == NABLA_TYPE_F32 && r->type == NABLA_TYPE_F32 && x->type == NABLA_TYPE_F32 &&
                 add->type == NABLA_TYPE_F32);
    // Only r, the second operand of first, may repeat; a and the residual must match the output
    // shape.
    NABLA_ASSERT(nabla_are_same_shape(a, add) && nabla_are_same_shape(x, add) && nabla_can_repeat(r, a));
    NABLA_ASSERT(a->nb[0] == sizeof(float) && r->nb[0] == sizeof(float) && x->nb[0] == sizeof(float) &&
                 add->nb[0] == sizeof(float));
    const bool mul = first->op == NABLA_OP_MUL;
    const int64_t ne0 = add->ne[0];
    const int64_t nr = nabla_nrows(add);
    // Rounded up, so the last threads may get less or nothing: 5 rows on 4 threads give dr = 2,
    // hence ranges 0-2, 2-4 and 4-5, while thread 3 would start at 6 and its loop does not run.
    const int64_t dr = (nr + params->nth - 1) / params->nth;
    const int64_t ir1 = std::min(nr, dr * (params->ith + 1));
    for (int64_t ir = dr * params->ith; ir < ir1; ++ir) {
        const int64_t i1 = ir % add->ne[1];
        const int64_t i2 = (ir / add->ne[1]) % add->ne[2];
        const int64_t i3 = ir / (add->ne[1] * add->ne[2]);
        const auto row = [&](const struct nabla_tensor * t, int64_t j1, int64_t j2, int64_t j3) {
            return (const float *) ((const char *) t->data + j1 * t->nb[1] + j2 * t->nb[2] + j3 * t->nb[3]);
        };
        const float * ar = row(a, i1, i2, i3);
        // The modulo repeats r over the rows: if r has one row, i1 % 1 is 0 and each output row
        // reads that same row.
        const float * rr = row(r, i1 % r->ne[1], i2 % r->ne[2], i3 % r->ne[3]);
        const float * xr = row(x, i1, i2, i3);
        float * y = (float *) ((char *) add->data + i1 * add->nb[1] + i2 * add->nb[2] + i3 * add->nb[3]);
        int64_t i = 0;
        // Handles 8 floats per step with unaligned loads, so rows need no special alignment.
        // Inputs are loaded before the store at the same position, which allows the output to
        // reuse the buffer of a or of the residual.
        for (; i + 8 <= ne0; i += 8) {
            const __m256 av = _mm256_loadu_ps(ar + i);
            const __m256 rv = _mm256_loadu_ps(rr + i);
            const __m256 t = mul ? _mm256_mul_ps(av, rv) : _mm256_add_ps(av, rv);
            _mm256_storeu_ps(y + i, _mm256_add_ps(_mm256_loadu_ps(xr + i), t));
        }
        // Finishes the remainder one by one: a row of 20 floats takes two vector steps and then 4
        // scalar ones.
        for (; i < ne0; ++i) {
            const float t = mul ? ar[i] * rr[i] : ar[i] + rr[i];
            y[i] = xr[i] + t;
        }
    }
}
