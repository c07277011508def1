// UNARY dispatch (GELU, GELU_QUICK, SILU and GELU_ERF computed here, the other sub-ops by the
// element-wise kernels), LEAKY_RELU, SILU_BACK, CLAMP and SCALE.
#include "ops.h"

#include "cpu/vec/nabla-cpu-tables.h"
#include "elem-io.h"
#include "unary-ops.h"
#include "cpu/vec/vec.h"

#include <cmath>
#include <cstring>
#include <type_traits>

using nabla_elem::io;

namespace {

// Applies activation functions, their gating by type, and simple per-element maps to tensors, row
// by row. Each public entry picks a template instance from the type of the first source, and that
// instance walks the rows and works in float, converting half-width types on load and store where
// no table or vector kernel does it. The activations and the scaling share one row walker that
// gives each thread a contiguous block, clamping deals rows out in turn, and leaky ReLU runs on
// thread 0 alone. Threads write disjoint rows and share no mutable state, so no order among them
// is needed here.
const float GELU_COEF_A     = 0.044715f;
const float SQRT_2_OVER_PI  = 0.79788456080286535587989211986876f;
const float SQRT_2_INV      = 0.70710678118654752440084436210484f;
const float GELU_QUICK_COEF = -1.702f;

// Evaluates 0.5x(1 + tanh(sqrt(2/pi)(x + 0.044715x^3))), with one x factored out of the cubic. For
// x = 1 the tanh argument is about 0.8336 and the result about 0.8412. Of the type paths in
// unary_act, only BF16 calls it; F32 and F16 read a table instead.
inline float gelu_tanh(float x) {
    const float t = (x * GELU_COEF_A * x + 1.0f) * (x * SQRT_2_OVER_PI);
    return (tanhf(t) + 1.0f) * (x * 0.5f);
}

// The exact form, x times the normal cumulative distribution at x, written through erf. For x = 1
// it gives about 0.8413, close to but not the same as the tanh form, so the two are not
// interchangeable where bits matter.
inline float gelu_erf(float x) { return (erff(SQRT_2_INV * x) + 1.0f) * (0.5f * x); }

// Multiplies x by a sigmoid of 1.702x. For a large negative x such as -100 the exponential
// overflows to infinity, the quotient becomes 0 and the result is -0, not a NaN.
inline float gelu_quick(float x) { return (1.0f / (expf(x * GELU_QUICK_COEF) + 1.0f)) * x; }

// Divides by exp(-x) + 1 instead of multiplying by a separate sigmoid, so there is one rounding
// fewer. At x = -100 the exponential is infinite and the quotient is -0.
inline float silu(float x) { return x / (expf(-x) + 1.0f); }

// Rounds x to half precision, uses those 16 bits as the table index and widens the half-precision
// entry it finds, so results between the cutoffs carry only half precision even though input and
// output are float.
inline float gelu_table_f32(float x) {
    // Outside (-10, 10) the function is within rounding of 0 or x, so the table is bypassed: -12
    // gives 0 and 12 gives exactly 12, with no half-precision rounding. A NaN fails both
    // comparisons and goes through the table.
    if (x <= -10.0f) {
        return 0.0f;
    }
    if (x >= 10.0f) {
        return x;
    }
    return nabla_table_f32_f16[nabla_table_gelu_f16[nabla_cpu_fp32_to_fp16(x)]];
}

// Calls fn(src row, dst row, n) for this thread's block of rows, by decomposed row addresses.
template <typename F> void for_rows_block(const struct nabla_compute_params * params, struct nabla_tensor * dst, F fn) {
    const struct nabla_tensor * src0 = dst->src[0];
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const int64_t nr   = (int32_t) nabla_nrows(src0);
    // The row decomposition below divides by ne01 and ne02, so an empty dimension has to leave
    // before it.
    if (ne01 <= 0 || ne02 <= 0) {
        return;
    }
    int64_t ir0, ir1;
    // With 5 rows and 4 threads the blocks are [0,2), [2,4) and [4,5); the last thread gets ir0 =
    // 6 and ir1 = 5, and the loop condition makes that an empty share.
    nabla_cpu_row_block(nr, params->ith, params->nth, &ir0, &ir1);
    for (int64_t r = ir0; r < ir1; ++r) {
        // Splits the flat row number into three indices, so that views with gaps or permuted
        // strides are addressed correctly. With ne01 = 4 and ne02 = 3, row 17 becomes i1 = 1, i2 =
        // 1, i3 = 1, since 1 + 1*4 + 1*12 = 17. The same indices serve both tensors, each with its
        // own strides.
        const int64_t i1 = r % ne01;
        const int64_t i2 = (r / ne01) % ne02;
        const int64_t i3 = r / (ne01 * ne02);
        const char * sp = (const char *) src0->data + i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3];
        char *       dp = (char *) dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3];
        fn(sp, dp, (int) ne00);
    }
}

