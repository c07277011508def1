#pragma once
// The softmax's decisions as plain host functions: the parameter record every forward kernel
// takes, read from a SOFT_MAX node with its type checks, and which kernel runs a row with what
// geometry on a given device.
#include "core/cuda-device-info.h"
#include "nabla.h"

#include <cstddef>
#include <cstdint>

// Passed by value to every forward kernel.
struct nabla_cuda_soft_max_params {
    int64_t n_heads;
    uint32_t n_head_pow2;   // 1 << floor(log2(n_heads))
    int64_t ncols;
    int64_t nrows;
    int64_t nrows_head;
    int64_t ne00, ne01, ne02, ne03;
    int64_t nb11, nb12, nb13;   // mask byte strides; 1 without a mask
    int64_t ne12, ne13;         // mask sizes; 1 without a mask
    float scale;
    float max_bias;
    float slope_base0;   // 2^(-max_bias / n_head_pow2)
    float slope_base1;   // 2^(-(max_bias / 2) / n_head_pow2)
};

// The record of a SOFT_MAX node (x in src[0], the optional F16 or F32 mask in src[1]); an F32 x
// and destination and a mask of those types are fatal otherwise, and so are more than 65535
// heads or sequences (grid extents) or 2^31 rows and more (the kernels' 32-bit row index).
// Whether the planner below takes a SOFT_MAX node: f32 in and out, an f16 or f32 mask or none, at
// most 65535 heads and sequences (grid extents) and fewer than 2^31 rows.
bool nabla_cuda_soft_max_supported(const nabla_tensor * node);
nabla_cuda_soft_max_params nabla_cuda_soft_max_params_of(const nabla_tensor * dst);

enum class nabla_cuda_soft_max_path {
    shared,          // row values in dynamic shared memory
    dst_row,         // row values in the destination row (the row exceeds the opt-in shared memory)
    parallel_cols,   // cooperative kernel: the whole grid on one row at a time
};

struct nabla_cuda_soft_max_plan {
    nabla_cuda_soft_max_path path;
    // shared path: the instance's fixed row length and block (0, 0: the generic instance)
    int inst_ncols;
    int inst_block;
    // parallel_cols path: columns each thread holds (1 .. 32), 0 for the looping instance
    int cols_per_thread;
    dim3 grid;
    dim3 block;
    size_t nbytes_shared;
};

// The row lengths with their own unrolled instance; each block is min(ncols, 1024).
constexpr int nabla_cuda_soft_max_fixed_ncols[] = {32, 64, 128, 256, 512, 1024, 2048, 4096};

// Threads per block of the column-parallel kernel.
constexpr int NABLA_CUDA_SOFT_MAX_COLS_BLOCK = 256;

// The first of 1, 2, 4, 8, 16, 32 columns per thread that covers ncols on nsm blocks of 256
// threads; 0 beyond 32.
int nabla_cuda_soft_max_cols_per_thread(int64_t ncols, int nsm);

nabla_cuda_soft_max_plan nabla_cuda_plan_soft_max(const nabla_cuda_soft_max_params & p, bool has_mask, bool has_sinks,
                                                  const nabla_cuda_device_entry & dev);

// SOFT_MAX_BACK of dst (dy in src[0], the forward output y in src[1]): the scale, after the type
// checks and the check that no slopes were applied.
float nabla_cuda_soft_max_back_scale_of(const nabla_tensor * dst);
// The gradient's launch: one warp per row (a grid of at most 2^31 - 1 rows), the row length an int.
bool nabla_cuda_soft_max_back_fits(const nabla_tensor * dst);
