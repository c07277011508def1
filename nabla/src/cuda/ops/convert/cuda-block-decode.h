/*
 * Turns packed quant blocks into f32 values, with the source type chosen at compile time. The pair
 * decoders return two values of a block for a position and leave looping and output indices to the
 * caller. The dedicated rules split the work among threads: `shape` sizes the launch for k values,
 * and `run`, given a thread index below that shape's thread count, derives the bytes, scale and
 * output indices of that thread. The plain readers load single elements of unpacked types. The
 * decoders share no mutable state and never wait for one another, so a host loop over bx and t, in
 * any order, reproduces a launch.
 */
#pragma once
// The block decoders of the CUDA conversion kernels, written once for the device and the host:
// the kernels call them under nvcc, and the host compiler builds the same functions so that
// tests compare them with the CPU dequantizers. Every value is computed as the CPU reference
// computes it (same products in the same order, never contracted into a fused multiply-add),
// except the affine `d * q + m` rules of q4_1 and q5_1, which are one fused multiply-add.
//
// A thread's work is a function of its position (CUDA block, thread) that hands each value to
// `out(index, value)`; the kernel's `out` converts and stores, a test's records.
#include "base/nabla-quant-blocks.h"
#include "cuda-quant-tables.h"
#include "nabla.h"

#include <math.h>
#include <stdint.h>

#if defined(__CUDACC__)
#include <cuda_fp16.h>
#endif

// binary16 bit pattern to f32 (exact)
NABLA_HOST_DEVICE inline float nabla_cuda_h2f(uint16_t h) {
#if defined(__CUDA_ARCH__)
    return __half2float(__ushort_as_half(h));
#else
    const uint32_t sign = (uint32_t) (h & 0x8000) << 16;
    const uint32_t e = (h >> 10) & 31;
    const uint32_t m = h & 0x3FF;
    // Exponent 31 is infinity (m = 0) or NaN. The mantissa bits move up unchanged, so a NaN keeps
    // a nonzero mantissa and stays a NaN.
    if (e == 31) {
        return nabla_bits_to_fp32(sign | 0x7F800000u | m << 13);
    }
    // Zero and subnormals have no implicit leading one, so they are scaled arithmetically: m = 1
    // gives 2^-24. Negating afterwards also turns a zero with the sign bit into -0.
    if (e == 0) {
        const float v = (float) m * (1.0f / 16777216.0f);   // m * 2^-24, exact
        return sign ? -v : v;
    }
    // 112 is the difference of the exponent biases, 127 - 15. For 0x3C00, e = 15 and m = 0 give
    // exponent 127, which is 1.0.
    return nabla_bits_to_fp32(sign | (e + 112) << 23 | m << 13);
#endif
}

// A product that the device compiler must not fuse with a following add (the CPU reference is
// built with -ffp-contract=off).
NABLA_HOST_DEVICE inline float nabla_cuda_mul(float a, float b) {
#if defined(__CUDA_ARCH__)
    return __fmul_rn(a, b);
#else
    return a * b;
#endif
}

// Partner of nabla_cuda_mul for the `code * scale - min` rules: an explicit rounded subtraction on
// the device, so that the product before it keeps its own rounding.
NABLA_HOST_DEVICE inline float nabla_cuda_sub(float a, float b) {
#if defined(__CUDA_ARCH__)
    return __fsub_rn(a, b);
#else
    return a - b;
#endif
}

// ---------------------------------------------------------------------------------------------
// pair decoders of the generic dequantizer: two values of block ib at position p
// ---------------------------------------------------------------------------------------------

template <int type> struct nabla_cuda_pair_decoder;

// With qr = 2, p is a byte index and both values come out of that one byte. With qr = 1, p is a
// value index and the pair is p and p + 1, so p + 1 must still lie inside the block.
template <> struct nabla_cuda_pair_decoder<NABLA_TYPE_Q4_0> {
    static constexpr int qk = QK4_0, qr = 2;
    NABLA_HOST_DEVICE static void decode(const void * vx, int64_t ib, int p, float & w0, float & w1) {
        const block_q4_0 * x = (const block_q4_0 *) vx + ib;
        const float d = nabla_cuda_h2f(x->d);
        const int b = x->qs[p];
        // Codes 0..15 are centred on 8: byte 0x1F gives 7 * d from its low nibble and -7 * d from
        // its high one.
        w0 = nabla_cuda_mul((float) ((b & 15) - 8), d);
        w1 = nabla_cuda_mul((float) ((b >> 4) - 8), d);
    }
};

template <> struct nabla_cuda_pair_decoder<NABLA_TYPE_Q4_1> {
    static constexpr int qk = QK4_1, qr = 2;
    NABLA_HOST_DEVICE static void decode(const void * vx, int64_t ib, int p, float & w0, float & w1) {
        const block_q4_1 * x = (const block_q4_1 *) vx + ib;
        const float d = nabla_cuda_h2f(x->d);
        const float m = nabla_cuda_h2f(x->m);
        const int b = x->qs[p];
        w0 = fmaf((float) (b & 15), d, m);
        w1 = fmaf((float) (b >> 4), d, m);
    }
};

