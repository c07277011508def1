#pragma once
// The row gather's decisions as a plain host function: which kernel gathers a table of one type
// into a destination of another, with what grid and kernel arguments. Unsupported input is fatal
// here, with the texts the gather reports, in the order it checks them.
#include "ops/convert/cuda-convert-threads.h"
#include "cuda-getrows-threads.h"
#include "nabla.h"

#include <cstdint>

// A gather on raw pointers: extents, byte strides and the data of table, indices and destination.
struct nabla_cuda_get_rows_call {
    const void * src0;
    nabla_type src0_type;
    const void * src1;
    void * dst;
    nabla_type dst_type;
    int64_t ne00;
    size_t nb01, nb02, nb03;
    int64_t ne10, ne11, ne12;
    size_t nb10, nb11, nb12;
    size_t nb1, nb2, nb3;
};

enum class nabla_cuda_get_rows_kernel {
    flat,          // one converted element per thread over all rows
    flat_vec,      // one 16-byte vector per thread over all rows (same type, aligned)
    vec,           // 16-byte vectors of a row over grid y (same type, aligned)
    convert_vec,   // groups of N converted elements of a row over grid y
    element,       // one converted element per step of a row over grid y
    quant,         // column pairs decoded from 32- to 128-value blocks
    kq,            // 256-value super-blocks, one per CUDA block
};

struct nabla_cuda_get_rows_plan {
    bool launch;   // false for an empty gather
    nabla_cuda_get_rows_kernel kernel;
    int N;   // convert_vec: elements per group
    nabla_cuda_grid grid;
    uint32_t block;
    nabla_cuda_get_rows_args args;
};

// Index of a destination type in (i32, f32, f16, bf16), -1 for any other.
int nabla_cuda_get_rows_dst_index(nabla_type type);
// Whether the type is one of the 28 table types.
bool nabla_cuda_get_rows_src_supported(nabla_type type);

nabla_cuda_get_rows_plan nabla_cuda_plan_get_rows(const nabla_cuda_get_rows_call & call);

// The node's checks (index type, ne13, packed dimension 0) then its call.
nabla_cuda_get_rows_call nabla_cuda_get_rows_node_call(const nabla_tensor * dst);
// Whether a non-empty node passes those checks and the launchers', and plans into a grid a launch
// can start (at most 2^31 - 1 blocks along x): the support answer's question.
bool nabla_cuda_get_rows_node_plannable(const nabla_tensor * dst);

// The expert product's row gather of the activations (src1 rows listed by ids_to_sorted, converted
// to type t, dense) and the scatter of the sorted results back into dst, as row-gather calls.
nabla_cuda_get_rows_call nabla_cuda_mm_id_gather_call(const nabla_tensor * src1, const int32_t * ids_to_sorted,
                                                      void * src1_sorted, nabla_type t, int64_t ne_get_rows);
nabla_cuda_get_rows_call nabla_cuda_mm_id_scatter_call(const nabla_tensor * dst, const float * dst_sorted,
                                                       const int32_t * ids_from_sorted);
