#pragma once
// The copy's decisions as a plain host function: which path copies src0 into src1 and with what
// geometry. Unsupported input is fatal here, with the texts the copy reports.
#include "cuda-cpy-kernels.h"
#include "nabla.h"

#include <cstddef>
#include <cstdint>

enum class nabla_cuda_cpy_path {
    memcpy,
    memcpy_2d,
    contiguous,
    strided,
    tile,
    quantize,
    dequantize
};

struct nabla_cuda_cpy_plan {
    nabla_cuda_cpy_path path;
    const nabla_cuda_cpy_pair * pair;             // null for the two memory copies
    size_t nbytes;                                // memcpy
    size_t width, height, src_pitch, dst_pitch;   // memcpy_2d
    nabla_cuda_cpy_args args;                     // kernels (tile: the folded extents in ne00..ne02)
    nabla_cuda_grid grid;                         // kernels
};

nabla_cuda_cpy_plan nabla_cuda_plan_cpy(const nabla_tensor * src0, const nabla_tensor * src1);

// Whether the copy takes src0 into src1 (for the device's support test): exactly the inputs the
// planner accepts without a fatal check.
bool nabla_cuda_cpy_supported(const nabla_tensor * src0, const nabla_tensor * src1);

// Whether the tile kernel reads src0 as it is laid out: a stack of matrices whose dimension 1 is
// fastest (nb[1] the element size, ne[3] 1, planes dense), dense along dimension 0 across the
// columns (or a single row when dimensions 1 and 2 fold), into a contiguous src1.
bool nabla_cuda_cpy_transposable(const nabla_tensor * src0, const nabla_tensor * src1);