template <> struct nabla_cuda_pair_decoder<NABLA_TYPE_Q5_0> {
    static constexpr int qk = QK5_0, qr = 2;
    NABLA_HOST_DEVICE static void decode(const void * vx, int64_t ib, int p, float & w0, float & w1) {
        const block_q5_0 * x = (const block_q5_0 *) vx + ib;
        const float d = nabla_cuda_h2f(x->d);
        const uint32_t qh = nabla_load_u32(x->qh);
        const int b = x->qs[p];
        // The fifth bit of each code lives in the 32-bit word qh: bit p belongs to the low nibble
        // and bit p + 16 to the high one. For p = 3 these are bits 3 and 19, and the codes run
        // 0..31.
        const int q0 = (b & 15) | (int) ((qh >> p) & 1) << 4;
        const int q1 = (b >> 4) | (int) ((qh >> (p + 16)) & 1) << 4;
        // Subtracting 16 centres the five-bit code, giving factors from -16 to 15.
        w0 = nabla_cuda_mul((float) (q0 - 16), d);
        w1 = nabla_cuda_mul((float) (q1 - 16), d);
    }
};

template <> struct nabla_cuda_pair_decoder<NABLA_TYPE_Q5_1> {
    static constexpr int qk = QK5_1, qr = 2;
    NABLA_HOST_DEVICE static void decode(const void * vx, int64_t ib, int p, float & w0, float & w1) {
        const block_q5_1 * x = (const block_q5_1 *) vx + ib;
        const float d = nabla_cuda_h2f(x->d);
        const float m = nabla_cuda_h2f(x->m);
        const uint32_t qh = nabla_load_u32(x->qh);
        const int b = x->qs[p];
        const int q0 = (b & 15) | (int) ((qh >> p) & 1) << 4;
        const int q1 = (b >> 4) | (int) ((qh >> (p + 16)) & 1) << 4;
        // The five-bit code stays unsigned here, since the block's minimum m supplies the offset:
        // code 0 decodes to m itself.
        w0 = fmaf((float) q0, d, m);
        w1 = fmaf((float) q1, d, m);
    }
};

template <> struct nabla_cuda_pair_decoder<NABLA_TYPE_Q8_0> {
    static constexpr int qk = QK8_0, qr = 1;
    NABLA_HOST_DEVICE static void decode(const void * vx, int64_t ib, int p, float & w0, float & w1) {
        const block_q8_0 * x = (const block_q8_0 *) vx + ib;
        const float d = nabla_cuda_h2f(x->d);
        w0 = nabla_cuda_mul((float) x->qs[p], d);
        w1 = nabla_cuda_mul((float) x->qs[p + 1], d);
    }
};

template <> struct nabla_cuda_pair_decoder<NABLA_TYPE_Q1_0> {
    static constexpr int qk = QK1_0, qr = 1;
    NABLA_HOST_DEVICE static void decode(const void * vx, int64_t ib, int p, float & w0, float & w1) {
        const block_q1_0 * x = (const block_q1_0 *) vx + ib;
        const float d = nabla_cuda_h2f(x->d);
        // One bit per value, lowest bit first: a set bit is +d and a clear bit is -d, so zero
        // cannot be coded unless d is zero. For p = 7 the second value comes from bit 0 of the
        // next byte.
        w0 = (x->qs[p / 8] >> (p % 8)) & 1 ? d : -d;
        w1 = (x->qs[(p + 1) / 8] >> ((p + 1) % 8)) & 1 ? d : -d;
    }
};

template <> struct nabla_cuda_pair_decoder<NABLA_TYPE_Q2_0> {
    static constexpr int qk = QK2_0, qr = 1;
    NABLA_HOST_DEVICE static void decode(const void * vx, int64_t ib, int p, float & w0, float & w1) {
        const block_q2_0 * x = (const block_q2_0 *) vx + ib;
        const float d = nabla_cuda_h2f(x->d);
        // Four 2-bit codes per byte, lowest bits first: p = 5 reads bits 2..3 of byte 1. Byte and
        // shift are worked out separately for p + 1, as the pair can straddle two bytes.
        const int c0 = (x->qs[p / 4] >> (2 * (p % 4))) & 3;
        const int c1 = (x->qs[(p + 1) / 4] >> (2 * ((p + 1) % 4))) & 3;
        // The offset of 1 maps codes 0..3 to the factors -1, 0, 1 and 2.
        w0 = nabla_cuda_mul((float) (c0 - 1), d);
        w1 = nabla_cuda_mul((float) (c1 - 1), d);
    }
};

// ---------------------------------------------------------------------------------------------
// dedicated dequantizers: what thread t of CUDA block bx writes, for k values of the type
// ---------------------------------------------------------------------------------------------

// Launch shape: threads per CUDA block and CUDA blocks for k values.
struct nabla_cuda_dequant_shape {
    int threads;
    int64_t blocks;
};

template <int type> struct nabla_cuda_dequant_rule;

// The 32-value types: eight quant blocks per CUDA block, thread t decodes 8 values of block
// 8 bx + t % 8 (4 low nibbles and the 4 high nibbles of the same bytes); blocks past the end skip.
template <typename Block, typename Value> struct nabla_cuda_dequant_rule_32 {
    // Rounds up so that a last group of fewer than eight quant blocks still gets a CUDA block. For
    // k = 288 there are 9 quant blocks and 2 CUDA blocks, and in the second only the threads with
    // t % 8 = 0 find a block to decode.
    static nabla_cuda_dequant_shape shape(int64_t k) { return {32, (k + 255) / 256}; }
    template <typename Out>
    NABLA_HOST_DEVICE static void run(const void * vx, int64_t k, int64_t bx, int t, Out && out) {
        const int64_t ib = 8 * bx + t % 8;
        // k / 32 is the number of whole quant blocks. The test comes before x is formed, so
        // threads without a block read and write nothing.
        if (ib >= k / 32) {
            return;
        }
        const Block * x = (const Block *) vx + ib;
        const int il = t / 8;
        const uint8_t * q = x->qs + 4 * il;
        // Thread 13 has t % 8 = 5 and il = 1: it takes bytes 4..7 of quant block 8 bx + 5 and
        // writes that block's values 4..7 and 20..23.
        const int64_t y0 = 32 * ib + 4 * il;
        for (int l = 0; l < 4; ++l) {
            out(y0 + l, Value::value(x, q[l] & 15));
            out(y0 + l + 16, Value::value(x, q[l] >> 4));
        }
    }
};

