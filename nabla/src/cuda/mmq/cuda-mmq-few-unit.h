#pragma once
// The weight units of the few-column products, written once for the device and the host: a
// 256-value unit decodes group by group (32 values) into signed 8-bit codes q and f32 factors, so
// that value j of half h (16 values) of the group is (float) q[j] * dl[h] - ml, bit for bit the
// CPU dequantizer's value (products in its order, never fused). The kernel multiplies the codes
// with the q8_1 columns four at a time and applies the factors to the integer sums.
#include "mmv/cuda-mmvq-dot.h"
#include "ops/convert/cuda-block-decode.h"
#include "ops/convert/cuda-quant-tables.h"
#include "ops/convert/cuda-quantize-threads.h"

#include <stdint.h>
#include <string.h>

struct nabla_cuda_few_group {
    int8_t q[32];
    float dl[2];   // factor of values 0..15 and 16..31
    float ml;      // subtracted (the types with minimums)
    bool has_min;
};

NABLA_HOST_DEVICE inline float nabla_cuda_few_half_at(const uint8_t * p) {
    return nabla_cuda_h2f((uint16_t) (p[0] | p[1] << 8));
}

template <int type> struct nabla_cuda_few_unit;

// 8 blocks of 34 bytes: f16 d, 32 signed codes.
template <> struct nabla_cuda_few_unit<NABLA_TYPE_Q8_0> {
    NABLA_HOST_DEVICE static void group(const uint8_t * u, int g, nabla_cuda_few_group & o) {
        const uint8_t * b = u + 34 * g;
        const float d = nabla_cuda_few_half_at(b);
        for (int j = 0; j < 32; ++j) {
            o.q[j] = (int8_t) b[2 + j];
        }
        o.dl[0] = o.dl[1] = d;
        o.ml = 0.0f;
        o.has_min = false;
    }
};

// 8 blocks of 18 bytes: f16 d, 16 bytes of table nibbles (value j low, j + 16 high).
template <> struct nabla_cuda_few_unit<NABLA_TYPE_IQ4_NL> {
    NABLA_HOST_DEVICE static void group(const uint8_t * u, int g, nabla_cuda_few_group & o) {
        const uint8_t * b = u + 18 * g;
        const float d = nabla_cuda_few_half_at(b);
        for (int j = 0; j < 16; ++j) {
            o.q[j] = NABLA_CUDA_TAB(nabla_cuda_kvalues_iq4nl, b[2 + j] & 15);
            o.q[j + 16] = NABLA_CUDA_TAB(nabla_cuda_kvalues_iq4nl, b[2 + j] >> 4);
        }
        o.dl[0] = o.dl[1] = d;
        o.ml = 0.0f;
        o.has_min = false;
    }
};

// hmask[32], qs[64], scales[12], f16 d: group g = 4h + p takes bits 2p of qs[32h + l], less 4
// where hmask[l] bit 4h + p is clear; 6-bit scales per 16 values, less 32.
template <> struct nabla_cuda_few_unit<NABLA_TYPE_Q3_K> {
    NABLA_HOST_DEVICE static void group(const uint8_t * u, int g, nabla_cuda_few_group & o) {
        const uint8_t * hm = u;
        const uint8_t * qs = u + 32;
        const uint8_t * sc = u + 96;
        const float d = nabla_cuda_few_half_at(u + 108);
        const int h = g / 4, p = g % 4;
        for (int l = 0; l < 32; ++l) {
            int code = (qs[32 * h + l] >> (2 * p)) & 3;
            if (!(hm[l] & (1u << (4 * h + p)))) {
                code -= 4;
            }
            o.q[l] = (int8_t) code;
        }
        for (int half = 0; half < 2; ++half) {
            o.dl[half] = nabla_cuda_mul(d, (float) (nabla_cuda_q3_K_scale(sc, 2 * g + half) - 32));
        }
        o.ml = 0.0f;
        o.has_min = false;
    }
};

// f16 d, f16 dmin, scales[12], (q5_K: qh[32],) qs[128]: group g = 2c + half takes the low or high
// nibbles of qs[32c + l] (q5_K: plus 16 where qh[l] bit g is set); scale and minimum of pair g.
template <int type> struct nabla_cuda_few_unit_k45 {
    NABLA_HOST_DEVICE static void group(const uint8_t * u, int g, nabla_cuda_few_group & o) {
        constexpr bool q5 = type == NABLA_TYPE_Q5_K;
        const float d = nabla_cuda_few_half_at(u);
        const float dmin = nabla_cuda_few_half_at(u + 2);
        const uint8_t * scales = u + 4;
        const uint8_t * qh = u + 16;
        const uint8_t * qs = u + (q5 ? 48 : 16);
        const int c = g / 2, half = g % 2;
        for (int l = 0; l < 32; ++l) {
            int code = (qs[32 * c + l] >> (4 * half)) & 15;
            if (q5 && (qh[l] & (1u << g))) {
                code += 16;
            }
            o.q[l] = (int8_t) code;
        }
        int sc, m;
        nabla_cuda_scale_min_k4(g, scales, sc, m);
        o.dl[0] = o.dl[1] = nabla_cuda_mul(d, (float) sc);
        o.ml = nabla_cuda_mul(dmin, (float) m);
        o.has_min = true;
    }
};
template <> struct nabla_cuda_few_unit<NABLA_TYPE_Q4_K> : nabla_cuda_few_unit_k45<NABLA_TYPE_Q4_K> {};
template <> struct nabla_cuda_few_unit<NABLA_TYPE_Q5_K> : nabla_cuda_few_unit_k45<NABLA_TYPE_Q5_K> {};

