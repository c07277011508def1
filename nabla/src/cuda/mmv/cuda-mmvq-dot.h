#pragma once
// The block-pair terms of the quantized matrix-vector kernels: what one thread adds for one weight
// block against the q8_1 activation blocks of the same values, for its slot of the block (0 to
// qi / vdr - 1, cuda-mmvq-params.h). Codes are unpacked into signed bytes and multiplied with the
// activation bytes four at a time; the block scales of both operands scale the integer sums once.
// Written once for the device and the host, so tests run every term against the CPU dequantizers.
#include "base/nabla-quant-blocks.h"
#include "cuda-mmvq-params.h"
#include "ops/convert/cuda-block-decode.h"
#include "ops/convert/cuda-quant-tables.h"

#include <stdint.h>
#include <string.h>

#include <type_traits>

#if defined(__CUDACC__)
#include <cuda_fp16.h>
#endif

// Four signed byte products summed onto c (the dp4a instruction).
NABLA_HOST_DEVICE inline int nabla_cuda_dp4a(int a, int b, int c) {
#if defined(__CUDA_ARCH__)
    return __dp4a(a, b, c);
#else
    for (int i = 0; i < 4; ++i) {
        c += (int) (int8_t) (a >> (8 * i)) * (int) (int8_t) (b >> (8 * i));
    }
    return c;
#endif
}

// 32-bit word i of packed data, by the alignment the block type guarantees (blocks of an odd
// size are byte aligned, of an even size two-byte aligned, of a multiple of four four-byte
// aligned); the device reads through the read-only data cache.
NABLA_HOST_DEVICE inline int nabla_cuda_mmvq_word_b4(const void * p, int i) {
#if defined(__CUDA_ARCH__)
    return __ldg((const int *) p + i);
#else
    int v;
    memcpy(&v, (const uint8_t *) p + 4 * i, sizeof(v));
    return v;
#endif
}

NABLA_HOST_DEVICE inline int nabla_cuda_mmvq_word_b2(const void * p, int i) {
#if defined(__CUDA_ARCH__)
    const uint16_t * h = (const uint16_t *) p + 2 * i;
    return (int) ((uint32_t) __ldg(h) | (uint32_t) __ldg(h + 1) << 16);
#else
    return nabla_cuda_mmvq_word_b4(p, i);
#endif
}

NABLA_HOST_DEVICE inline int nabla_cuda_mmvq_word_b1(const void * p, int i) {
#if defined(__CUDA_ARCH__)
    const uint8_t * b = (const uint8_t *) p + 4 * i;
    return (int) ((uint32_t) __ldg(b) | (uint32_t) __ldg(b + 1) << 8 | (uint32_t) __ldg(b + 2) << 16 |
                  (uint32_t) __ldg(b + 3) << 24);
#else
    return nabla_cuda_mmvq_word_b4(p, i);
#endif
}

// q8_1 block: values word i (0 to 7), scale d and sum s.
NABLA_HOST_DEVICE inline int nabla_cuda_q8_1_word(const block_q8_1 * y, int i) {
    return nabla_cuda_mmvq_word_b4(y->qs, i);
}
NABLA_HOST_DEVICE inline float nabla_cuda_q8_1_d(const block_q8_1 * y) {
    return nabla_cuda_h2f((uint16_t) nabla_cuda_mmvq_word_b4(y, 0));
}
NABLA_HOST_DEVICE inline float nabla_cuda_q8_1_s(const block_q8_1 * y) {
    return nabla_cuda_h2f((uint16_t) ((uint32_t) nabla_cuda_mmvq_word_b4(y, 0) >> 16));
}

// The product of two half values rounded to half, as a half-precision multiply gives it.
NABLA_HOST_DEVICE inline float nabla_cuda_half_mul(float a, float b) {
#if defined(__CUDA_ARCH__)
    return __half2float(__float2half_rn(__fmul_rn(a, b)));
#else
    return nabla_cuda_h2f(nabla_fp32_to_fp16(a * b));
#endif
}

// The four bytes of a word after a 16-entry signed table lookup of their low (shift 0) or high
// (shift 4) nibbles.
NABLA_HOST_DEVICE inline int nabla_cuda_mmvq_lookup4(const int8_t * table, uint32_t v, int shift) {
    uint32_t r = 0;
    for (int b = 0; b < 4; ++b) {
        const int8_t t = NABLA_CUDA_TAB(table, (v >> (8 * b + shift)) & 15);
        r |= (uint32_t) (uint8_t) t << (8 * b);
    }
    return (int) r;
}

// Four grid bytes with the signs of bits 0 to 3 of signs applied.
NABLA_HOST_DEVICE inline int nabla_cuda_mmvq_signed4(uint32_t grid, uint32_t signs) {
    uint32_t r = 0;
    for (int b = 0; b < 4; ++b) {
        const int g = (int) ((grid >> (8 * b)) & 0xFF);
        const int v = (signs >> b) & 1 ? -g : g;
        r |= (uint32_t) (uint8_t) (int8_t) v << (8 * b);
    }
    return (int) r;
}

