#pragma once
// The indexer's key decoding, written once for the device and the host: element d of a key row of
// any of the eight key types as a float (quantized types through the conversion's pair decoders,
// which decode as the CPU's row converters do), and the integer value, scale and offset of a
// quantized element, from which the tensor-core kernel decodes in half precision.
#include "base/nabla-quant-blocks.h"
#include "ops/convert/cuda-block-decode.h"
#include "nabla.h"

#include <stdint.h>

// The integer value, scale and offset of element d of a quantized key row.
struct nabla_cuda_li_quant {
    int q;
    uint16_t d;   // binary16 scale
    uint16_t m;   // binary16 offset (Q4_1, Q5_1), else 0
};

template <int type> NABLA_HOST_DEVICE inline nabla_cuda_li_quant nabla_cuda_li_key_quant(const char * row, int d) {
    const int j = d % 32;
    if constexpr (type == NABLA_TYPE_Q4_0) {
        const block_q4_0 * x = (const block_q4_0 *) row + d / 32;
        const int b = x->qs[j % 16];
        return {(j < 16 ? b & 15 : b >> 4) - 8, x->d, 0};
    } else if constexpr (type == NABLA_TYPE_Q4_1) {
        const block_q4_1 * x = (const block_q4_1 *) row + d / 32;
        const int b = x->qs[j % 16];
        return {j < 16 ? b & 15 : b >> 4, x->d, x->m};
    } else if constexpr (type == NABLA_TYPE_Q5_0) {
        const block_q5_0 * x = (const block_q5_0 *) row + d / 32;
        const uint32_t qh = nabla_load_u32(x->qh);
        const int b = x->qs[j % 16];
        const int lo = j < 16 ? b & 15 : b >> 4;
        return {(lo | (int) ((qh >> j) & 1) << 4) - 16, x->d, 0};
    } else if constexpr (type == NABLA_TYPE_Q5_1) {
        const block_q5_1 * x = (const block_q5_1 *) row + d / 32;
        const uint32_t qh = nabla_load_u32(x->qh);
        const int b = x->qs[j % 16];
        const int lo = j < 16 ? b & 15 : b >> 4;
        return {lo | (int) ((qh >> j) & 1) << 4, x->d, x->m};
    } else {
        static_assert(type == NABLA_TYPE_Q8_0, "a quantized key type");
        const block_q8_0 * x = (const block_q8_0 *) row + d / 32;
        return {(int) x->qs[j], x->d, 0};
    }
}

template <int type> NABLA_HOST_DEVICE inline float nabla_cuda_li_key_value(const char * row, int d) {
    if constexpr (type == NABLA_TYPE_F32) {
        return ((const float *) row)[d];
    } else if constexpr (type == NABLA_TYPE_F16) {
        return nabla_cuda_h2f(((const uint16_t *) row)[d]);
    } else if constexpr (type == NABLA_TYPE_BF16) {
        return nabla_bits_to_fp32((uint32_t) ((const uint16_t *) row)[d] << 16);
    } else {
        // the conversion's pair decoder: a 4- or 5-bit pair is elements p and p + 16 of a block, an
        // 8-bit pair elements p and p + 1
        using pair = nabla_cuda_pair_decoder<type>;
        const int j = d % pair::qk;
        const int p = pair::qr == 2 ? j % (pair::qk / 2) : j & ~1;
        float w0, w1;
        pair::decode(row, d / pair::qk, p, w0, w1);
        const bool second = pair::qr == 2 ? j >= pair::qk / 2 : (j & 1) != 0;
        return second ? w1 : w0;
    }
}
