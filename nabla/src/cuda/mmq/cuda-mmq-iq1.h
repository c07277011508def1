#pragma once
// The iq1_s, iq1_xs, iq1_xxs and iq1_xxxs pieces of the quantized tile kernel, written once for
// the device and the host tests. The four formats differ only in their grid and in where a
// group's high index bits and a sub-block's scale code sit, so one loader serves them: per
// 32-value sub-block the eight grid values of each group as bytes value + 1 (0, 1, 2: the packed
// device grid's nibbles), and one f16 pair (m, offset m) with m = d (2s + 1) and offset -0.875, or
// -1.125 when the shift is negative, which takes the + 1 back and adds the shift of +-1/8. The
// activations (layout 1) carry d_y and d_y times their code sum, so the offset enters once per
// sub-block: acc + (m d_y) S, then + (offset m) s_y, the fold of q4_1.
#include "base/nabla-host-device.h"
#include "base/nabla-quant-blocks.h"
#include "cuda-mmq-q4_1.h"
#include "cuda-mmq-q5_0.h"
#include "cuda-mmq-traits.h"
#include "cuda-mmq-unpack.h"
#include "ops/convert/cuda-quant-tables.h"

#include <cuda_fp16.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

// Where a format keeps what the loader reads. Every block starts with the f16 d and the 32
// low index bytes (group g of sub-block b at byte 2 + 4b + g). high(): the word of sub-block b
// whose bits index_bits g .. index_bits g + index_bits - 1 are the top bits of group g's index;
// code(): the sub-block's scale s in bits 0-2 and the shift's sign in bit 3.
template <int type> struct mmq_iq1_format;

static_assert(offsetof(block_iq1_s, qs) == 2 && offsetof(block_iq1_xs, qs) == 2 && offsetof(block_iq1_xxs, qs) == 2 &&
                  offsetof(block_iq1_xxxs, qs) == 2,
              "the iq1 blocks share their head");

// iq1_s: one 16-bit word per sub-block, 3 index bits per group, s in bits 12-14, sign in bit 15.
template <> struct mmq_iq1_format<NABLA_TYPE_IQ1_S> {
    static constexpr int block_bytes = sizeof(block_iq1_s);
    static constexpr int index_bits = 3;
    static NABLA_HOST_DEVICE uint32_t high(const uint8_t * x, int b) {
        return mmq_read_u16(x + offsetof(block_iq1_s, qh) + 2 * b);
    }
    static NABLA_HOST_DEVICE uint32_t code(const uint8_t * x, int b) { return high(x, b) >> 12; }
    static NABLA_HOST_DEVICE uint32_t grid(uint32_t i) { return NABLA_CUDA_TAB(nabla_cuda_iq1s_grid, i); }
};

// The nibble of sub-block b in a run of four scale bytes (even b low, odd b high).
NABLA_HOST_DEVICE inline uint32_t mmq_iq1_scale_nibble(const uint8_t * scales, int b) {
    return (uint32_t) (scales[b / 2] >> (4 * (b % 2))) & 15u;
}

// iq1_xs: a high byte per sub-block, 2 index bits per group; scale nibbles apart.
template <> struct mmq_iq1_format<NABLA_TYPE_IQ1_XS> {
    static constexpr int block_bytes = sizeof(block_iq1_xs);
    static constexpr int index_bits = 2;
    static NABLA_HOST_DEVICE uint32_t high(const uint8_t * x, int b) { return x[offsetof(block_iq1_xs, qh) + b]; }
    static NABLA_HOST_DEVICE uint32_t code(const uint8_t * x, int b) {
        return mmq_iq1_scale_nibble(x + offsetof(block_iq1_xs, scales), b);
    }
    static NABLA_HOST_DEVICE uint32_t grid(uint32_t i) { return NABLA_CUDA_TAB(nabla_cuda_iq1_xs_grid, i); }
};

// iq1_xxs: a byte per sub-block, one index bit per group in bits 0-3, the scale code in bits 4-7.
template <> struct mmq_iq1_format<NABLA_TYPE_IQ1_XXS> {
    static constexpr int block_bytes = sizeof(block_iq1_xxs);
    static constexpr int index_bits = 1;
    static NABLA_HOST_DEVICE uint32_t high(const uint8_t * x, int b) { return x[offsetof(block_iq1_xxs, qh) + b]; }
    static NABLA_HOST_DEVICE uint32_t code(const uint8_t * x, int b) { return high(x, b) >> 4; }
    static NABLA_HOST_DEVICE uint32_t grid(uint32_t i) { return NABLA_CUDA_TAB(nabla_cuda_iq1_xxs_grid, i); }
};

// iq1_xxxs: 8-bit indices; scale nibbles as iq1_xs.
template <> struct mmq_iq1_format<NABLA_TYPE_IQ1_XXXS> {
    static constexpr int block_bytes = sizeof(block_iq1_xxxs);
    static constexpr int index_bits = 0;
    static NABLA_HOST_DEVICE uint32_t high(const uint8_t * x, int b) {
        (void) x, (void) b;
        return 0;
    }
    static NABLA_HOST_DEVICE uint32_t code(const uint8_t * x, int b) {
        return mmq_iq1_scale_nibble(x + offsetof(block_iq1_xxxs, scales), b);
    }
    static NABLA_HOST_DEVICE uint32_t grid(uint32_t i) { return NABLA_CUDA_TAB(nabla_cuda_iq1_xxxs_grid, i); }
};

