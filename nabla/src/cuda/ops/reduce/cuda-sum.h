#pragma once
// The CUDA backend's reductions of f32 tensors: SUM (all elements, through the library's
// device-wide sum), SUM_ROWS and MEAN (one block per row; MEAN of a single long row through the
// device-wide sum and a division). The entries enqueue on the context's current stream.
#include "core/cuda-context.h"
#include "core/cuda-pool.h"
#include "cuda-sum-plan.h"
#include "nabla.h"

#include <cuda_runtime_api.h>

#include <cstdint>

void nabla_cuda_op_sum(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
void nabla_cuda_op_sum_rows(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
void nabla_cuda_op_mean(nabla_backend_cuda_context & ctx, nabla_tensor * dst);

// The sum of the ne floats at x into *dst, with the library's scratch from pool (sum.cu).
void sum_f32_cuda(nabla_cuda_pool & pool, const float * x, float * dst, int64_t ne, cudaStream_t stream);
// The library's device-wide sum itself (sum-cub.cu): with null storage only the scratch size.
cudaError_t nabla_cuda_cub_sum(void * temp_storage, size_t & temp_storage_bytes, const float * x, float * dst,
                               int64_t ne, cudaStream_t stream);
// dst[0] /= (float) count, one thread (sum.cu).
void divide_by_count_f32_cuda(float * dst, uint64_t count, cudaStream_t stream);

// The row kernels of a plan, by norm: false sums, true divides by the row length (sumrows.cu).
template <bool norm>
void reduce_rows_f32_cuda(const void * x, float * dst, const nabla_cuda_reduce_rows_plan & p, cudaStream_t stream);
