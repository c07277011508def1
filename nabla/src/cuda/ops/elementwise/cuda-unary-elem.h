/*
 * Computes one output element per call, from a flat thread index to the stored result. A thread
 * function drops indices past the element count, finds the source element, widens it to float,
 * applies a functor or a parameterised formula, and narrows the result back to the storage type.
 * The formulas work on plain floats and know nothing of types or layout, so a new element type
 * does not touch them. The unary threads use one index for both sides or unpack it through byte
 * strides, the gated ones split it into row and column, and the clamp splits it into four
 * dimensions. The parameter structs are filled by the host plans, and their units (bytes or
 * elements) must match the arithmetic here.
 */
#pragma once
// The element functions of the unary, gated and clamp kernels and what one thread of each kernel
// does, written once for the device and the host: kernels (unary-*.cu, glu.cu, clamp.cu) call the
// threads with their built-in index, tests run them on host memory against the CPU backend. The
// matrix-vector epilogues take the gated forms from here too.
//
// On the device exp, log, sin, cos and division are the hardware approximations (exp as the
// base-2 exponential of x log2(e), log as the base-2 logarithm times ln 2); the host uses the C
// library, so host runs are the correctly rounded reference of the same formulas.
#include "core/cuda-fastdiv.h"
#include "ops/convert/cuda-cpy-elem.h"

#include <math.h>
#include <stdint.h>

NABLA_HOST_DEVICE inline float nabla_cuda_fexp(float x) {
#if defined(__CUDA_ARCH__)
    return __expf(x);
#else
    return expf(x);
#endif
}

NABLA_HOST_DEVICE inline float nabla_cuda_flog(float x) {
#if defined(__CUDA_ARCH__)
    return __logf(x);
#else
    return logf(x);
#endif
}

NABLA_HOST_DEVICE inline float nabla_cuda_fsin(float x) {
#if defined(__CUDA_ARCH__)
    return __sinf(x);
#else
    return sinf(x);
#endif
}

NABLA_HOST_DEVICE inline float nabla_cuda_fcos(float x) {
#if defined(__CUDA_ARCH__)
    return __cosf(x);
#else
    return cosf(x);
#endif
}

NABLA_HOST_DEVICE inline float nabla_cuda_fdiv(float a, float b) {
#if defined(__CUDA_ARCH__)
    return __fdividef(a, b);
#else
    return a / b;
#endif
}

#define NABLA_CUDA_GELU_C1    0.79788456080286535587989211986876f   // sqrt(2 / pi)
#define NABLA_CUDA_GELU_C2    0.044715f
// Negative because it multiplies x directly inside the exponential: op_gelu_quick is x / (1 +
// exp(-1.702 x)).
#define NABLA_CUDA_GELU_QUICK -1.702f
#define NABLA_CUDA_SQRT_2_INV 0.70710678118654752440084436210484f

// ---------------------------------------------------------------------------------------------
// functors: float to float, one per function of the unary table
// ---------------------------------------------------------------------------------------------

#define NABLA_CUDA_FUNCTOR(name, expr)                      \
    struct name {                                           \
        static NABLA_HOST_DEVICE float f(float x) { expr; } \
    };

// Comparisons with NaN are false, so op_sgn and op_step also give 0 for NaN, while op_elu falls
// through to expm1f and keeps it. op_softplus returns x itself above 20, where log1p(exp(x))
// exceeds x by about 2e-9, too little for a float of that size to show; this also keeps the
// exponential from overflowing for large x.
NABLA_CUDA_FUNCTOR(op_abs, return fabsf(x))
NABLA_CUDA_FUNCTOR(op_sgn, return x > 0.0f ? 1.0f : (x < 0.0f ? -1.0f : 0.0f))
NABLA_CUDA_FUNCTOR(op_neg, return -x)
NABLA_CUDA_FUNCTOR(op_step, return x > 0.0f ? 1.0f : 0.0f)
NABLA_CUDA_FUNCTOR(op_tanh, return tanhf(x))
NABLA_CUDA_FUNCTOR(op_elu, return x > 0.0f ? x : expm1f(x))
NABLA_CUDA_FUNCTOR(op_relu, return x > 0.0f ? x : 0.0f)   // NaN fails the test: 0
NABLA_CUDA_FUNCTOR(op_sigmoid, return nabla_cuda_fdiv(1.0f, 1.0f + nabla_cuda_fexp(-x)))
NABLA_CUDA_FUNCTOR(op_gelu,
                   return (0.5f * x) * (1.0f + tanhf((NABLA_CUDA_GELU_C1 * x) * (1.0f + (NABLA_CUDA_GELU_C2 * x) * x))))
