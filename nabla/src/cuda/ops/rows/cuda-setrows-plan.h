#pragma once
// The row scatter's decisions as a plain host function: the kernel, grid and arguments that store
// a SET_ROWS node's source rows, with the checks (fatal, in the scatter's order) on its types.
#include "cuda-setrows-threads.h"
#include "nabla.h"

#include <cuda_runtime_api.h>

struct nabla_cuda_set_rows_plan;
using nabla_cuda_set_rows_launch_fn = void (*)(const nabla_cuda_set_rows_plan & plan, cudaStream_t stream);

struct nabla_cuda_set_rows_plan {
    bool launch;                        // false when the source is empty
    bool quant;                         // one thread per destination block
    uint32_t blocks;                    // CUDA blocks of 256 threads
    nabla_cuda_set_rows_launch_fn fn;   // the launcher of the type combination
    nabla_cuda_set_rows_args args;
};

nabla_cuda_set_rows_plan nabla_cuda_plan_set_rows(const nabla_tensor * dst);

// Whether the planner above takes the node: a launcher for its types, whole 32-value blocks into a
// quantized destination and a source of at most 2^31 - 1 values (the threads' 32-bit divisions).
bool nabla_cuda_set_rows_supported(const nabla_tensor * dst);

// The launcher of a (source, index, destination) combination; null when it is not scattered.
nabla_cuda_set_rows_launch_fn nabla_cuda_set_rows_launcher(nabla_type src, nabla_type idx, nabla_type dst);

template <int S, int I, int D> void nabla_cuda_set_rows_launch(const nabla_cuda_set_rows_plan & p, cudaStream_t stream);
template <int S, int I, int D>
void nabla_cuda_set_rows_quant_launch(const nabla_cuda_set_rows_plan & p, cudaStream_t stream);
