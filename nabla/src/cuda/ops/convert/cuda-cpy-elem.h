/*
 * Converts single values between element types by way of f32, packs 32 floats into one quantized
 * block, and unpacks a block into 32 floats. nabla_cuda_cpy_convert chains nabla_cuda_elem_to_f32
 * and nabla_cuda_elem_from_f32, both typed by nabla_cuda_elem. The quantizers work in two passes:
 * the first finds the range and derives a scale, the second turns the values into codes with the
 * reciprocal of that scale before its rounding to f16. nabla_cuda_cpy_block selects a quantizer by
 * type, and nabla_cuda_dequantize_block_32 goes the other way through the pair decoders.
 */
#pragma once
// The element conversions and block quantizers of the CUDA copy, written once for the device and
// the host (tests run them against the CPU's converters and quantizers).
#include "cuda-block-decode.h"

#include <cuda_bf16.h>
#include <cuda_fp16.h>

#include <math.h>
#include <stdint.h>

// ---------------------------------------------------------------------------------------------
// elements
// ---------------------------------------------------------------------------------------------

template <int type> struct nabla_cuda_elem;
template <> struct nabla_cuda_elem<NABLA_TYPE_F32> { using storage = float; };
template <> struct nabla_cuda_elem<NABLA_TYPE_F16> { using storage = half; };
template <> struct nabla_cuda_elem<NABLA_TYPE_BF16> { using storage = nv_bfloat16; };
// The raw E4M3 code; arithmetic on this byte means nothing until it is decoded.
template <> struct nabla_cuda_elem<NABLA_TYPE_F8_E4M3> { using storage = uint8_t; };
template <> struct nabla_cuda_elem<NABLA_TYPE_I16> { using storage = int16_t; };
template <> struct nabla_cuda_elem<NABLA_TYPE_I32> { using storage = int32_t; };

// B bytes moved as one aligned unit (one vector load or store on the device)
template <int B> struct alignas(B) nabla_cuda_bytes { uint8_t b[B]; };

// E4M3 of a float: sign kept, NaN 0x7F, magnitudes of 448 and above (infinities too) saturate to
// 448 (0x7E), the rest round to nearest even, into subnormals (steps of 2^-9) below 2^-6.
NABLA_HOST_DEVICE inline uint8_t nabla_cuda_fp32_to_e4m3(float x) {
    const uint32_t u = nabla_fp32_to_bits(x);
    const uint8_t sign = (uint8_t) ((u >> 24) & 0x80);
    const uint32_t a = u & 0x7FFFFFFFu;
    // NaN patterns lie above infinity, so they must be caught before the saturation test, which
    // would turn them into 448.
    if (a > 0x7F800000u) {
        return 0x7F;
    }
    // With the sign removed, the bit patterns order like the magnitudes, so an integer compare is
    // enough.
    if (a >= 0x43E00000u) {   // 448
        return sign | 0x7E;
    }
    if (a < 0x3C800000u) {   // 2^-6: |x| * 2^9 is exact, and 8 is the smallest normal code
        // 2^-7 gives 4, a subnormal code. A value just under 2^-6 may round up to 8, which is
        // already the right normal code. rintf takes ties to even in the default rounding mode.
        return sign | (uint8_t) rintf(nabla_bits_to_fp32(a) * 512.0f);
    }
    // Keeps the top 3 of 23 mantissa bits and rounds on the other 20. For 1.9375, r is 7 and rest
    // is exactly half, so the odd r goes up to 8.
    const uint32_t mant = a & 0x7FFFFFu;
    uint32_t r = mant >> 20;
    const uint32_t rest = mant & 0xFFFFFu;
    if (rest > 0x80000u || (rest == 0x80000u && (r & 1))) {
        r++;   // a carry moves into the exponent
    }
    // Adding r instead of or-ing it lets the carry through: 1.9375 gives (7 << 3) + 8 = 64, the
    // code of 2.0. Just below 448 the sum is (15 << 3) + 6 = 0x7E, still short of the NaN code.
    const uint32_t code = ((((a >> 23) - 127 + 7)) << 3) + r;
    return sign | (uint8_t) (code > 0x7E ? 0x7E : code);
}

