#pragma once
// The row-gather launchers (defined in getrows-*.cu), one per (table type, destination type),
// and the table that names the launcher of a pair.
#include "cuda-getrows-plan.h"

#include <cuda_runtime_api.h>

using nabla_cuda_get_rows_launch_fn = void (*)(const nabla_cuda_get_rows_plan & plan, cudaStream_t stream);

// The scalar family goes through the launch helper (programmatic dependent launch where allowed);
// the block families launch plainly, checked by the caller after the node.
template <int S, int D>
void nabla_cuda_get_rows_float_launch(const nabla_cuda_get_rows_plan & plan, cudaStream_t stream);
template <int type, int D>
void nabla_cuda_get_rows_quant_launch(const nabla_cuda_get_rows_plan & plan, cudaStream_t stream);
template <int type, int D>
void nabla_cuda_get_rows_kq_launch(const nabla_cuda_get_rows_plan & plan, cudaStream_t stream);

// The launcher of a pair; null when the table type or destination type is not gathered.
nabla_cuda_get_rows_launch_fn nabla_cuda_get_rows_launcher(nabla_type src0, nabla_type dst);
