/*
 * Chooses how TOP_K runs and how many rows share one chunk of temporary memory. Short rows are
 * sorted in shared memory if their padded indices fit there, a single row of at most 4096 columns
 * goes to the device-wide sort, and the rest to the radix selection, whose rows are split among
 * blocks.
 */
#include "cuda-topk-plan.h"

#include "base/nabla-impl.h"
#include "cuda-argsort-plan.h"

#include <algorithm>
#include <climits>

nabla_cuda_top_k_plan nabla_cuda_plan_top_k(const nabla_tensor * dst, int nsm, size_t smpb) {
    const nabla_tensor * src0 = dst->src[0];
    NABLA_ASSERT(src0->type == NABLA_TYPE_F32);
    NABLA_ASSERT(dst->type == NABLA_TYPE_I32);
    NABLA_ASSERT(nabla_is_contiguous(src0));
    nabla_cuda_top_k_plan p{};
    p.ncols = src0->ne[0];
    p.nrows = nabla_nrows(src0);
    p.k = (int) dst->ne[0];
    // rows and columns are counted in 32 bits by every kernel; the support test admits no more
    NABLA_ASSERT(p.ncols <= INT32_MAX && p.nrows <= INT32_MAX);

    const bool few_rows = p.nrows > 1 && p.ncols <= 1024 && p.nrows <= nsm;
    if (p.ncols <= 512 || few_rows) {
        const int pad = nabla_cuda_argsort_pad((int) p.ncols);
        // A row whose padded sort does not fit falls through, so even a short one can end on the
        // paths below.
        if ((uint64_t) pad * sizeof(int) <= (uint64_t) smpb) {
            p.path = nabla_cuda_top_k_path::shared_sort;
            p.iter_nrows = argsort_max_iter_nrows((size_t) p.ncols * sizeof(int), p.nrows);
            return p;
        }
    }
    if (p.nrows > 1 || p.ncols > 4096) {
        p.path = nabla_cuda_top_k_path::radix;
        const int64_t per_row = (p.ncols + NABLA_CUDA_TOP_K_RADIX_BLOCK_COLS - 1) / NABLA_CUDA_TOP_K_RADIX_BLOCK_COLS;
        p.blocks_per_row = (int) std::max<int64_t>(1, std::min<int64_t>(per_row, NABLA_CUDA_TOP_K_RADIX_MAX_BLOCKS));
        const int64_t span = (int64_t) p.blocks_per_row * NABLA_CUDA_TOP_K_RADIX_THREADS;
        // Rounding up keeps blocks_per_row * chunk at or above ncols. For 100000 columns, 98
        // blocks are wanted and 64 allowed, span is 16384, and 7 steps of 256 give a chunk of
        // 1792.
        p.chunk = std::max<int64_t>(1, (p.ncols + span - 1) / span) * NABLA_CUDA_TOP_K_RADIX_THREADS;
        p.iter_nrows =
            argsort_max_iter_nrows((size_t) p.blocks_per_row * NABLA_CUDA_TOP_K_RADIX_BINS * sizeof(uint32_t), p.nrows);
        return p;
    }
    p.path = nabla_cuda_top_k_path::device_sort;
    p.iter_nrows = argsort_max_iter_nrows((size_t) p.ncols * sizeof(int), p.nrows);
    return p;
}

nabla_cuda_col_range nabla_cuda_top_k_radix_block_cols(const nabla_cuda_top_k_plan & p, int part) {
    // Both ends are clamped: in that example block 55 gets [98560, 100000) and block 56 the empty
    // [100000, 100000).
    const int64_t begin = std::min<int64_t>((int64_t) part * p.chunk, p.ncols);
    return {begin, std::min<int64_t>(begin + p.chunk, p.ncols)};
}
