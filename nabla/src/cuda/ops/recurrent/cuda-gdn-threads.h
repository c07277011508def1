#pragma once
// What the gated delta net kernels compute, written once for the device and the host: a lane's
// share of the plain kernel's token step, the bfloat16 hi/lo split of the tensor-core operands,
// the swizzled shared layout and its region table.
#include "base/nabla-host-device.h"
#include "base/nabla-quant-blocks.h"
#include "ptx/cuda-ptx-fast-math.h"

#include <stddef.h>
#include <stdint.h>

// ---------------------------------------------------------------------------------------------
// plain kernel: one lane owns n columns (c = lane + j L) of a state row
// ---------------------------------------------------------------------------------------------

// The decays of a token: d = exp(g) for the scalar gate, one per owned column with a gate per channel.
template <int n, bool kda>
NABLA_HOST_DEVICE inline void nabla_cuda_gdn_decays(const float * g_t, int lane, int L, float (&d)[n]) {
    if constexpr (kda) {
        for (int j = 0; j < n; ++j) {
            d[j] = nabla_cuda_exp_fast(g_t[lane + j * L]);
        }
    } else {
        const float e = nabla_cuda_exp_fast(g_t[0]);
        for (int j = 0; j < n; ++j) {
            d[j] = e;
        }
    }
}

// The lane's share of S k over the old state: without kda the decay is applied after the sum.
template <int n, bool kda>
NABLA_HOST_DEVICE inline float nabla_cuda_gdn_lane_kv(const float (&s)[n], const float (&k)[n], const float (&d)[n]) {
    float acc = 0.0f;
    for (int j = 0; j < n; ++j) {
        acc = kda ? nabla_cuda_fma(d[j] * s[j], k[j], acc) : nabla_cuda_fma(s[j], k[j], acc);
    }
    return acc;
}

// delta = beta (v - kv) from the row's summed share (times the scalar decay without kda).
template <bool kda> NABLA_HOST_DEVICE inline float nabla_cuda_gdn_delta(float beta, float v, float kv_sum, float d0) {
    const float kv = kda ? kv_sum : kv_sum * d0;
    return beta * (v - kv);
}

template <int n>
NABLA_HOST_DEVICE inline void nabla_cuda_gdn_lane_update(float (&s)[n], const float (&k)[n], const float (&d)[n],
                                                         float delta) {
    for (int j = 0; j < n; ++j) {
        s[j] = nabla_cuda_fma(d[j], s[j], k[j] * delta);
    }
}

template <int n> NABLA_HOST_DEVICE inline float nabla_cuda_gdn_lane_dot(const float (&s)[n], const float (&q)[n]) {
    float acc = 0.0f;
    for (int j = 0; j < n; ++j) {
        acc = nabla_cuda_fma(s[j], q[j], acc);
    }
    return acc;
}

// The state element of (seq, h, row r, column c) in a state block.
NABLA_HOST_DEVICE inline int64_t nabla_cuda_gdn_state_index(int64_t seq, int64_t h, int64_t H, int64_t S_v, int64_t r,
                                                            int64_t c) {
    return ((seq * H + h) * S_v + r) * S_v + c;
}

// The output element of (seq, token t, head h, value r).
NABLA_HOST_DEVICE inline int64_t nabla_cuda_gdn_out_index(int64_t seq, int64_t t, int64_t n_tokens, int64_t h,
                                                          int64_t H, int64_t S_v, int64_t r) {
    return ((seq * n_tokens + t) * H + h) * S_v + r;
}

// ---------------------------------------------------------------------------------------------
// tensor-core kernel: bfloat16 hi/lo operands in swizzled shared tiles
// ---------------------------------------------------------------------------------------------

