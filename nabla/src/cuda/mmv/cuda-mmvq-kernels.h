#pragma once
// The quantized matrix-vector launchers (defined in template-instances/mmvq-<type>.cu, one file per
// weight type), and the table that names the launcher of a planned instance.
#include "cuda-mmvq-plan.h"

#include <cuda_runtime_api.h>

using nabla_cuda_mmvq_launch_fn = void (*)(const nabla_cuda_mmvq_launch_plan & plan, cudaStream_t stream);

// mul_mat_vec_q<type, ncols_dst, has_fusion, short_row> and mul_mat_vec_q_moe<type, 2, has_fusion>,
// queued through the launch helper with the plan's grid and block.
template <int type, int ncols_dst, bool has_fusion, bool short_row>
void nabla_cuda_mmvq_launch(const nabla_cuda_mmvq_launch_plan & plan, cudaStream_t stream);
template <int type, bool has_fusion>
void nabla_cuda_mmvq_moe_launch(const nabla_cuda_mmvq_launch_plan & plan, cudaStream_t stream);

// Instances per weight type: one column standard and short-row, each plain and fused; 2 to 8
// columns plain; the expert kernel plain and fused.
constexpr int NABLA_CUDA_MMVQ_INSTANCES_PER_TYPE = 13;

// The launcher of key; null when no instance has that key.
nabla_cuda_mmvq_launch_fn nabla_cuda_mmvq_launcher(const nabla_cuda_mmvq_key & key);
