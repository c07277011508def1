// Tensors filled by a rule rather than copied from a same-shaped source: FILL (one value),
// TRI (keep one triangle of each matrix), DIAG (a row spread onto a diagonal), ARANGE (an
// arithmetic sequence) and TIMESTEP_EMBEDDING (sinusoids of the timesteps).
#include "ops.h"

#include "elem-io.h"

#include <cmath>
#include <cstring>

namespace {

// Each entry point writes its thread's own share of dst, so nothing here needs a barrier or a work
// buffer. FILL and TRI cut the rows into blocks, ARANGE and TIMESTEP_EMBEDDING deal out elements
// or columns in turn by ith and nth, and DIAG leaves all the work to thread 0. The parameters an
// op has are read from the op_params of dst.
template <typename T> void tri_rows(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * src0 = dst->src[0];
    NABLA_ASSERT(nabla_is_contiguous(src0));
    const int32_t tt = dst->op_params[0];
    // Code 0 keeps the diagonal and above, 1 strictly above, 2 the diagonal and below, 3 strictly
    // below; after this check the default case of the switch can only be 3.
    if (tt < 0 || tt > 3) {
        NABLA_ABORT("invalid tri type");
    }
    const int64_t ne01 = src0->ne[1], ne02 = src0->ne[2];
    // The row index is divided by both extents below, so neither may be zero.
    if (ne01 <= 0 || ne02 <= 0) {
        return;
    }
    const int64_t n0 = dst->ne[0];
    int64_t ir0, ir1;
    nabla_cpu_row_block(nabla_nrows(src0), params->ith, params->nth, &ir0, &ir1);
    for (int64_t r = ir0; r < ir1; ++r) {
        // With ne01 = 3 and ne02 = 2, r = 7 is row 1 of plane 0 in batch 1.
        const int64_t i1 = r % ne01;
        const int64_t i2 = (r / ne01) % ne02;
        const int64_t i3 = r / (ne01 * ne02);
        const T * x = (const T *) ((const char *) src0->data + i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3]);
        T * y = (T *) ((char *) dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
        for (int64_t c = 0; c < n0; ++c) {
            bool keep;
            switch (tt) {
                case 0: keep = c >= i1; break;
                case 1: keep = c > i1; break;
                case 2: keep = c <= i1; break;
                default: keep = c < i1; break;
            }
            if (keep) {
                y[c] = x[c];
            } else {
                memset(&y[c], 0, sizeof(T));
            }
        }
    }
}

template <typename T> void diag_rows(struct nabla_tensor * dst) {
    const struct nabla_tensor * src0 = dst->src[0];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t nb00 = src0->nb[0], nb0 = dst->nb[0];
    NABLA_ASSERT(ne00 == ne0);
    NABLA_ASSERT(ne00 == ne1);
    NABLA_ASSERT(ne01 == 1);
    NABLA_ASSERT(ne02 == ne2);
    NABLA_ASSERT(ne03 == ne3);
    NABLA_ASSERT(nb00 == sizeof(T));
    NABLA_ASSERT(nb0 == sizeof(T));

    for (int64_t i3 = 0; i3 < ne3; ++i3) {
        for (int64_t i2 = 0; i2 < ne2; ++i2) {
            for (int64_t i1 = 0; i1 < ne1; ++i1) {
                char * d = (char *) dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3];
                // The clear must come before the copy, or it would erase the diagonal element. For
                // ne0 = 4, row 2 becomes 0, 0, s2, 0.
                memset(d, 0, (size_t) ne0 * sizeof(T));
                memcpy(d + i1 * sizeof(T), (const char *) src0->data + i1 * nb00 + i2 * src0->nb[2] + i3 * src0->nb[3],
                       sizeof(T));
            }
        }
    }
}

}   // namespace

void nabla_compute_forward_fill(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const enum nabla_type t = dst->src[0]->type;
    if (t != NABLA_TYPE_F32 && t != NABLA_TYPE_F16) {
        NABLA_ABORT("unsupported type for nabla_compute_forward_fill: %s", nabla_type_name(t));
    }
    const float c = nabla_get_op_params_f32(dst, 0);
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    if (ne1 <= 0 || ne2 <= 0) {
        return;
    }
    const nabla_fp16_t h = nabla_cpu_fp32_to_fp16(c);
    int64_t ir0, ir1;
    nabla_cpu_row_block(nabla_nrows(dst), params->ith, params->nth, &ir0, &ir1);
    for (int64_t r = ir0; r < ir1; ++r) {
        const int64_t i1 = r % ne1;
        const int64_t i2 = (r / ne1) % ne2;
        const int64_t i3 = r / (ne1 * ne2);
        char * d = (char *) dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3];
        if (t == NABLA_TYPE_F32) {
            float * y = (float *) d;
            for (int64_t i = 0; i < ne0; ++i)
                y[i] = c;
        } else {
            nabla_fp16_t * y = (nabla_fp16_t *) d;
            for (int64_t i = 0; i < ne0; ++i)
                y[i] = h;
        }
    }
}

