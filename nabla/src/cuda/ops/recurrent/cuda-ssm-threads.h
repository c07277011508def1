#pragma once
// What one thread of the state-space kernels computes, written once for the device and the host:
// the softplus of the time steps, the convolution of one channel at one token (with the fused bias
// and SiLU), one token's step of a scan lane, the chunk bounds of the chunked scan's running sums,
// and one output of the convolution-residual kernel.
#include "base/nabla-host-device.h"
#include "ptx/cuda-ptx-fast-math.h"

#include <math.h>
#include <stdint.h>

// sp(dt): dt itself above 20 (and for NaN, which fails the comparison), else log1p(exp(dt)).
NABLA_HOST_DEVICE inline float nabla_cuda_ssm_softplus(float dt) {
    return dt <= 20.0f ? log1pf(nabla_cuda_exp_fast(dt)) : dt;
}

// The convolution of one channel at one token: w points at the token's first window position, the
// taps at the channel's nc weights; a multiply-add chain from 0 in tap order.
template <int nc> NABLA_HOST_DEVICE inline float nabla_cuda_ssm_conv_dot(const float * w, const float * taps) {
    float sum = 0.0f;
    for (int k = 0; k < nc; ++k) {
        sum = nabla_cuda_fma(w[k], taps[k], sum);
    }
    return sum;
}

// The value stored for a convolution sum: plus the bias, then SiLU when fused. A sum of -100 gives
// -0: the exponential overflows and the quotient keeps the sign.
template <bool silu> NABLA_HOST_DEVICE inline float nabla_cuda_ssm_conv_finish(float sum, float bias) {
    const float v = sum + bias;
    if (silu) {
        return nabla_cuda_div_fast(v, 1.0f + nabla_cuda_exp_fast(-v));
    }
    return v;
}

// One token of a grouped-scan lane: the lane's c state entries j = lane + 32 k decay and take the
// input, and the lane's share of y = C . state comes back (multiply-add chain in k order).
template <int c>
NABLA_HOST_DEVICE inline float nabla_cuda_ssm_group_step(float (&state)[c], float decay, float xd, const float * B,
                                                         const float * C, int lane) {
    float partial = 0.0f;
    for (int k = 0; k < c; ++k) {
        const int j = lane + 32 * k;
        state[k] = state[k] * decay + xd * B[j];
        partial = nabla_cuda_fma(C[j], state[k], partial);
    }
    return partial;
}

// The snapshot slot that receives the state after token t of n_t, or 0 for none: with K slots,
// slot k holds the state after token n_t - 1 - k; slot 0 (the final state) is written after the loop.
NABLA_HOST_DEVICE inline int64_t nabla_cuda_ssm_snapshot_slot(int64_t t, int64_t n_t, int64_t K) {
    const int64_t slot = n_t - 1 - t;
    return K > 1 && slot >= 1 && slot <= K - 1 ? slot : 0;
}

// One token of a per-channel thread (16 state entries with their own A): y = C . state.
NABLA_HOST_DEVICE inline float nabla_cuda_ssm_channel_step(float (&state)[16], const float (&A)[16], float d, float xd,
                                                           const float * B, const float * C) {
    float y = 0.0f;
    for (int j = 0; j < 16; ++j) {
        state[j] = state[j] * nabla_cuda_exp_fast(d * A[j]) + xd * B[j];
        y = nabla_cuda_fma(C[j], state[j], y);
    }
    return y;
}

// Where the time-step buffers of the chunked scan keep token t of head h, sequence seq.
NABLA_HOST_DEVICE inline int64_t nabla_cuda_ssd_dt_index(int64_t seq, int64_t t, int64_t h, int64_t n_head,
                                                         int64_t n_t) {
    return (seq * n_t + t) * n_head + h;
}

// A chunk's view of the running sums kept from a sequence's first token: prev is the sum before
// the chunk (0 for the first), end the sum at its last token; local sums are cs_i = sum(t0 + i) -
// prev, so the chunk's total decay is a * (end - prev).
template <typename T> struct nabla_cuda_ssd_bounds {
    T prev;
    T end;
};

template <typename T>
NABLA_HOST_DEVICE inline nabla_cuda_ssd_bounds<T> nabla_cuda_ssd_chunk_bounds(const T * cumsum, int64_t seq, int64_t h,
                                                                              int64_t n_head, int64_t n_t, int64_t t0,
                                                                              int64_t L) {
    nabla_cuda_ssd_bounds<T> b;
    b.prev = t0 > 0 ? cumsum[nabla_cuda_ssd_dt_index(seq, t0 - 1, h, n_head, n_t)] : T(0);
    b.end = cumsum[nabla_cuda_ssd_dt_index(seq, t0 + L - 1, h, n_head, n_t)];
    return b;
}

// One output of the convolution-residual kernel: x points at the token's first window position.
template <int K>
NABLA_HOST_DEVICE inline float nabla_cuda_conv_res_elem(const float * x, const float * taps, float r, float addend,
                                                        float scale, float bias) {
    float conv = 0.0f;
    for (int k = 0; k < K; ++k) {
        conv = nabla_cuda_fma(x[k], taps[k], conv);
    }
    const float v = conv + addend;
    return nabla_cuda_fma(r + v, scale, bias);
}
