// The tensor-core flash-attention kernels of head sizes 192/128 with 1 x 8 columns, emulated.
#include "fattn-emu-mma-unit.h"

FATTN_EMU_MMA_UNIT(192, 128, 1, 8);
