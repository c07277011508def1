#pragma once
// The iq4_nl pieces of the quantized tile kernel that also run on the host in tests: four values
// of a 32-value block through the non-linear table into one word of signed bytes (byte j holds
// value j in its low nibble, value j + 16 in its high one) and the f16 scale as the tile's f32
// word. Each table value times the scale is the CPU dequantizer's weight, bit for bit.
#include "base/nabla-host-device.h"
#include "base/nabla-quant-blocks.h"
#include "cuda-mmq-q5_0.h"
#include "mmv/cuda-mmvq-dot.h"
#include "ops/cuda-quant-tables.h"

#include <cstdint>

#define MMQ_IQ4_NL_BLOCK_BYTES 18   // f16 d, 16 bytes of nibbles

// Values 4k..4k+3 (lo) and 16+4k..16+4k+3 (hi) of the block.
NABLA_HOST_DEVICE inline void mmq_iq4_nl_unpack(const uint8_t * block, int k, uint32_t & lo, uint32_t & hi) {
    const uint32_t w = mmq_load_u32_aligned2(block + 2 + 4 * k);
    lo = (uint32_t) nabla_cuda_mmvq_lookup4(nabla_cuda_kvalues_iq4nl, w, 0);
    hi = (uint32_t) nabla_cuda_mmvq_lookup4(nabla_cuda_kvalues_iq4nl, w, 4);
}
