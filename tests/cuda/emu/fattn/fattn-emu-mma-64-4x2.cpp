// The tensor-core flash-attention kernels of head size 64 with 4 x 2 columns, emulated.
#include "fattn-emu-mma-unit.h"

FATTN_EMU_MMA_UNIT(64, 64, 4, 2);
