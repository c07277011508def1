// Element-wise operations of one input. One row loop, generic over the element function and the
// source and destination element types, serves every operation; the type dispatch picks one of its
// five instances per node. Functions that are exact in eight lanes (sign and bit tricks, rounding
// instructions, square root, division) run vectorised; the others call the C library per element.
#include "unary-ops.h"

#include "elem-io.h"

#include <immintrin.h>
#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

using nabla_elem::io;

// ---------------------------------------------------------------------------------------------
// element functions: f(x) for one value; vec(x) for eight when has_vec (same results, lane by lane)
// ---------------------------------------------------------------------------------------------

struct op_abs {
    // Tells unary_row whether to use vec. A row of 9 gets eight results from vec and the last from
    // f, so a mismatch between the two would make a result depend on its position in the row.
    static constexpr bool has_vec = true;
    // Clears the sign bit through an integer copy, so -0 becomes +0 and a NaN keeps its payload.
    // The memcpy pair moves the bits without breaking the aliasing rules.
    static float f(float x) {
        uint32_t u;
        memcpy(&u, &x, 4);
        u &= 0x7FFFFFFFu;
        memcpy(&x, &u, 4);
        return x;
    }
    // andnot inverts its first operand: -0.0f has only the sign bit set, so the other 31 bits of x
    // pass through.
    static __m256 vec(__m256 x) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), x); }
};

struct op_sgn {
    static constexpr bool has_vec = true;
    // Both zeros and NaN fail the two comparisons and give +0.
    static float f(float x) { return x > 0.0f ? 1.0f : (x < 0.0f ? -1.0f : 0.0f); }
    static __m256 vec(__m256 x) {
        const __m256 z  = _mm256_setzero_ps();
        // The ordered comparisons are false for NaN. Each lane becomes all ones or all zeros, and
        // gt and lt cannot both be set, so the OR below merges +1 and -1 without mixing bits.
        const __m256 gt = _mm256_cmp_ps(x, z, _CMP_GT_OQ);
        const __m256 lt = _mm256_cmp_ps(x, z, _CMP_LT_OQ);
        return _mm256_or_ps(_mm256_and_ps(gt, _mm256_set1_ps(1.0f)), _mm256_and_ps(lt, _mm256_set1_ps(-1.0f)));
    }
};

struct op_neg {
    static constexpr bool has_vec = true;
    // Flips the sign bit instead of subtracting from zero: 0 - (+0) would give +0, while this
    // gives -0.
    static float f(float x) {
        uint32_t u;
        memcpy(&u, &x, 4);
        u ^= 0x80000000u;
        memcpy(&x, &u, 4);
        return x;
    }
    static __m256 vec(__m256 x) { return _mm256_xor_ps(_mm256_set1_ps(-0.0f), x); }
};

struct op_step {
    static constexpr bool has_vec = true;
    // Zero itself maps to 0, as does NaN, because the comparison is strict and ordered.
    static float f(float x) { return x > 0.0f ? 1.0f : 0.0f; }
    static __m256 vec(__m256 x) {
        return _mm256_and_ps(_mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_GT_OQ), _mm256_set1_ps(1.0f));
    }
};

struct op_relu {
    static constexpr bool has_vec = true;
    static float f(float x) { return x > 0.0f ? x : 0.0f; }
    // maxps returns its second operand for NaN and for two zeros: +0 in both cases
    static __m256 vec(__m256 x) { return _mm256_max_ps(x, _mm256_setzero_ps()); }
};

// fminf(1, fmaxf(0, (x + 3) / 6)); maxps/minps with the candidate first return the constant for NaN
inline __m256 hardsigmoid8(__m256 x) {
    // Ramp from 0 at x = -3 to 1 at x = 3: x = 0 gives 3 / 6 = 0.5. Dividing by 6, as the scalar
    // form does, keeps the rounding equal; multiplying by a rounded 1/6 could differ in the last
    // bit.
    const __m256 t = _mm256_div_ps(_mm256_add_ps(x, _mm256_set1_ps(3.0f)), _mm256_set1_ps(6.0f));
    return _mm256_min_ps(_mm256_max_ps(t, _mm256_setzero_ps()), _mm256_set1_ps(1.0f));
}

