#pragma once
// The launchers of the copy kernels (defined in cpy-*.cu) and the table of the type pairs that a
// copy converts, with the launchers each pair has.
#include "cuda-cpy-threads.h"
#include "nabla.h"

#include <cuda_runtime_api.h>

#include <cstddef>

using nabla_cuda_cpy_launch_fn = void (*)(const char * src, char * dst, const nabla_cuda_cpy_args & args,
                                          cudaStream_t stream);

// Element kernels go through the launch helper (programmatic dependent launch where allowed);
// the block kernels launch plainly, checked by the operation switch after the node.
template <int src_type, int dst_type>
void nabla_cuda_cpy_scalar_contiguous(const char * src, char * dst, const nabla_cuda_cpy_args & args,
                                      cudaStream_t stream);
template <int src_type, int dst_type>
void cpy_scalar_cuda(const char * src, char * dst, const nabla_cuda_cpy_args & args, cudaStream_t stream);
template <int type>
void nabla_cuda_cpy_transpose(const char * src, char * dst, const nabla_cuda_cpy_args & args, cudaStream_t stream);
template <int type>
void nabla_cuda_cpy_f32_q(const char * src, char * dst, const nabla_cuda_cpy_args & args, cudaStream_t stream);
template <int type>
void nabla_cuda_cpy_q_f32(const char * src, char * dst, const nabla_cuda_cpy_args & args, cudaStream_t stream);

// How a pair is copied once the same-type fast paths did not finish it.
enum class nabla_cuda_cpy_kind {
    element,        // contiguous kernel when both tensors are contiguous, else strided
    transposable,   // the tile kernel for a transposable source, else strided
    byte_copy,      // strided, never transposed
    quantize,       // f32 into 32-value blocks
    dequantize,     // 32-value blocks into f32
};

struct nabla_cuda_cpy_pair {
    nabla_type src;
    nabla_type dst;
    nabla_cuda_cpy_kind kind;
    nabla_cuda_cpy_launch_fn contiguous;   // element kind
    nabla_cuda_cpy_launch_fn strided;      // element, transposable and byte-copy kinds
    nabla_cuda_cpy_launch_fn tile;         // transposable kind
    nabla_cuda_cpy_launch_fn blocks;       // quantize and dequantize kinds
};

// The rows of the pair table, and the row of a pair (null when the pair is not copied).
const nabla_cuda_cpy_pair * nabla_cuda_cpy_pairs(size_t * n);
const nabla_cuda_cpy_pair * nabla_cuda_cpy_find_pair(nabla_type src, nabla_type dst);

// Grid of the tile kernel for A rows, B columns and M matrices.
nabla_cuda_grid nabla_cuda_cpy_tile_grid(int64_t A, int64_t B, int64_t M);