struct nabla_cuda_value_q4_0 {
    NABLA_HOST_DEVICE static float value(const block_q4_0 * x, int q) {
        return nabla_cuda_mul((float) (q - 8), nabla_cuda_h2f(x->d));
    }
};
struct nabla_cuda_value_q4_1 {
    NABLA_HOST_DEVICE static float value(const block_q4_1 * x, int q) {
        return fmaf((float) q, nabla_cuda_h2f(x->d), nabla_cuda_h2f(x->m));
    }
};
struct nabla_cuda_value_iq4_nl {
    NABLA_HOST_DEVICE static float value(const block_iq4_nl * x, int q) {
        return nabla_cuda_mul((float) NABLA_CUDA_TAB(nabla_cuda_kvalues_iq4nl, q), nabla_cuda_h2f(x->d));
    }
};
// the landed CPU rule: the E2M1 value (held doubled) times half the E8M0 scale, finite for every byte
struct nabla_cuda_value_mxfp4 {
    NABLA_HOST_DEVICE static float value(const block_mxfp4 * x, int q) {
        return nabla_cuda_mul((float) NABLA_CUDA_TAB(nabla_cuda_kvalues_fp4, q), nabla_e8m0_to_fp32_half(x->e));
    }
};

template <>
struct nabla_cuda_dequant_rule<NABLA_TYPE_Q4_0> : nabla_cuda_dequant_rule_32<block_q4_0, nabla_cuda_value_q4_0> {};
template <>
struct nabla_cuda_dequant_rule<NABLA_TYPE_Q4_1> : nabla_cuda_dequant_rule_32<block_q4_1, nabla_cuda_value_q4_1> {};
template <>
struct nabla_cuda_dequant_rule<NABLA_TYPE_IQ4_NL> : nabla_cuda_dequant_rule_32<block_iq4_nl, nabla_cuda_value_iq4_nl> {
};
template <>
struct nabla_cuda_dequant_rule<NABLA_TYPE_MXFP4> : nabla_cuda_dequant_rule_32<block_mxfp4, nabla_cuda_value_mxfp4> {};

template <> struct nabla_cuda_dequant_rule<NABLA_TYPE_Q2_K> {
    // The block count rounds down, so k has to be a multiple of QK_K for all values to be covered.
    // Each of the 64 threads expands one byte into four values.
    static nabla_cuda_dequant_shape shape(int64_t k) { return {64, k / QK_K}; }
    template <typename Out>
    NABLA_HOST_DEVICE static void run(const void * vx, int64_t k, int64_t bx, int t, Out && out) {
        const block_q2_K * x = (const block_q2_K *) vx + bx;
        // n picks the 128-value half and l the position in a row of 32. The four 2-bit fields of
        // one byte are 32 values apart in the output, so each j falls in a different 16-value
        // sub-block with its own scale.
        const int n = t / 32, l = t % 32;
        const float d = nabla_cuda_h2f(x->d), dmin = nabla_cuda_h2f(x->dmin);
        const uint8_t q = x->qs[32 * n + l];
        for (int j = 0; j < 4; ++j) {
            // The low nibble scales d and the high nibble scales dmin. For t = 50, n = 1 and l =
            // 18; at j = 2 the scale byte is 8 + 1 + 4 = 13 and the output is value 210, which
            // lies in sub-block 210 / 16 = 13.
            const uint8_t sc = x->scales[8 * n + l / 16 + 2 * j];
            const float dl = nabla_cuda_mul(d, (float) (sc & 15));
            const float ml = nabla_cuda_mul(dmin, (float) (sc >> 4));
            out(QK_K * bx + 128 * n + l + 32 * j, nabla_cuda_sub(nabla_cuda_mul((float) ((q >> (2 * j)) & 3), dl), ml));
        }
    }
};

// 6-bit scale i (0..15) of the twelve q3_K scale bytes
NABLA_HOST_DEVICE inline int nabla_cuda_q3_K_scale(const uint8_t * s, int i) {
    // The low four bits of scales 0..7 are the low nibbles of bytes 0..7, and those of scales
    // 8..15 are the high nibbles of the same bytes. The top two bits are packed four to a byte in
    // bytes 8..11: scale 13 joins the high nibble of byte 5 with bits 6..7 of byte 9. The result
    // is 0..63 and the caller subtracts 32.
    const int low = i < 8 ? (s[i] & 15) : (s[i - 8] >> 4);
    const int high = (s[8 + (i % 4)] >> (2 * (i / 4))) & 3;
    return low | high << 4;
}