// The integer sum of a q8_1 word's four values.
NABLA_HOST_DEVICE inline int nabla_cuda_mmvq_sum4(int u, int c) { return nabla_cuda_dp4a(0x01010101, u, c); }

template <int type> struct nabla_cuda_mmvq_term;

// ---------------------------------------------------------------------------------------------
// 32-value types: byte j of the codes holds value j (low nibble) and j + 16 (high nibble); slot k
// takes words 2k and 2k + 1, paired with activation words 2k, 2k + 1 (low) and 2k + 4, 2k + 5.
// ---------------------------------------------------------------------------------------------

// sum of codes times values over the slot's 16 values; codes(w, shift) unpacks four of them
template <typename Codes>
NABLA_HOST_DEVICE inline int nabla_cuda_mmvq_sum_32(const block_q8_1 * y, int k, Codes codes) {
    int sumi = 0;
    for (int i = 0; i < 2; ++i) {
        const int w = 2 * k + i;
        sumi = nabla_cuda_dp4a(codes(w, 0), nabla_cuda_q8_1_word(y, w), sumi);
        sumi = nabla_cuda_dp4a(codes(w, 4), nabla_cuda_q8_1_word(y, w + 4), sumi);
    }
    return sumi;
}

template <> struct nabla_cuda_mmvq_term<NABLA_TYPE_Q4_0> {
    NABLA_HOST_DEVICE static float dot(const void * vx, const block_q8_1 * y, int k) {
        const block_q4_0 * x = (const block_q4_0 *) vx;
        const int sumi = nabla_cuda_mmvq_sum_32(
            y, k, [x](int w, int shift) { return (nabla_cuda_mmvq_word_b2(x->qs, w) >> shift) & 0x0F0F0F0F; });
        // each of the two slots takes half of the offset 8 times the block's sum
        return nabla_cuda_h2f(x->d) * (nabla_cuda_q8_1_d(y) * (float) sumi - 4.0f * nabla_cuda_q8_1_s(y));
    }
};

template <> struct nabla_cuda_mmvq_term<NABLA_TYPE_Q4_1> {
    NABLA_HOST_DEVICE static float dot(const void * vx, const block_q8_1 * y, int k) {
        const block_q4_1 * x = (const block_q4_1 *) vx;
        const int sumi = nabla_cuda_mmvq_sum_32(
            y, k, [x](int w, int shift) { return (nabla_cuda_mmvq_word_b4(x->qs, w) >> shift) & 0x0F0F0F0F; });
        const float dd = nabla_cuda_half_mul(nabla_cuda_h2f(x->d), nabla_cuda_q8_1_d(y));
        const float ms = nabla_cuda_half_mul(nabla_cuda_h2f(x->m), nabla_cuda_q8_1_s(y));
        return dd * (float) sumi + ms / 2.0f;
    }
};

// the fifth bits of the four values of word w (low: values 4w..4w + 3, high: 16 + 4w..) as bit 4
NABLA_HOST_DEVICE inline int nabla_cuda_mmvq_q5_high(uint32_t qh, int w, int shift) {
    const uint32_t bits = qh >> (4 * w + (shift == 0 ? 0 : 16));
    return (int) (((bits & 1) << 4) | ((bits & 2) << 11) | ((bits & 4) << 18) | ((bits & 8) << 25));
}

template <> struct nabla_cuda_mmvq_term<NABLA_TYPE_Q5_0> {
    NABLA_HOST_DEVICE static float dot(const void * vx, const block_q8_1 * y, int k) {
        const block_q5_0 * x = (const block_q5_0 *) vx;
        const uint32_t qh = (uint32_t) nabla_cuda_mmvq_word_b2(x->qh, 0);
        const int sumi = nabla_cuda_mmvq_sum_32(y, k, [x, qh](int w, int shift) {
            return ((nabla_cuda_mmvq_word_b2(x->qs, w) >> shift) & 0x0F0F0F0F) | nabla_cuda_mmvq_q5_high(qh, w, shift);
        });
        return nabla_cuda_h2f(x->d) * (nabla_cuda_q8_1_d(y) * (float) sumi - 8.0f * nabla_cuda_q8_1_s(y));
    }
};

template <> struct nabla_cuda_mmvq_term<NABLA_TYPE_Q5_1> {
    NABLA_HOST_DEVICE static float dot(const void * vx, const block_q8_1 * y, int k) {
        const block_q5_1 * x = (const block_q5_1 *) vx;
        const uint32_t qh = (uint32_t) nabla_cuda_mmvq_word_b4(x->qh, 0);
        const int sumi = nabla_cuda_mmvq_sum_32(y, k, [x, qh](int w, int shift) {
            return ((nabla_cuda_mmvq_word_b4(x->qs, w) >> shift) & 0x0F0F0F0F) | nabla_cuda_mmvq_q5_high(qh, w, shift);
        });
        const float dd = nabla_cuda_half_mul(nabla_cuda_h2f(x->d), nabla_cuda_q8_1_d(y));
        const float ms = nabla_cuda_half_mul(nabla_cuda_h2f(x->m), nabla_cuda_q8_1_s(y));
        return dd * (float) sumi + ms / 2.0f;
    }
};

