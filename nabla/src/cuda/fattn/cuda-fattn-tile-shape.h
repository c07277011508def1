#pragma once
// The shape of the tile kernel a FLASH_ATTN_EXT node gets: how many query columns (ncols1) of how
// many heads sharing a K/V head (ncols2) one block takes, and how many threads that block has. The
// kernels are built with the block of the table for devices of 750 and above (their launch bound);
// a launch on a device below 750 starts the block of the other table. The selection uses both to
// keep away from the tile family the nodes whose launch could not start.
#include "nabla.h"

struct nabla_cuda_fattn_tile_cols {
    int ncols1;
    int ncols2;   // 0 (and ncols1 0) when the head-size pair has no configuration for the node
};

// The tiling the tile dispatch takes for a node whose head-size pair the tile family serves; a
// 512/512 node with an odd GQA ratio or a 576/512 node with one not a multiple of 4 has none.
nabla_cuda_fattn_tile_cols nabla_cuda_fattn_tile_cols_of(const nabla_tensor * dst);

// Threads per block of the tile kernel of (DKQ, DV, ncols = ncols1 * ncols2): the block a launch
// on a device below 750 starts when below_750, else the block the kernels are built with. 0 for a
// key neither table holds.
int nabla_cuda_fattn_tile_block_threads(int dkq, int dv, int ncols, bool below_750);

// Whether a node takes the soft-cap variant: its logit soft cap does not compare equal to zero
// (-0.0 takes the plain variant, NaN the soft-cap one).
bool nabla_cuda_fattn_tile_softcap(const nabla_tensor * dst);