enum class act { gelu, gelu_quick, silu, gelu_erf };

// Only the source type is examined, and the destination is written as that same type, so the two
// must match. A is a compile-time constant, so each instance keeps a single activation in its
// loops. Elements within a row are read and written as packed; only the strides between rows are
// honoured.
template <act A> void unary_act(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    switch (dst->src[0]->type) {
        case NABLA_TYPE_F32:
            for_rows_block(params, dst, [](const char * sp, char * dp, int n) {
                const float * x = (const float *) sp;
                float *       y = (float *) dp;
                if (A == act::gelu) {
                    for (int i = 0; i < n; ++i) y[i] = gelu_table_f32(x[i]);
                } else if (A == act::gelu_quick) {
                    nabla_vec_gelu_quick_f32(n, y, x);
                } else if (A == act::silu) {
                    nabla_vec_silu_f32(n, y, x);
                } else {
                    nabla_vec_gelu_erf_f32(n, y, x);
                }
            });
            break;
        case NABLA_TYPE_F16:
            for_rows_block(params, dst, [](const char * sp, char * dp, int n) {
                const nabla_fp16_t * x = (const nabla_fp16_t *) sp;
                nabla_fp16_t *       y = (nabla_fp16_t *) dp;
                for (int i = 0; i < n; ++i) {
                    if (A == act::gelu) {
                        // The stored half-precision bits are themselves the table index, so no
                        // conversion happens on either side.
                        y[i] = nabla_table_gelu_f16[x[i]];
                    } else if (A == act::gelu_quick) {
                        y[i] = nabla_table_gelu_quick_f16[x[i]];
                    } else if (A == act::silu) {
                        // Widening goes through the lookup table, the activation runs in float,
                        // and the result is rounded to half precision just once.
                        y[i] = nabla_cpu_fp32_to_fp16(silu(nabla_table_f32_f16[x[i]]));
                    } else {
                        y[i] = nabla_cpu_fp32_to_fp16(gelu_erf(nabla_table_f32_f16[x[i]]));
                    }
                }
            });
            break;
        case NABLA_TYPE_BF16:
            for_rows_block(params, dst, [](const char * sp, char * dp, int n) {
                const nabla_bf16_t * x = (const nabla_bf16_t *) sp;
                nabla_bf16_t *       y = (nabla_bf16_t *) dp;
                for (int i = 0; i < n; ++i) {
                    // BF16 has no activation table here, so every activation is computed directly
                    // in float and rounded at the end. GELU can therefore differ slightly from the
                    // F32 path, which goes through the half-precision table.
                    const float v = nabla_compute_bf16_to_fp32(x[i]);
                    float r;
                    if (A == act::gelu) {
                        r = gelu_tanh(v);
                    } else if (A == act::gelu_quick) {
                        r = gelu_quick(v);
                    } else if (A == act::silu) {
                        r = silu(v);
                    } else {
                        r = gelu_erf(v);
                    }
                    y[i] = nabla_compute_fp32_to_bf16(r);
                }
            });
            break;
        default:
            NABLA_ABORT("fatal error");
    }
}

