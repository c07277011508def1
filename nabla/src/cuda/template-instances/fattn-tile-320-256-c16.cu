// The tile flash-attention kernels and launchers of 320/256 with 16 heads per block.
#include "fattn/cuda-fattn-tile.cuh"

NABLA_CUDA_FATTN_TILE_UNIT(320, 256, 16);
