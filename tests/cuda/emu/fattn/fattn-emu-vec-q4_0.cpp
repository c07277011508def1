// The vector flash-attention kernels of the q4_0 K/V unit, emulated.
#include "fattn-emu-vec-unit.h"

FATTN_EMU_VEC_UNIT(q4_0, NABLA_TYPE_Q4_0)