// Processes all rows on the calling thread, stepping by nb[1] alone, so rows of the higher
// dimensions must follow one another at that same stride. Each value is split into a negative part
// lo and a positive part hi, at least one of them zero, and recombined as lo * slope + hi. With
// slope 0.1, -2 gives -0.2 and 3 stays 3.
template <typename T> void leaky_relu_rows(const struct nabla_tensor * dst, float slope) {
    const struct nabla_tensor * src0 = dst->src[0];
    const int n  = (int) src0->ne[0];
    const int nr = (int) nabla_nrows(src0);
    for (int r = 0; r < nr; ++r) {
        const T * x = (const T *) ((const char *) src0->data + (size_t) r * src0->nb[1]);
        T *       y = (T *) ((char *) dst->data + (size_t) r * dst->nb[1]);
        int i = 0;
        // This is an ordinary if, so the block is also compiled for the half-width types, which is
        // why the pointers are cast to float. It handles whole groups of eight; for n = 11 the
        // loop below finishes the last three, and for other types it does the entire row from i =
        // 0.
        if (std::is_same<T, float>::value) {
            const __m256 zero = _mm256_setzero_ps();
            const __m256 vs   = _mm256_set1_ps(slope);
            for (; i + 8 <= n; i += 8) {
                const __m256 v = _mm256_loadu_ps((const float *) x + i);
                // min/max pick the second operand (0) for a NaN, as the scalar form does
                const __m256 lo = _mm256_min_ps(v, zero);
                const __m256 hi = _mm256_max_ps(v, zero);
                _mm256_storeu_ps((float *) y + i, _mm256_add_ps(_mm256_mul_ps(lo, vs), hi));
            }
        }
        for (; i < n; ++i) {
            const float v  = io<T>::load(x + i);
            const float lo = v < 0.0f ? v : 0.0f;
            const float hi = v > 0.0f ? v : 0.0f;
            io<T>::store(y + i, lo * slope + hi);
        }
    }
}

// Computes the gradient of x * s(x), s being the sigmoid: g * s * (1 + x * (1 - s)). At x = 0, s
// is 0.5 and the slope 0.5, so an incoming gradient of 2 gives 1. The shape comes from src1, the
// forward input, and gradient, input and output are all read as T. Rows are located by nb[1]
// alone, so they must be evenly spaced across the higher dimensions.
template <typename T> void silu_back_rows(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * grad = dst->src[0];
    const struct nabla_tensor * src1 = dst->src[1];
    const int     nc = (int) src1->ne[0];
    const int64_t nr = (int32_t) nabla_nrows(src1);

    int64_t ir0, ir1;
    nabla_cpu_row_block(nr, params->ith, params->nth, &ir0, &ir1);
    for (int64_t r = ir0; r < ir1; ++r) {
        const T * dy = (const T *) ((const char *) grad->data + r * grad->nb[1]);
        const T * x  = (const T *) ((const char *) src1->data + r * src1->nb[1]);
        T *       dx = (T *) ((char *) dst->data + r * dst->nb[1]);
        for (int i = 0; i < nc; ++i) {
            const float xv = io<T>::load(x + i);
            const float g  = io<T>::load(dy + i);
            const float s  = 1.0f / (expf(-xv) + 1.0f);
            // Both branches multiply the same two factors and differ only in operand order, which
            // cannot change a numeric result but can decide which NaN is passed on.
            if (std::is_same<T, float>::value) {
                io<T>::store(dx + i, ((1.0f - s) * xv + 1.0f) * (s * g));
            } else {
                io<T>::store(dx + i, (s * g) * ((1.0f - s) * xv + 1.0f));
            }
        }
    }
}