template <> struct nabla_cuda_dequant_rule<NABLA_TYPE_Q3_K> {
    static nabla_cuda_dequant_shape shape(int64_t k) { return {64, k / QK_K}; }
    template <typename Out>
    NABLA_HOST_DEVICE static void run(const void * vx, int64_t k, int64_t bx, int t, Out && out) {
        const block_q3_K * x = (const block_q3_K *) vx + bx;
        // r numbers the sixteen 16-value sub-blocks, four threads to each. For t = 45, r = 11
        // gives n = 1, j = 1 and half = 1, so the scale index is 8 + 2 + 1 = 11, l0 is 20 and the
        // output starts at 128 + 32 + 20 = 180.
        const int r = t / 4, n = r / 8, j = (r / 2) % 4, half = r % 2;
        const float dl =
            nabla_cuda_mul(nabla_cuda_h2f(x->d), (float) (nabla_cuda_q3_K_scale(x->scales, 8 * n + 2 * j + half) - 32));
        const int l0 = 16 * half + 4 * (t % 4);
        for (int i = 0; i < 4; ++i) {
            const int l = l0 + i;
            int code = (x->qs[32 * n + l] >> (2 * j)) & 3;
            // The third bit of the code sits in hmask, one bit position for each (n, j) row of 32
            // values. A clear bit subtracts 4, so the codes run from -4 to 3.
            if (!(x->hmask[l] & (1u << (4 * n + j)))) {
                code -= 4;
            }
            out(QK_K * bx + 128 * n + 32 * j + l, nabla_cuda_mul((float) code, dl));
        }
    }
};

// 6-bit scale and minimum of pair j (0..7) of the twelve q4_K / q5_K scale bytes
NABLA_HOST_DEVICE inline void nabla_cuda_scale_min_k4(int j, const uint8_t * q, int & d, int & m) {
    // Pairs 0..3 keep their six bits whole in the low part of bytes j and j + 4. The top two bits
    // of those eight bytes are lent to pairs 4..7.
    if (j < 4) {
        d = q[j] & 63;
        m = q[j + 4] & 63;
    } else {
        // Pairs 4..7 take their low four bits from byte j + 4 and their top two from the lent
        // bits. For j = 5, the scale is the low nibble of byte 9 with the top of byte 1, and the
        // minimum is the high nibble of byte 9 with the top of byte 5.
        d = (q[j + 4] & 15) | ((q[j - 4] >> 6) << 4);
        m = (q[j + 4] >> 4) | ((q[j] >> 6) << 4);
    }
}

// The scales and mins of sub-blocks 2 il and 2 il + 1 of a q4_K or q5_K block, each times its
// super-block factor.
template <typename Half>
NABLA_HOST_DEVICE inline void nabla_cuda_scale_min_pair_k4(int il, Half d_h, Half dmin_h, const uint8_t * scales,
                                                           float & d1, float & m1, float & d2, float & m2) {
    const float d = nabla_cuda_h2f(d_h), dmin = nabla_cuda_h2f(dmin_h);
    int sc, m;
    nabla_cuda_scale_min_k4(2 * il, scales, sc, m);
    d1 = nabla_cuda_mul(d, (float) sc);
    m1 = nabla_cuda_mul(dmin, (float) m);
    nabla_cuda_scale_min_k4(2 * il + 1, scales, sc, m);
    d2 = nabla_cuda_mul(d, (float) sc);
    m2 = nabla_cuda_mul(dmin, (float) m);
}

template <> struct nabla_cuda_dequant_rule<NABLA_TYPE_Q4_K> {
    static nabla_cuda_dequant_shape shape(int64_t k) { return {32, k / QK_K}; }
    template <typename Out>
    NABLA_HOST_DEVICE static void run(const void * vx, int64_t k, int64_t bx, int t, Out && out) {
        const block_q4_K * x = (const block_q4_K *) vx + bx;
        // il selects a run of 64 values that share 32 bytes: the low nibbles are sub-block 2 il
        // and the high nibbles sub-block 2 il + 1. Thread 13 (il = 1, ir = 5) reads bytes 52..55
        // and writes values 84..87 with d1 and m1, and 116..119 with d2 and m2.
        const int il = t / 8, ir = t % 8;
        float d1, m1, d2, m2;
        nabla_cuda_scale_min_pair_k4(il, x->d, x->dmin, x->scales, d1, m1, d2, m2);
        const int64_t y0 = QK_K * bx + 64 * il + 4 * ir;
        for (int l = 0; l < 4; ++l) {
            const uint8_t q = x->qs[32 * il + 4 * ir + l];
            out(y0 + l, nabla_cuda_sub(nabla_cuda_mul((float) (q & 15), d1), m1));
            out(y0 + l + 32, nabla_cuda_sub(nabla_cuda_mul((float) (q >> 4), d2), m2));
        }
    }
};

template <> struct nabla_cuda_dequant_rule<NABLA_TYPE_Q5_K> {
    static nabla_cuda_dequant_shape shape(int64_t k) { return {64, k / QK_K}; }
    template <typename Out>
    NABLA_HOST_DEVICE static void run(const void * vx, int64_t k, int64_t bx, int t, Out && out) {
        const block_q5_K * x = (const block_q5_K *) vx + bx;
        const int il = t / 16, ir = t % 16;
        float d1, m1, d2, m2;
        nabla_cuda_scale_min_pair_k4(il, x->d, x->dmin, x->scales, d1, m1, d2, m2);
        // Byte l of qh holds the fifth bits of position l in all eight sub-blocks, two bits for
        // each il. For il = 2 the masks are 16 and 32; for il = 3 they are 64 and 128, which still
        // fit a byte.
        const uint8_t u1 = (uint8_t) (1u << (2 * il)), u2 = (uint8_t) (2u << (2 * il));
        const int64_t y0 = QK_K * bx + 64 * il + 2 * ir;
        for (int i = 0; i < 2; ++i) {
            const int l = 2 * ir + i;
            const uint8_t q = x->qs[32 * il + l];
            // A set mask bit adds 16 to the nibble, so the codes run 0..31 and stay unsigned; the
            // subtracted minimum shifts them.
            const int q0 = (q & 15) + (x->qh[l] & u1 ? 16 : 0);
            const int q1 = (q >> 4) + (x->qh[l] & u2 ? 16 : 0);
            out(y0 + i, nabla_cuda_sub(nabla_cuda_mul((float) q0, d1), m1));
            out(y0 + i + 32, nabla_cuda_sub(nabla_cuda_mul((float) q1, d2), m2));
        }
    }
};

