// The fill of repeated expert slots after the few-column expert tiles.
#include "cuda-quantize-threads.h"

#include <algorithm>

// One block row per (token, slot) pair; the threads walk the pair's rows.
static __global__ void few_id_fill_repeats(const int32_t * __restrict__ ids, float * __restrict__ dst,
                                           const int64_t s_ids, const int64_t stride_col, const int64_t stride_token,
                                           const uint32_t n_experts, const uint32_t n_expert_used,
                                           const int64_t nrows) {
    const uint32_t t = blockIdx.y / n_expert_used, k = blockIdx.y % n_expert_used;
    for (int64_t row = (int64_t) blockIdx.x * blockDim.x + threadIdx.x; row < nrows;
         row += (int64_t) gridDim.x * blockDim.x) {
        nabla_cuda_few_id_fill_repeat(ids, s_ids, dst, stride_col, stride_token, t, k, n_experts, row);
    }
}

void nabla_cuda_few_id_fill_repeats(const int32_t * ids, float * dst, int64_t s_ids, int64_t stride_col,
                                    int64_t stride_token, int64_t n_experts, int64_t n_expert_used, int64_t n_tokens,
                                    int64_t nrows, cudaStream_t stream) {
    const int64_t blocks = std::min<int64_t>((nrows + 255) / 256, 1024);
    const dim3 grid((uint32_t) blocks, (uint32_t) (n_tokens * n_expert_used), 1);
    few_id_fill_repeats<<<grid, 256, 0, stream>>>(ids, dst, s_ids, stride_col, stride_token, (uint32_t) n_experts,
                                                  (uint32_t) n_expert_used, nrows);
}
