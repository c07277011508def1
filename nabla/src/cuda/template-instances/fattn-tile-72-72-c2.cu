// The tile flash-attention kernels and launchers of 72/72 with 2 heads per block.
#include "fattn/cuda-fattn-tile.cuh"

NABLA_CUDA_FATTN_TILE_UNIT(72, 72, 2);
