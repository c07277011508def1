#pragma once
// The host decisions of one float tensor-core product, as plain functions of the argument record
// and a device entry: the case (checks, broadcast ratios, warps, shared memory, grid and block), the
// launch (plain or expert kernel, the expert grid over the tile records, fast-division triples) and
// the instance a product runs.
#include "core/cuda-device-info.h"
#include "cuda-mmf.h"

#include <vector_types.h>

#include <cstdint>
#include <string>

// Compute-capability codes (not CUDA's) with blocks of 512 threads, 2-word pads and 64-row tiles.
bool nabla_cuda_mmf_wide_code(int cc);
// 64 for those codes, else 32; a unit holds 32-row instances only.
int nabla_cuda_mmf_rows_per_block(int cc);

// Warps per block: the fewest that reach the smallest number of 2 * warp_size-element iterations
// over a row of ncols_x, up to max_block threads.
int nabla_cuda_mmf_nwarps(int64_t ncols_x, int warp_size, int max_block);

struct nabla_cuda_mmf_case_plan {
    int64_t channel_ratio = 0;
    int64_t sample_ratio = 0;
    int nwarps = 0;
    int nbytes_shared = 0;
    dim3 block_nums;
    dim3 block_dims;
};

// The case of a unit of cols_per_block columns at rows_per_block rows: the checks (fatal, in order:
// even row length, row stride and y column stride; channels divide without ids; samples divide),
// the ratios (channel_ratio also with ids, unchecked), the warp count, the larger of the staging and
// partial-sum sizes, grid (nrows_x / rows_per_block, nchannels_dst, nsamples_dst) and block
// (warp_size, nwarps, 1). A warp count above 8 is "fatal error".
nabla_cuda_mmf_case_plan nabla_cuda_mmf_plan_case(const nabla_cuda_mmf_args & a, int rows_per_block, int cols_per_block,
                                                  const nabla_cuda_device_entry & dev);

struct nabla_cuda_mmf_launch_plan {
    bool launch = false;   // false: an expert product without tiles
    bool expert = false;
    dim3 grid;
    uint3 sis1_fd = {0, 0, 1};
    uint3 nchannels_dst_fd = {0, 0, 1};
};

// Plain when there is no record or no source ids (grid block_nums as it is); else nothing for 0
// tiles, "block_nums.z == 1" (fatal), the triples of sis1 (1 for sis1 <= 0) and nchannels_dst, and
// the grid (block_nums.x, n_tiles, 1).
nabla_cuda_mmf_launch_plan nabla_cuda_mmf_plan_launch(dim3 block_nums, int nchannels_dst,
                                                      const nabla_cuda_mmf_ids_data * ids_data);

// The kernel a product runs, by name ("mul_mat_f<__half2, 32, 14, 4>"): the unit of ncols_dst, or
// unit 16 and the expert kernel with ids; T from the weight type, rows from cc, warps from the row.
std::string nabla_cuda_mmf_kernel_name(nabla_type type, int cc, int warp_size, int64_t ncols_x, int64_t ncols_dst,
                                       bool ids);