// ql[128], qh[64], int8 scales[16], f16 d: value 128h + 32r + l is the low (r < 2) or high nibble
// of ql[64h + 32(r % 2) + l] with bits 2r of qh[32h + l] above, less 32; group g = 4h + r.
template <> struct nabla_cuda_few_unit<NABLA_TYPE_Q6_K> {
    NABLA_HOST_DEVICE static void group(const uint8_t * u, int g, nabla_cuda_few_group & o) {
        const uint8_t * ql = u;
        const uint8_t * qh = u + 128;
        const int8_t * sc = (const int8_t *) (u + 192);
        const float d = nabla_cuda_few_half_at(u + 208);
        const int h = g / 4, r = g % 4;
        for (int l = 0; l < 32; ++l) {
            const uint8_t qlb = ql[64 * h + 32 * (r % 2) + l];
            const int low = r < 2 ? (qlb & 15) : (qlb >> 4);
            const int high = (qh[32 * h + l] >> (2 * r)) & 3;
            o.q[l] = (int8_t) ((low | high << 4) - 32);
        }
        for (int half = 0; half < 2; ++half) {
            o.dl[half] = nabla_cuda_mul((float) sc[2 * g + half], d);
        }
        o.ml = 0.0f;
        o.has_min = false;
    }
};

// f16 d, qs[64], qh[8], signs[32], scales[4]: group g is four 9-bit grid indices pairs of 4
// values, signed by signs[4g + l]; factor (1 + 2s) d with the 4-bit scale s of the group.
template <> struct nabla_cuda_few_unit<NABLA_TYPE_IQ3_S> {
    NABLA_HOST_DEVICE static void group(const uint8_t * u, int g, nabla_cuda_few_group & o) {
        const float d = nabla_cuda_few_half_at(u);
        const uint8_t * qs = u + 2;
        const uint8_t qh = u[66 + g];
        const uint8_t * signs = u + 74;
        const int s = (u[106 + g / 2] >> (4 * (g % 2))) & 15;
        for (int l = 0; l < 4; ++l) {
            const int i1 = qs[8 * g + 2 * l] | ((qh >> (2 * l)) & 1) << 8;
            const int i2 = qs[8 * g + 2 * l + 1] | ((qh >> (2 * l + 1)) & 1) << 8;
            const uint64_t row =
                NABLA_CUDA_TAB(nabla_cuda_iq3s_grid, i1) | (uint64_t) NABLA_CUDA_TAB(nabla_cuda_iq3s_grid, i2) << 32;
            const uint8_t sg = signs[4 * g + l];
            for (int j = 0; j < 8; ++j) {
                const int v = (int) nabla_grid_byte(row, j);
                o.q[8 * l + j] = (int8_t) ((sg >> j) & 1 ? -v : v);
            }
        }
        o.dl[0] = o.dl[1] = nabla_cuda_mul((float) (1 + 2 * s), d);
        o.ml = 0.0f;
        o.has_min = false;
    }
};

// f16 d, u16 scales_h, scales_l[4], qs[128]: group g is table nibbles qs[16g + j] (value j low,
// j + 16 high) with the 6-bit scale of the group, less 32.
template <> struct nabla_cuda_few_unit<NABLA_TYPE_IQ4_XS> {
    NABLA_HOST_DEVICE static void group(const uint8_t * u, int g, nabla_cuda_few_group & o) {
        const float d = nabla_cuda_few_half_at(u);
        const int scales_h = u[2] | u[3] << 8;
        const uint8_t * qs = u + 8 + 16 * g;
        const int ls = ((u[4 + g / 2] >> (4 * (g % 2))) & 15) | ((scales_h >> (2 * g)) & 3) << 4;
        for (int j = 0; j < 16; ++j) {
            o.q[j] = NABLA_CUDA_TAB(nabla_cuda_kvalues_iq4nl, qs[j] & 15);
            o.q[j + 16] = NABLA_CUDA_TAB(nabla_cuda_kvalues_iq4nl, qs[j] >> 4);
        }
        o.dl[0] = o.dl[1] = nabla_cuda_mul((float) (ls - 32), d);
        o.ml = 0.0f;
        o.has_min = false;
    }
};

// Value j of a decoded group, as the CPU dequantizer gives it.
NABLA_HOST_DEVICE inline float nabla_cuda_few_value(const nabla_cuda_few_group & o, int j) {
    const float v = nabla_cuda_mul((float) o.q[j], o.dl[j / 16]);
    return o.has_min ? nabla_cuda_sub(v, o.ml) : v;
}

