// The tensor-core flash-attention kernels of head size 256 with 1 x 8 columns, emulated.
#include "fattn-emu-mma-unit.h"

FATTN_EMU_MMA_UNIT(256, 256, 1, 8);
