#pragma once
// The q2_K pieces of the quantized tile kernel, written once for the device and the host tests:
// one thread's share of the weight-tile load (words 0..63: the 256 2-bit quants as bytes 0..3 in
// weight order; word 64 + s: the f16 pair (d sc_s, dmin m_s) of 16-value group s; rows 100 words
// apart) and the float steps of the dot against layout-2 activations (per 128 values two f16
// scales d0 / d1 of 64 values and the f16 sums s0..s5 of groups 0..5). The min terms of groups 6
// and 7, which have no stored sum, come from their exact activation sums.
#include "base/nabla-host-device.h"
#include "cuda-mmq-tile.h"
#include "cuda-mmq-unpack.h"
#include "ops/convert/cuda-block-decode.h"

#include <cuda_fp16.h>

#include <cstdint>
#include <cstring>

#include <math.h>

#define MMQ_Q2_K_BLOCK_BYTES 84    // 16 scale bytes, 64 quant bytes, f16 d, f16 dmin
#define MMQ_Q2_K_ROW_WORDS   100   // weight-tile row pitch: 64 quant words, 16 pairs, padding

// The 2-bit quants j (0..3) of the four bytes of the quant word v, as bytes 0..3.
NABLA_HOST_DEVICE inline uint32_t mmq_q2_K_quants(uint32_t v, int j) { return (v >> (2 * j)) & 0x03030303u; }

// The pair word of scale byte e with the block's (d, dmin) word dm (d in the low half): the f16
// products (d sc, dmin m), each rounded once. The product of an f16 with a 4-bit integer is exact
// in f32, so its one rounding to f16 is the f16 multiply's.
NABLA_HOST_DEVICE inline uint32_t mmq_q2_K_pair(uint32_t e, uint32_t dm) {
    const float d = nabla_cuda_h2f((uint16_t) (dm & 0xFFFF));
    const float dmin = nabla_cuda_h2f((uint16_t) (dm >> 16));
    const half lo = __float2half_rn(d * (float) (e & 15));
    const half hi = __float2half_rn(dmin * (float) (e >> 4));
    uint16_t l, h;
    memcpy(&l, &lo, sizeof(l));
    memcpy(&h, &hi, sizeof(h));
    return (uint32_t) l | (uint32_t) h << 16;
}

// The byte at p through the read-only path on the device.
NABLA_HOST_DEVICE inline uint32_t mmq_q2_K_read_u8(const uint8_t * p) {
#if defined(__CUDA_ARCH__)
    return __ldg(p);
#else
    return *p;
#endif
}

// Tile row written (and weight row read) by pass p of thread (warp, lane): 16 threads per row,
// rows past i_max clamped to i_max in the bounds-checked variant.
NABLA_HOST_DEVICE constexpr int mmq_q2_K_load_row(int warp, int lane, int p, bool fallback, int i_max) {
    return fallback && 16 * p + 2 * warp + lane / 16 > i_max ? i_max : 16 * p + 2 * warp + lane / 16;
}

// Thread (warp, lane) of the k-step load whose block of tile row 0 is first_block: quant word k
// and scale byte k (k = lane mod 16) of eight rows.
template <bool fallback>
NABLA_HOST_DEVICE inline void mmq_q2_K_load_lane(const uint8_t * x, int64_t first_block, int stride_row_x, int i_max,
                                                 int * tile, int warp, int lane) {
    const int k = lane % 16;
    MMQ_UNROLL
    for (int p = 0; p < MMQ_TILE_ROWS / 16; ++p) {
        const int i = mmq_q2_K_load_row(warp, lane, p, fallback, i_max);
        const uint8_t * block = x + MMQ_Q2_K_BLOCK_BYTES * (first_block + (int64_t) i * stride_row_x);
        const uint32_t v = mmq_read_u16(block + 16 + 4 * k) | mmq_read_u16(block + 18 + 4 * k) << 16;
        int * row = tile + i * MMQ_Q2_K_ROW_WORDS;
        MMQ_UNROLL
        for (int j = 0; j < 4; ++j) {
            row[32 * (k / 8) + 8 * j + k % 8] = (int) mmq_q2_K_quants(v, j);
        }
        row[64 + k] = (int) mmq_q2_K_pair(mmq_q2_K_read_u8(block + k), mmq_read_u32(block + 80));
    }
}

// Groups 2u and 2u + 1 of a half for one output: t = DS1 P1; t = DS0 P0 + t (fused).
NABLA_HOST_DEVICE inline float mmq_q2_K_pair_sum(float ds0, int32_t p0, float ds1, int32_t p1) {
    const float t = nabla_cuda_mul(ds1, (float) p1);
    return fmaf(ds0, (float) p0, t);
}

// The min terms of groups 6 and 7 from their exact activation sums: t - (MS6 Q6 + MS7 Q7).
NABLA_HOST_DEVICE inline float mmq_q2_K_tail_mins(float t, float ms6, int32_t q6, float ms7, int32_t q7) {
    float v = nabla_cuda_mul(ms7, (float) q7);
    v = fmaf(ms6, (float) q6, v);
    return t - v;
}

// The min terms of groups 0..5 from the stored sums, each product rounded before it is taken off.
NABLA_HOST_DEVICE inline float mmq_q2_K_stored_mins(float acc, const float (&ms)[8], const float (&s)[6]) {
    for (int g = 0; g < 6; ++g) {
        acc = acc - nabla_cuda_mul(ms[g], s[g]);
    }
    return acc;
}

// The whole contribution of one half to one output, in the kernel's order: pairs u = 0..3 (u = 3
// with the tail mins), each fused with its activation scale (d0 for u < 2, d1 after), then the
// six stored-sum mins. P[g] are the exact group products, Q6 / Q7 the exact sums of groups 6, 7.
NABLA_HOST_DEVICE inline float mmq_q2_K_half(float acc, const float (&ds)[8], const float (&ms)[8],
                                             const int32_t (&P)[8], int32_t q6, int32_t q7, float d0, float d1,
                                             const float (&s)[6]) {
    for (int u = 0; u < 4; ++u) {
        float t = mmq_q2_K_pair_sum(ds[2 * u], P[2 * u], ds[2 * u + 1], P[2 * u + 1]);
        if (u == 3) {
            t = mmq_q2_K_tail_mins(t, ms[6], q6, ms[7], q7);
        }
        acc = fmaf(t, u < 2 ? d0 : d1, acc);
    }
    return mmq_q2_K_stored_mins(acc, ms, s);
}
