#pragma once
// The launchers of the softmax kernels (defined in softmax-*.cu) and the kernels each plan names,
// so that host code and tests reach every instance by its plan.
#include "cuda-softmax-plan.h"

#include <cuda_runtime_api.h>

#include <cstdint>

struct nabla_cuda_soft_max_call {
    const float * x;
    const void * mask;     // elements of the mask type, or null
    const float * sinks;   // one per head, or null
    float * dst;
    nabla_cuda_soft_max_params params;
};

// The shared and destination-row paths, by mask type (F32 also without a mask). The first launch of
// a shared-memory instance on a device opts it in to the device's opt-in shared memory.
void nabla_cuda_soft_max_rows_f32(const nabla_cuda_soft_max_call & call, const nabla_cuda_soft_max_plan & plan,
                                  cudaStream_t stream);
void nabla_cuda_soft_max_rows_f16(const nabla_cuda_soft_max_call & call, const nabla_cuda_soft_max_plan & plan,
                                  cudaStream_t stream);
// The cooperative column-parallel path; tmp_maxs and tmp_sums hold one float per block.
void nabla_cuda_soft_max_cols(const nabla_cuda_soft_max_call & call, const nabla_cuda_soft_max_plan & plan,
                              float * tmp_maxs, float * tmp_sums, cudaStream_t stream);
// One warp per row.
void nabla_cuda_soft_max_back(const float * dy, const float * y, float * dst, int ncols, int64_t nrows, float scale,
                              cudaStream_t stream);

// The kernel a plan launches for the mask type (F32 or F16); null when no instance is built.
const void * nabla_cuda_soft_max_kernel_of(const nabla_cuda_soft_max_plan & plan, nabla_type mask_type);
const void * nabla_cuda_soft_max_row_kernel_f32(const nabla_cuda_soft_max_plan & plan);
const void * nabla_cuda_soft_max_row_kernel_f16(const nabla_cuda_soft_max_plan & plan);
const void * nabla_cuda_soft_max_cols_kernel(int cols_per_thread);
const void * nabla_cuda_soft_max_back_kernel();
