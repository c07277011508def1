// The vector flash-attention kernels of the bf16 K/V unit, emulated.
#include "fattn-emu-vec-unit.h"

FATTN_EMU_VEC_UNIT(bf16, NABLA_TYPE_BF16)