template <> struct nabla_cuda_mmvq_term<NABLA_TYPE_IQ4_NL> {
    NABLA_HOST_DEVICE static float dot(const void * vx, const block_q8_1 * y, int k) {
        const block_iq4_nl * x = (const block_iq4_nl *) vx;
        const int sumi = nabla_cuda_mmvq_sum_32(y, k, [x](int w, int shift) {
            return nabla_cuda_mmvq_lookup4(nabla_cuda_kvalues_iq4nl, (uint32_t) nabla_cuda_mmvq_word_b2(x->qs, w),
                                           shift);
        });
        return nabla_cuda_h2f(x->d) * nabla_cuda_q8_1_d(y) * (float) sumi;
    }
};

// The scale is half the E8M0 value (the table holds the E2M1 values doubled), finite for every
// exponent byte.
template <> struct nabla_cuda_mmvq_term<NABLA_TYPE_MXFP4> {
    NABLA_HOST_DEVICE static float dot(const void * vx, const block_q8_1 * y, int k) {
        const block_mxfp4 * x = (const block_mxfp4 *) vx;
        const int sumi = nabla_cuda_mmvq_sum_32(y, k, [x](int w, int shift) {
            return nabla_cuda_mmvq_lookup4(nabla_cuda_kvalues_fp4, (uint32_t) nabla_cuda_mmvq_word_b1(x->qs, w), shift);
        });
        return nabla_e8m0_to_fp32_half(x->e) * nabla_cuda_q8_1_d(y) * (float) sumi;
    }
};

template <> struct nabla_cuda_mmvq_term<NABLA_TYPE_Q8_0> {
    NABLA_HOST_DEVICE static float dot(const void * vx, const block_q8_1 * y, int k) {
        const block_q8_0 * x = (const block_q8_0 *) vx;
        int sumi = 0;
        for (int i = 0; i < 2; ++i) {
            const int w = 2 * k + i;
            sumi = nabla_cuda_dp4a(nabla_cuda_mmvq_word_b2(x->qs, w), nabla_cuda_q8_1_word(y, w), sumi);
        }
        return nabla_cuda_h2f(x->d) * nabla_cuda_q8_1_d(y) * (float) sumi;
    }
};

// nvfp4: group g of 16 values is codes bytes 8g..8g + 7 (value 16g + j low nibble, 16g + j + 8
// high); slot k takes groups 2k and 2k + 1, the values of q8_1 block k.
template <> struct nabla_cuda_mmvq_term<NABLA_TYPE_NVFP4> {
    NABLA_HOST_DEVICE static float dot(const void * vx, const block_q8_1 * y, int k) {
        const block_nvfp4 * x = (const block_nvfp4 *) vx;
        const block_q8_1 * yk = y + k;
        float sum = 0.0f;
        for (int g = 0; g < 2; ++g) {
            const int group = 2 * k + g;
            int sumi = 0;
            for (int h = 0; h < 2; ++h) {
                const uint32_t v = (uint32_t) nabla_cuda_mmvq_word_b4(x->qs, 2 * group + h);
                sumi = nabla_cuda_dp4a(nabla_cuda_mmvq_lookup4(nabla_cuda_kvalues_fp4, v, 0),
                                       nabla_cuda_q8_1_word(yk, 4 * g + h), sumi);
                sumi = nabla_cuda_dp4a(nabla_cuda_mmvq_lookup4(nabla_cuda_kvalues_fp4, v, 4),
                                       nabla_cuda_q8_1_word(yk, 4 * g + 2 + h), sumi);
            }
            sum += nabla_ue4m3_to_fp32(x->d[group]) * 0.5f * (float) sumi;
        }
        return nabla_cuda_q8_1_d(yk) * sum;
    }
};

// q1_0: bit j of code byte b is value 8b + j; slot k takes word k, the values of q8_1 block k.
template <> struct nabla_cuda_mmvq_term<NABLA_TYPE_Q1_0> {
    NABLA_HOST_DEVICE static float dot(const void * vx, const block_q8_1 * y, int k) {
        const block_q1_0 * x = (const block_q1_0 *) vx;
        const block_q8_1 * yk = y + k;
        const uint32_t bits = (uint32_t) nabla_cuda_mmvq_word_b2(x->qs, k);
        int sumi = 0;
        for (int i = 0; i < 8; ++i) {
            uint32_t v = 0;
            for (int b = 0; b < 4; ++b) {
                v |= ((bits >> (4 * i + b)) & 1 ? 0x01u : 0xFFu) << (8 * b);
            }
            sumi = nabla_cuda_dp4a((int) v, nabla_cuda_q8_1_word(yk, i), sumi);
        }
        return nabla_cuda_h2f(x->d) * nabla_cuda_q8_1_d(yk) * (float) sumi;
    }
};