template <int type> NABLA_HOST_DEVICE inline float nabla_cuda_elem_to_f32(typename nabla_cuda_elem<type>::storage v) {
    if constexpr (type == NABLA_TYPE_F32) {
        return v;
    } else if constexpr (type == NABLA_TYPE_F16) {
        return __half2float(v);
    } else if constexpr (type == NABLA_TYPE_BF16) {
        return __bfloat162float(v);
    } else if constexpr (type == NABLA_TYPE_F8_E4M3) {
        return nabla_fp8_e4m3_to_fp32(v);
    } else {
#if defined(__CUDA_ARCH__)
        // Integers beyond 2^24 may not fit a float and round to nearest even: 16777217 becomes
        // 16777216.
        return __int2float_rn(v);
#else
        return (float) v;
#endif
    }
}

template <int type> NABLA_HOST_DEVICE inline typename nabla_cuda_elem<type>::storage nabla_cuda_elem_from_f32(float v) {
    if constexpr (type == NABLA_TYPE_F32) {
        return v;
    } else if constexpr (type == NABLA_TYPE_F16) {
        return __float2half_rn(v);
    } else if constexpr (type == NABLA_TYPE_BF16) {
        return __float2bfloat16_rn(v);
    } else if constexpr (type == NABLA_TYPE_F8_E4M3) {
        return nabla_cuda_fp32_to_e4m3(v);
    } else {
        // toward zero, saturating; NaN gives 0
        static_assert(type == NABLA_TYPE_I32, "floats convert only to i32");
#if defined(__CUDA_ARCH__)
        return __float2int_rz(v);
#else
        // In C++ a cast of NaN or of an out-of-range float to int is undefined, so the host spells
        // out what the device instruction returns.
        if (v != v) {
            return 0;
        }
        // 2147483647 has no float of its own; the next float below 2^31 is 2147483520, so this
        // compare catches exactly the values that are too large.
        if (v >= 2147483648.0f) {
            return 2147483647;
        }
        // Strict, because -2^31 is a float and casts exactly.
        if (v < -2147483648.0f) {
            return (-2147483647 - 1);
        }
        return (int32_t) v;
#endif
    }
}

// One element of a copy: a bit copy within a type, else through f32.
template <int src_type, int dst_type>
NABLA_HOST_DEVICE inline typename nabla_cuda_elem<dst_type>::storage nabla_cuda_cpy_convert(
    typename nabla_cuda_elem<src_type>::storage v) {
    // A detour through f32 would round large i32 values, and for i16 the static_assert above would
    // stop the build.
    if constexpr (src_type == dst_type) {
        return v;
    } else {
        return nabla_cuda_elem_from_f32<dst_type>(nabla_cuda_elem_to_f32<src_type>(v));
    }
}

// ---------------------------------------------------------------------------------------------
// block quantizers: 32 consecutive floats into one block; terms x * id + c are fused
// ---------------------------------------------------------------------------------------------

NABLA_HOST_DEVICE inline uint16_t nabla_cuda_f2h(float v) {
    // The blocks hold their scale and minimum as raw f16 bits.
    const __half_raw r = __float2half_rn(v);
    return r.x;
}

// A zero scale means a block of zeros, or of equal values in the min/max formats. The zero
// reciprocal then sends all values to the same code instead of producing infinities or NaN.
NABLA_HOST_DEVICE inline float nabla_cuda_recip_or_zero(float d) { return d != 0.0f ? 1.0f / d : 0.0f; }

