#pragma once
// The gate-fused form of the quantized tile kernel, shared by every weight type that has it: the
// 128-row weight tile holds 64 output rows of both matrices in 8-row groups, x in the even
// groups and the gate in the odd ones, so each 16-row tensor-core sub-tile carries the same 8
// output rows of both products and every lane finds its up sums in accumulators 0 and 1 and the
// matching gate sums in 2 and 3. The gated unit then runs in registers and one store per value
// writes the tile. Host-device, so tests check the map and the epilogue on the host.
#include "base/nabla-host-device.h"
#include "cuda-mmq-tile.h"
#include "mmv/cuda-mmvf-elem.h"

#define MMQ_GATED_TILE_ROWS (MMQ_TILE_ROWS / 2)   // output rows of one fused tile

// Whether tile row r is loaded from the gate (odd 8-row groups) rather than from x.
NABLA_HOST_DEVICE constexpr bool mmq_gated_row_is_gate(int r) { return (r / 8) % 2 == 1; }

// The output row (within the fused tile) whose weights tile row r holds, in x or in the gate.
NABLA_HOST_DEVICE constexpr int mmq_gated_source_row(int r) { return (r / 16) * 8 + r % 8; }

// The output row of accumulators 0..3 of a lane in the warp's r-th 16-row sub-tile: rows of
// accumulators 0 and 1 (x) sit 8 tile rows above those of 2 and 3 (gate), the same output row.
NABLA_HOST_DEVICE constexpr int mmq_gated_out_row(int J, int warp, int r, int lane) {
    return mmq_warp_row0(J, warp, r) / 2 + lane / 4;
}

// The stored value of one output: the gated unit of the gate sum g applied to the up sum u.
NABLA_HOST_DEVICE inline float mmq_gated_unit(int glu_op, float u, float g, float glu_param) {
    return nabla_cuda_mmvf_glu(glu_op, u, g, glu_param);
}