NABLA_CUDA_FUNCTOR(op_gelu_quick, return x * nabla_cuda_fdiv(1.0f, 1.0f + nabla_cuda_fexp(NABLA_CUDA_GELU_QUICK * x)))
NABLA_CUDA_FUNCTOR(op_silu, return nabla_cuda_fdiv(x, 1.0f + nabla_cuda_fexp(-x)))
NABLA_CUDA_FUNCTOR(op_hardswish, return x * fminf(1.0f, fmaxf(0.0f, nabla_cuda_fdiv(x + 3.0f, 6.0f))))
NABLA_CUDA_FUNCTOR(op_hardsigmoid, return fminf(1.0f, fmaxf(0.0f, nabla_cuda_fdiv(x + 3.0f, 6.0f))))
NABLA_CUDA_FUNCTOR(op_exp, return nabla_cuda_fexp(x))
NABLA_CUDA_FUNCTOR(op_expm1, return expm1f(x))
NABLA_CUDA_FUNCTOR(op_softplus, return x > 20.0f ? x : log1pf(nabla_cuda_fexp(x)))
NABLA_CUDA_FUNCTOR(op_gelu_erf, return (0.5f * x) * (1.0f + erff(x * NABLA_CUDA_SQRT_2_INV)))
NABLA_CUDA_FUNCTOR(op_floor, return floorf(x))
NABLA_CUDA_FUNCTOR(op_ceil, return ceilf(x))
NABLA_CUDA_FUNCTOR(op_round, return roundf(x))   // halves away from zero
NABLA_CUDA_FUNCTOR(op_trunc, return truncf(x))
NABLA_CUDA_FUNCTOR(op_sqr, return x * x)
NABLA_CUDA_FUNCTOR(op_sqrt, return sqrtf(x))
NABLA_CUDA_FUNCTOR(op_sin, return nabla_cuda_fsin(x))
NABLA_CUDA_FUNCTOR(op_cos, return nabla_cuda_fcos(x))
NABLA_CUDA_FUNCTOR(op_log, return nabla_cuda_flog(x))
// relu then square, for the fused RELU -> SQR pair
NABLA_CUDA_FUNCTOR(op_relu_sqr, const float r = x > 0.0f ? x : 0.0f; return r * r)

#undef NABLA_CUDA_FUNCTOR

// The 26 functors of the unary kernels, in the order of their entries.
// clang-format off
#define NABLA_CUDA_UNARY_FUNCTORS(X) \
    X(op_abs) X(op_sgn) X(op_neg) X(op_step) X(op_tanh) X(op_elu) X(op_relu) \
    X(op_sigmoid) X(op_gelu) X(op_gelu_quick) X(op_silu) X(op_hardswish) X(op_hardsigmoid) X(op_exp) \
    X(op_expm1) X(op_softplus) X(op_gelu_erf) X(op_floor) X(op_ceil) X(op_round) X(op_trunc) \
    X(op_sqr) X(op_sqrt) X(op_sin) X(op_cos) X(op_log)
// clang-format on

// The functors of the gated kernels.
#define NABLA_CUDA_GATED_FUNCTORS(X) \
    X(op_relu) X(op_gelu) X(op_silu) X(op_gelu_erf) X(op_gelu_quick) X(op_sigmoid) X(op_softplus)

// ---------------------------------------------------------------------------------------------
// formulas with parameters
// ---------------------------------------------------------------------------------------------

struct nabla_cuda_xielu_params {
    // nabla_cuda_xielu_params_of fills this by position, so the field order must stay in step with
    // the op_params slots it reads.
    float alpha_n, alpha_p, beta, eps;
};

