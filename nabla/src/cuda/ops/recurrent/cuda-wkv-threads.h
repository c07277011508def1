#pragma once
// One thread's token step of the recurrent linear-attention kernels, written once for the device
// and the host. Thread j of a (sequence, head) block owns one state line of N values; the token's
// per-head vectors are the block's shared copies on the device (global memory in host runs). Every
// sum runs over i in increasing order with fused multiply-adds.
#include "base/nabla-host-device.h"
#include "ptx/cuda-ptx-fast-math.h"

// RWKV_WKV6: column j of the state (s[i] = S[i][j]); the output reads the state before the update.
template <int N>
NABLA_HOST_DEVICE inline float nabla_cuda_wkv6_step(float (&s)[N], const float * k, const float * r, const float * tf,
                                                    const float * td, float v_j) {
    float y = 0.0f;
    for (int i = 0; i < N; ++i) {
        const float kv = k[i] * v_j;
        y = nabla_cuda_fma(r[i], nabla_cuda_fma(kv, tf[i], s[i]), y);
        s[i] = nabla_cuda_fma(s[i], td[i], kv);
    }
    return y;
}

// GATED_LINEAR_ATTN: column j of the state; the output reads the updated state, times the scale.
template <int N>
NABLA_HOST_DEVICE inline float nabla_cuda_gla_step(float (&s)[N], const float * k, const float * q, const float * g,
                                                   float v_j, float scale) {
    float y = 0.0f;
    for (int i = 0; i < N; ++i) {
        s[i] = nabla_cuda_fma(s[i], g[i], k[i] * v_j);
        y = nabla_cuda_fma(q[i], s[i], y);
    }
    return y * scale;
}

// RWKV_WKV7: row j of the state (s[i] = S[j][i]); sa from the old row, the output from the new.
template <int N>
NABLA_HOST_DEVICE inline float nabla_cuda_wkv7_step(float (&s)[N], const float * r, const float * w, const float * k,
                                                    const float * a, const float * b, float v_j) {
    float sa = 0.0f;
    for (int i = 0; i < N; ++i) {
        sa = nabla_cuda_fma(a[i], s[i], sa);
    }
    float y = 0.0f;
    for (int i = 0; i < N; ++i) {
        s[i] = nabla_cuda_fma(sa, b[i], nabla_cuda_fma(s[i], w[i], v_j * k[i]));
        y = nabla_cuda_fma(r[i], s[i], y);
    }
    return y;
}

// The one-token RWKV_WKV7 kernel: a lane's share of row i, its elements l and l + 32.
NABLA_HOST_DEVICE inline float nabla_cuda_wkv7_lane_sa(const float (&s)[2], const float * a, int l) {
    return nabla_cuda_fma(a[l + 32], s[1], a[l] * s[0]);
}

NABLA_HOST_DEVICE inline float nabla_cuda_wkv7_lane_update(float (&s)[2], const float * r, const float * w,
                                                           const float * k, const float * b, float v_i, float sa,
                                                           int l) {
    for (int e = 0; e < 2; ++e) {
        const int c = l + 32 * e;
        s[e] = nabla_cuda_fma(sa, b[c], nabla_cuda_fma(s[e], w[c], v_i * k[c]));
    }
    return nabla_cuda_fma(r[l + 32], s[1], r[l] * s[0]);
}