// The grid index of group g (0..3) of sub-block b.
template <int type> NABLA_HOST_DEVICE inline uint32_t mmq_iq1_index(const uint8_t * block, int b, int g) {
    using f = mmq_iq1_format<type>;
    constexpr uint32_t mask = (1u << f::index_bits) - 1u;
    return (uint32_t) block[2 + 4 * b + g] | ((f::high(block, b) >> (f::index_bits * g)) & mask) << 8;
}

// Words k and 4 + k (k 0..3) of sub-block b in the weight tile: values 4k..4k+3 (group k / 2)
// and 16 + 4k.. (group 2 + k / 2) as bytes value + 1, the low or high nibbles of the entries.
template <int type>
NABLA_HOST_DEVICE inline void mmq_iq1_unpack(const uint8_t * block, int b, int k, uint32_t & lo, uint32_t & hi) {
    using f = mmq_iq1_format<type>;
    const int shift = 4 * (k % 2);
    lo = (f::grid(mmq_iq1_index<type>(block, b, k / 2)) >> shift) & 0x0F0F0F0Fu;
    hi = (f::grid(mmq_iq1_index<type>(block, b, 2 + k / 2)) >> shift) & 0x0F0F0F0Fu;
}

// The pair of sub-block b as a half2 word: (m, offset m), both rounded to nearest even.
template <int type> NABLA_HOST_DEVICE inline uint32_t mmq_iq1_scale_word(const uint8_t * block, int b) {
    const uint32_t c = mmq_iq1_format<type>::code(block, b);
    const float m = mmq_read_f16(block) * (float) (2 * (c & 7u) + 1);
    const float offset = c & 8u ? -1.125f : -0.875f;
    const half2 pair = __halves2half2(__float2half_rn(m), __float2half_rn(offset * m));
    uint32_t w;
    memcpy(&w, &pair, sizeof(w));
    return w;
}

// One sub-block's exact sum S against its activation pair (d_y, s_y): (m d_y) S, then offset m s_y.
NABLA_HOST_DEVICE inline float mmq_iq1_fold(float acc, int32_t sum, uint32_t x_pair, uint32_t y_ds) {
    return mmq_q4_1_fold(acc, sum, mmq_half_lo(x_pair), mmq_half_hi(x_pair), mmq_half_lo(y_ds), mmq_half_hi(y_ds));
}

// The rows of the four types: one block of 256 values per k-step, unpacked by sub-block, on the
// traits row path (its tile functions defined with the kernel).
template <int type> struct mmq_iq1_traits : mmq_row_defaults<type> {
    static constexpr int qk = QK_K;
    static constexpr int blocks_per_k = 1;
    static constexpr int block_bytes = mmq_iq1_format<type>::block_bytes;
    static NABLA_HOST_DEVICE void unpack(const uint8_t * block, int b, int k, uint32_t & lo, uint32_t & hi) {
        mmq_iq1_unpack<type>(block, b, k, lo, hi);
    }
    static NABLA_HOST_DEVICE uint32_t scale_word(const uint8_t * block, int b) {
        return mmq_iq1_scale_word<type>(block, b);
    }
    static NABLA_HOST_DEVICE float fold(float acc, int32_t sum, uint32_t xw, uint32_t yw) {
        return mmq_iq1_fold(acc, sum, xw, yw);
    }
    template <bool fallback>
    static __device__ __forceinline__ void load(const char * x, int64_t first_block, int stride_row_x, int i_max,
                                                int * tile) {
        mmq_row_path<type>::template load<fallback>(x, first_block, stride_row_x, i_max, tile);
    }
    template <typename Rows>
    static __device__ __forceinline__ void load_rows(const Rows & rows, int64_t kb, int * tile) {
        mmq_row_path<type>::load_rows(rows, kb, tile);
    }
    template <int J> static __device__ __forceinline__ void dot(const int * xt, const int * yt, int h, float * acc) {
        mmq_row_path<type>::template dot<J>(xt, yt, h, acc);
    }
};

template <> struct mmq_type_traits<NABLA_TYPE_IQ1_S> : mmq_iq1_traits<NABLA_TYPE_IQ1_S> {};
template <> struct mmq_type_traits<NABLA_TYPE_IQ1_XS> : mmq_iq1_traits<NABLA_TYPE_IQ1_XS> {};
template <> struct mmq_type_traits<NABLA_TYPE_IQ1_XXS> : mmq_iq1_traits<NABLA_TYPE_IQ1_XXS> {};
template <> struct mmq_type_traits<NABLA_TYPE_IQ1_XXXS> : mmq_iq1_traits<NABLA_TYPE_IQ1_XXXS> {};
