#pragma once
// The tile flash-attention family's switch: one unit per (DKQ, DV) pair, twelve in all, each
// holding the tile kernels of its pair, their column tiling and launch. The route is a plain
// function of the node; the support answer declines a node whose unit this build does not link.
#include "core/cuda-context.h"
#include "cuda-fattn-stop.h"
#include "nabla.h"

constexpr int NABLA_CUDA_FATTN_TILE_UNITS = 12;

// The unit of a node by K's and V's head sizes, or the fatal stop the dispatch makes for it.
struct nabla_cuda_fattn_tile_route {
    int unit;   // index into the units, -1 on a stop
    nabla_cuda_fattn_stop stop;

    bool ok() const { return stop.file == nullptr; }
};
nabla_cuda_fattn_tile_route nabla_cuda_fattn_tile_route_of(const nabla_tensor * dst);

// The head sizes of unit i (40/40, 64/64, 72/72, 80/80, 96/96, 112/112, 128/128, 192/128, 256/256,
// 320/256, 512/512, 576/512).
struct nabla_cuda_fattn_tile_pair {
    int dkq, dv;
};
nabla_cuda_fattn_tile_pair nabla_cuda_fattn_tile_unit_pair(int unit);

// The entry of unit i linked into this build; null when it has none.
using nabla_cuda_fattn_tile_unit_fn = void (*)(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
nabla_cuda_fattn_tile_unit_fn nabla_cuda_fattn_tile_unit_of(int unit);

// Computes a node the selection gave to the tile family through the unit of its head sizes.
void nabla_cuda_flash_attn_ext_tile(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
