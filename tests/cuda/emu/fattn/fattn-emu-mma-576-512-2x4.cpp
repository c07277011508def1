// The tensor-core flash-attention kernels of head sizes 576/512 with 2 x 4 columns, emulated.
#include "fattn-emu-mma-unit.h"

FATTN_EMU_MMA_UNIT(576, 512, 2, 4);
