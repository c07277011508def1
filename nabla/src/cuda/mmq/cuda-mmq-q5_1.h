#pragma once
// The q5_1 pieces of the quantized tile kernel that also run on the host in tests: the unpacking
// of four 5-bit codes into one word of unsigned bytes (0..31, also valid signed bytes), the
// block's (d, m) pair as the tile's scale word, and the fold of one block's exact integer sum
// with the activation pair (d, d times the code sum).
#include "base/nabla-host-device.h"
#include "cuda-mmq-q5_0.h"

#include <cuda_fp16.h>

#include <cstdint>
#include <cstring>

#define MMQ_Q5_1_BLOCK_BYTES 24   // f16 d, f16 m, 32 fifth bits, 16 bytes of nibbles

NABLA_HOST_DEVICE inline void mmq_q5_1_unpack(const uint8_t * block, int k, uint32_t & lo, uint32_t & hi) {
    mmq_q5_codes(block + 8, mmq_load_u32_aligned2(block + 4), k, lo, hi);
}

// d in the low half, m in the high half: the two f16 values as stored.
NABLA_HOST_DEVICE inline uint32_t mmq_q5_1_scale_word(const uint8_t * block) { return mmq_load_u32_aligned2(block); }

// acc + S dx dy + m s, with the weight pair (dx, m) and the activation pair (dy, s) as half2 words.
NABLA_HOST_DEVICE inline float mmq_q5_1_fold(float acc, int32_t sum, uint32_t x_dm, uint32_t y_ds) {
    return fmaf(mmq_half_hi(x_dm), mmq_half_hi(y_ds), fmaf((float) sum * mmq_half_lo(x_dm), mmq_half_lo(y_ds), acc));
}
