#pragma once
// What the activation quantizers compute, written once for the device and the host: the scale and
// code of a group of values, where each value and scale lands in the output blocks, and whole
// blocks composed of them in the order the kernels' thread groups compute them (the host runs
// the block functions against the CPU's reference quantizers and double-precision models).
#include "base/nabla-quant-blocks.h"
#include "cuda-cpy-elem.h"
#include "ptx/cuda-ptx-fast-math.h"
#include "cuda-quantize.h"

#include <cuda_fp16.h>

#include <math.h>
#include <stdint.h>
#include <string.h>

// ---------------------------------------------------------------------------------------------
// q8_1 rows: the library's reference arithmetic (d = amax / 127, codes x * (1 / d) rounded half
// away from zero, f16 d and d * sum), so the rows match the CPU's q8_1 bit for bit
// ---------------------------------------------------------------------------------------------

NABLA_HOST_DEVICE inline float nabla_cuda_q8_1_d(float amax) { return amax / 127.0f; }

NABLA_HOST_DEVICE inline int8_t nabla_cuda_q8_1_code(float x, float d) {
    const float id = d != 0.0f ? 1.0f / d : 0.0f;
    return (int8_t) roundf(x * id);
}

NABLA_HOST_DEVICE inline void nabla_cuda_q8_1_scales(block_q8_1 * y, float d, float sum) {
    const half hd = __float2half_rn(d);
    const half hs = __float2half_rn(sum * d);
    memcpy(&y->d, &hd, sizeof(hd));
    memcpy(&y->s, &hs, sizeof(hs));
}

// One q8_1 block of 32 values, as one warp of the row quantizer makes it.
inline void nabla_cuda_quantize_q8_1_block(const float * x, block_q8_1 * y) {
    float amax = 0.0f;
    for (int j = 0; j < QK8_1; ++j) {
        amax = fmaxf(amax, fabsf(x[j]));
    }
    const float d = nabla_cuda_q8_1_d(amax);
    float sum = 0.0f;
    for (int j = 0; j < QK8_1; ++j) {
        y->qs[j] = nabla_cuda_q8_1_code(x[j], d);
        sum += (float) y->qs[j];
    }
    nabla_cuda_q8_1_scales(y, d, sum);
}

// ---------------------------------------------------------------------------------------------
// tile blocks (144 bytes per 128 values): the tile kernels' arithmetic, 127 / amax and its
// reciprocal with the device's approximate division
// ---------------------------------------------------------------------------------------------

NABLA_HOST_DEVICE inline float nabla_cuda_mmq_iscale(float amax) {
    return amax > 0.0f ? nabla_cuda_div_fast(127.0f, amax) : 0.0f;
}

NABLA_HOST_DEVICE inline float nabla_cuda_mmq_d(float iscale) {
    return iscale > 0.0f ? nabla_cuda_rcp_fast(iscale) : 0.0f;
}

NABLA_HOST_DEVICE inline int8_t nabla_cuda_mmq_code(float x, float iscale) { return (int8_t) roundf(x * iscale); }

// Value i0 of a row of ne00 values; positions past the row are zero (the row is padded).
NABLA_HOST_DEVICE inline float nabla_cuda_quantize_load(const float * row, int64_t i0, int64_t ne00) {
    return i0 < ne00 ? row[i0] : 0.0f;
}

// The block of chunk c (values 128c .. 128c + 127) of output column i1 in plane p.
NABLA_HOST_DEVICE inline int64_t nabla_cuda_mmq_q8_1_block_index(int64_t p, int64_t c, int64_t i1, int64_t ne0,
                                                                 int64_t ne1) {
    return p * ne1 * 4 * ((ne0 + 511) / 512) + c * ne1 + i1;
}

// Scale data of one 32-value group (layouts 0 and 1) at group g of a block.
template <int layout>
NABLA_HOST_DEVICE inline void nabla_cuda_mmq_store_group_scale(uint8_t * block, int g, float d, float sum) {
    if constexpr (layout == MMQ_Q8_1_DS_LAYOUT_D4) {
        memcpy(block + 4 * g, &d, sizeof(d));
    } else {
        const half2 ds = __halves2half2(__float2half_rn(d), __float2half_rn(d * sum));
        memcpy(block + 4 * g, &ds, sizeof(ds));
    }
}

