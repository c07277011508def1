#pragma once
// The arithmetic of the tile flash-attention kernel, written once for the device and the host:
// the staged query pair, the score of a K row slice, the logit, the numerators and the rescale of
// the online softmax, the half-precision accumulation of V, and which steps of the K/V range a
// split takes. The kernel (cuda-fattn-tile.cuh) spreads rows and columns over its lanes and warps
// and calls these; host tests walk a block through them.
//
// Scores carry an offset of 2.0793 (3 ln 2) into the running maximum, so every numerator is at
// most e^-2.0793 = 1/8 and the half-precision accumulators keep headroom.
#include "base/nabla-host-device.h"
#include "cuda-fattn-elem.h"
#include "ptx/cuda-ptx-fast-math.h"

#include <cuda_fp16.h>

#define NABLA_CUDA_FATTN_TILE_OFFSET 2.0793f
#define NABLA_CUDA_FATTN_TILE_LOG2E  1.4426950f

// Two query elements as staged: scaled in f32, rounded to half, then quartered in half (the score
// is multiplied back by 4 in f32).
NABLA_HOST_DEVICE inline half2 nabla_cuda_fattn_tile_q_pair(float a, float b, float scale) {
    const half2 q = __floats2half2_rn(a * scale, b * scale);
    return __hmul2(q, __float2half2_rn(0.25f));
}

// acc + the dot product of n2 pairs: each pair product in half, its halves summed in f32, added to
// the f32 accumulator in element order.
NABLA_HOST_DEVICE inline float nabla_cuda_fattn_tile_dot(float acc, const half2 * k, const half2 * q, int n2) {
    for (int i = 0; i < n2; ++i) {
        const float2 p = __half22float2(__hmul2(k[i], q[i]));
        acc += p.x + p.y;
    }
    return acc;
}

// The logit of a row from its accumulated score: 4x (the staged quarter undone), the soft cap,
// then slope * mask + x (the mask element absent: no term).
NABLA_HOST_DEVICE inline float nabla_cuda_fattn_tile_logit(float acc, bool use_softcap, float logit_softcap,
                                                           const half * mask, float slope) {
    float x = 4.0f * acc;
    if (use_softcap) {
        x = logit_softcap * nabla_cuda_tanh_fast(x);
    }
    if (mask != nullptr) {
        x = nabla_cuda_fma(slope, __half2float(*mask), x);
    }
    return x;
}

// exp(y) as 2^(y log2 e), with the approximate exponential.
NABLA_HOST_DEVICE inline float nabla_cuda_fattn_tile_exp(float y) {
    return nabla_cuda_exp2_fast(y * NABLA_CUDA_FATTN_TILE_LOG2E);
}

// The numerator of a row of logit x under the running maximum m (which holds the offset).
NABLA_HOST_DEVICE inline float nabla_cuda_fattn_tile_numerator(float x, float m) {
    return nabla_cuda_fattn_tile_exp(x - m);
}

// acc + V pair x (p, p): a half multiply, then a half add.
NABLA_HOST_DEVICE inline half2 nabla_cuda_fattn_tile_accumulate(half2 acc, half2 v, half p) {
    return __hadd2(acc, __hmul2(v, __half2half2(p)));
}

// acc x (f, f) in half, the rescale of the accumulators to a new maximum.
NABLA_HOST_DEVICE inline half2 nabla_cuda_fattn_tile_rescale(half2 acc, float f) {
    return __hmul2(acc, __float2half2_rn(f));
}

// The first K/V row of the i-th step of split y of nsplit, kv_step rows a step: the steps of the
// range are dealt out to the splits in turn.
NABLA_HOST_DEVICE inline int nabla_cuda_fattn_tile_step_start(int y, int nsplit, int kv_step, int i) {
    return (y + i * nsplit) * kv_step;
}

// The row an output of query row j, head h and sequence s goes to.
NABLA_HOST_DEVICE inline int64_t nabla_cuda_fattn_tile_out_row(int s, int j, int h, int ne01, int ne02) {
    return ((int64_t) s * ne01 + j) * ne02 + h;
}
