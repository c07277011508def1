#pragma once
// The traits row of a weight type in the quantized tile kernel: one specialization of
// mmq_type_traits per type names its tile sizes (values per block `qk`, blocks per k-step
// `blocks_per_k`), its weight-tile loaders (`load`, for the fused tile `load_rows`), its tile
// product (`dot`), its factors at write-back (`out`, `gated_out`), with 4-bit activations its
// `_q4` forms, and whether its units flush subnormals to zero (`ftz`, from cuda-mmq-types.def).
// The kernel reaches a type through its row only. Rows sit with the kernel
// (cuda-mmq-kernel.cuh) but for the iq1 types', which sit with their pieces (cuda-mmq-iq1.h).
#include "base/nabla-host-device.h"
#include "cuda-mmq-gated.h"
#include "nabla.h"

#include <cstdint>

template <int type> struct mmq_type_traits;

// The traits row path: the tile functions of the types whose rows bring a block's unpacking,
// scale words and fold (cuda-mmq-kernel.cuh).
template <int type> struct mmq_row_path;

// Whether the instance units of type flush subnormals to zero.
NABLA_HOST_DEVICE constexpr bool mmq_units_flush(int type) {
#define NABLA_CUDA_MMQ_TYPE(t, stem, ftz) \
    if (type == NABLA_TYPE_##t) {         \
        return ftz != 0;                  \
    }
#include "cuda-mmq-types.def"
#undef NABLA_CUDA_MMQ_TYPE
    return false;
}

// What a row takes unless it says otherwise: its units' flag from the table, the sum itself at
// write-back and the gated unit of the two sums in the fused tile.
template <int type> struct mmq_row_defaults {
    static constexpr bool ftz = mmq_units_flush(type);
    template <typename Factors>
    static __device__ __forceinline__ float gated_out(float u, float g, Factors f, const float * y_scale, int64_t y_col,
                                                      int glu_op, float glu_param) {
        (void) f, (void) y_scale, (void) y_col;
        return mmq_gated_unit(glu_op, u, g, glu_param);
    }
    static __device__ __forceinline__ float out(float acc, const float * x_scale, const float * y_scale, bool ids,
                                                int channel, int sample, int nchannels_y, int ncols_y, int col0,
                                                int c) {
        (void) x_scale, (void) y_scale, (void) ids, (void) channel, (void) sample, (void) nchannels_y;
        (void) ncols_y, (void) col0, (void) c;
        return acc;
    }
};