struct op_hardsigmoid {
    static constexpr bool has_vec = true;
    static float f(float x) { return fminf(1.0f, fmaxf(0.0f, (x + 3.0f) / 6.0f)); }
    static __m256 vec(__m256 x) { return hardsigmoid8(x); }
};

struct op_hardswish {
    static constexpr bool has_vec = true;
    // The ramp scales x itself: x = -1.5 gives -1.5 * 0.25 = -0.375. A NaN turns the ramp into 0,
    // but the multiplication by x brings the NaN back.
    static float f(float x) { return x * fminf(1.0f, fmaxf(0.0f, (x + 3.0f) / 6.0f)); }
    static __m256 vec(__m256 x) { return _mm256_mul_ps(x, hardsigmoid8(x)); }
};

struct op_floor {
    static constexpr bool has_vec = true;
    // Uses the one-lane form of the rounding instruction in vec, so the row tail rounds just as
    // the blocks do. The first argument only fills the upper lanes, which are dropped. -0.5 gives
    // -1.
    static float f(float x) { return _mm_cvtss_f32(_mm_round_ss(_mm_setzero_ps(), _mm_set_ss(x), _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC)); }
    static __m256 vec(__m256 x) { return _mm256_round_ps(x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
};

struct op_ceil {
    static constexpr bool has_vec = true;
    // Same scheme as op_floor with the rounding direction reversed: -0.5 gives -0, with the sign
    // kept.
    static float f(float x) { return _mm_cvtss_f32(_mm_round_ss(_mm_setzero_ps(), _mm_set_ss(x), _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC)); }
    static __m256 vec(__m256 x) { return _mm256_round_ps(x, _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC); }
};

struct op_trunc {
    static constexpr bool has_vec = true;
    static float f(float x) { return truncf(x); }
    static __m256 vec(__m256 x) { return _mm256_round_ps(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC); }
};

struct op_round {
    static constexpr bool has_vec = true;
    static float f(float x) { return roundf(x); }
    // halves away from zero: truncate, then step away from zero when the dropped part is >= 0.5
    // (x - trunc(x) is exact; NaN and infinities fail the test and keep the truncated value)
    static __m256 vec(__m256 x) {
        // Worked lanes: 2.5 has t = 2, d = 0.5 and one = 1, giving 3; -2.5 has t = -2, d = 0.5 and
        // one = -1, giving -3. The instruction's own nearest mode sends halves to even and would
        // return 2 and -2. Adding 0.5 before truncating would also fail, turning 0.49999997 into
        // 1.
        const __m256 sign = _mm256_set1_ps(-0.0f);
        const __m256 t    = _mm256_round_ps(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        const __m256 d    = _mm256_andnot_ps(sign, _mm256_sub_ps(x, t));
        const __m256 up   = _mm256_cmp_ps(d, _mm256_set1_ps(0.5f), _CMP_GE_OQ);
        // Copies the sign of x onto 1, so the step moves away from zero on both sides.
        const __m256 one  = _mm256_or_ps(_mm256_set1_ps(1.0f), _mm256_and_ps(sign, x));
        // blend rather than add a masked zero: -0.4 must stay -0
        return _mm256_blendv_ps(t, _mm256_add_ps(t, one), up);
    }
};

struct op_sqr {
    static constexpr bool has_vec = true;
    static float f(float x) { return x * x; }
    static __m256 vec(__m256 x) { return _mm256_mul_ps(x, x); }
};

struct op_sqrt {
    static constexpr bool has_vec = true;
    // Square root is correctly rounded in both forms, so f and vec agree bit for bit. Negative
    // inputs give NaN, and -0 stays -0.
    static float f(float x) { return sqrtf(x); }
    static __m256 vec(__m256 x) { return _mm256_sqrt_ps(x); }
};

// Functions of the C library: one call per element.
struct op_scalar_only {
    // False keeps unary_row in its scalar loop. The identity vec below exists because unary_row
    // tests has_vec with a plain if, so the call to Op::vec must compile even where it does not
    // run.
    static constexpr bool has_vec = false;
    static __m256 vec(__m256 x) { return x; }
};

struct op_tanh : op_scalar_only { static float f(float x) { return tanhf(x); } };
// expm1f keeps the digits that expf(x) - 1 would lose to cancellation for small negative x. NaN
// fails the comparison and passes through expm1f.
struct op_elu : op_scalar_only { static float f(float x) { return x > 0.0f ? x : expm1f(x); } };
// For a large negative x, expf(-x) overflows to infinity and the quotient becomes 0, the correct
// limit, so no clamp is needed.
struct op_sigmoid : op_scalar_only { static float f(float x) { return 1.0f / (expf(-x) + 1.0f); } };
struct op_exp : op_scalar_only { static float f(float x) { return expf(x); } };
struct op_expm1 : op_scalar_only { static float f(float x) { return expf(x) - 1.0f; } };
// Above 20 the exact result exceeds x by less than e^-20, about 2e-9, far below the float spacing
// there (about 1.9e-6), so x is already the rounded answer. The cut also keeps expf from
// overflowing for large x.
struct op_softplus : op_scalar_only { static float f(float x) { return x > 20.0f ? x : log1pf(expf(x)); } };
struct op_log : op_scalar_only { static float f(float x) { return logf(x); } };
struct op_sin : op_scalar_only { static float f(float x) { return sinf(x); } };
struct op_cos : op_scalar_only { static float f(float x) { return cosf(x); } };

// XIELU parameter record, in the order of op_params[1..4].
struct xielu_params {
    float a_n;
    float a_p;
    float b;
    float eps;
};

// Quadratic a_p * x * x + b * x above zero: a_p = 0.5, b = 1, x = 2 gives 2 + 2 = 4.
inline float xielu(float x, const xielu_params & p) {
    if (x > 0.0f) {
        return (x * p.a_p) * x + x * p.b;
    }
    // Zero, negatives and NaN come here. fminf caps the exponent argument at eps; x = -1 with a_n
    // = 1, b = 0 and eps near zero gives (-0.632 + 1) * 1 = 0.368. fminf drops a NaN, but the
    // subtraction of x restores it.
    return (expm1f(fminf(x, p.eps)) - x) * p.a_n + x * p.b;
}

// ---------------------------------------------------------------------------------------------
// row loops
// ---------------------------------------------------------------------------------------------

template <typename Op, typename src0_t, typename dst_t>
inline void unary_row(int64_t n, dst_t * y, const src0_t * x) {
    // j carries over from the block loop to the scalar one: n = 19 handles 0..15 in two blocks and
    // 16..18 singly. Each element or block is loaded before its own position is stored, so with
    // equal element types y may be the same row as x.
    int64_t j = 0;
    if (Op::has_vec) {
        for (; j + 8 <= n; j += 8) {
            io<dst_t>::store8(y + j, Op::vec(io<src0_t>::load8(x + j)));
        }
    }
    for (; j < n; ++j) {
        io<dst_t>::store(y + j, Op::f(io<src0_t>::load(x + j)));
    }
}

// Calls row(n, y, x) on every row of this thread's share: x a row of src0, y the same row of dst.
template <typename src0_t, typename dst_t, typename Row>
void for_each_unary_row(const nabla_compute_params * params, nabla_tensor * dst, Row row) {
    const nabla_tensor * src0 = dst->src[0];

    const size_t nb0  = dst->nb[0];
    const size_t nb00 = src0->nb[0];
    // The row functions index x and y as plain arrays, so elements must lie side by side in
    // dimension 0. Strides of the higher dimensions are free to differ between src0 and dst.
    NABLA_ASSERT(nb0 == sizeof(dst_t));
    NABLA_ASSERT(nb00 == sizeof(src0_t));

    // Row length comes from dst and row counts from src0; this relies on the same-shape assertion
    // that both callers make first.
    const int64_t ne0 = dst->ne[0];
    const int64_t ne1 = src0->ne[1];
    const int64_t ne2 = src0->ne[2];

    const nabla_cpu_row_range r = nabla_cpu_split_rows(nabla_nrows(src0), params->ith, params->nth);
    for (int64_t ir = r.ir0; ir < r.ir1; ++ir) {
        // Splits the flat row number into indices, dimension 1 running fastest. With ne1 = 4 and
        // ne2 = 3, row 17 gives i3 = 17 / 12 = 1, i2 = (17 - 12) / 4 = 1 and i1 = 17 - (3 + 1) * 4
        // = 1.
        const int64_t i3 = ir / (ne2 * ne1);
        const int64_t i2 = (ir - i3 * ne2 * ne1) / ne1;
        const int64_t i1 = ir - (i3 * ne2 + i2) * ne1;

        // The nb strides are in bytes, hence the arithmetic on char pointers before the cast to
        // the element type.
        const src0_t * x = (const src0_t *) ((const char *) src0->data + i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3]);
        dst_t *        y = (dst_t *) ((char *) dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
        row(ne0, y, x);
    }
}

// Binds one element function to the row walk. The lambda captures nothing, and Op is a
// compile-time type, so f and vec can be inlined into the loop.
template <typename Op, typename src0_t, typename dst_t>
void unary_op_rows(const nabla_compute_params * params, nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    NABLA_ASSERT(nabla_is_contiguous_rows(src0) && nabla_is_contiguous_rows(dst) && nabla_are_same_shape(src0, dst));
    for_each_unary_row<src0_t, dst_t>(params, dst,
                                      [](int64_t n, dst_t * y, const src0_t * x) { unary_row<Op>(n, y, x); });
}

// Counterpart of unary_op_rows for a function with run-time parameters: it asserts a different
// contiguity condition and handles elements one at a time. Capturing p by reference is enough
// because the rows are processed before this call returns.
template <typename src0_t, typename dst_t>
void unary_op_functor_rows(const nabla_compute_params * params, nabla_tensor * dst, const xielu_params & p) {
    const nabla_tensor * src0 = dst->src[0];
    NABLA_ASSERT(nabla_is_contiguous_1(src0) && nabla_is_contiguous_1(dst) && nabla_are_same_shape(src0, dst));
    for_each_unary_row<src0_t, dst_t>(params, dst, [&p](int64_t n, dst_t * y, const src0_t * x) {
        for (int64_t j = 0; j < n; ++j) {
            io<dst_t>::store(y + j, xielu(io<src0_t>::load(x + j), p));
        }
    });
}

// Names both types on stderr before aborting. Being noreturn, it lets the dispatchers end in a
// plain else.
[[noreturn]] void unsupported_types(const char * who, const nabla_tensor * dst) {
    fprintf(stderr, "%s: unsupported types: dst: %s, src0: %s\n", who, nabla_type_name(dst->type),
            nabla_type_name(dst->src[0]->type));
    NABLA_ABORT("fatal error");
}

// Turns the run-time type tags into template arguments once per call, so the row loops contain no
// type tests. The output has either the input's type or f32; narrowing pairs such as f32 to f16
// reach the else branch.
template <typename Op>
void unary_op(const nabla_compute_params * params, nabla_tensor * dst) {
    const nabla_type t0 = dst->src[0]->type;
    const nabla_type td = dst->type;
    if (t0 == NABLA_TYPE_F32 && td == NABLA_TYPE_F32) {
        unary_op_rows<Op, float, float>(params, dst);
    } else if (t0 == NABLA_TYPE_F16 && td == NABLA_TYPE_F16) {
        unary_op_rows<Op, nabla_fp16_t, nabla_fp16_t>(params, dst);
    } else if (t0 == NABLA_TYPE_F16 && td == NABLA_TYPE_F32) {
        unary_op_rows<Op, nabla_fp16_t, float>(params, dst);
    } else if (t0 == NABLA_TYPE_BF16 && td == NABLA_TYPE_BF16) {
        unary_op_rows<Op, nabla_bf16_t, nabla_bf16_t>(params, dst);
    } else if (t0 == NABLA_TYPE_BF16 && td == NABLA_TYPE_F32) {
        unary_op_rows<Op, nabla_bf16_t, float>(params, dst);
    } else {
        unsupported_types("unary_op", dst);
    }
}

void unary_op_functor_xielu(const nabla_compute_params * params, nabla_tensor * dst) {
    xielu_params p;
    // memcpy takes the stored bits as a float; an assignment would convert the value if the slots
    // have another type. Slot 0 is not read here.
    memcpy(&p.a_n, &dst->op_params[1], sizeof(float));
    memcpy(&p.a_p, &dst->op_params[2], sizeof(float));
    memcpy(&p.b,   &dst->op_params[3], sizeof(float));
    memcpy(&p.eps, &dst->op_params[4], sizeof(float));

    const nabla_type t0 = dst->src[0]->type;
    const nabla_type td = dst->type;
    // Accepts the same five pairs as unary_op, in a separate chain, so support for a new pair has
    // to be added in both places.
    if (t0 == NABLA_TYPE_F32 && td == NABLA_TYPE_F32) {
        unary_op_functor_rows<float, float>(params, dst, p);
    } else if (t0 == NABLA_TYPE_F16 && td == NABLA_TYPE_F16) {
        unary_op_functor_rows<nabla_fp16_t, nabla_fp16_t>(params, dst, p);
    } else if (t0 == NABLA_TYPE_F16 && td == NABLA_TYPE_F32) {
        unary_op_functor_rows<nabla_fp16_t, float>(params, dst, p);
    } else if (t0 == NABLA_TYPE_BF16 && td == NABLA_TYPE_BF16) {
        unary_op_functor_rows<nabla_bf16_t, nabla_bf16_t>(params, dst, p);
    } else if (t0 == NABLA_TYPE_BF16 && td == NABLA_TYPE_F32) {
        unary_op_functor_rows<nabla_bf16_t, float>(params, dst, p);
    } else {
        unsupported_types("unary_op_functor", dst);
    }
}

} // namespace

// Pastes name into the exported function name declared in the header. It is expanded outside the
// unnamed namespace to give the functions external linkage, while the op types stay private to
// this file.
#define NABLA_UNARY_ENTRY(name, op)                                                                       \
    void nabla_compute_forward_##name(const struct nabla_compute_params * params, struct nabla_tensor * dst) { \
        unary_op<op>(params, dst);                                                                        \
    }

// Each entry instantiates unary_op, and with it the five typed row loops, for its element
// function. A new operation needs an op struct, a line here and a prototype in the header.
NABLA_UNARY_ENTRY(sqr, op_sqr)
NABLA_UNARY_ENTRY(sqrt, op_sqrt)
NABLA_UNARY_ENTRY(log, op_log)
NABLA_UNARY_ENTRY(sin, op_sin)
NABLA_UNARY_ENTRY(cos, op_cos)
NABLA_UNARY_ENTRY(abs, op_abs)
NABLA_UNARY_ENTRY(sgn, op_sgn)
NABLA_UNARY_ENTRY(neg, op_neg)
NABLA_UNARY_ENTRY(step, op_step)
NABLA_UNARY_ENTRY(tanh, op_tanh)
NABLA_UNARY_ENTRY(elu, op_elu)
NABLA_UNARY_ENTRY(relu, op_relu)
NABLA_UNARY_ENTRY(sigmoid, op_sigmoid)
NABLA_UNARY_ENTRY(hardswish, op_hardswish)
NABLA_UNARY_ENTRY(hardsigmoid, op_hardsigmoid)
NABLA_UNARY_ENTRY(exp, op_exp)
NABLA_UNARY_ENTRY(expm1, op_expm1)
NABLA_UNARY_ENTRY(softplus, op_softplus)
NABLA_UNARY_ENTRY(floor, op_floor)
NABLA_UNARY_ENTRY(ceil, op_ceil)
NABLA_UNARY_ENTRY(round, op_round)
NABLA_UNARY_ENTRY(trunc, op_trunc)

void nabla_compute_forward_xielu(const struct nabla_compute_params * params, struct nabla_tensor * dst) {
    // Written out instead of using the macro because the function needs parameters read from the
    // node, which the static f of an op struct cannot receive.
    unary_op_functor_xielu(params, dst);
}