// q2_0: bits 2j of code byte b are value 4b + j (code - 1); slot k takes words 2k and 2k + 1, the
// values of q8_1 block k.
template <> struct nabla_cuda_mmvq_term<NABLA_TYPE_Q2_0> {
    NABLA_HOST_DEVICE static float dot(const void * vx, const block_q8_1 * y, int k) {
        const block_q2_0 * x = (const block_q2_0 *) vx;
        const block_q8_1 * yk = y + k;
        int sumi = 0;
        for (int h = 0; h < 2; ++h) {
            const uint32_t v = (uint32_t) nabla_cuda_mmvq_word_b2(x->qs, 2 * k + h);
            for (int b = 0; b < 4; ++b) {
                uint32_t c = 0;
                for (int j = 0; j < 4; ++j) {
                    c |= (uint32_t) (uint8_t) (int8_t) ((int) ((v >> (8 * b + 2 * j)) & 3) - 1) << (8 * j);
                }
                sumi = nabla_cuda_dp4a((int) c, nabla_cuda_q8_1_word(yk, 4 * h + b), sumi);
            }
        }
        return nabla_cuda_h2f(x->d) * nabla_cuda_q8_1_d(yk) * (float) sumi;
    }
};

// ---------------------------------------------------------------------------------------------
// K types
// ---------------------------------------------------------------------------------------------

// q2_K: bits 2j of code byte 32n + l are value 128n + 32j + l, with the scale byte of its 16
// values; slot k takes code bytes 8k..8k + 7 (8 values of four q8_1 blocks 4n + j).
template <> struct nabla_cuda_mmvq_term<NABLA_TYPE_Q2_K> {
    NABLA_HOST_DEVICE static float dot(const void * vx, const block_q8_1 * y, int k) {
        const block_q2_K * x = (const block_q2_K *) vx;
        const int n = k / 4, w0 = 2 * (k % 4);
        const int v0 = nabla_cuda_mmvq_word_b4(x->qs, 2 * k), v1 = nabla_cuda_mmvq_word_b4(x->qs, 2 * k + 1);
        float sum_d = 0.0f, sum_m = 0.0f;
        for (int j = 0; j < 4; ++j) {
            const block_q8_1 * yj = y + 4 * n + j;
            const int u0 = nabla_cuda_q8_1_word(yj, w0), u1 = nabla_cuda_q8_1_word(yj, w0 + 1);
            const int sumi =
                nabla_cuda_dp4a((v1 >> (2 * j)) & 0x03030303, u1, nabla_cuda_dp4a((v0 >> (2 * j)) & 0x03030303, u0, 0));
            const int sumq = nabla_cuda_mmvq_sum4(u1, nabla_cuda_mmvq_sum4(u0, 0));
            const uint8_t sc = x->scales[8 * n + 2 * j + (k % 4) / 2];
            const float dy = nabla_cuda_q8_1_d(yj);
            sum_d += dy * (float) ((sc & 15) * sumi);
            sum_m += dy * (float) ((sc >> 4) * sumq);
        }
        return nabla_cuda_h2f(x->d) * sum_d - nabla_cuda_h2f(x->dmin) * sum_m;
    }
};

// q3_K: as q2_K, the value's high-mask bit (hmask byte l, bit 4n + j) adds 4 to its code and the
// weight is code - 4 times its 6-bit scale - 32.
template <> struct nabla_cuda_mmvq_term<NABLA_TYPE_Q3_K> {
    NABLA_HOST_DEVICE static float dot(const void * vx, const block_q8_1 * y, int k) {
        const block_q3_K * x = (const block_q3_K *) vx;
        const int n = k / 4, w0 = 2 * (k % 4);
        const int v[2] = {nabla_cuda_mmvq_word_b2(x->qs, 2 * k), nabla_cuda_mmvq_word_b2(x->qs, 2 * k + 1)};
        const int h[2] = {nabla_cuda_mmvq_word_b2(x->hmask, w0), nabla_cuda_mmvq_word_b2(x->hmask, w0 + 1)};
        float sum = 0.0f;
        for (int j = 0; j < 4; ++j) {
            const block_q8_1 * yj = y + 4 * n + j;
            int sumi = 0;
            for (int i = 0; i < 2; ++i) {
                const int u = nabla_cuda_q8_1_word(yj, w0 + i);
                const int c = ((v[i] >> (2 * j)) & 0x03030303) | (((h[i] >> (4 * n + j)) & 0x01010101) << 2);
                sumi = nabla_cuda_dp4a(c, u, sumi) - 4 * nabla_cuda_mmvq_sum4(u, 0);
            }
            const int sc = nabla_cuda_q3_K_scale(x->scales, 8 * n + 2 * j + (k % 4) / 2) - 32;
            sum += nabla_cuda_q8_1_d(yj) * (float) (sc * sumi);
        }
        return nabla_cuda_h2f(x->d) * sum;
    }
};

