// The vector flash-attention kernels of the f16 K/V unit, emulated.
#include "fattn-emu-vec-unit.h"

FATTN_EMU_VEC_UNIT(f16, NABLA_TYPE_F16)