template <> struct nabla_cuda_dequant_rule<NABLA_TYPE_Q6_K> {
    static nabla_cuda_dequant_shape shape(int64_t k) { return {64, k / QK_K}; }
    template <typename Out>
    NABLA_HOST_DEVICE static void run(const void * vx, int64_t k, int64_t bx, int t, Out && out) {
        const block_q6_K * x = (const block_q6_K *) vx + bx;
        const int ip = t / 32, il = t % 32;
        const float d = nabla_cuda_h2f(x->d);
        for (int r = 0; r < 4; ++r) {
            // The four rows of 32 values share two runs of low-bit bytes: rows 0 and 2 use the low
            // and high nibbles of the first run, rows 1 and 3 those of the second.
            const uint8_t qlb = x->ql[64 * ip + (r & 1) * 32 + il];
            const int low = r < 2 ? (qlb & 15) : (qlb >> 4);
            const int high = (x->qh[32 * ip + il] >> (2 * r)) & 3;
            // The scale is multiplied by d before the code, and regrouping the products could
            // change the rounding. For ip = 1, il = 20 and r = 3 the scale index is 8 + 1 + 6 =
            // 15, and the output is value 244, in sub-block 244 / 16 = 15.
            const float sc = nabla_cuda_mul((float) x->scales[8 * ip + il / 16 + 2 * r], d);
            out(QK_K * bx + 128 * ip + il + 32 * r, nabla_cuda_mul(sc, (float) ((low | high << 4) - 32)));
        }
    }
};

// The grid types: thread t decodes the 8-value group t / 8 of sub-block t % 8.
struct nabla_cuda_dequant_rule_grid {
    // 32 threads of 8 values cover a block of eight 32-value sub-blocks. Thread 21 takes group 2
    // of sub-block 5 and writes values 176..183.
    static nabla_cuda_dequant_shape shape(int64_t k) { return {32, k / QK_K}; }
};

// 8 grid bytes times a scale, each negated where its sign bit is set
template <typename Out>
NABLA_HOST_DEVICE inline void nabla_cuda_signed_group(int64_t y0, uint64_t row, float db, uint8_t signs, Out && out) {
    // Bit j of signs goes with byte j of row. The sign is applied after the product, which is
    // exact, so both signs round to the same magnitude.
    for (int j = 0; j < 8; ++j) {
        const float v = nabla_cuda_mul((float) nabla_grid_byte(row, j), db);
        out(y0 + j, (signs >> j) & 1 ? -v : v);
    }
}

template <> struct nabla_cuda_dequant_rule<NABLA_TYPE_IQ2_XXS> : nabla_cuda_dequant_rule_grid {
    template <typename Out>
    NABLA_HOST_DEVICE static void run(const void * vx, int64_t k, int64_t bx, int t, Out && out) {
        const block_iq2_xxs * x = (const block_iq2_xxs *) vx + bx;
        const int ib = t % 8, il = t / 8;
        // A sub-block takes 8 bytes: four grid indices, then a word with four 7-bit sign indices
        // in bits 0..27 and a 4-bit scale in bits 28..31. Group 2 finds its sign index in bits
        // 14..20.
        const uint8_t * aux8 = (const uint8_t *) x->qs + 8 * ib;
        const uint32_t aux32 = nabla_load_u32(aux8 + 4);
        // The scale is (s + 0.5) * d / 4: s = 3 gives 0.875 * d. The half keeps the factor above
        // zero even for s = 0.
        const float db = nabla_cuda_mul(nabla_cuda_mul(0.5f + (float) (aux32 >> 28), nabla_cuda_h2f(x->d)), 0.25f);
        nabla_cuda_signed_group(QK_K * bx + 32 * ib + 8 * il, NABLA_CUDA_TAB(nabla_cuda_iq2xxs_grid, aux8[il]), db,
                                NABLA_CUDA_TAB(nabla_cuda_ksigns_iq2xs, (aux32 >> (7 * il)) & 127), out);
    }
};

template <> struct nabla_cuda_dequant_rule<NABLA_TYPE_IQ2_XS> : nabla_cuda_dequant_rule_grid {
    template <typename Out>
    NABLA_HOST_DEVICE static void run(const void * vx, int64_t k, int64_t bx, int t, Out && out) {
        const block_iq2_xs * x = (const block_iq2_xs *) vx + bx;
        const int ib = t % 8, il = t / 8;
        // Each 16-bit entry serves one group: the low 9 bits index the grid and the top 7 the sign
        // table.
        const uint16_t q = x->qs[4 * ib + il];
        // A nibble covers two groups, 16 values: groups 0 and 1 use the low nibble of the
        // sub-block's scale byte, groups 2 and 3 the high one.
        const int s = (x->scales[ib] >> (4 * (il / 2))) & 15;
        const float db = nabla_cuda_mul(nabla_cuda_mul(0.5f + (float) s, nabla_cuda_h2f(x->d)), 0.25f);
        nabla_cuda_signed_group(QK_K * bx + 32 * ib + 8 * il, NABLA_CUDA_TAB(nabla_cuda_iq2xs_grid, q & 511), db,
                                NABLA_CUDA_TAB(nabla_cuda_ksigns_iq2xs, q >> 9), out);
    }
};