// q4_K and q5_K: code byte 32c + i holds value 64c + i (low nibble) and 64c + 32 + i (high);
// slot k takes bytes 32c + 8(k % 4)..+7 with c = k / 4, 8 values of q8_1 blocks 2c and 2c + 1.
template <int type> struct nabla_cuda_mmvq_term_k45 {
    NABLA_HOST_DEVICE static float dot(const void * vx, const block_q8_1 * y, int k) {
        using block = typename std::conditional<type == NABLA_TYPE_Q4_K, block_q4_K, block_q5_K>::type;
        const block * x = (const block *) vx;
        const int c = k / 4, w0 = 2 * (k % 4);
        float sum_d = 0.0f, sum_m = 0.0f;
        for (int half = 0; half < 2; ++half) {
            const block_q8_1 * yh = y + 2 * c + half;
            int sumi = 0, sumq = 0;
            for (int i = 0; i < 2; ++i) {
                const int u = nabla_cuda_q8_1_word(yh, w0 + i);
                int code = (nabla_cuda_mmvq_word_b4(x->qs, 8 * c + w0 + i) >> (4 * half)) & 0x0F0F0F0F;
                if constexpr (type == NABLA_TYPE_Q5_K) {
                    code |= ((nabla_cuda_mmvq_word_b4(x->qh, w0 + i) >> (2 * c + half)) & 0x01010101) << 4;
                }
                sumi = nabla_cuda_dp4a(code, u, sumi);
                sumq = nabla_cuda_mmvq_sum4(u, sumq);
            }
            int sc, m;
            nabla_cuda_scale_min_k4(2 * c + half, x->scales, sc, m);
            const float dy = nabla_cuda_q8_1_d(yh);
            sum_d += dy * (float) (sc * sumi);
            sum_m += dy * (float) (m * sumq);
        }
        return nabla_cuda_h2f(x->d) * sum_d - nabla_cuda_h2f(x->dmin) * sum_m;
    }
};
template <> struct nabla_cuda_mmvq_term<NABLA_TYPE_Q4_K> : nabla_cuda_mmvq_term_k45<NABLA_TYPE_Q4_K> {};
template <> struct nabla_cuda_mmvq_term<NABLA_TYPE_Q5_K> : nabla_cuda_mmvq_term_k45<NABLA_TYPE_Q5_K> {};

// q6_K: value 128p + 32r + l has the low nibble (r < 2) or high nibble of ql byte 64p + 32(r % 2)
// + l and bits 2r of qh byte 32p + l; slot k takes l = 8(k % 4)..+7 for r = (k % 8) / 4 and r + 2
// (the same ql and qh bytes) of p = k / 8.
template <> struct nabla_cuda_mmvq_term<NABLA_TYPE_Q6_K> {
    NABLA_HOST_DEVICE static float dot(const void * vx, const block_q8_1 * y, int k) {
        const block_q6_K * x = (const block_q6_K *) vx;
        const int p = k / 8, r0 = (k % 8) / 4, l0 = 8 * (k % 4);
        float sum = 0.0f;
        for (int rr = 0; rr < 2; ++rr) {
            const int r = r0 + 2 * rr;
            const block_q8_1 * yr = y + 4 * p + r;
            int sumi = 0;
            for (int i = 0; i < 2; ++i) {
                const int u = nabla_cuda_q8_1_word(yr, l0 / 4 + i);
                const int ql = nabla_cuda_mmvq_word_b2(x->ql, (64 * p + 32 * r0 + l0) / 4 + i);
                const int qh = nabla_cuda_mmvq_word_b2(x->qh, (32 * p + l0) / 4 + i);
                const int code = ((ql >> (4 * rr)) & 0x0F0F0F0F) | (((qh >> (2 * r)) & 0x03030303) << 4);
                sumi = nabla_cuda_dp4a(code, u, sumi) - 32 * nabla_cuda_mmvq_sum4(u, 0);
            }
            const int sc = x->scales[8 * p + l0 / 16 + 2 * r];
            sum += nabla_cuda_q8_1_d(yr) * (float) (sc * sumi);
        }
        return nabla_cuda_h2f(x->d) * sum;
    }
};

// ---------------------------------------------------------------------------------------------
// grid types: slot k is the 32 values of sub-block k, paired with q8_1 block k
// ---------------------------------------------------------------------------------------------

// The integer sum of 8 signed grid bytes (row, sign bits) against q8_1 words 2g and 2g + 1.
NABLA_HOST_DEVICE inline int nabla_cuda_mmvq_grid8(const block_q8_1 * y, int g, uint64_t row, uint32_t signs, int c) {
    c = nabla_cuda_dp4a(nabla_cuda_mmvq_signed4((uint32_t) row, signs), nabla_cuda_q8_1_word(y, 2 * g), c);
    return nabla_cuda_dp4a(nabla_cuda_mmvq_signed4((uint32_t) (row >> 32), signs >> 4),
                           nabla_cuda_q8_1_word(y, 2 * g + 1), c);
}

template <> struct nabla_cuda_mmvq_term<NABLA_TYPE_IQ2_XXS> {
    NABLA_HOST_DEVICE static float dot(const void * vx, const block_q8_1 * y, int k) {
        const block_iq2_xxs * x = (const block_iq2_xxs *) vx;
        const block_q8_1 * yk = y + k;
        const uint32_t idx = (uint32_t) nabla_cuda_mmvq_word_b2(x->qs, 2 * k);
        const uint32_t aux = (uint32_t) nabla_cuda_mmvq_word_b2(x->qs, 2 * k + 1);
        int sumi = 0;
        for (int g = 0; g < 4; ++g) {
            sumi = nabla_cuda_mmvq_grid8(yk, g, NABLA_CUDA_TAB(nabla_cuda_iq2xxs_grid, (idx >> (8 * g)) & 255),
                                         NABLA_CUDA_TAB(nabla_cuda_ksigns_iq2xs, (aux >> (7 * g)) & 127), sumi);
        }
        // the scale is (2s + 1) / 8; the integer division truncates toward zero
        sumi = sumi * (int) (2 * (aux >> 28) + 1) / 8;
        return nabla_cuda_h2f(x->d) * nabla_cuda_q8_1_d(yk) * (float) sumi;
    }
};