// Needs packed elements within a row, which the assertions check, while rows may be strided
// freely. Limits are read from the node's parameters, minimum in slot 0 and maximum in slot 1.
template <typename T> void clamp_rows(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * src0 = dst->src[0];
    const size_t nb0  = dst->nb[0];
    const size_t nb00 = src0->nb[0];
    if (std::is_same<T, float>::value) {
        NABLA_ASSERT(nb0 == sizeof(float));
        NABLA_ASSERT(nb00 == sizeof(float));
    } else {
        NABLA_ASSERT(nb0 == sizeof(T));
        NABLA_ASSERT(nb00 == sizeof(T));
    }

    const float min = nabla_get_op_params_f32(dst, 0);
    const float max = nabla_get_op_params_f32(dst, 1);

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const int64_t nr   = (int32_t) nabla_nrows(src0);
    if (ne01 <= 0 || ne02 <= 0) {
        return;
    }
    // Rows are interleaved, not blocked: with 4 threads, thread 1 takes rows 1, 5, 9 and so on. A
    // thread number at or beyond the row count gets nothing.
    for (int64_t r = params->ith; r < nr; r += params->nth) {
        const int64_t i1 = r % ne01;
        const int64_t i2 = (r / ne01) % ne02;
        const int64_t i3 = r / (ne01 * ne02);
        const T * x = (const T *) ((const char *) src0->data + i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3]);
        T *       y = (T *) ((char *) dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
        for (int64_t i = 0; i < ne00; ++i) {
            const float v = io<T>::load(x + i);
            // The upper limit is applied first, then the lower. With limits 0 and 6, 7 gives 6 and
            // -1 gives 0. A NaN fails v < max and so becomes 6, and if the limits are reversed the
            // minimum wins. Reordering these comparisons would change those cases.
            const float m = (v < max) ? v : max;
            io<T>::store(y + i, (min < m) ? m : min);
        }
    }
}

// Computes x * s + b with s in parameter slot 0 and b in slot 1. The assertions cover shape and
// packed rows, since the kernels take a bare element count.
template <typename T> void scale_rows(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const struct nabla_tensor * src0 = dst->src[0];
    NABLA_ASSERT(nabla_is_contiguous_rows(src0));
    NABLA_ASSERT(nabla_is_contiguous_rows(dst));
    NABLA_ASSERT(nabla_are_same_shape(src0, dst));

    const float s = nabla_get_op_params_f32(dst, 0);
    const float b = nabla_get_op_params_f32(dst, 1);

    for_rows_block(params, dst, [&](const char * sp, char * dp, int n) {
        if (std::is_same<T, float>::value) {
            if (b == 0.0f) {   // +0 and -0; a NaN bias takes the other branch
                // The scale kernel works in place, so the source row is copied first unless it
                // already is the destination, where memcpy on identical ranges would not be
                // allowed. Skipping the addition also keeps a -0 product, which adding +0 would
                // turn into +0.
                if (dp != sp) {
                    memcpy(dp, sp, (size_t) n * sizeof(float));
                }
                nabla_vec_scale_f32(n, (float *) dp, s);
            } else {
                nabla_vec_scale_bias_f32(n, (float *) dp, (const float *) sp, s, b);
            }
        } else {
            const T * x = (const T *) sp;
            T *       y = (T *) dp;
            for (int i = 0; i < n; ++i) {
                // There is no zero-bias shortcut for half-width types: the sum is formed in float
                // and rounded to T once, on store.
                io<T>::store(y + i, io<T>::load(x + i) * s + b);
            }
        }
    });
}

} // namespace

void nabla_compute_forward_gelu(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    unary_act<act::gelu>(params, dst);
}

void nabla_compute_forward_gelu_quick(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    unary_act<act::gelu_quick>(params, dst);
}

void nabla_compute_forward_silu(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    unary_act<act::silu>(params, dst);
}

void nabla_compute_forward_gelu_erf(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    unary_act<act::gelu_erf>(params, dst);
}

