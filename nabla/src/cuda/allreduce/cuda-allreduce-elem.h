#pragma once
// The per-element arithmetic of the all-reduce kernels, written once for the device and the host:
// a value as it goes on the wire, and the sum each GPU forms of its own value and the peer's.
// Both GPUs add the same two wire values in the same order, so their results are identical.
#include "base/nabla-host-device.h"
#include "base/nabla-quant-blocks.h"

#include <cuda_bf16.h>
#include <cuda_fp16.h>

#include <stdint.h>

// Round to nearest, ties to even; a NaN stays a (quiet) NaN. The same bits as the CPU's
// conversion.
NABLA_HOST_DEVICE inline uint16_t nabla_cuda_ar_bf16_bits(float f) {
    const uint32_t w = nabla_fp32_to_bits(f);
    if ((w & 0x7FFFFFFFu) > 0x7F800000u) {
        return (uint16_t) ((w >> 16) | 64);
    }
    return (uint16_t) ((w + (0x7FFFu + ((w >> 16) & 1))) >> 16);
}

NABLA_HOST_DEVICE inline nv_bfloat16 nabla_cuda_ar_to_bf16(float f) {
    __nv_bfloat16_raw r;
    r.x = nabla_cuda_ar_bf16_bits(f);
    return nv_bfloat16(r);
}

NABLA_HOST_DEVICE inline float nabla_cuda_ar_bf16_to_f32(nv_bfloat16 v) {
    const __nv_bfloat16_raw r = v;
    return nabla_bits_to_fp32((uint32_t) r.x << 16);
}

NABLA_HOST_DEVICE inline float nabla_cuda_ar_f32(float v) { return v; }
NABLA_HOST_DEVICE inline float nabla_cuda_ar_f32(half v) { return __half2float(v); }
NABLA_HOST_DEVICE inline float nabla_cuda_ar_f32(nv_bfloat16 v) { return nabla_cuda_ar_bf16_to_f32(v); }

template <typename T> NABLA_HOST_DEVICE inline T nabla_cuda_ar_from_f32(float v);
template <> NABLA_HOST_DEVICE inline float nabla_cuda_ar_from_f32<float>(float v) { return v; }
template <> NABLA_HOST_DEVICE inline half nabla_cuda_ar_from_f32<half>(float v) { return __float2half_rn(v); }
template <> NABLA_HOST_DEVICE inline nv_bfloat16 nabla_cuda_ar_from_f32<nv_bfloat16>(float v) {
    return nabla_cuda_ar_to_bf16(v);
}

// T: the tensors' element type; W: the wire type (T itself, or BF16 for F32 tensors).
template <typename T, typename W> struct nabla_cuda_ar_elem {
    NABLA_HOST_DEVICE static W to_wire(T v) { return nabla_cuda_ar_from_f32<W>(nabla_cuda_ar_f32(v)); }

    // own + peer, in both kernels (the copy-engine path's add too): an F32 value on a BF16 wire is
    // rounded like the peer's, so both sides add the same two numbers and hold the same sum.
    NABLA_HOST_DEVICE static T sum(T own, W peer) {
        const float a = nabla_cuda_ar_f32(to_wire(own));
        return nabla_cuda_ar_from_f32<T>(a + nabla_cuda_ar_f32(peer));
    }
};

// Elements of W in one 16-byte staging group.
template <typename W> struct nabla_cuda_ar_group { static constexpr int n = (int) (16 / sizeof(W)); };
