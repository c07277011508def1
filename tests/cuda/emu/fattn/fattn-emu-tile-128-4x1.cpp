// The tile flash-attention kernels of head size 128 with 4 x 1 columns, emulated.
#include "fattn-emu-tile-unit.h"

FATTN_EMU_TILE_UNIT(128, 128, 4, 1);
