#pragma once
// The broadcast launcher's decisions as plain host functions: the dimension merge, element
// strides, the 32-bit checks, launch geometry and fast-division triples of one broadcast
// launch, and the checks and grid of a repeat-back. Input a kernel cannot take is fatal here.
#include "cuda-binbcast-threads.h"
#include "nabla.h"

#include <vector_types.h>

#include <cstddef>
#include <cstdint>

enum class nabla_cuda_bcast_form {
    regular,   // k_bin_bcast on a three-dimensional grid
    unravel,   // k_bin_bcast_unravel on a flat grid of 128-thread blocks
};

struct nabla_cuda_bcast_plan {
    int32_t nr[4];    // src1's extent over dst's, per dimension, before the merge
    int n_merges;     // dimensions folded into dimension 0
    int64_t ne[4];    // dst's extents after the merge (src0 shares them)
    int64_t ne1[4];   // src1's extents after the merge
    nabla_cuda_bcast_strides s;
    nabla_cuda_bcast_form form;
    dim3 block;
    dim3 grid;
    uint3 ne3_fd;                                      // regular form
    uint3 ne0_fd, ne1_fd, ne2_fd, ne01_fd, ne012_fd;   // unravel form
};

// The launch of dst = op(src0, src1 repeated over dst's shape) with elements of the given sizes.
// src0 has dst's extents; dst is not empty; every extent of src1 divides dst's.
nabla_cuda_bcast_plan nabla_cuda_plan_bin_bcast(const nabla_tensor * src0, const nabla_tensor * src1,
                                                const nabla_tensor * dst, size_t src0_size, size_t src1_size,
                                                size_t dst_size);
// Whether that launch plans without a fatal check (the support answer's question, so that it
// mirrors every one of the planner's).
bool nabla_cuda_bin_bcast_fits(const nabla_tensor * src0, const nabla_tensor * src1, const nabla_tensor * dst,
                               size_t src0_size, size_t src1_size, size_t dst_size);

struct nabla_cuda_repeat_back_plan {
    nabla_cuda_repeat_back_args args;
    dim3 grid;   // blocks of 32 threads
};

// The repeat-back of dst's first source into dst: both float, dst contiguous and tiling the source,
// at most 32768 planes (ne2 * ne3).
nabla_cuda_repeat_back_plan nabla_cuda_plan_repeat_back(const nabla_tensor * dst);
// Whether the repeat-back's grid of dst can be launched: 32-value column blocks, rows of at most
// 65535 and at most 2^15 planes times samples.
bool nabla_cuda_repeat_back_grid_fits(const nabla_tensor * dst);