// iq2_xs and iq2_s: the halves of 16 values have the scales (2 s1 + 1) / 8 and (2 s2 + 1) / 8.
NABLA_HOST_DEVICE inline int nabla_cuda_mmvq_iq2_scaled(int sum1, int sum2, int scales) {
    return (sum1 * (scales & 15) + sum2 * (scales >> 4) + (sum1 + sum2) / 2) / 4;
}

template <> struct nabla_cuda_mmvq_term<NABLA_TYPE_IQ2_XS> {
    NABLA_HOST_DEVICE static float dot(const void * vx, const block_q8_1 * y, int k) {
        const block_iq2_xs * x = (const block_iq2_xs *) vx;
        const block_q8_1 * yk = y + k;
        int sums[2] = {0, 0};
        for (int g = 0; g < 4; ++g) {
            const uint32_t q = (uint32_t) nabla_cuda_mmvq_word_b2(x->qs, 2 * k + g / 2) >> (16 * (g % 2));
            sums[g / 2] = nabla_cuda_mmvq_grid8(yk, g, NABLA_CUDA_TAB(nabla_cuda_iq2xs_grid, q & 511),
                                                NABLA_CUDA_TAB(nabla_cuda_ksigns_iq2xs, (q >> 9) & 127), sums[g / 2]);
        }
        const int sumi = nabla_cuda_mmvq_iq2_scaled(sums[0], sums[1], x->scales[k]);
        return nabla_cuda_h2f(x->d) * nabla_cuda_q8_1_d(yk) * (float) sumi;
    }
};

template <> struct nabla_cuda_mmvq_term<NABLA_TYPE_IQ2_S> {
    NABLA_HOST_DEVICE static float dot(const void * vx, const block_q8_1 * y, int k) {
        const block_iq2_s * x = (const block_iq2_s *) vx;
        const block_q8_1 * yk = y + k;
        const uint32_t low = (uint32_t) nabla_cuda_mmvq_word_b2(x->qs, k);
        const uint32_t signs = (uint32_t) nabla_cuda_mmvq_word_b2(x->qs + QK_K / 8, k);
        const int qh = x->qh[k];
        int sums[2] = {0, 0};
        for (int g = 0; g < 4; ++g) {
            const int idx = (int) ((low >> (8 * g)) & 255) | ((qh >> (2 * g)) & 3) << 8;
            sums[g / 2] = nabla_cuda_mmvq_grid8(yk, g, NABLA_CUDA_TAB(nabla_cuda_iq2s_grid, idx),
                                                (signs >> (8 * g)) & 255, sums[g / 2]);
        }
        const int sumi = nabla_cuda_mmvq_iq2_scaled(sums[0], sums[1], x->scales[k]);
        return nabla_cuda_h2f(x->d) * nabla_cuda_q8_1_d(yk) * (float) sumi;
    }
};

template <> struct nabla_cuda_mmvq_term<NABLA_TYPE_IQ3_XXS> {
    NABLA_HOST_DEVICE static float dot(const void * vx, const block_q8_1 * y, int k) {
        const block_iq3_xxs * x = (const block_iq3_xxs *) vx;
        const block_q8_1 * yk = y + k;
        const uint32_t aux = (uint32_t) nabla_cuda_mmvq_word_b2(x->qs + QK_K / 4, k);
        int sumi = 0;
        for (int g = 0; g < 4; ++g) {
            const uint32_t idx = (uint32_t) nabla_cuda_mmvq_word_b2(x->qs, 2 * k + g / 2) >> (16 * (g % 2));
            const uint64_t row = NABLA_CUDA_TAB(nabla_cuda_iq3xxs_grid, idx & 255) |
                                 (uint64_t) NABLA_CUDA_TAB(nabla_cuda_iq3xxs_grid, (idx >> 8) & 255) << 32;
            sumi = nabla_cuda_mmvq_grid8(yk, g, row, NABLA_CUDA_TAB(nabla_cuda_ksigns_iq2xs, (aux >> (7 * g)) & 127),
                                         sumi);
        }
        // the scale is (2s + 1) / 4
        const int s = (int) (aux >> 28);
        sumi = (sumi * s + sumi / 2) / 2;
        return nabla_cuda_h2f(x->d) * nabla_cuda_q8_1_d(yk) * (float) sumi;
    }
};

