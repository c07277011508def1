// The tile flash-attention kernels and launchers of 576/512 with 4 heads per block.
#include "fattn/cuda-fattn-tile.cuh"

NABLA_CUDA_FATTN_TILE_UNIT(576, 512, 4);