// the value of largest magnitude with its sign (the first of equal magnitudes)
NABLA_HOST_DEVICE inline float nabla_cuda_signed_absmax(const float * x) {
    float amax = 0.0f, vmax = 0.0f;
    for (int j = 0; j < 32; ++j) {
        // The strict compare keeps the first of equal magnitudes and passes over NaN. A block of
        // zeros returns 0.
        if (amax < fabsf(x[j])) {
            amax = fabsf(x[j]);
            vmax = x[j];
        }
    }
    return vmax;
}

NABLA_HOST_DEVICE inline void nabla_cuda_quantize_q8_0_block(const float * x, block_q8_0 * y) {
    float amax = 0.0f;
    for (int j = 0; j < QK8_0; ++j) {
        amax = fmaxf(amax, fabsf(x[j]));
    }
    // Scales the largest magnitude to 127, so -128 is not used. With amax 2.54, d is 0.02 and 1.0
    // becomes 50.
    const float d = amax / 127;
    const float id = nabla_cuda_recip_or_zero(d);
    y->d = nabla_cuda_f2h(d);
    for (int j = 0; j < QK8_0; ++j) {
        y->qs[j] = (int8_t) roundf(nabla_cuda_mul(x[j], id));
    }
}

NABLA_HOST_DEVICE inline void nabla_cuda_quantize_q4_0_block(const float * x, block_q4_0 * y) {
    // Dividing by -8 puts the extreme value at -8, the end of the signed 4-bit range that reaches
    // further, whichever sign it has.
    const float d = nabla_cuda_signed_absmax(x) / -8;
    const float id = nabla_cuda_recip_or_zero(d);
    y->d = nabla_cuda_f2h(d);
    for (int j = 0; j < QK4_0 / 2; ++j) {
        // 8.5 is the offset 8 plus a half, so truncation rounds to nearest. For an extreme of -4,
        // id is 2: -4 gives 0.5 and code 0, while +4 gives 16.5, hence the clamp to 15 below.
        const int8_t q0 = (int8_t) (int) fmaf(x[j], id, 8.5f);
        const int8_t q1 = (int8_t) (int) fmaf(x[j + 16], id, 8.5f);
        // Element j takes the low nibble and element j + 16 the high one.
        y->qs[j] = (uint8_t) ((q0 < 15 ? q0 : 15) | (q1 < 15 ? q1 : 15) << 4);
    }
}

NABLA_HOST_DEVICE inline void nabla_cuda_quantize_q4_1_block(const float * x, block_q4_1 * y) {
    float mn = 3.40282347e38f, mx = -3.40282347e38f;
    for (int j = 0; j < QK4_1; ++j) {
        mn = fminf(mn, x[j]);
        mx = fmaxf(mx, x[j]);
    }
    // Fifteen steps span the range from minimum to maximum. With values from -1 to 2, d is 0.2,
    // and 0 becomes (0 + 1) * 5 + 0.5 = 5.5, code 5. Equal values all get code 0 and are carried
    // by m alone.
    const float d = (mx - mn) / 15;
    const float id = nabla_cuda_recip_or_zero(d);
    y->d = nabla_cuda_f2h(d);
    y->m = nabla_cuda_f2h(mn);
    for (int j = 0; j < QK4_1 / 2; ++j) {
        const int8_t q0 = (int8_t) (int) fmaf(x[j] - mn, id, 0.5f);
        const int8_t q1 = (int8_t) (int) fmaf(x[j + 16] - mn, id, 0.5f);
        y->qs[j] = (uint8_t) ((q0 < 15 ? q0 : 15) | (q1 < 15 ? q1 : 15) << 4);
    }
}

