#pragma once
// Primitives of the tile loaders that also run on the host in tests: the byte permute of their
// table lookups, the read of a block's f16 scale, and the two 16-byte stores of eight expanded
// words into a tile row.
//
// Byte permute: result byte n is byte (selector nibble n mod 8) of the eight-byte pair (a bytes
// 0..3, b bytes 4..7). The device takes the instruction; the host form lets the tests run the
// loaders' own selector constants. The loaders' selectors never set a nibble's top bit (the
// sign-replicating mode), so both forms agree on them.
#include "base/nabla-host-device.h"

#include <cuda_fp16.h>

#include <cstdint>

// the loaders' row loops are unrolled on the device
#if defined(__CUDA_ARCH__)
#define MMQ_UNROLL _Pragma("unroll")
#else
#define MMQ_UNROLL
#endif

// The byte permute of two words (prmt.b32, default mode): byte i of the result is byte
// (selector nibble i) & 7 of the eight bytes of a (0..3) and b (4..7). Selectors here never set
// the sign-replication bit.
NABLA_HOST_DEVICE inline uint32_t mmq_byte_perm(uint32_t a, uint32_t b, uint32_t s) {
#if defined(__CUDA_ARCH__)
    return __byte_perm(a, b, s);
#else
    const uint64_t pair = (uint64_t) a | ((uint64_t) b << 32);
    uint32_t r = 0;
    for (int n = 0; n < 4; ++n) {
        const uint32_t sel = (s >> (4 * n)) & 7;
        r |= (uint32_t) ((pair >> (8 * sel)) & 0xFF) << (8 * n);
    }
    return r;
#endif
}

// Weight words through the read-only path on the device: 16 bits at p (2-byte aligned), 32 bits
// at p (4-byte aligned).
NABLA_HOST_DEVICE inline uint32_t mmq_read_u16(const uint8_t * p) {
#if defined(__CUDA_ARCH__)
    return __ldg((const unsigned short *) p);
#else
    return *(const uint16_t *) p;
#endif
}

NABLA_HOST_DEVICE inline uint32_t mmq_read_u32(const uint8_t * p) {
#if defined(__CUDA_ARCH__)
    return __ldg((const unsigned int *) p);
#else
    return *(const uint32_t *) p;
#endif
}

// The f16 at p (2-byte aligned), widened (exact), read through the read-only path on the device.
NABLA_HOST_DEVICE inline float mmq_read_f16(const uint8_t * p) {
#if defined(__CUDA_ARCH__)
    return __half2float(__ushort_as_half(__ldg((const unsigned short *) p)));
#else
    return __half2float(__ushort_as_half(*(const unsigned short *) p));
#endif
}

// Words w[0..7] at dst (16-byte aligned): two 16-byte stores on the device.
NABLA_HOST_DEVICE inline void mmq_store_8_words(int * dst, const uint32_t (&w)[8]) {
#if defined(__CUDA_ARCH__)
    ((int4 *) dst)[0] = make_int4((int) w[0], (int) w[1], (int) w[2], (int) w[3]);
    ((int4 *) dst)[1] = make_int4((int) w[4], (int) w[5], (int) w[6], (int) w[7]);
#else
    for (int i = 0; i < 8; ++i) {
        dst[i] = (int) w[i];
    }
#endif
}