template <> struct nabla_cuda_dequant_rule<NABLA_TYPE_IQ2_S> : nabla_cuda_dequant_rule_grid {
    template <typename Out>
    NABLA_HOST_DEVICE static void run(const void * vx, int64_t k, int64_t bx, int t, Out && out) {
        const block_iq2_s * x = (const block_iq2_s *) vx + bx;
        const int ib = t % 8, il = t / 8;
        // Grid indices have 10 bits, with the top two taken from qh, where one byte serves the
        // four groups of a sub-block.
        const int idx = x->qs[4 * ib + il] | ((x->qh[ib] >> (2 * il)) & 3) << 8;
        const int s = (x->scales[ib] >> (4 * (il / 2))) & 15;
        const float db = nabla_cuda_mul(nabla_cuda_mul(0.5f + (float) s, nabla_cuda_h2f(x->d)), 0.25f);
        // The signs are stored here as plain bytes behind the QK_K / 8 index bytes of the same qs
        // array, so no sign table is read.
        nabla_cuda_signed_group(QK_K * bx + 32 * ib + 8 * il, NABLA_CUDA_TAB(nabla_cuda_iq2s_grid, idx), db,
                                x->qs[QK_K / 8 + 4 * ib + il], out);
    }
};

template <> struct nabla_cuda_dequant_rule<NABLA_TYPE_IQ3_XXS> : nabla_cuda_dequant_rule_grid {
    template <typename Out>
    NABLA_HOST_DEVICE static void run(const void * vx, int64_t k, int64_t bx, int t, Out && out) {
        const block_iq3_xxs * x = (const block_iq3_xxs *) vx + bx;
        const int ib = t % 8, il = t / 8;
        // One word per sub-block follows the QK_K / 4 index bytes and packs its sign indices and
        // scale like the iq2_xxs word.
        const uint32_t aux32 = nabla_load_u32(x->qs + QK_K / 4 + 4 * ib);
        const float db = nabla_cuda_mul(nabla_cuda_mul(0.5f + (float) (aux32 >> 28), nabla_cuda_h2f(x->d)), 0.5f);
        // Each grid entry covers only four values, so two neighbouring indices make up the 8-byte
        // row, the first in the low half. The second entry is widened before the shift, because
        // moving it up by 32 needs a 64-bit operand.
        const uint64_t row = NABLA_CUDA_TAB(nabla_cuda_iq3xxs_grid, x->qs[8 * ib + 2 * il]) |
                             (uint64_t) NABLA_CUDA_TAB(nabla_cuda_iq3xxs_grid, x->qs[8 * ib + 2 * il + 1]) << 32;
        nabla_cuda_signed_group(QK_K * bx + 32 * ib + 8 * il, row, db,
                                NABLA_CUDA_TAB(nabla_cuda_ksigns_iq2xs, (aux32 >> (7 * il)) & 127), out);
    }
};

template <> struct nabla_cuda_dequant_rule<NABLA_TYPE_IQ3_S> : nabla_cuda_dequant_rule_grid {
    template <typename Out>
    NABLA_HOST_DEVICE static void run(const void * vx, int64_t k, int64_t bx, int t, Out && out) {
        const block_iq3_s * x = (const block_iq3_s *) vx + bx;
        const int ib = t % 8, il = t / 8;
        // One nibble per sub-block, two sub-blocks to a byte. The factor 1 + 2 s is odd, from 1 to
        // 31, so it is never zero.
        const int s = (x->scales[ib / 2] >> (4 * (ib % 2))) & 15;
        const float db = nabla_cuda_mul((float) (1 + 2 * s), nabla_cuda_h2f(x->d));
        const uint8_t qh = x->qh[ib];
        // Each index has 9 bits. The eight bits of qh serve the eight indices of the sub-block in
        // order, so group 3 takes bits 6 and 7.
        const int i1 = x->qs[8 * ib + 2 * il] | ((qh >> (2 * il)) & 1) << 8;
        const int i2 = x->qs[8 * ib + 2 * il + 1] | ((qh >> (2 * il + 1)) & 1) << 8;
        const uint64_t row =
            NABLA_CUDA_TAB(nabla_cuda_iq3s_grid, i1) | (uint64_t) NABLA_CUDA_TAB(nabla_cuda_iq3s_grid, i2) << 32;
        nabla_cuda_signed_group(QK_K * bx + 32 * ib + 8 * il, row, db, x->signs[4 * ib + il], out);
    }
};

// One packed iq1 grid row: coordinate j stored as value + 1 (0, 1, 2), coordinates 0..3 in the low
// nibbles of the four bytes and 4..7 in the high nibbles. delta is the group's offset minus one,
// so (c + delta) is exact and equals the CPU's (value + offset).
template <typename Out>
NABLA_HOST_DEVICE inline void nabla_cuda_iq1_group(int64_t y0, uint32_t packed, float dl, float delta, Out && out) {
    for (int j = 0; j < 8; ++j) {
        // Coordinate 5 is the high nibble of byte 1: the shift is 8 + 4 = 12. The nibble is used
        // as c without removing the stored + 1, as delta already contains the -1.
        const int c = (packed >> (8 * (j % 4) + 4 * (j / 4))) & 15;
        out(y0 + j, nabla_cuda_mul(dl, (float) c + delta));
    }
}

// The offset itself is -IQ1_DELTA or +IQ1_DELTA; the -1 undoes the bias of the packed coordinates.
NABLA_HOST_DEVICE inline float nabla_cuda_iq1_delta(bool negative) {
    return negative ? -1.0f - IQ1_DELTA : -1.0f + IQ1_DELTA;
}