NABLA_HOST_DEVICE inline void nabla_cuda_quantize_q5_0_block(const float * x, block_q5_0 * y) {
    // As in q4_0, but with the extreme at -16. For an extreme of 8, d is -0.5: 8 gets code 0, 1
    // gets 14, and -8 reaches 32 and is clamped to 31.
    const float d = nabla_cuda_signed_absmax(x) / -16;
    const float id = nabla_cuda_recip_or_zero(d);
    y->d = nabla_cuda_f2h(d);
    uint32_t qh = 0;
    for (int j = 0; j < QK5_0 / 2; ++j) {
        int8_t q0 = (int8_t) (int) fmaf(x[j], id, 16.5f);
        int8_t q1 = (int8_t) (int) fmaf(x[j + 16], id, 16.5f);
        q0 = q0 < 31 ? q0 : 31;
        q1 = q1 < 31 ? q1 : 31;
        // Five bits do not fit a nibble, so the top bit goes to qh at the element's own index.
        // Code 21 at j = 3 stores nibble 5 and sets bit 3.
        y->qs[j] = (uint8_t) ((q0 & 15) | (q1 & 15) << 4);
        qh |= (uint32_t) ((q0 >> 4) & 1) << j;
        qh |= (uint32_t) ((q1 >> 4) & 1) << (j + 16);
    }
    // The bits are gathered in a local word and copied, which assumes no alignment of qh.
    memcpy(y->qh, &qh, 4);
}

NABLA_HOST_DEVICE inline void nabla_cuda_quantize_q5_1_block(const float * x, block_q5_1 * y) {
    float mn = x[0], mx = x[0];
    for (int j = 1; j < QK5_1; ++j) {
        mn = fminf(mn, x[j]);
        mx = fmaxf(mx, x[j]);
    }
    const float d = (mx - mn) / 31;
    const float id = nabla_cuda_recip_or_zero(d);
    y->d = nabla_cuda_f2h(d);
    y->m = nabla_cuda_f2h(mn);
    uint32_t qh = 0;
    for (int j = 0; j < QK5_1 / 2; ++j) {
        // Codes run from 0 to 31. The maximum comes to about 31.5 and truncates to 31, so it fits
        // five bits without a clamp.
        const uint32_t q0 = (uint32_t) fmaf(x[j] - mn, id, 0.5f);
        const uint32_t q1 = (uint32_t) fmaf(x[j + 16] - mn, id, 0.5f);
        y->qs[j] = (uint8_t) ((q0 & 15) | (q1 & 15) << 4);
        qh |= ((q0 >> 4) & 1) << j;
        qh |= ((q1 >> 4) & 1) << (j + 16);
    }
    memcpy(y->qh, &qh, 4);
}

