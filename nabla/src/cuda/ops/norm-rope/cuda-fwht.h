#pragma once
// Hadamard-rotated products: a MUL_MAT flagged by the graph builder multiplies rows of n values by
// the normalised Walsh-Hadamard matrix H_n / sqrt(n), which a fast transform computes in n log2 n
// additions without reading the stored matrix. The launch plan is a plain host function; the entry
// enqueues one kernel on the context's current stream. The result is f32 for f32 and f16 rows.
#include "core/cuda-context.h"
#include "nabla.h"

#include <cuda_runtime_api.h>

#include <cstdint>

// The lanes of a warp on every device this backend builds for; the warp kernel runs one per row.
constexpr int nabla_cuda_fwht_warp_size = 32;
// Threads of the block kernel, one block per row.
constexpr int nabla_cuda_fwht_block_threads = 256;

enum class nabla_cuda_fwht_kernel {
    none,    // no kernel for this row length: the ordinary product runs
    warp,    // fwht_cuda: n of 64 to 512, one warp per row, four rows per block
    block,   // fwht_cuda_block: n of 1024 to 8192, one block of 256 threads per row
};

struct nabla_cuda_fwht_plan {
    nabla_cuda_fwht_kernel kernel;
    int n;           // row length
    int64_t nrows;   // rows of the input, ne[1] * ne[2] * ne[3]
    float scale;     // 1 / sqrt(n)
    dim3 grid;
    dim3 block;
};

// The launch for rows of n values.
nabla_cuda_fwht_plan nabla_cuda_plan_fwht(int n, int64_t nrows);

// Whether the MUL_MAT node dst may take the transform: flagged (op_params[1] 1), f32 matrix and
// result, f32 or f16 rows, rows and result contiguous and of one shape. The row length is the
// entry's to judge.
bool nabla_cuda_mul_mat_fwht_applies(const nabla_tensor * dst);

// The transform of src (the node's src1) into dst: true when it is enqueued, false when the caller
// runs the ordinary product. A shape mismatch is fatal.
bool nabla_cuda_mul_mat_fwht(nabla_backend_cuda_context & ctx, const nabla_tensor * src, nabla_tensor * dst);
bool nabla_cuda_fwht_f32(nabla_backend_cuda_context & ctx, const nabla_tensor * src, nabla_tensor * dst);
bool nabla_cuda_fwht_f16(nabla_backend_cuda_context & ctx, const nabla_tensor * src, nabla_tensor * dst);

// The instances (fwht.cu), by element type (f32 or f16) and n: the launcher of a plan and the
// kernel it launches; null for any other type or length.
using nabla_cuda_fwht_launch_fn = void (*)(const void * x, float * dst, const nabla_cuda_fwht_plan & plan,
                                           cudaStream_t stream);
nabla_cuda_fwht_launch_fn nabla_cuda_fwht_launcher(nabla_type type, int n);
const void * nabla_cuda_fwht_kernel_of(nabla_type type, int n);