template <> struct nabla_cuda_dequant_rule<NABLA_TYPE_IQ1_S> : nabla_cuda_dequant_rule_grid {
    template <typename Out>
    NABLA_HOST_DEVICE static void run(const void * vx, int64_t k, int64_t bx, int t, Out && out) {
        const block_iq1_s * x = (const block_iq1_s *) vx + bx;
        const int ib = t % 8, il = t / 8;
        // One 16-bit word carries the rest of a sub-block: 3 high index bits for each of the four
        // groups in bits 0..11, the scale in bits 12..14 and the offset sign in bit 15. For 0xB000
        // the scale field is 3, so dl is 7 * d with the negative offset.
        const uint16_t qh = x->qh[ib];
        const float dl = nabla_cuda_mul(nabla_cuda_h2f(x->d), (float) (2 * ((qh >> 12) & 7) + 1));
        const int idx = x->qs[4 * ib + il] | ((qh >> (3 * il)) & 7) << 8;
        nabla_cuda_iq1_group(QK_K * bx + 32 * ib + 8 * il, NABLA_CUDA_TAB(nabla_cuda_iq1s_grid, idx), dl,
                             nabla_cuda_iq1_delta(qh & 0x8000), out);
    }
};

template <> struct nabla_cuda_dequant_rule<NABLA_TYPE_IQ1_M> : nabla_cuda_dequant_rule_grid {
    template <typename Out>
    NABLA_HOST_DEVICE static void run(const void * vx, int64_t k, int64_t bx, int t, Out && out) {
        const block_iq1_m * x = (const block_iq1_m *) vx + bx;
        const int ib = t % 8, il = t / 8;
        uint16_t sc[4];
        for (int w = 0; w < 4; ++w) {
            sc[w] = nabla_load_u16(x->scales + 2 * w);
        }
        // There is no separate d field to read: the top nibbles of the four scale words are its
        // binary16 pattern, word 0 giving the lowest nibble.
        const uint16_t dh =
            (uint16_t) ((sc[0] >> 12) | ((sc[1] >> 12) << 4) | ((sc[2] >> 12) << 8) | ((sc[3] >> 12) << 12));
        // The other 12 bits of a word hold four 3-bit scales, one for each pair of groups in two
        // sub-blocks. For ib = 5 and il = 3 that is word 2, bits 9..11.
        const int s = (sc[ib / 2] >> (6 * (ib % 2) + 3 * (il / 2))) & 7;
        const float dl = nabla_cuda_mul(nabla_cuda_h2f(dh), (float) (2 * s + 1));
        // Each group has its own nibble, with three high index bits and the offset sign in bit 3.
        // For even il the upper nibble is still present after the shift, hence the masks 7 and 8
        // below.
        const int qh = x->qh[2 * ib + il / 2] >> (4 * (il % 2));
        const int idx = x->qs[4 * ib + il] | (qh & 7) << 8;
        nabla_cuda_iq1_group(QK_K * bx + 32 * ib + 8 * il, NABLA_CUDA_TAB(nabla_cuda_iq1s_grid, idx), dl,
                             nabla_cuda_iq1_delta(qh & 8), out);
    }
};

template <> struct nabla_cuda_dequant_rule<NABLA_TYPE_IQ1_XS> : nabla_cuda_dequant_rule_grid {
    template <typename Out>
    NABLA_HOST_DEVICE static void run(const void * vx, int64_t k, int64_t bx, int t, Out && out) {
        const block_iq1_xs * x = (const block_iq1_xs *) vx + bx;
        const int ib = t % 8, il = t / 8;
        // One nibble per sub-block: the low three bits give the odd factor 1..15 and bit 3 the
        // offset sign, shared by the four groups.
        const int nib = (x->scales[ib / 2] >> (4 * (ib % 2))) & 15;
        const float dl = nabla_cuda_mul(nabla_cuda_h2f(x->d), (float) (2 * (nib & 7) + 1));
        const int idx = x->qs[4 * ib + il] | ((x->qh[ib] >> (2 * il)) & 3) << 8;
        nabla_cuda_iq1_group(QK_K * bx + 32 * ib + 8 * il, NABLA_CUDA_TAB(nabla_cuda_iq1_xs_grid, idx), dl,
                             nabla_cuda_iq1_delta(nib & 8), out);
    }
};

template <> struct nabla_cuda_dequant_rule<NABLA_TYPE_IQ1_XXS> : nabla_cuda_dequant_rule_grid {
    template <typename Out>
    NABLA_HOST_DEVICE static void run(const void * vx, int64_t k, int64_t bx, int t, Out && out) {
        const block_iq1_xxs * x = (const block_iq1_xxs *) vx + bx;
        const int ib = t % 8, il = t / 8;
        // This byte holds one high index bit per group in bits 0..3, the scale in bits 4..6 and
        // the offset sign in bit 7. The grid index therefore has 9 bits.
        const uint8_t h = x->qh[ib];
        const float dl = nabla_cuda_mul(nabla_cuda_h2f(x->d), (float) (2 * ((h >> 4) & 7) + 1));
        const int idx = x->qs[4 * ib + il] | ((h >> il) & 1) << 8;
        nabla_cuda_iq1_group(QK_K * bx + 32 * ib + 8 * il, NABLA_CUDA_TAB(nabla_cuda_iq1_xxs_grid, idx), dl,
                             nabla_cuda_iq1_delta(h & 0x80), out);
    }
};