template <> struct nabla_cuda_mmvq_term<NABLA_TYPE_IQ3_S> {
    NABLA_HOST_DEVICE static float dot(const void * vx, const block_q8_1 * y, int k) {
        const block_iq3_s * x = (const block_iq3_s *) vx;
        const block_q8_1 * yk = y + k;
        const int qh = x->qh[k];
        const uint32_t signs = (uint32_t) nabla_cuda_mmvq_word_b2(x->signs, k);
        int sumi = 0;
        for (int g = 0; g < 4; ++g) {
            const uint32_t idx = (uint32_t) nabla_cuda_mmvq_word_b2(x->qs, 2 * k + g / 2) >> (16 * (g % 2));
            const int i1 = (int) (idx & 255) | ((qh >> (2 * g)) & 1) << 8;
            const int i2 = (int) ((idx >> 8) & 255) | ((qh >> (2 * g + 1)) & 1) << 8;
            const uint64_t row =
                NABLA_CUDA_TAB(nabla_cuda_iq3s_grid, i1) | (uint64_t) NABLA_CUDA_TAB(nabla_cuda_iq3s_grid, i2) << 32;
            sumi = nabla_cuda_mmvq_grid8(yk, g, row, (signs >> (8 * g)) & 255, sumi);
        }
        const int s = (x->scales[k / 2] >> (4 * (k % 2))) & 15;
        return nabla_cuda_h2f(x->d) * nabla_cuda_q8_1_d(yk) * (float) ((2 * s + 1) * sumi);
    }
};

template <> struct nabla_cuda_mmvq_term<NABLA_TYPE_IQ4_XS> {
    NABLA_HOST_DEVICE static float dot(const void * vx, const block_q8_1 * y, int k) {
        const block_iq4_xs * x = (const block_iq4_xs *) vx;
        const block_q8_1 * yk = y + k;
        int sumi = 0;
        for (int i = 0; i < 4; ++i) {
            const uint32_t v = (uint32_t) nabla_cuda_mmvq_word_b4(x->qs, 4 * k + i);
            sumi = nabla_cuda_dp4a(nabla_cuda_mmvq_lookup4(nabla_cuda_kvalues_iq4nl, v, 0), nabla_cuda_q8_1_word(yk, i),
                                   sumi);
            sumi = nabla_cuda_dp4a(nabla_cuda_mmvq_lookup4(nabla_cuda_kvalues_iq4nl, v, 4),
                                   nabla_cuda_q8_1_word(yk, i + 4), sumi);
        }
        const int ls = ((x->scales_l[k / 2] >> (4 * (k % 2))) & 15) | ((x->scales_h >> (2 * k)) & 3) << 4;
        return nabla_cuda_h2f(x->d) * nabla_cuda_q8_1_d(yk) * (float) ((ls - 32) * sumi);
    }
};

// iq1 groups: a packed grid word holds the 8 values + 1 (low nibbles values 0..3, high nibbles
// 4..7); the integer sum against q8_1 words 2g and 2g + 1.
NABLA_HOST_DEVICE inline int nabla_cuda_mmvq_iq1_group(const block_q8_1 * y, int g, uint32_t packed, int c) {
    c = nabla_cuda_dp4a((int) (packed & 0x0F0F0F0F), nabla_cuda_q8_1_word(y, 2 * g), c);
    return nabla_cuda_dp4a((int) ((packed >> 4) & 0x0F0F0F0F), nabla_cuda_q8_1_word(y, 2 * g + 1), c);
}

// iq1_s, iq1_xs, iq1_xxs, iq1_xxxs: d (2s + 1) (d_y sum + delta s_y), delta the offset minus one.
NABLA_HOST_DEVICE inline float nabla_cuda_mmvq_iq1_term(float d, int s, bool negative, const block_q8_1 * y, int sumi) {
    return d * (float) (2 * s + 1) *
           (nabla_cuda_q8_1_d(y) * (float) sumi + nabla_cuda_iq1_delta(negative) * nabla_cuda_q8_1_s(y));
}

template <> struct nabla_cuda_mmvq_term<NABLA_TYPE_IQ1_S> {
    NABLA_HOST_DEVICE static float dot(const void * vx, const block_q8_1 * y, int k) {
        const block_iq1_s * x = (const block_iq1_s *) vx;
        const block_q8_1 * yk = y + k;
        const uint32_t idx = (uint32_t) nabla_cuda_mmvq_word_b2(x->qs, k);
        const int qh = x->qh[k];
        int sumi = 0;
        for (int g = 0; g < 4; ++g) {
            const int i = (int) ((idx >> (8 * g)) & 255) | ((qh >> (3 * g)) & 7) << 8;
            sumi = nabla_cuda_mmvq_iq1_group(yk, g, NABLA_CUDA_TAB(nabla_cuda_iq1s_grid, i), sumi);
        }
        return nabla_cuda_mmvq_iq1_term(nabla_cuda_h2f(x->d), (qh >> 12) & 7, (qh & 0x8000) != 0, yk, sumi);
    }
};

