#pragma once
// The q4_K pieces of the quantized tile kernel that also run on the host in tests, shared with
// q5_K (same scale packing, same layout-1 activations): one 256-value block per k-step, its
// 32-value sub-block b as the tile words 8b..8b+7 of codes 0..15 (one byte per weight, weight
// order), the sub-block's 6-bit scale and minimum folded with the block's d and dmin into one
// half pair (d sc, -dmin m) in half precision, and the fold of a sub-block's exact integer sum
// with that pair and the activation pair (d, s).
#include "base/nabla-host-device.h"
#include "cuda-mmq-q5_0.h"
#include "cuda-mmq-unpack.h"

#include <cuda_fp16.h>

#include <cmath>
#include <cstdint>

#define MMQ_K_QUANT_QK       256   // values per K-quant block: one block per k-step
#define MMQ_Q4_K_BLOCK_BYTES 144   // f16 d, f16 dmin, 12 bytes of scales, 128 bytes of nibbles

// The scales (sc) and minimums (m) of sub-blocks 4e..4e+3, one per byte (0..63), from the three
// scale words s0, s1, s2 (bytes 0-3, 4-7, 8-11 of the packed scales). Sub-blocks 4..7 take their
// low four bits from the nibbles of s2 and their top two from bits 6-7 of s0 (scales) and s1
// (minimums).
NABLA_HOST_DEVICE inline void mmq_q4_K_scales_mins(uint32_t s0, uint32_t s1, uint32_t s2, int e, uint32_t & sc,
                                                   uint32_t & m) {
    sc = ((e ? s2 : s0) & 0x0F0F0F0Fu) | ((s0 >> (2 * e)) & 0x30303030u);
    m = (((e ? s2 : s1) >> (4 * e)) & 0x0F0F0F0Fu) | ((s1 >> (2 * e)) & 0x30303030u);
}

// (d, dmin) of the block's first word times (sc, -m), each half rounded to nearest even: the
// product of two halves is exact in f32, so the host's round of it is the device's half product.
NABLA_HOST_DEVICE inline uint32_t mmq_q4_K_pair(uint32_t dm, uint32_t sc, uint32_t m) {
#if defined(__CUDA_ARCH__)
    const half2 dmh = __hmul2(*(const half2 *) &dm, __floats2half2_rn(1.0f, -1.0f));
    const half2 p = __hmul2(dmh, __halves2half2(__uint2half_rn(sc), __uint2half_rn(m)));
    return *(const uint32_t *) &p;
#else
    const float d = mmq_half_lo(dm), dmin = mmq_half_hi(dm);
    const uint32_t lo = __half_as_ushort(__float2half_rn(d * (float) sc));
    const uint32_t hi = __half_as_ushort(__float2half_rn(-dmin * (float) m));
    return lo | (hi << 16);
#endif
}

// The pair word of sub-block b (0..7) of the block (4-byte aligned): low half d sc, high -dmin m.
NABLA_HOST_DEVICE inline uint32_t mmq_q4_K_scale_word(const uint8_t * block, int b) {
    uint32_t sc, m;
    mmq_q4_K_scales_mins(mmq_read_u32(block + 4), mmq_read_u32(block + 8), mmq_read_u32(block + 12), b / 4, sc, m);
    const int sh = 8 * (b % 4);
    return mmq_q4_K_pair(mmq_read_u32(block), (sc >> sh) & 0xFF, (m >> sh) & 0xFF);
}

// Weights 32b+4k..32b+4k+3 (lo) and 32b+16+4k.. (hi) of the block as bytes 0..15: sub-blocks 2q
// and 2q+1 share quant bytes 32q..32q+31, the even one in the low nibbles.
NABLA_HOST_DEVICE inline void mmq_q4_K_unpack(const uint8_t * block, int b, int k, uint32_t & lo, uint32_t & hi) {
    const uint8_t * qs = block + 16 + 32 * (b / 2);
    const int sh = 4 * (b % 2);
    lo = (mmq_read_u32(qs + 4 * k) >> sh) & 0x0F0F0F0Fu;
    hi = (mmq_read_u32(qs + 16 + 4 * k) >> sh) & 0x0F0F0F0Fu;
}

// One sub-block against one activation group: t = dx dy, acc + t S, then + mx sy, with the
// weight pair (dx, mx) = (d sc, -dmin m) and the activation pair (dy, sy), sy = dy times the
// group's code sum.
NABLA_HOST_DEVICE inline float mmq_q4_K_fold(float acc, int32_t sum, uint32_t x_dm, uint32_t y_ds) {
    const float t = mmq_half_lo(x_dm) * mmq_half_lo(y_ds);
    acc = fmaf(t, (float) sum, acc);
    return fmaf(mmq_half_hi(x_dm), mmq_half_hi(y_ds), acc);
}