// Both branches are evaluated and blended: a NaN or infinity of the branch not taken shows.
NABLA_HOST_DEVICE inline float nabla_cuda_xielu(float x, const nabla_cuda_xielu_params & p) {
    // g selects the branch as a factor of 1 or 0; x = 0 counts as the negative side.
    const float g = x > 0.0f ? 1.0f : 0.0f;
    // The positive side is alpha_p x^2 + beta x: x = 2, alpha_p = 0.5, beta = 1 gives 2 + 2 * 1 =
    // 4.
    const float y_pos = x * p.beta + x * (x * p.alpha_p);
    // This is computed for positive x too. The cap at eps keeps expm1f from growing with x:
    // without it x = 100 would give infinity, and infinity times the zero weight below is NaN.
    const float y_neg = (expm1f(fminf(x, p.eps)) - x) * p.alpha_n + x * p.beta;
    return y_pos * g + (1.0f - g) * y_neg;
}

NABLA_HOST_DEVICE inline float nabla_cuda_leaky_relu(float x, float slope) {
    // One of the two terms is zero for any number, so no branch is needed: slope 0.1 maps -2 to
    // 0.1 * -2 + 0 = -0.2 and 3 to 0 + 3. fminf and fmaxf return their other argument for NaN, so
    // with a finite slope a NaN input gives 0.
    return fmaf(slope, fminf(x, 0.0f), fmaxf(x, 0.0f));
}

NABLA_HOST_DEVICE inline float nabla_cuda_swiglu_oai(float a, float b, float alpha, float limit) {
    // The activated input is capped only from above; its negative side already fades through the
    // sigmoid. The gate is clamped on both sides.
    const float ac = fminf(a, limit);
    const float bc = fmaxf(fminf(b, limit), -limit);
    // The value is ac * sigmoid(alpha * ac) * (bc + 1). With limit 7, a = 10 and b = -9 become 7
    // and -7, so the last factor is -6; a gate of 0 passes the activated value unchanged.
    return nabla_cuda_fdiv(ac, 1.0f + nabla_cuda_fexp(-(ac * alpha))) * (bc + 1.0f);
}

NABLA_HOST_DEVICE inline float nabla_cuda_swiglu_clamp(float a, float b, float limit) {
    const float ac = fminf(a, limit);
    const float bc = fmaxf(fminf(b, limit), -limit);
    // Unlike the form above there is no alpha and no added 1, so a gate of 0 gives 0.
    return bc * nabla_cuda_fdiv(ac, 1.0f + nabla_cuda_fexp(-ac));
}

// SiLU gradient: d the incoming gradient, x the forward input.
NABLA_HOST_DEVICE inline float nabla_cuda_silu_back(float d, float x) {
    // With s = sigmoid(x), the derivative of x * s is s + x * s * (1 - s), factored here as s * (1
    // + x * (1 - s)). At x = 0, s is 0.5 and the result is d / 2.
    const float s = nabla_cuda_fdiv(1.0f, 1.0f + nabla_cuda_fexp(-x));
    return (d * s) * fmaf(x, 1.0f - s, 1.0f);
}

// ---------------------------------------------------------------------------------------------
// threads of the unary kernels (i the flat thread index)
// ---------------------------------------------------------------------------------------------

template <int type> using nabla_cuda_storage = typename nabla_cuda_elem<type>::storage;

// Source and destination are both dense and share the index i. Only for a contiguous source; other
// layouts need the strided thread.
template <typename Op, int type>
NABLA_HOST_DEVICE inline void nabla_cuda_unary_thread(int32_t i, const void * src, void * dst, int32_t k) {
    // The grid is rounded up to whole blocks, so the last block may hold threads beyond k. They
    // must leave before touching memory.
    if (i >= k) {
        return;
    }
    const float x = nabla_cuda_elem_to_f32<type>(((const nabla_cuda_storage<type> *) src)[i]);
    ((nabla_cuda_storage<type> *) dst)[i] = nabla_cuda_elem_from_f32<type>(Op::f(x));
}

// A strided source written densely in its logical order.
struct nabla_cuda_unary_strides {
    // There is no ne3: the outermost index is whatever quotient remains after the three divisions.
    int64_t ne0, ne1, ne2;
    // Distances in bytes, as a tensor's nb holds them, unlike the gated and clamp arguments, which
    // count elements.
    uint64_t nb0, nb1, nb2, nb3;
};

