// The vector flash-attention kernels of the f8_e4m3 K/V unit, emulated.
#include "fattn-emu-vec-unit.h"

FATTN_EMU_VEC_UNIT(f8_e4m3, NABLA_TYPE_F8_E4M3)