template <> struct nabla_cuda_dequant_rule<NABLA_TYPE_IQ1_XXXS> : nabla_cuda_dequant_rule_grid {
    template <typename Out>
    NABLA_HOST_DEVICE static void run(const void * vx, int64_t k, int64_t bx, int t, Out && out) {
        const block_iq1_xxxs * x = (const block_iq1_xxxs *) vx + bx;
        const int ib = t % 8, il = t / 8;
        const int nib = (x->scales[ib / 2] >> (4 * (ib % 2))) & 15;
        const float dl = nabla_cuda_mul(nabla_cuda_h2f(x->d), (float) (2 * (nib & 7) + 1));
        // The index is a single byte with no extra high bits.
        nabla_cuda_iq1_group(QK_K * bx + 32 * ib + 8 * il, NABLA_CUDA_TAB(nabla_cuda_iq1_xxxs_grid, x->qs[4 * ib + il]),
                             dl, nabla_cuda_iq1_delta(nib & 8), out);
    }
};

template <> struct nabla_cuda_dequant_rule<NABLA_TYPE_IQ4_XS> {
    static nabla_cuda_dequant_shape shape(int64_t k) { return {32, (k + QK_K - 1) / QK_K}; }
    template <typename Out>
    NABLA_HOST_DEVICE static void run(const void * vx, int64_t k, int64_t bx, int t, Out && out) {
        const block_iq4_xs * x = (const block_iq4_xs *) vx + bx;
        const int ib = t % 8, il = t / 8;
        // The six-bit scale is split: the low four bits are a nibble of scales_l, the top two sit
        // at bit 2 ib of scales_h. Subtracting 32 below makes it signed, -32..31.
        const int ls = ((x->scales_l[ib / 2] >> (4 * (ib % 2))) & 15) | ((x->scales_h >> (2 * ib)) & 3) << 4;
        const float dl = nabla_cuda_mul((float) (ls - 32), nabla_cuda_h2f(x->d));
        // Sub-blocks have 16 bytes, and low and high nibbles are 16 values apart. Thread 13 (ib =
        // 5, il = 1) reads bytes 84..87 and writes values 164..167 and 180..183.
        const uint8_t * q = x->qs + 16 * ib + 4 * il;
        const int64_t y0 = QK_K * bx + 32 * ib + 4 * il;
        for (int l = 0; l < 4; ++l) {
            out(y0 + l, nabla_cuda_mul((float) NABLA_CUDA_TAB(nabla_cuda_kvalues_iq4nl, q[l] & 15), dl));
            out(y0 + l + 16, nabla_cuda_mul((float) NABLA_CUDA_TAB(nabla_cuda_kvalues_iq4nl, q[l] >> 4), dl));
        }
    }
};

// Scale bytes are unsigned E4M3; the NaN codes read as 0 (nabla_ue4m3_to_fp32).
template <> struct nabla_cuda_dequant_rule<NABLA_TYPE_NVFP4> {
    static nabla_cuda_dequant_shape shape(int64_t k) { return {32, k / QK_NVFP4}; }
    template <typename Out>
    NABLA_HOST_DEVICE static void run(const void * vx, int64_t k, int64_t bx, int t, Out && out) {
        const block_nvfp4 * x = (const block_nvfp4 *) vx + bx;
        // s is one of four 16-value sub-blocks and j a byte in it; the nibbles of a byte are 8
        // values apart. Thread 19 (s = 2, j = 3) reads byte 19 and writes values 35 and 43.
        const int s = t / 8, j = t % 8;
        // The half offsets the doubled values of the fp4 table, the same one the mxfp4 rule uses.
        const float d = nabla_cuda_mul(nabla_ue4m3_to_fp32(x->d[s]), 0.5f);
        const uint8_t b = x->qs[8 * s + j];
        const int64_t y0 = QK_NVFP4 * bx + 16 * s + j;
        out(y0, nabla_cuda_mul((float) NABLA_CUDA_TAB(nabla_cuda_kvalues_fp4, b & 15), d));
        out(y0 + 8, nabla_cuda_mul((float) NABLA_CUDA_TAB(nabla_cuda_kvalues_fp4, b >> 4), d));
    }
};

// ---------------------------------------------------------------------------------------------
// plain element reads: element i of a source of the type, as f32 (exact)
// ---------------------------------------------------------------------------------------------

template <int type> struct nabla_cuda_plain;

template <> struct nabla_cuda_plain<NABLA_TYPE_F32> {
    using storage = float;
    NABLA_HOST_DEVICE static float load(const void * x, int64_t i) { return ((const float *) x)[i]; }
};
template <> struct nabla_cuda_plain<NABLA_TYPE_F16> {
    using storage = uint16_t;
    NABLA_HOST_DEVICE static float load(const void * x, int64_t i) { return nabla_cuda_h2f(((const uint16_t *) x)[i]); }
};
template <> struct nabla_cuda_plain<NABLA_TYPE_BF16> {
    using storage = uint16_t;
    NABLA_HOST_DEVICE static float load(const void * x, int64_t i) {
        // A bf16 is the upper half of an f32, so filling the low 16 bits with zeros is exact:
        // 0x3F80 becomes 0x3F800000, which is 1.0.
        return nabla_bits_to_fp32((uint32_t) ((const uint16_t *) x)[i] << 16);
    }
};
// NaN codes give the positive quiet NaN, as the CPU's row converter
template <> struct nabla_cuda_plain<NABLA_TYPE_F8_E4M3> {
    using storage = uint8_t;
    NABLA_HOST_DEVICE static float load(const void * x, int64_t i) {
        return nabla_fp8_e4m3_to_fp32(((const uint8_t *) x)[i]);
    }
};
