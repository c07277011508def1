#pragma once
// The body of an emulated tile unit: the launch of one (DKQ, DV, ncols1, ncols2) as the backend's
// tile launch (cuda-fattn-tile.cuh) makes it (the configuration word of the device the unit is
// compiled for, the soft-cap variant of the node), through the emulated launcher sequence, added to
// the program's shape units at start-up.
#include "fattn-emu-launch.h"
#include "fattn/cuda-fattn-tile-shape.h"
#include "fattn/cuda-fattn-tile.cuh"

namespace fattn_emu {

template <int DKQ, int DV, int ncols1, int ncols2>
nabla_cuda_fattn_plan run_tile_shape(nabla_tensor * dst, const run_env & env) {
    // the device the unit is compiled for (NABLA_EMU_CUDA_ARCH), as the launcher asks its device
    const nabla_cuda_fattn_launch_needs needs =
        nabla_cuda_fattn_tile_needs(nabla_cuda_fattn_tile_config(DKQ, DV, ncols1 * ncols2, __CUDA_ARCH__));
    const nabla_cuda_fattn_kernel_t k = nabla_cuda_fattn_tile_softcap(dst)
                                            ? flash_attn_tile<DKQ, DV, ncols1, ncols2, true>
                                            : flash_attn_tile<DKQ, DV, ncols1, ncols2, false>;
    return launch<DV, ncols1, ncols2>(dst, k, needs, env);
}

}   // namespace fattn_emu

#define FATTN_EMU_TILE_UNIT(DKQ, DV, ncols1, ncols2) \
    static const bool fattn_emu_unit_added =         \
        fattn_emu::add_shape_unit({DKQ, DV, ncols1, ncols2}, fattn_emu::run_tile_shape<DKQ, DV, ncols1, ncols2>)
