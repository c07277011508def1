// The tensor-core flash-attention kernels of head size 64 with 8 x 1 columns, emulated.
#include "fattn-emu-mma-unit.h"

FATTN_EMU_MMA_UNIT(64, 64, 8, 1);