// Only the source is addressed through strides; the result goes to dst[i], so the destination must
// be dense.
template <typename Op, int type>
NABLA_HOST_DEVICE inline void nabla_cuda_unary_strided_thread(int32_t i, const void * src, void * dst, int32_t k,
                                                              const nabla_cuda_unary_strides & s) {
    if (i >= k) {
        return;
    }
    // Peels off dimensions from the fastest up. With ne0 = 4, ne1 = 3, ne2 = 2, index 17 gives i0
    // = 1 and t = 4, then i1 = 1 and u = 1, then i2 = 1 and i3 = 0; back again, 1 + 1 * 4 + 1 * 12
    // = 17.
    const int64_t i0 = i % s.ne0;
    const int64_t t = i / s.ne0;
    const int64_t i1 = t % s.ne1;
    const int64_t u = t / s.ne1;
    const int64_t i2 = u % s.ne2;
    const int64_t i3 = u / s.ne2;
    // The offset is added to a char pointer because the strides are bytes; the cast to the element
    // type comes only afterwards.
    const char * p = (const char *) src + i0 * s.nb0 + i1 * s.nb1 + i2 * s.nb2 + i3 * s.nb3;
    const float x = nabla_cuda_elem_to_f32<type>(*(const nabla_cuda_storage<type> *) p);
    ((nabla_cuda_storage<type> *) dst)[i] = nabla_cuda_elem_from_f32<type>(Op::f(x));
}

// Needs a contiguous source, which nabla_cuda_plan_xielu asserts, since i indexes both sides.
template <int type>
NABLA_HOST_DEVICE inline void nabla_cuda_xielu_thread(int32_t i, const void * src, void * dst, int32_t k,
                                                      const nabla_cuda_xielu_params & p) {
    if (i < k) {
        const float x = nabla_cuda_elem_to_f32<type>(((const nabla_cuda_storage<type> *) src)[i]);
        ((nabla_cuda_storage<type> *) dst)[i] = nabla_cuda_elem_from_f32<type>(nabla_cuda_xielu(x, p));
    }
}

// Reads and writes the same index, so both buffers must be dense; threads with i >= k do nothing.
template <int type>
NABLA_HOST_DEVICE inline void nabla_cuda_leaky_relu_thread(int32_t i, const void * src, void * dst, int32_t k,
                                                           float slope) {
    if (i < k) {
        const float x = nabla_cuda_elem_to_f32<type>(((const nabla_cuda_storage<type> *) src)[i]);
        ((nabla_cuda_storage<type> *) dst)[i] = nabla_cuda_elem_from_f32<type>(nabla_cuda_leaky_relu(x, slope));
    }
}

// ---------------------------------------------------------------------------------------------
// threads of the gated kernels: dst[i] = f(x[row o0 + col]) g[row o1 + col], n values per row
// ---------------------------------------------------------------------------------------------

struct nabla_cuda_gated_args {
    // k is the number of outputs and n the values per output row; o0 and o1 are the distances, in
    // elements, between row starts of x and g.
    int64_t k, n, o0, o1;
};

// Shared body of the gated threads: f receives the two widened floats and returns the value to
// store. The index is 64 bits wide because the gated plans limit the number of blocks, not the
// element count, to an int.
template <int type, typename F>
NABLA_HOST_DEVICE inline void nabla_cuda_gated_apply(int64_t i, const void * x, const void * g, void * dst,
                                                     const nabla_cuda_gated_args & a, F && f) {
    if (i >= a.k) {
        return;
    }
    // With n = 4 and o0 = 8, as when both halves lie in one source of 8 values per row, index 6 is
    // row 1, column 2 and reads x[10], while the output stays packed at dst[6].
    const int64_t row = i / a.n;
    const int64_t col = i % a.n;
    const float av = nabla_cuda_elem_to_f32<type>(((const nabla_cuda_storage<type> *) x)[row * a.o0 + col]);
    const float bv = nabla_cuda_elem_to_f32<type>(((const nabla_cuda_storage<type> *) g)[row * a.o1 + col]);
    ((nabla_cuda_storage<type> *) dst)[i] = nabla_cuda_elem_from_f32<type>(f(av, bv));
}

template <typename Op, int type>
NABLA_HOST_DEVICE inline void nabla_cuda_gated_thread(int64_t i, const void * x, const void * g, void * dst,
                                                      const nabla_cuda_gated_args & a) {
    // Only the x operand passes through Op; the g operand multiplies as it is. Swapping x and g in
    // the plan therefore changes the result.
    nabla_cuda_gated_apply<type>(i, x, g, dst, a, [](float av, float bv) { return Op::f(av) * bv; });
}

