// The tile flash-attention kernels and launchers of 192/128 with 8 heads per block.
#include "fattn/cuda-fattn-tile.cuh"

NABLA_CUDA_FATTN_TILE_UNIT(192, 128, 8);
