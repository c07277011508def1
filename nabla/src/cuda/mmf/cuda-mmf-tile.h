#pragma once
// The tensor-core tiles of the float few-column products and the block's layout, as host-device
// functions: which tile element each lane holds in each register slot of the three roles (operand A,
// operand B, accumulator), the lane addresses of the matrix loads, the per-warp staging array, the
// partial-sum array the warps combine in, the warps' share of the row, and the conversion of
// activation pairs into the weights' element type. The kernels take their addresses from these
// functions; the tests run the same layouts on the host against a double-precision product.
#include "base/nabla-host-device.h"
#include "core/cuda-fastdiv.h"
#include "mmq/cuda-mmq-mma.h"

#include <cuda_bf16.h>
#include <cuda_fp16.h>

#include <cstdint>

namespace nabla_cuda_mma {

enum tile_role {
    role_a,
    role_b,
    role_acc
};

// A tile of I x J 32-bit elements owned by one warp; every lane holds I * J / 32 of them.
template <int I, int J, typename T, tile_role R> struct mma_tile {
    static constexpr int ne = I * J / 32;
    T x[ne];
};

// Lane L (g = L / 4, t = L % 4), slot l: A row g + 8 (l mod 2), column t + 4 (l / 2); B row g,
// column t + 4 l; accumulator row g + 8 (l / 2), column 2 t + l mod 2. Columns count elements of T.
template <tile_role R> NABLA_HOST_DEVICE constexpr int mma_tile_row(int lane, int l) {
    return R == role_a ? lane / 4 + 8 * (l % 2) : R == role_b ? lane / 4 : lane / 4 + 8 * (l / 2);
}
template <tile_role R> NABLA_HOST_DEVICE constexpr int mma_tile_col(int lane, int l) {
    return R == role_a ? lane % 4 + 4 * (l / 2) : R == role_b ? lane % 4 + 4 * l : 2 * (lane % 4) + l % 2;
}

// The row segment lane L addresses for the matrix load: A (four 8 x 8 blocks) row L mod 16,
// column 4 (L / 16); B (two blocks; lanes 16..31 are not used) row L mod 8, column 4 ((L / 8) mod 2).
template <tile_role R> NABLA_HOST_DEVICE constexpr int mma_load_row(int lane) {
    return R == role_a ? lane % 16 : lane % 8;
}
template <tile_role R> NABLA_HOST_DEVICE constexpr int mma_load_col(int lane) {
    return R == role_a ? 4 * (lane / 16) : 4 * ((lane / 8) % 2);
}

// The 8 x 8 block of 16-bit values a matrix load delivers to slot m: the rows whose addresses lanes
// 8 m .. 8 m + 7 supplied (cuda-mmq-mma.h: lane L receives word L mod 4 of row L / 4).
NABLA_HOST_DEVICE constexpr int mma_load_source_lane(int lane, int m) { return mmq_ldmatrix_source_lane(lane, m); }
NABLA_HOST_DEVICE constexpr int mma_load_word(int lane) { return mmq_ldmatrix_word(lane); }

}   // namespace nabla_cuda_mma

// Staging: per warp 16 rows of 32 data words and 4 of padding (rows 16 bytes aligned and 4 words
// apart modulo 32, so one 8 x 8 load touches every bank once).
#define NABLA_CUDA_MMF_STAGE_ROW   36
#define NABLA_CUDA_MMF_STAGE_WORDS (16 * NABLA_CUDA_MMF_STAGE_ROW)
#define NABLA_CUDA_MMF_ROWS        32   // rows of a block (two 16-row tiles)

NABLA_HOST_DEVICE constexpr int nabla_cuda_mmf_stage_word(int warp, int row, int lane) {
    return NABLA_CUDA_MMF_STAGE_WORDS * warp + NABLA_CUDA_MMF_STAGE_ROW * row + lane;
}

// Column tiles of 8: one for 1..8 columns, two for 9..16.
NABLA_HOST_DEVICE constexpr int nabla_cuda_mmf_col_tiles(int cols_per_block) { return (cols_per_block + 7) / 8; }

// Partial sums after the loop: column slot j, warp w, block row r at word j (32 nwarps + 4) + 32 w + r.
NABLA_HOST_DEVICE constexpr int nabla_cuda_mmf_combine_word(int nwarps, int j, int warp, int row) {
    return j * (NABLA_CUDA_MMF_ROWS * nwarps + 4) + NABLA_CUDA_MMF_ROWS * warp + row;
}

// The row walk: thread (warp, lane) starts at element 32 warp + lane and steps by 32 nwarps, so
// warp w takes k steps w, w + nwarps, ...
NABLA_HOST_DEVICE constexpr int nabla_cuda_mmf_k_first(int warp, int lane) { return 32 * warp + lane; }
NABLA_HOST_DEVICE constexpr int nabla_cuda_mmf_k_step(int nwarps) { return 32 * nwarps; }

// Scalars per element of T: 1 for float, 2 for the pair types.
template <typename T> struct nabla_cuda_mmf_width { static constexpr int value = 2; };
template <> struct nabla_cuda_mmf_width<float> { static constexpr int value = 1; };

// A pair of activation floats as one element of the weights' type: each rounded to nearest, ties
// to even, the first float in the low half (the instruction's canonical NaN, 0x7fff, for a NaN).
template <typename T> NABLA_HOST_DEVICE inline T nabla_cuda_mmf_pair(float a, float b);
template <> NABLA_HOST_DEVICE inline __half2 nabla_cuda_mmf_pair<__half2>(float a, float b) {
    return __floats2half2_rn(a, b);
}
template <> NABLA_HOST_DEVICE inline __nv_bfloat162 nabla_cuda_mmf_pair<__nv_bfloat162>(float a, float b) {
    return __floats2bfloat162_rn(a, b);
}

// The element of T staged for the y floats at p (one float, or two read together).
template <typename T> NABLA_HOST_DEVICE inline T nabla_cuda_mmf_y_elem(const float * p) {
    const float2 v = *(const float2 *) p;
    return nabla_cuda_mmf_pair<T>(v.x, v.y);
}
template <> NABLA_HOST_DEVICE inline float nabla_cuda_mmf_y_elem<float>(const float * p) { return *p; }

template <typename T> NABLA_HOST_DEVICE inline T nabla_cuda_mmf_zero() { return nabla_cuda_mmf_pair<T>(0.0f, 0.0f); }
template <> NABLA_HOST_DEVICE inline float nabla_cuda_mmf_zero<float>() { return 0.0f; }

// A compacted id as (column, channel): token * d + channel, split with the triple of d; the triple
// (0, 0, 1) leaves the id whole as the column.
struct nabla_cuda_mmf_id_parts {
    uint32_t col;
    uint32_t ch;
};
NABLA_HOST_DEVICE inline nabla_cuda_mmf_id_parts nabla_cuda_mmf_split_id(uint32_t n, const uint3 fd) {
    const uint32_t col = nabla_cuda_fastdiv(n, fd);
    return {col, n - col * fd.z};
}