NABLA_HOST_DEVICE inline void nabla_cuda_swiglu_oai_thread(int64_t i, const void * x, const void * g, void * dst,
                                                           const nabla_cuda_gated_args & a, float alpha, float limit) {
    // Fixed to F32, the one type nabla_cuda_plan_glu accepts for this kind.
    nabla_cuda_gated_apply<NABLA_TYPE_F32>(
        i, x, g, dst, a, [alpha, limit](float av, float bv) { return nabla_cuda_swiglu_oai(av, bv, alpha, limit); });
}

template <int type>
NABLA_HOST_DEVICE inline void nabla_cuda_swiglu_clamp_thread(int64_t i, const void * x, const void * g, void * dst,
                                                             const nabla_cuda_gated_args & a, float limit) {
    nabla_cuda_gated_apply<type>(i, x, g, dst, a,
                                 [limit](float av, float bv) { return nabla_cuda_swiglu_clamp(av, bv, limit); });
}

// The gradient, the forward input and the result are indexed alike, so the three buffers must be
// dense and hold k elements.
template <int type>
NABLA_HOST_DEVICE inline void nabla_cuda_silu_back_thread(int32_t i, const void * grad, const void * x, void * dst,
                                                          int32_t k) {
    if (i < k) {
        const float d = nabla_cuda_elem_to_f32<type>(((const nabla_cuda_storage<type> *) grad)[i]);
        const float xv = nabla_cuda_elem_to_f32<type>(((const nabla_cuda_storage<type> *) x)[i]);
        ((nabla_cuda_storage<type> *) dst)[i] = nabla_cuda_elem_from_f32<type>(nabla_cuda_silu_back(d, xv));
    }
}

// ---------------------------------------------------------------------------------------------
// clamp: rows packed, other dimensions strided; indices split by fast division
// ---------------------------------------------------------------------------------------------

struct nabla_cuda_clamp_args {
    uint32_t k;
    // The z component holds the divisor itself, which the thread multiplies back to get
    // remainders.
    uint3 ne0, ne1, ne2;   // fast-division triples
    // Source strides of dimensions 1 to 3, in elements; the next line holds the destination's.
    // Dimension 0 has none because rows are packed.
    uint32_t s01, s02, s03;
    uint32_t s1, s2, s3;
};

template <int type>
NABLA_HOST_DEVICE inline void nabla_cuda_clamp_thread(uint32_t i, const void * src, void * dst,
                                                      nabla_cuda_storage<type> vmin, nabla_cuda_storage<type> vmax,
                                                      const nabla_cuda_clamp_args & a) {
    if (i >= a.k) {
        return;
    }
    // Each remainder is the dividend minus quotient times divisor, so no second division is
    // needed. The last division yields i3 as its quotient and i2 as its remainder.
    const uint32_t q0 = nabla_cuda_fastdiv(i, a.ne0);
    const uint32_t i0 = i - q0 * a.ne0.z;
    const uint32_t q1 = nabla_cuda_fastdiv(q0, a.ne1);
    const uint32_t i1 = q0 - q1 * a.ne1.z;
    const uint32_t i3 = nabla_cuda_fastdiv(q1, a.ne2);
    const uint32_t i2 = q1 - i3 * a.ne2.z;
    // The indices are widened before multiplying, since a strided offset can pass 32 bits even
    // when the element count does not. Source and destination offsets are separate because their
    // row spacing may differ.
    const int64_t is = (int64_t) i0 + (int64_t) i1 * a.s01 + (int64_t) i2 * a.s02 + (int64_t) i3 * a.s03;
    const int64_t id = (int64_t) i0 + (int64_t) i1 * a.s1 + (int64_t) i2 * a.s2 + (int64_t) i3 * a.s3;
    const float x = nabla_cuda_elem_to_f32<type>(((const nabla_cuda_storage<type> *) src)[is]);
    const float lo = nabla_cuda_elem_to_f32<type>(vmin);
    // The lower bound is applied first, so if lo exceeds hi the result is hi. A NaN x is replaced
    // by lo in fmaxf.
    const float hi = nabla_cuda_elem_to_f32<type>(vmax);
    ((nabla_cuda_storage<type> *) dst)[id] = nabla_cuda_elem_from_f32<type>(fminf(fmaxf(x, lo), hi));
}
