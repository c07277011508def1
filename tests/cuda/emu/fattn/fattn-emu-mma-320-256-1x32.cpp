// The tensor-core flash-attention kernels of head sizes 320/256 with 1 x 32 columns, emulated.
#include "fattn-emu-mma-unit.h"

FATTN_EMU_MMA_UNIT(320, 256, 1, 32);