// The sub-operation is read from the node itself, so every thread takes the same case, and the
// chosen function receives the same parameters to work out its own share. A new sub-operation
// needs a case here, or it aborts.
void nabla_compute_forward_unary(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    switch (nabla_get_unary_op(dst)) {
        case NABLA_UNARY_OP_ABS:         nabla_compute_forward_abs(params, dst); break;
        case NABLA_UNARY_OP_SGN:         nabla_compute_forward_sgn(params, dst); break;
        case NABLA_UNARY_OP_NEG:         nabla_compute_forward_neg(params, dst); break;
        case NABLA_UNARY_OP_STEP:        nabla_compute_forward_step(params, dst); break;
        case NABLA_UNARY_OP_TANH:        nabla_compute_forward_tanh(params, dst); break;
        case NABLA_UNARY_OP_ELU:         nabla_compute_forward_elu(params, dst); break;
        case NABLA_UNARY_OP_RELU:        nabla_compute_forward_relu(params, dst); break;
        case NABLA_UNARY_OP_SIGMOID:     nabla_compute_forward_sigmoid(params, dst); break;
        case NABLA_UNARY_OP_GELU:        nabla_compute_forward_gelu(params, dst); break;
        case NABLA_UNARY_OP_GELU_QUICK:  nabla_compute_forward_gelu_quick(params, dst); break;
        case NABLA_UNARY_OP_SILU:        nabla_compute_forward_silu(params, dst); break;
        case NABLA_UNARY_OP_HARDSWISH:   nabla_compute_forward_hardswish(params, dst); break;
        case NABLA_UNARY_OP_HARDSIGMOID: nabla_compute_forward_hardsigmoid(params, dst); break;
        case NABLA_UNARY_OP_EXP:         nabla_compute_forward_exp(params, dst); break;
        case NABLA_UNARY_OP_EXPM1:       nabla_compute_forward_expm1(params, dst); break;
        case NABLA_UNARY_OP_SOFTPLUS:    nabla_compute_forward_softplus(params, dst); break;
        case NABLA_UNARY_OP_GELU_ERF:    nabla_compute_forward_gelu_erf(params, dst); break;
        case NABLA_UNARY_OP_XIELU:       nabla_compute_forward_xielu(params, dst); break;
        case NABLA_UNARY_OP_FLOOR:       nabla_compute_forward_floor(params, dst); break;
        case NABLA_UNARY_OP_CEIL:        nabla_compute_forward_ceil(params, dst); break;
        case NABLA_UNARY_OP_ROUND:       nabla_compute_forward_round(params, dst); break;
        case NABLA_UNARY_OP_TRUNC:       nabla_compute_forward_trunc(params, dst); break;
        default:                         NABLA_ABORT("fatal error");
    }
}

void nabla_compute_forward_leaky_relu(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    const enum nabla_type t = dst->src[0]->type;
    // Checked before the thread test, so an unsupported type aborts on whichever thread arrives,
    // not just thread 0. It also guarantees that the default case of the switch below can only
    // mean BF16.
    if (t != NABLA_TYPE_F32 && t != NABLA_TYPE_F16 && t != NABLA_TYPE_BF16) {
        NABLA_ABORT("fatal error");
    }
    // The row function does no splitting, so letting other threads through would make them all
    // write the same rows.
    if (params->ith != 0) {
        return;
    }
    const float slope = nabla_get_op_params_f32(dst, 0);
    switch (t) {
        case NABLA_TYPE_F32:  leaky_relu_rows<float>(dst, slope); break;
        case NABLA_TYPE_F16:  leaky_relu_rows<nabla_fp16_t>(dst, slope); break;
        default:              leaky_relu_rows<nabla_bf16_t>(dst, slope); break;
    }
}

// The type is taken from the gradient, src[0], and applied to the forward input and the output as
// well. BF16 is not accepted, unlike in the other entries here.
void nabla_compute_forward_silu_back(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    switch (dst->src[0]->type) {
        case NABLA_TYPE_F32: silu_back_rows<float>(params, dst); break;
        case NABLA_TYPE_F16: silu_back_rows<nabla_fp16_t>(params, dst); break;
        default:             NABLA_ABORT("fatal error");
    }
}

void nabla_compute_forward_clamp(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    switch (dst->src[0]->type) {
        case NABLA_TYPE_F32:  clamp_rows<float>(params, dst); break;
        case NABLA_TYPE_F16:  clamp_rows<nabla_fp16_t>(params, dst); break;
        case NABLA_TYPE_BF16: clamp_rows<nabla_bf16_t>(params, dst); break;
        default:              NABLA_ABORT("fatal error");
    }
}

// The source type selects T for both tensors; the row function asserts equal shapes but not equal
// types, so the caller must supply a destination of the same type.
void nabla_compute_forward_scale(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    switch (dst->src[0]->type) {
        case NABLA_TYPE_F32:  scale_rows<float>(params, dst); break;
        case NABLA_TYPE_F16:  scale_rows<nabla_fp16_t>(params, dst); break;
        case NABLA_TYPE_BF16: scale_rows<nabla_bf16_t>(params, dst); break;
        default:              NABLA_ABORT("fatal error");
    }
}
