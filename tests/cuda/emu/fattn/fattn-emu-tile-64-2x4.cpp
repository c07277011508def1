// The tile flash-attention kernels of head size 64 with 2 x 4 columns, emulated.
#include "fattn-emu-tile-unit.h"

FATTN_EMU_TILE_UNIT(64, 64, 2, 4);