// The q8_1 column c of a 2304-byte activation block: word w (0..7) of group g holds its values
// 4w..4w + 3; the group's scale d and, in the scale-and-sum layout, d times the codes' sum.
NABLA_HOST_DEVICE inline int nabla_cuda_few_act_word(const uint8_t * block, int c, int g, int w) {
    int v;
    memcpy(&v, block + nabla_cuda_few_value_byte(c, 32 * g + 4 * w), sizeof(v));
    return v;
}

template <int layout>
NABLA_HOST_DEVICE inline void nabla_cuda_few_act_scale(const uint8_t * block, int c, int g, float * d, float * ds) {
    const uint8_t * p = block + nabla_cuda_few_scale_byte(c, g);
    if constexpr (layout == MMQ_Q8_1_DS_LAYOUT_D4) {
        memcpy(d, p, sizeof(float));
        *ds = 0.0f;
    } else {
        *d = nabla_cuda_few_half_at(p);
        *ds = nabla_cuda_few_half_at(p + 2);
    }
}

// What a decoded weight group adds against column c of an activation block: the integer sums of
// each half times its factor and the column's scale, less the minimum times the column's d * sum.
template <int layout>
NABLA_HOST_DEVICE inline float nabla_cuda_few_group_dot(const nabla_cuda_few_group & o, const int * qw,
                                                        const uint8_t * block, int c, int g) {
    int sumi[2] = {0, 0};
    for (int w = 0; w < 8; ++w) {
        sumi[w / 4] = nabla_cuda_dp4a(qw[w], nabla_cuda_few_act_word(block, c, g, w), sumi[w / 4]);
    }
    float d, ds;
    nabla_cuda_few_act_scale<layout>(block, c, g, &d, &ds);
    const float acc = d * (o.dl[0] * (float) sumi[0] + o.dl[1] * (float) sumi[1]);
    return o.has_min ? acc - o.ml * ds : acc;
}

// The codes of a decoded group as eight words of four signed bytes.
NABLA_HOST_DEVICE inline void nabla_cuda_few_pack(const nabla_cuda_few_group & o, int * qw) {
    for (int w = 0; w < 8; ++w) {
        qw[w] = (int) ((uint32_t) (uint8_t) o.q[4 * w] | (uint32_t) (uint8_t) o.q[4 * w + 1] << 8 |
                       (uint32_t) (uint8_t) o.q[4 * w + 2] << 16 | (uint32_t) (uint8_t) o.q[4 * w + 3] << 24);
    }
}

// The scale layout the quantizer writes for the type's kernel.
NABLA_HOST_DEVICE constexpr int nabla_cuda_few_layout(int type) {
    return type == NABLA_TYPE_Q4_K || type == NABLA_TYPE_Q5_K ? MMQ_Q8_1_DS_LAYOUT_DS4 : MMQ_Q8_1_DS_LAYOUT_D4;
}

// Bytes of one 256-value unit; 0 for a type the few-column products do not serve.
NABLA_HOST_DEVICE constexpr int nabla_cuda_few_unit_bytes(int type) {
    return type == NABLA_TYPE_Q8_0     ? 272
           : type == NABLA_TYPE_Q3_K   ? 110
           : type == NABLA_TYPE_Q4_K   ? 144
           : type == NABLA_TYPE_Q5_K   ? 176
           : type == NABLA_TYPE_Q6_K   ? 210
           : type == NABLA_TYPE_IQ4_NL ? 144
           : type == NABLA_TYPE_IQ3_S  ? 110
           : type == NABLA_TYPE_IQ4_XS ? 136
                                       : 0;
}

// What lane `lane` of a warp of warp_size adds for one weight row xr (nunits units) against the
// ncg column groups at act (2304-byte blocks, unit-major): the lane walks the row's 32-value groups
// lane, lane + warp_size, ..., and acc[j] (ncg * 8 entries) takes column j's share for j below
// ncols_used. The warp's sum over its lanes is the row's product with each column.
template <int type, int ncg>
NABLA_HOST_DEVICE inline void nabla_cuda_few_lane_sums(const uint8_t * xr, const uint8_t * act, int nunits,
                                                       int ncols_used, int lane, int warp_size, float * acc) {
    constexpr int layout = nabla_cuda_few_layout(type);
    constexpr int unit_bytes = nabla_cuda_few_unit_bytes(type);
    for (int i = lane; i < 8 * nunits; i += warp_size) {
        const int u = i / 8, g = i % 8;
        nabla_cuda_few_group o;
        nabla_cuda_few_unit<type>::group(xr + (int64_t) u * unit_bytes, g, o);
        int qw[8];
        nabla_cuda_few_pack(o, qw);
        for (int cg = 0; cg < ncg; ++cg) {
            const uint8_t * block = act + 2304 * ((int64_t) u * ncg + cg);
            for (int c = 0; c < 8; ++c) {
                if (8 * cg + c < ncols_used) {
                    acc[8 * cg + c] += nabla_cuda_few_group_dot<layout>(o, qw, block, c, g);
                }
            }
        }
    }
}
