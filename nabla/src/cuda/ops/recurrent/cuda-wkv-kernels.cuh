#pragma once
// The per-head recurrent linear-attention kernels, included by wkv6.cu, gla.cu and wkv7.cu: one
// block per (sequence b, head h), thread j holding a state line of N values in registers, the
// token's vectors copied to shared memory between two barriers.
#include "cuda-wkv-kernels.h"
#include "cuda-wkv-threads.h"

// The token range of sequence b: T / B tokens each (integer division).
static __device__ __forceinline__ void wkv_tokens(int B, int T, int b, int * t0, int * t1) {
    const int per = T / B;
    *t0 = b * per;
    *t1 = (b + 1) * per;
}

// Thread j's state line of sequence b, head h: column j (RWKV_WKV6, GATED_LINEAR_ATTN) or row j
// (RWKV_WKV7) of the N by N block at (b H + h) N N.
static __device__ __forceinline__ int64_t wkv_block(int b, int h, int H, int N) {
    return (int64_t) (b * H + h) * N * N;
}