// index of the iq4_nl level nearest to a scaled value
NABLA_HOST_DEVICE inline int nabla_cuda_iq4_nl_index(float v) {
    // The two early returns take values at or beyond the ends of the table, which must be in
    // ascending order for the search below.
    if (v <= NABLA_CUDA_TAB(nabla_cuda_kvalues_iq4nl, 0)) {
        return 0;
    }
    if (v >= NABLA_CUDA_TAB(nabla_cuda_kvalues_iq4nl, 15)) {
        return 15;
    }
    int lo = 0, hi = 15;
    // Keeps level lo <= v < level hi and halves the gap until the two are neighbours, so hi - 1
    // equals lo afterwards.
    while (hi - lo > 1) {
        const int mid = (lo + hi) / 2;
        if (v < NABLA_CUDA_TAB(nabla_cuda_kvalues_iq4nl, mid)) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    // A value halfway between two levels goes to the upper one.
    return v - NABLA_CUDA_TAB(nabla_cuda_kvalues_iq4nl, hi - 1) < NABLA_CUDA_TAB(nabla_cuda_kvalues_iq4nl, hi) - v
               ? hi - 1
               : hi;
}

NABLA_HOST_DEVICE inline void nabla_cuda_quantize_iq4_nl_block(const float * x, block_iq4_nl * y) {
    // This first scale serves to choose the levels; the stored one is fitted afterwards.
    const float d = nabla_cuda_signed_absmax(x) / -127;
    const float id = nabla_cuda_recip_or_zero(d);
    float sumqx = 0.0f, sumq2 = 0.0f;
    for (int j = 0; j < QK4_NL / 2; ++j) {
        const int i0 = nabla_cuda_iq4_nl_index(nabla_cuda_mul(x[j], id));
        const int i1 = nabla_cuda_iq4_nl_index(nabla_cuda_mul(x[j + 16], id));
        y->qs[j] = (uint8_t) (i0 | i1 << 4);
        const float t0 = NABLA_CUDA_TAB(nabla_cuda_kvalues_iq4nl, i0);
        const float t1 = NABLA_CUDA_TAB(nabla_cuda_kvalues_iq4nl, i1);
        const float w0 = nabla_cuda_mul(x[j], x[j]), w1 = nabla_cuda_mul(x[j + 16], x[j + 16]);
        // Sums for a least-squares fit of x = d * t with weights x * x, whose best d is sum(w * t
        // * x) / sum(w * t * t). Large values therefore count most.
        sumqx += nabla_cuda_mul(nabla_cuda_mul(w0, t0), x[j]);
        sumq2 += nabla_cuda_mul(nabla_cuda_mul(w0, t0), t0);
        sumqx += nabla_cuda_mul(nabla_cuda_mul(w1, t1), x[j + 16]);
        sumq2 += nabla_cuda_mul(nabla_cuda_mul(w1, t1), t1);
    }
    // In a block of zeros all weights vanish, so the division is skipped and d, which is zero as
    // well, is stored.
    y->d = nabla_cuda_f2h(sumq2 > 0 ? sumqx / sumq2 : d);
}

// the block quantizer and dequantizer of a copy's block type
template <int type> struct nabla_cuda_cpy_block;

// from_f32 takes an untyped block pointer, so callers templated on the type need not name the
// record.
#define NABLA_CUDA_CPY_BLOCK(T, block, quantize)                                                         \
    template <> struct nabla_cuda_cpy_block<T> {                                                         \
        using record = block;                                                                            \
        NABLA_HOST_DEVICE static void from_f32(const float * x, void * y) { quantize(x, (record *) y); } \
    };
// These types are the ones with a quantize row in the copy's pair table; extend both together.
NABLA_CUDA_CPY_BLOCK(NABLA_TYPE_Q8_0, block_q8_0, nabla_cuda_quantize_q8_0_block)
NABLA_CUDA_CPY_BLOCK(NABLA_TYPE_Q4_0, block_q4_0, nabla_cuda_quantize_q4_0_block)
NABLA_CUDA_CPY_BLOCK(NABLA_TYPE_Q4_1, block_q4_1, nabla_cuda_quantize_q4_1_block)
NABLA_CUDA_CPY_BLOCK(NABLA_TYPE_Q5_0, block_q5_0, nabla_cuda_quantize_q5_0_block)
NABLA_CUDA_CPY_BLOCK(NABLA_TYPE_Q5_1, block_q5_1, nabla_cuda_quantize_q5_1_block)
NABLA_CUDA_CPY_BLOCK(NABLA_TYPE_IQ4_NL, block_iq4_nl, nabla_cuda_quantize_iq4_nl_block)
#undef NABLA_CUDA_CPY_BLOCK

// 32 values of block 0 at vx: the pair decoders produce elements j and j + 16 (q8_0 two neighbours)
template <int type> NABLA_HOST_DEVICE inline void nabla_cuda_dequantize_block_32(const void * vx, float * y) {
    using dec = nabla_cuda_pair_decoder<type>;
    // With qr 2, p runs over 0..15 and fills p and p + 16. With qr 1, it takes the even numbers up
    // to 30 and fills p and p + 1. Both ways write all 32 values once.
    for (int p = 0; p < 32 / dec::qr; p += 3 - dec::qr) {
        float w0, w1;
        dec::decode(vx, 0, p, w0, w1);
        y[p] = w0;
        y[dec::qr == 2 ? p + 16 : p + 1] = w1;
    }
}
