// The tensor-core flash-attention kernels of head size 128 with 8 x 1 columns, emulated.
#include "fattn-emu-mma-unit.h"

FATTN_EMU_MMA_UNIT(128, 128, 8, 1);
