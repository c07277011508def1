#pragma once
// The CUDA backend's TOP_K: the column indices of the k largest values of every row. Short rows
// are sorted in shared memory, a single row of at most 4096 columns by the device-wide sort, the
// rest selected by four 8-bit radix passes without sorting. The entry enqueues on the context's
// current stream; temporary memory comes from its pool in chunks of rows under 64 MiB.
#include "core/cuda-context.h"
#include "core/cuda-pool.h"
#include "cuda-topk-plan.h"
#include "nabla.h"

#include <cuda_runtime_api.h>

void nabla_cuda_op_top_k(nabla_backend_cuda_context & ctx, nabla_tensor * dst);

// The sorting paths: rows sorted by descending value (device-wide or in shared memory), then the
// first k indices of each row copied out.
void top_k_argsort_cuda(nabla_cuda_pool & pool, const float * src, int * dst, const nabla_cuda_top_k_plan & p,
                        bool device_sort, cudaStream_t stream);

// The radix path (top-k.cu): first the columns strictly above the k-th largest value in no fixed
// order, then the lowest-indexed columns equal to it in ascending order.
void top_k_radix_cuda(nabla_cuda_pool & pool, const float * src, int * dst, const nabla_cuda_top_k_plan & p,
                      cudaStream_t stream);
