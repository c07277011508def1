// GLU: y = act(x) * g per row, x and g from the two halves of one row or from two sources.
// Seven activations for f32, f16 and bf16; rows in contiguous blocks per thread.
#include "ops.h"

#include "cpu/vec/nabla-cpu-tables.h"
#include "elem-io.h"
#include "cpu/vec/vec.h"

#include <cmath>
#include <type_traits>

using nabla_elem::io;

namespace {

// 1 / sqrt(2), the factor on x inside the error function of the exact GELU.
const float SQRT_2_INV = 0.70710678118654752440084436210484f;

// For x <= 0 or NaN the gate is not multiplied in, so an infinite g still gives 0 there.
inline float f_reglu(float x, float g) { return x > 0.0f ? x * g : 0.0f; }

// x times the logistic function of x, then gated. For very negative x, expf overflows to infinity
// and the quotient becomes a zero, not NaN.
inline float f_swiglu(float x, float g) { return (x / (expf(-x) + 1.0f)) * g; }

// Exact GELU, 0.5 * x * (1 + erf(x / sqrt(2))), times the gate.
inline float f_geglu_erf(float x, float g) { return ((erff(SQRT_2_INV * x) + 1.0f) * (0.5f * x)) * g; }

// x is capped from above only, while g is held in [-limit, limit] and then shifted by one. With
// alpha = 1, limit = 7, x = 9 and g = -8, xc = 7 and gc = -7, so the result is about 6.994 * -6 =
// -41.96.
inline float f_swiglu_oai(float x, float g, float alpha, float limit) {
    const float xc = (limit < x) ? limit : x;
    const float gc = g > limit ? limit : (g < -limit ? -limit : g);
    const float e = expf(-xc * alpha);
    return (xc / (e + 1.0f)) * (gc + 1.0f);
}

// Caps x and g as f_swiglu_oai does, but has no alpha and no shift of the gate: g = 0 gives 0
// here, whereas there it passes the activation through.
inline float f_swiglu_clamp(float x, float g, float limit) {
    const float xc = (limit < x) ? limit : x;
    const float gc = g > limit ? limit : (g < -limit ? -limit : g);
    const float e = expf(-xc);
    return (xc / (e + 1.0f)) * gc;
}

// f32 GEGLU through the half-precision GELU table, with the exact tails.
inline float f_geglu_table_f32(float x, float g) {
    // Between the tails the result comes from the table; from -10 down it is 0 and from 10 up the
    // activation is x itself.
    if (x <= -10.0f) {
        return 0.0f;
    }
    if (x >= 10.0f) {
        return x * g;
    }
    // The bit pattern of the half is the table index: x = 1.0 has bits 0x3C00 and reads entry
    // 15360. The entry is itself a half, widened by the second table. x is thus rounded to half
    // precision first, while g keeps full precision.
    const nabla_fp16_t h = nabla_cpu_fp32_to_fp16(x);
    return nabla_table_f32_f16[nabla_table_gelu_f16[h]] * g;
}

struct glu_rows {
    const char * x;
    const char * g;
    char * y;
};

// Elements [w.ic0, w.ic1) of rows [w.ir0, w.ir1). The vector loops take eight elements at a time
// from the range's start, the rest one by one, so ranges whose ends are multiples of eight (or the
// row's end) give the bits of any other such split.
template <typename T> void glu_range(struct nabla_tensor * dst, int op, const nabla_cpu_elem_range & w) {
    const struct nabla_tensor * src0 = dst->src[0];
    const struct nabla_tensor * src1 = dst->src[1];

    // Rows are reached as r * nb[1] with r running over all dimensions above the first, so the
    // rows of higher dimensions must follow at the same stride.
    NABLA_ASSERT(nabla_is_contiguous_1(src0));
    NABLA_ASSERT(nabla_is_contiguous_1(dst));
    if (src1 != nullptr) {
        NABLA_ASSERT(nabla_is_contiguous_1(src1));
        NABLA_ASSERT(src0->type == src1->type);
    }

    // The swap flag matters only when one source holds both halves; with two sources the roles are
    // fixed, src0 being x and src1 g.
    const int32_t swapped = src1 != nullptr ? 0 : dst->op_params[1];
    // With one source, a row of 8 gives nc = 4: x is elements 0 to 3 and g is 4 to 7, or the
    // reverse when swapped.
    const int nc = (int) (src1 != nullptr ? src0->ne[0] : src0->ne[0] / 2);
    const int nr = (int) nabla_nrows(src0);

    NABLA_ASSERT(dst->ne[0] == nc);
    NABLA_ASSERT(nabla_nrows(dst) == nr);

    // Read for every op, but alpha is used by SWIGLU_OAI alone and limit by SWIGLU_OAI and
    // SWIGLU_CLAMP.
    const float alpha = nabla_get_op_params_f32(dst, 2);
    const float limit = nabla_get_op_params_f32(dst, 3);

    NABLA_ASSERT(w.ir1 <= nr && w.ic1 <= nc);

    for (int64_t r = w.ir0; r < w.ir1; ++r) {
        const char * row0 = (const char *) src0->data + r * src0->nb[1];
        const T * x;
        const T * g;
        if (src1 != nullptr) {
            // The cast binds before the addition, so ic0 counts elements, while the row step r *
            // nb[1] counts bytes.
            x = (const T *) row0 + w.ic0;
            g = (const T *) ((const char *) src1->data + r * src1->nb[1]) + w.ic0;
        } else {
            x = (const T *) row0 + (swapped ? nc : 0) + w.ic0;
            g = (const T *) row0 + (swapped ? 0 : nc) + w.ic0;
        }
        T * y = (T *) ((char *) dst->data + r * dst->nb[1]) + w.ic0;
        const int n = (int) (w.ic1 - w.ic0);

        // The branch is chosen at compile time because the types need different code: the f16
        // branch, for instance, uses x[i] directly as a table index.
        if constexpr (std::is_same<T, float>::value) {
            switch (op) {
                case NABLA_GLU_OP_REGLU: nabla_vec_reglu_f32(n, y, x, g); break;
                case NABLA_GLU_OP_SWIGLU: nabla_vec_swiglu_f32(n, y, x, g); break;
                case NABLA_GLU_OP_GEGLU_QUICK: nabla_vec_geglu_quick_f32(n, y, x, g); break;
                case NABLA_GLU_OP_GEGLU:
                    for (int i = 0; i < n; ++i)
                        y[i] = f_geglu_table_f32(x[i], g[i]);
                    break;
                case NABLA_GLU_OP_SWIGLU_OAI:
                    for (int i = 0; i < n; ++i)
                        y[i] = f_swiglu_oai(x[i], g[i], alpha, limit);
                    break;
                case NABLA_GLU_OP_GEGLU_ERF:
                    for (int i = 0; i < n; ++i)
                        y[i] = f_geglu_erf(x[i], g[i]);
                    break;
                case NABLA_GLU_OP_SWIGLU_CLAMP:
                    for (int i = 0; i < n; ++i)
                        y[i] = f_swiglu_clamp(x[i], g[i], limit);
                    break;
                default: NABLA_ABORT("fatal error");
            }
        } else if constexpr (std::is_same<T, nabla_fp16_t>::value) {
            // Each element is widened to float, computed there and narrowed once on store, so
            // there is a single rounding to f16 at the end.
            for (int i = 0; i < n; ++i) {
                const float xf = io<T>::load(x + i);
                const float gf = io<T>::load(g + i);
                float v;
                switch (op) {
                    case NABLA_GLU_OP_REGLU: v = f_reglu(xf, gf); break;
                    // x is already a half, so its bits index the table without conversion, and the
                    // tail cuts of the f32 form are not applied.
                    case NABLA_GLU_OP_GEGLU: v = nabla_table_f32_f16[nabla_table_gelu_f16[x[i]]] * gf; break;
                    case NABLA_GLU_OP_SWIGLU: v = f_swiglu(xf, gf); break;
                    case NABLA_GLU_OP_SWIGLU_OAI: v = f_swiglu_oai(xf, gf, alpha, limit); break;
                    case NABLA_GLU_OP_GEGLU_ERF: v = f_geglu_erf(xf, gf); break;
                    case NABLA_GLU_OP_GEGLU_QUICK:
                        v = nabla_table_f32_f16[nabla_table_gelu_quick_f16[x[i]]] * gf;
                        break;
                    case NABLA_GLU_OP_SWIGLU_CLAMP: v = f_swiglu_clamp(xf, gf, limit); break;
                    default: NABLA_ABORT("fatal error");
                }
                io<T>::store(y + i, v);
            }
        } else {
            switch (op) {
                case NABLA_GLU_OP_REGLU: nabla_vec_reglu_bf16(n, y, x, g); break;
                case NABLA_GLU_OP_GEGLU: nabla_vec_geglu_bf16(n, y, x, g); break;
                case NABLA_GLU_OP_SWIGLU: nabla_vec_swiglu_bf16(n, y, x, g); break;
                case NABLA_GLU_OP_GEGLU_ERF: nabla_vec_geglu_erf_bf16(n, y, x, g); break;
                case NABLA_GLU_OP_GEGLU_QUICK: nabla_vec_geglu_quick_bf16(n, y, x, g); break;
                // The two clamped variants take the scalar functions through float; the other bf16
                // ops go to row routines.
                case NABLA_GLU_OP_SWIGLU_OAI:
                    for (int i = 0; i < n; ++i)
                        io<T>::store(y + i, f_swiglu_oai(io<T>::load(x + i), io<T>::load(g + i), alpha, limit));
                    break;
                case NABLA_GLU_OP_SWIGLU_CLAMP:
                    for (int i = 0; i < n; ++i)
                        io<T>::store(y + i, f_swiglu_clamp(io<T>::load(x + i), io<T>::load(g + i), limit));
                    break;
                default: NABLA_ABORT("fatal error");
            }
        }
    }
}

// nc repeats the width computed in glu_range, so the split covers output elements, not the
// double-width row of a single source.
template <typename T> void glu_worker(const struct nabla_compute_params * params, struct nabla_tensor * dst, int op) {
    const struct nabla_tensor * src0 = dst->src[0];
    const int nc = (int) (dst->src[1] != nullptr ? src0->ne[0] : src0->ne[0] / 2);
    // every element on its own: a single row is shared by the team
    glu_range<T>(dst, op, nabla_cpu_split_elems(nabla_nrows(src0), nc, params->ith, params->nth));
}

}   // namespace

