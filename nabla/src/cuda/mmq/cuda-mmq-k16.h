#pragma once
// The pieces of the quantized tile kernels whose weight scales cover 16 values, written once for
// the device and the host tests: the borrow-free byte subtract of the loaders, and the folds of
// the two exact 16-value sums of one 32-value group against layout-0 activations (one f32 scale
// per 32 values). q3_K carries f32 group scales (d (sc - 32), rounded once at load time) and adds
// each group into the accumulator; q6_K carries its signed 8-bit scales, sums a half's groups in
// a temporary and applies its f32 block scale once per half.
#include "base/nabla-host-device.h"
#include "ops/convert/cuda-block-decode.h"

#include <cstdint>
#include <cstring>

#include <math.h>

// Each byte of w minus the matching byte of sub, with no borrow across bytes: the bytes of w are
// lifted by 0x80 first, so any byte in 0..0x7F minus a byte up to 0x7F stays in its lane.
NABLA_HOST_DEVICE inline uint32_t mmq_bytes_minus(uint32_t w, uint32_t sub) {
    return ((w | 0x80808080u) - sub) ^ 0x80808080u;
}

// Byte b of word w as a signed value.
NABLA_HOST_DEVICE inline int mmq_signed_byte(uint32_t w, int b) { return (int) (int8_t) (uint8_t) (w >> (8 * b)); }

// q3_K: the 8 group scales of one half of a tile row (words 64 + 8h .. 64 + 8h + 7).
struct mmq_q3_K_half_scales {
    float sx[8];
    NABLA_HOST_DEVICE void load(const int * row, int h) {
        for (int s = 0; s < 8; ++s) {
            memcpy(&sx[s], row + 64 + 8 * h + s, sizeof(float));
        }
    }
    // The half's sums start from the accumulator itself.
    NABLA_HOST_DEVICE float begin(float acc) const { return acc; }
    // Group g of the half: t = sx1 P1; t = sx0 P0 + t (fused); acc = dy t + acc (fused).
    NABLA_HOST_DEVICE float group(float acc, int32_t p0, int32_t p1, int g, float dy) const {
        float t = nabla_cuda_mul(sx[2 * g + 1], (float) p1);
        t = fmaf(sx[2 * g], (float) p0, t);
        return fmaf(dy, t, acc);
    }
    NABLA_HOST_DEVICE float end(float acc, float tmp) const {
        (void) acc;
        return tmp;
    }
};

// q6_K: the f32 block scale (word 64) and the 8 signed scales of one half (bytes 8h .. 8h + 7 of
// words 65 .. 68) of a tile row.
struct mmq_q6_K_half_scales {
    float d;
    int sc[8];
    NABLA_HOST_DEVICE void load(const int * row, int h) {
        memcpy(&d, row + 64, sizeof(float));
        for (int s = 0; s < 8; ++s) {
            const int n = 8 * h + s;
            sc[s] = mmq_signed_byte((uint32_t) row[65 + n / 4], n % 4);
        }
    }
    // Each half sums into a temporary from zero.
    NABLA_HOST_DEVICE float begin(float acc) const {
        (void) acc;
        return 0.0f;
    }
    // Group g of the half: isum = P0 sc0 + P1 sc1 (exact: |isum| < 2^24); tmp = dy isum + tmp.
    NABLA_HOST_DEVICE float group(float tmp, int32_t p0, int32_t p1, int g, float dy) const {
        const int32_t isum = p0 * sc[2 * g] + p1 * sc[2 * g + 1];
        return fmaf(dy, (float) isum, tmp);
    }
    // The block scale once per half: acc = tmp d + acc.
    NABLA_HOST_DEVICE float end(float acc, float tmp) const { return fmaf(tmp, d, acc); }
};
