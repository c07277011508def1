// The vector flash-attention kernels of the q8_0 K/V unit, emulated.
#include "fattn-emu-vec-unit.h"

FATTN_EMU_VEC_UNIT(q8_0, NABLA_TYPE_Q8_0)
