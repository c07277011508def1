// The tile flash-attention kernels and launchers of 256/256 with 4 heads per block.
#include "fattn/cuda-fattn-tile.cuh"

NABLA_CUDA_FATTN_TILE_UNIT(256, 256, 4);