// bfloat16 bits of a float, rounded to nearest even (NaN kept quiet).
NABLA_HOST_DEVICE inline uint16_t nabla_cuda_bf16_bits_rn(float x) {
    const uint32_t u = nabla_fp32_to_bits(x);
    if ((u & 0x7FFFFFFFu) > 0x7F800000u) {
        return (uint16_t) ((u >> 16) | 0x40);
    }
    return (uint16_t) ((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16);
}

NABLA_HOST_DEVICE inline float nabla_cuda_bf16_bits_to_f32(uint16_t b) {
    return nabla_bits_to_fp32((uint32_t) b << 16);
}

// x as hi = bf16(x) and lo = bf16(x - hi): hi + lo keeps about 16 significant bits.
struct nabla_cuda_bf16_split {
    uint16_t hi;
    uint16_t lo;
};

NABLA_HOST_DEVICE inline nabla_cuda_bf16_split nabla_cuda_bf16_split_of(float x) {
    const uint16_t hi = nabla_cuda_bf16_bits_rn(x);
    const uint16_t lo = nabla_cuda_bf16_bits_rn(x - nabla_cuda_bf16_bits_to_f32(hi));
    return {hi, lo};
}

// Element offset of (row, col) in a bfloat16 tile of row_len elements per row (a multiple of 8):
// the row's 16-byte chunk index is XORed with the row number modulo 8 (narrowed to the row's chunk
// count when a row holds fewer than 8 chunks), so fragment loads of 8 consecutive rows meet
// distinct banks.
NABLA_HOST_DEVICE inline int nabla_cuda_gdn_swizzle(int row, int col, int row_len) {
    const int chunks = row_len / 8;
    const int chunk = (col >> 3) ^ ((row & 7) & (chunks - 1));
    return row * row_len + chunk * 8 + (col & 7);
}

// The dynamic shared regions of a block with C value columns, in order (bytes).
enum nabla_cuda_gdn_region {
    NABLA_CUDA_GDN_Q_HI,
    NABLA_CUDA_GDN_Q_LO,
    NABLA_CUDA_GDN_K_HI,
    NABLA_CUDA_GDN_K_LO,
    NABLA_CUDA_GDN_P_HI,
    NABLA_CUDA_GDN_P_LO,
    NABLA_CUDA_GDN_T_HI,
    NABLA_CUDA_GDN_T_LO,
    NABLA_CUDA_GDN_W_HI,
    NABLA_CUDA_GDN_W_LO,
    NABLA_CUDA_GDN_STATE_HI,   // later the solved values U
    NABLA_CUDA_GDN_STATE_LO,
    NABLA_CUDA_GDN_A,   // f32 16 x 16
    NABLA_CUDA_GDN_G,   // 16 f32
    NABLA_CUDA_GDN_BETA,
    NABLA_CUDA_GDN_REGION_COUNT,
};

NABLA_HOST_DEVICE constexpr int nabla_cuda_gdn_region_bytes(int region, int C) {
    switch (region) {
        case NABLA_CUDA_GDN_Q_HI:
        case NABLA_CUDA_GDN_Q_LO:
        case NABLA_CUDA_GDN_K_HI:
        case NABLA_CUDA_GDN_K_LO: return 16 * 128 * 2;
        case NABLA_CUDA_GDN_P_HI:
        case NABLA_CUDA_GDN_P_LO:
        case NABLA_CUDA_GDN_T_HI:
        case NABLA_CUDA_GDN_T_LO: return 16 * 16 * 2;
        case NABLA_CUDA_GDN_W_HI:
        case NABLA_CUDA_GDN_W_LO: return 16 * C * 2;
        case NABLA_CUDA_GDN_STATE_HI:
        case NABLA_CUDA_GDN_STATE_LO: return 128 * C * 2;
        case NABLA_CUDA_GDN_A: return 16 * 16 * 4;
        case NABLA_CUDA_GDN_G:
        case NABLA_CUDA_GDN_BETA: return 16 * 4;
        default: return 0;
    }
}

NABLA_HOST_DEVICE constexpr int nabla_cuda_gdn_region_offset(int region, int C) {
    int off = 0;
    for (int r = 0; r < region; ++r) {
        off += nabla_cuda_gdn_region_bytes(r, C);
    }
    return off;
}

NABLA_HOST_DEVICE constexpr int nabla_cuda_gdn_smem_bytes(int C) {
    return nabla_cuda_gdn_region_offset(NABLA_CUDA_GDN_REGION_COUNT, C);
}

static_assert(nabla_cuda_gdn_smem_bytes(32) == 38016, "shared layout of the 32-column blocks");
static_assert(nabla_cuda_gdn_smem_bytes(128) == 93312, "shared layout of the 128-column block");