void nabla_compute_forward_tri(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    switch (dst->src[0]->type) {
        // Elements move as integers of the same width, so kept values retain their exact bits, and
        // F16 and BF16 can share one instance.
        case NABLA_TYPE_F32: tri_rows<uint32_t>(params, dst); break;
        case NABLA_TYPE_F16:
        case NABLA_TYPE_BF16: tri_rows<uint16_t>(params, dst); break;
        default: NABLA_ABORT("fatal error");
    }
}

void nabla_compute_forward_diag(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    switch (dst->src[0]->type) {
        case NABLA_TYPE_F32:
            // diag_rows takes no thread range and walks every row itself, so a second caller would
            // only repeat the same writes.
            if (params->ith == 0)
                diag_rows<float>(dst);
            break;
        case NABLA_TYPE_F16:
            if (params->ith == 0)
                diag_rows<nabla_fp16_t>(dst);
            break;
        case NABLA_TYPE_BF16:
            if (params->ith == 0)
                diag_rows<nabla_bf16_t>(dst);
            break;
        default: NABLA_ABORT("fatal error");
    }
}

void nabla_compute_forward_arange(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    if (dst->type != NABLA_TYPE_F32) {
        NABLA_ABORT("fatal error");
    }
    const float start = nabla_get_op_params_f32(dst, 0);
    const float stop = nabla_get_op_params_f32(dst, 1);
    const float step = nabla_get_op_params_f32(dst, 2);

    // Rounding up leaves stop out: start 0, stop 1, step 0.3 gives ceil(3.33) = 4 values, the last
    // 0.9. A negative step works when stop lies below start: 3 to 0 by -1 gives 3, 2, 1.
    const float fsteps = ceilf((stop - start) / step);
    // a zero, negative or NaN step would give no finite count
    NABLA_ASSERT(std::isfinite(fsteps) && fsteps >= 0.0f);
    const int64_t steps = (int64_t) fsteps;

    NABLA_ASSERT(dst->nb[0] == sizeof(float));
    NABLA_ASSERT(nabla_nelements(dst) == steps);

    float * y = (float *) dst->data;
    for (int64_t i = params->ith; i < steps; i += params->nth) {
        // Computing from the index lets threads work independently and avoids the rounding error
        // that repeated addition would build up.
        y[i] = (float) i * step + start;
    }
}

// Row i holds the cosines of timestep i in its first half columns and the sines in the next half.
// Threads split each row by frequency, so even a single timestep is shared among them.
void nabla_compute_forward_timestep_embedding(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * src0 = dst->src[0];
    if (src0->type != NABLA_TYPE_F32) {
        NABLA_ABORT("fatal error");
    }
    NABLA_ASSERT(src0->nb[0] == sizeof(float));

    const int dim = dst->op_params[0];
    const int max_period = dst->op_params[1];
    const int half = dim / 2;
    const float L = -logf((float) max_period);

    for (int64_t i = 0; i < src0->ne[0]; ++i) {
        const float t = ((const float *) src0->data)[i];
        float * row = (float *) ((char *) dst->data + i * dst->nb[1]);
        for (int j = params->ith; j < half; j += params->nth) {
            // Frequencies fall geometrically from 1 and stop short of 1 / max_period: dim = 8 and
            // max_period = 10000 give 1, 0.1, 0.01 and 0.001. With dim 0 or 1 half is 0, and the
            // loop never reaches this division.
            const float freq = expf(((float) j * L) / (float) half);
            const float arg = freq * t;
            row[j] = cosf(arg);
            row[j + half] = sinf(arg);
        }
        // An odd dim leaves one column outside both halves: with dim = 5 columns 0 to 3 are filled
        // above, and thread 0 alone zeroes column 4.
        if (dim % 2 != 0 && params->ith == 0) {
            row[2 * half] = 0.0f;
        }
    }
}