template <> struct nabla_cuda_mmvq_term<NABLA_TYPE_IQ1_XS> {
    NABLA_HOST_DEVICE static float dot(const void * vx, const block_q8_1 * y, int k) {
        const block_iq1_xs * x = (const block_iq1_xs *) vx;
        const block_q8_1 * yk = y + k;
        const uint32_t idx = (uint32_t) nabla_cuda_mmvq_word_b2(x->qs, k);
        const int qh = x->qh[k];
        int sumi = 0;
        for (int g = 0; g < 4; ++g) {
            const int i = (int) ((idx >> (8 * g)) & 255) | ((qh >> (2 * g)) & 3) << 8;
            sumi = nabla_cuda_mmvq_iq1_group(yk, g, NABLA_CUDA_TAB(nabla_cuda_iq1_xs_grid, i), sumi);
        }
        const int nib = (x->scales[k / 2] >> (4 * (k % 2))) & 15;
        return nabla_cuda_mmvq_iq1_term(nabla_cuda_h2f(x->d), nib & 7, (nib & 8) != 0, yk, sumi);
    }
};

template <> struct nabla_cuda_mmvq_term<NABLA_TYPE_IQ1_XXS> {
    NABLA_HOST_DEVICE static float dot(const void * vx, const block_q8_1 * y, int k) {
        const block_iq1_xxs * x = (const block_iq1_xxs *) vx;
        const block_q8_1 * yk = y + k;
        const uint32_t idx = (uint32_t) nabla_cuda_mmvq_word_b2(x->qs, k);
        const int h = x->qh[k];
        int sumi = 0;
        for (int g = 0; g < 4; ++g) {
            const int i = (int) ((idx >> (8 * g)) & 255) | ((h >> g) & 1) << 8;
            sumi = nabla_cuda_mmvq_iq1_group(yk, g, NABLA_CUDA_TAB(nabla_cuda_iq1_xxs_grid, i), sumi);
        }
        return nabla_cuda_mmvq_iq1_term(nabla_cuda_h2f(x->d), (h >> 4) & 7, (h & 0x80) != 0, yk, sumi);
    }
};

template <> struct nabla_cuda_mmvq_term<NABLA_TYPE_IQ1_XXXS> {
    NABLA_HOST_DEVICE static float dot(const void * vx, const block_q8_1 * y, int k) {
        const block_iq1_xxxs * x = (const block_iq1_xxxs *) vx;
        const block_q8_1 * yk = y + k;
        const uint32_t idx = (uint32_t) nabla_cuda_mmvq_word_b2(x->qs, k);
        int sumi = 0;
        for (int g = 0; g < 4; ++g) {
            sumi = nabla_cuda_mmvq_iq1_group(yk, g, NABLA_CUDA_TAB(nabla_cuda_iq1_xxxs_grid, (idx >> (8 * g)) & 255),
                                             sumi);
        }
        const int nib = (x->scales[k / 2] >> (4 * (k % 2))) & 15;
        return nabla_cuda_mmvq_iq1_term(nabla_cuda_h2f(x->d), nib & 7, (nib & 8) != 0, yk, sumi);
    }
};

// iq1_m: 3-bit scales per half of 16 values, a delta per group of 8, and the half-float scale
// assembled from the top nibbles of the four scale words.
template <> struct nabla_cuda_mmvq_term<NABLA_TYPE_IQ1_M> {
    NABLA_HOST_DEVICE static float dot(const void * vx, const block_q8_1 * y, int k) {
        const block_iq1_m * x = (const block_iq1_m *) vx;
        const block_q8_1 * yk = y + k;
        uint16_t sc[4];
        for (int w = 0; w < 4; ++w) {
            sc[w] = (uint16_t) (x->scales[2 * w] | x->scales[2 * w + 1] << 8);
        }
        const uint16_t dh =
            (uint16_t) ((sc[0] >> 12) | ((sc[1] >> 12) << 4) | ((sc[2] >> 12) << 8) | ((sc[3] >> 12) << 12));
        const uint32_t idx = (uint32_t) nabla_cuda_mmvq_word_b4(x->qs, k);
        int sums[2] = {0, 0};
        float deltas[2] = {0.0f, 0.0f};
        for (int g = 0; g < 4; ++g) {
            const int qh = x->qh[2 * k + g / 2] >> (4 * (g % 2));
            const int i = (int) ((idx >> (8 * g)) & 255) | (qh & 7) << 8;
            sums[g / 2] = nabla_cuda_mmvq_iq1_group(yk, g, NABLA_CUDA_TAB(nabla_cuda_iq1s_grid, i), sums[g / 2]);
            const int sumq = nabla_cuda_mmvq_sum4(nabla_cuda_q8_1_word(yk, 2 * g + 1),
                                                  nabla_cuda_mmvq_sum4(nabla_cuda_q8_1_word(yk, 2 * g), 0));
            deltas[g / 2] += nabla_cuda_iq1_delta((qh & 8) != 0) * (float) sumq;
        }
        const int s1 = (sc[k / 2] >> (6 * (k % 2))) & 7, s2 = (sc[k / 2] >> (6 * (k % 2) + 3)) & 7;
        const float v =
            ((float) sums[0] + deltas[0]) * (float) (2 * s1 + 1) + ((float) sums[1] + deltas[1]) * (float) (2 * s2 + 1);
        return nabla_cuda_h2f(dh) * nabla_cuda_q8_1_d(yk) * v;
    }
};