// Layout 2: the f16 scale of half h (64 values) and the partial sum j of values 16j .. 16j + 15.
NABLA_HOST_DEVICE inline void nabla_cuda_mmq_store_d2(uint8_t * block, int h, float d) {
    const half hd = __float2half_rn(d);
    memcpy(block + 2 * h, &hd, sizeof(hd));
}
NABLA_HOST_DEVICE inline void nabla_cuda_mmq_store_s6(uint8_t * block, int j, float d, float sum16) {
    const half hs = __float2half_rn(d * sum16);
    memcpy(block + 4 + 2 * j, &hs, sizeof(hs));
}

// One 144-byte block of 128 values, as the 32 threads of one chunk make it.
template <int layout> inline void nabla_cuda_mmq_q8_1_chunk(const float * v, uint8_t * block) {
    const int group = layout == MMQ_Q8_1_DS_LAYOUT_D2S6 ? 64 : 32;
    memset(block, 0, 16);
    for (int g0 = 0; g0 < 128; g0 += group) {
        float amax = 0.0f;
        for (int j = 0; j < group; ++j) {
            amax = fmaxf(amax, fabsf(v[g0 + j]));
        }
        const float iscale = nabla_cuda_mmq_iscale(amax);
        const float d = nabla_cuda_mmq_d(iscale);
        float sums[4] = {0.0f, 0.0f, 0.0f, 0.0f};   // per 16 values of the group
        for (int j = 0; j < group; ++j) {
            const int8_t q = nabla_cuda_mmq_code(v[g0 + j], iscale);
            block[16 + g0 + j] = (uint8_t) q;
            sums[j / 16] += (float) q;
        }
        if constexpr (layout == MMQ_Q8_1_DS_LAYOUT_D2S6) {
            const int h = g0 / 64;
            nabla_cuda_mmq_store_d2(block, h, d);
            for (int s = 0; s < 4; ++s) {
                const int j = 4 * h + s;
                if (j < 6) {
                    nabla_cuda_mmq_store_s6(block, j, d, sums[s]);
                }
            }
        } else {
            nabla_cuda_mmq_store_group_scale<layout>(block, g0 / 32, d, sums[0] + sums[1]);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// fp4 blocks (144 bytes per 256 values). Codes: byte 16 + 16g + j holds value 32g + j in the low
// and 32g + j + 16 in the high nibble (the order of block_mxfp4). mxfp4 style: byte 4w + h
// (h 0, 1) is the E8M0 exponent of values 64w + 32h .. + 31, bytes 4w + 2 and 4w + 3 are 0;
// values decode as kvalues_fp4[code] * 2^(e - 128). nvfp4 style: byte s (0 .. 15) is the unsigned
// E4M3 scale of values 16s .. 16s + 15, relative to the row's f32 scale; values decode as
// kvalues_fp4[code] * 0.5 * ue4m3(byte) * row scale.
// ---------------------------------------------------------------------------------------------

// E2M1 code of v (magnitudes 0, 0.5, 1, 1.5, 2, 3, 4, 6): nearest, ties to the even code,
// saturating at 6; NaN gives +6.
NABLA_HOST_DEVICE inline uint8_t nabla_cuda_fp32_to_e2m1(float v) {
    if (v != v) {
        return 7;
    }
    const uint8_t sign = v < 0.0f ? 8 : 0;
    const float a = fabsf(v);
    uint8_t m;
    if (a <= 0.25f) {
        m = 0;
    } else if (a < 0.75f) {
        m = 1;
    } else if (a <= 1.25f) {
        m = 2;
    } else if (a < 1.75f) {
        m = 3;
    } else if (a <= 2.5f) {
        m = 4;
    } else if (a < 3.5f) {
        m = 5;
    } else if (a <= 5.0f) {
        m = 6;
    } else {
        m = 7;
    }
    return m == 0 ? 0 : (uint8_t) (sign | m);
}

// The E8M0 exponent of a 32-value group: round(log2(amax)) + 125, within 0 .. 254 (0 for amax 0).
NABLA_HOST_DEVICE inline uint8_t nabla_cuda_mxfp4_exponent(float amax) {
    if (!(amax > 0.0f)) {
        return 0;
    }
    int e = (int) rintf(log2f(amax)) + 125;
    e = e < 0 ? 0 : e > 254 ? 254 : e;
    return (uint8_t) e;
}

// The factor values are divided by before encoding: 2^(e - 127).
NABLA_HOST_DEVICE inline float nabla_cuda_mxfp4_unit(uint8_t e) { return 2.0f * nabla_e8m0_to_fp32_half(e); }

// The row scale of nvfp4 activations: the largest group scale then fits E4M3 (448) with codes up to 6.
NABLA_HOST_DEVICE inline float nabla_cuda_nvfp4_row_scale(float amax_row) {
    return amax_row > 0.0f ? amax_row / (6.0f * 448.0f) : 0.0f;
}

// The E4M3 scale byte of a 16-value group, relative to the row scale.
NABLA_HOST_DEVICE inline uint8_t nabla_cuda_nvfp4_scale_byte(float amax16, float row_scale) {
    if (!(row_scale > 0.0f) || !(amax16 > 0.0f)) {
        return 0;
    }
    return nabla_cuda_fp32_to_e4m3(amax16 / (6.0f * row_scale));
}

// The factor a group's values are divided by: the decoded scale byte times the row scale.
NABLA_HOST_DEVICE inline float nabla_cuda_nvfp4_unit(uint8_t s, float row_scale) {
    return nabla_ue4m3_to_fp32(s) * row_scale;
}

NABLA_HOST_DEVICE inline uint8_t nabla_cuda_fp4_code(float x, float unit) {
    return unit > 0.0f ? nabla_cuda_fp32_to_e2m1(x / unit) : 0;
}

// The byte offset of value i (0 .. 255) in an fp4 block, and its nibble shift.
NABLA_HOST_DEVICE inline int nabla_cuda_fp4_byte(int i) { return 16 + 16 * (i / 32) + i % 16; }
NABLA_HOST_DEVICE inline int nabla_cuda_fp4_shift(int i) { return (i % 32) < 16 ? 0 : 4; }

// The block of 256-value chunk c of output column i1 in plane p; a plane holds two chunks per 512
// values of ne0, as the tile blocks' planes do.
NABLA_HOST_DEVICE inline int64_t nabla_cuda_mmq_fp4_block_index(int64_t p, int64_t c, int64_t i1, int64_t ne0,
                                                                int64_t ne1) {
    return p * ne1 * 2 * ((ne0 + 511) / 512) + c * ne1 + i1;
}

// One mxfp4-style block of 256 values, as 128 threads (two values each) make it.
inline void nabla_cuda_mmq_mxfp4_block(const float * v, uint8_t * block) {
    memset(block, 0, 144);
    for (int g = 0; g < 8; ++g) {
        float amax = 0.0f;
        for (int j = 0; j < 32; ++j) {
            amax = fmaxf(amax, fabsf(v[32 * g + j]));
        }
        const uint8_t e = nabla_cuda_mxfp4_exponent(amax);
        block[4 * (g / 2) + g % 2] = e;
        const float unit = nabla_cuda_mxfp4_unit(e);
        for (int j = 0; j < 32; ++j) {
            const int i = 32 * g + j;
            block[nabla_cuda_fp4_byte(i)] |= (uint8_t) (nabla_cuda_fp4_code(v[i], unit) << nabla_cuda_fp4_shift(i));
        }
    }
}

// One nvfp4-style block of 256 values of a row whose scale is row_scale.
inline void nabla_cuda_mmq_nvfp4_block(const float * v, float row_scale, uint8_t * block) {
    memset(block, 0, 144);
    for (int s = 0; s < 16; ++s) {
        float amax = 0.0f;
        for (int j = 0; j < 16; ++j) {
            amax = fmaxf(amax, fabsf(v[16 * s + j]));
        }
        const uint8_t b = nabla_cuda_nvfp4_scale_byte(amax, row_scale);
        block[s] = b;
        const float unit = nabla_cuda_nvfp4_unit(b, row_scale);
        for (int j = 0; j < 16; ++j) {
            const int i = 16 * s + j;
            block[nabla_cuda_fp4_byte(i)] |= (uint8_t) (nabla_cuda_fp4_code(v[i], unit) << nabla_cuda_fp4_shift(i));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// few-column groups: 2304-byte blocks of 8 columns x 256 values, seen as 144 vectors of four
// 32-bit words. Value i = 64a + 32b + 16d + 4e + f of column c is byte f of word 2b + d of vector
// 32a + 4c + e; the scale of values 64a + 32b .. + 31 of column c is word 2b + (c mod 2) of vector
// 128 + 4 * (c / 2) + a.
// ---------------------------------------------------------------------------------------------

NABLA_HOST_DEVICE inline int nabla_cuda_few_value_byte(int c, int i) {
    const int a = i / 64, b = (i / 32) % 2, d = (i / 16) % 2, e = (i / 4) % 4, f = i % 4;
    return 16 * (32 * a + 4 * c + e) + 4 * (2 * b + d) + f;
}

// g: the 32-value group (0 .. 7) of the unit, that is 2a + b.
NABLA_HOST_DEVICE inline int nabla_cuda_few_scale_byte(int c, int g) {
    const int a = g / 2, b = g % 2;
    return 16 * (128 + 4 * (c / 2) + a) + 4 * (2 * b + c % 2);
}

// The block of unit u and column group g in plane p (nunits units a row, ncg column groups).
NABLA_HOST_DEVICE inline int64_t nabla_cuda_few_block_index(int64_t p, int64_t u, int64_t g, int64_t nunits,
                                                            int64_t ncg) {
    return (p * nunits + u) * ncg + g;
}

// Column c of a 2304-byte block from the unit's 256 values.
template <int layout> inline void nabla_cuda_few_column(const float * v, int c, uint8_t * block) {
    for (int g = 0; g < 8; ++g) {
        float amax = 0.0f;
        for (int j = 0; j < 32; ++j) {
            amax = fmaxf(amax, fabsf(v[32 * g + j]));
        }
        const float iscale = nabla_cuda_mmq_iscale(amax);
        const float d = nabla_cuda_mmq_d(iscale);
        float sum = 0.0f;
        for (int j = 0; j < 32; ++j) {
            const int8_t q = nabla_cuda_mmq_code(v[32 * g + j], iscale);
            block[nabla_cuda_few_value_byte(c, 32 * g + j)] = (uint8_t) q;
            sum += (float) q;
        }
        uint8_t ds[4];
        nabla_cuda_mmq_store_group_scale<layout>(ds, 0, d, sum);
        memcpy(block + nabla_cuda_few_scale_byte(c, g), ds, 4);
    }
}

// ---------------------------------------------------------------------------------------------
// expert tiles of the few-column groups: a tile holds up to 8 tokens of one expert, in ascending
// token order; the tiles of expert e follow those of the experts below it
// ---------------------------------------------------------------------------------------------

NABLA_HOST_DEVICE inline int nabla_cuda_popc(uint32_t m) {
#if defined(__CUDA_ARCH__)
    return __popc(m);
#else
    return __builtin_popcount(m);
#endif
}

NABLA_HOST_DEVICE inline int nabla_cuda_few_id_ntiles(uint32_t mask) { return (nabla_cuda_popc(mask) + 7) / 8; }

// The rank of token t among the tokens of mask (t's bit set).
NABLA_HOST_DEVICE inline int nabla_cuda_few_id_rank(uint32_t mask, int t) {
    return nabla_cuda_popc(mask & ((1u << t) - 1u));
}

// The first tile of each expert (the tiles of the experts below it) and the number of tiles.
NABLA_HOST_DEVICE inline uint32_t nabla_cuda_few_id_first_tiles(const uint32_t * mask, uint32_t n_experts,
                                                                uint32_t * first) {
    uint32_t acc = 0;
    for (uint32_t e = 0; e < n_experts; ++e) {
        first[e] = acc;
        acc += (uint32_t) nabla_cuda_few_id_ntiles(mask[e]);
    }
    return acc;
}

// Whether pair (t, k) joins a tile: its expert is one of the n_experts and no lower slot of the
// token chose the same expert (a token is one column of its expert's tile).
NABLA_HOST_DEVICE inline bool nabla_cuda_few_id_joins(const int32_t * ids, int64_t s_ids, uint32_t t, uint32_t k,
                                                      uint32_t n_experts) {
    const int32_t e = ids[(int64_t) t * s_ids + k];
    if (e < 0 || (uint32_t) e >= n_experts) {
        return false;
    }
    for (uint32_t k1 = 0; k1 < k; ++k1) {
        if (ids[(int64_t) t * s_ids + k1] == e) {
            return false;
        }
    }
    return true;
}

// The lower slot of token t that chose the same expert as its slot k, or -1 (none did, or the id
// names no expert): a repeated slot is no column of its own, its product is that slot's when the
// token's activations are one row for every slot.
NABLA_HOST_DEVICE inline int nabla_cuda_few_id_first_slot(const int32_t * ids, int64_t s_ids, uint32_t t, uint32_t k,
                                                          uint32_t n_experts) {
    const int32_t e = ids[(int64_t) t * s_ids + k];
    if (e < 0 || (uint32_t) e >= n_experts) {
        return -1;
    }
    for (uint32_t k1 = 0; k1 < k; ++k1) {
        if (ids[(int64_t) t * s_ids + k1] == e) {
            return (int) k1;
        }
    }
    return -1;
}

// One thread of the repeated slots' fill, after the tiles: row `row` of pair (t, k)'s destination
// column (dst + k * stride_col + t * stride_token) from its first slot's, where the slot repeats.
NABLA_HOST_DEVICE inline void nabla_cuda_few_id_fill_repeat(const int32_t * ids, int64_t s_ids, float * dst,
                                                            int64_t stride_col, int64_t stride_token, uint32_t t,
                                                            uint32_t k, uint32_t n_experts, int64_t row) {
    const int k1 = nabla_cuda_few_id_first_slot(ids, s_ids, t, k, n_experts);
    if (k1 >= 0) {
        float * col = dst + (int64_t) t * stride_token + row;
        col[(int64_t) k * stride_col] = col[(int64_t) k1 * stride_col];
    }
}

// The descriptor words pair (t, k) of expert e writes: its column's pair index and, for the
// tile's first column, the expert and the columns in use. Returns false for a tile past max_tiles.
NABLA_HOST_DEVICE inline bool nabla_cuda_few_id_describe(int32_t * tiles, const uint32_t * mask, const uint32_t * first,
                                                         int32_t e, uint32_t t, uint32_t k, uint32_t n_expert_used,
                                                         uint32_t max_tiles, uint32_t * tile, int * col,
                                                         int * ncols_used) {
    const int r = nabla_cuda_few_id_rank(mask[e], (int) t);
    *tile = first[e] + (uint32_t) r / 8;
    *col = r % 8;
    *ncols_used = nabla_cuda_popc(mask[e]) - 8 * (r / 8);
    *ncols_used = *ncols_used < 8 ? *ncols_used : 8;
    if (*tile >= max_tiles) {
        return false;
    }
    if (tiles) {
        tiles[10 * (int64_t) *tile + 2 + *col] = (int32_t) (t * n_expert_used + k);
        if (*col == 0) {
            tiles[10 * (int64_t) *tile] = e;
            tiles[10 * (int64_t) *tile + 1] = *ncols_used;
        }
    }
    return true;
}
