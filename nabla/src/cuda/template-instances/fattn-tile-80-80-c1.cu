// The tile flash-attention kernels and launchers of 80/80 with 1 head per block.
#include "fattn/cuda-fattn-tile.cuh"

NABLA_CUDA_FATTN_TILE_UNIT(80, 80, 1);
