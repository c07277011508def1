// The tile flash-attention kernels and launchers of 64/64 with 2 heads per block.
#include "fattn/cuda-fattn-tile.cuh"

NABLA_CUDA_FATTN_TILE_UNIT(64, 64, 2);
