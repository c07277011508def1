#pragma once
// The q8_0 pieces of the quantized tile kernel that also run on the host in tests: four signed
// bytes of a block as one tile word (the codes are stored as the tile holds them) and the fold of
// one block's exact integer sum with the f32 weight scale and the f32 activation scale (layout 0).
#include "base/nabla-host-device.h"
#include "cuda-mmq-q5_0.h"

#include <cstdint>
#include <cstring>

#define MMQ_Q8_0_BLOCK_BYTES 34   // f16 d, 32 signed bytes

NABLA_HOST_DEVICE inline void mmq_q8_0_unpack(const uint8_t * block, int k, uint32_t & lo, uint32_t & hi) {
    lo = mmq_load_u32_aligned2(block + 2 + 4 * k);
    hi = mmq_load_u32_aligned2(block + 2 + 16 + 4 * k);
}

// acc + (S dx) dy with both scales as f32 words (q5_0 and q8_0 against layout-0 activations).
NABLA_HOST_DEVICE inline float mmq_d4_fold(float acc, int32_t sum, uint32_t x_d, uint32_t y_d) {
    float dx, dy;
    memcpy(&dx, &x_d, sizeof(dx));
    memcpy(&dy, &y_d, sizeof(dy));
    return fmaf((float) sum * dx, dy, acc);
}