// Entry for a caller that does its own splitting: it computes elements [e0, e1) of all rows on the
// calling thread. The result has the bits of a full run when e1 is a multiple of eight or the
// row's end; e0 is asserted, e1 is left to the caller.
void nabla_compute_forward_glu_elems(struct nabla_tensor * dst, int64_t e0, int64_t e1) {
    NABLA_ASSERT(dst->src[0]->type == NABLA_TYPE_F32 && e0 % 8 == 0);
    glu_range<float>(dst, (int) nabla_get_glu_op(dst), {0, nabla_nrows(dst), e0, e1});
}

void nabla_compute_forward_glu(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const int op = (int) nabla_get_glu_op(dst);
    // Tested before the split, so a bad op aborts even on a thread whose range is empty.
    if (op < 0 || op >= (int) NABLA_GLU_OP_COUNT) {
        NABLA_ABORT("fatal error");
    }
    // The type of src0 selects T, which is then used to read both inputs and to write dst.
    switch (dst->src[0]->type) {
        case NABLA_TYPE_F32: glu_worker<float>(params, dst, op); break;
        case NABLA_TYPE_F16: glu_worker<nabla_fp16_t>(params, dst, op); break;
        case NABLA_TYPE_BF16: glu_worker<nabla_bf16_t>(params, dst, op); break;
        default: NABLA_ABORT("fatal error");
    }
}
