/*
 * Works out, without touching the device, how sorts, argmax and equality counts are split into
 * launches. It checks types and layout fatally, then derives padding, shared memory, block counts
 * and rows per pass from the tensor's shape and the device limits passed in. The op functions take
 * these numbers straight to the launchers, so a limit kept here, such as 32-bit row counts, is one
 * they rely on.
 */
#include "cuda-argsort-plan.h"

#include "base/nabla-impl.h"

#include <algorithm>
#include <climits>

// Doubles from 1 until ncols is reached: 1000 gives 1024, and 1024 stays 1024.
int nabla_cuda_argsort_pad(int ncols) {
    int pad = 1;
    while (pad < ncols) {
        pad *= 2;
    }
    return pad;
}

int argsort_max_iter_nrows(size_t row_bytes, int64_t nrows) {
    // Rows of 4096 bytes give 67108864 / 4096 = 16384 per pass. A row longer than the chunk gives
    // 0, which the next line raises to 1 so that the caller's loop still advances.
    const int per_pass = (int) (uint32_t) (NABLA_CUDA_ARGSORT_CHUNK_BYTES / (uint64_t) row_bytes);
    return (int) std::min<int64_t>(nrows, std::max(1, per_pass));
}

int nabla_cuda_argsort_bitonic_rows(int ncols, int64_t nrows) {
    // 1000 columns allow 2147483647 / 1000 = 2147483 rows. A column count of 0 is divided as 1.
    const int64_t rows = std::max<int64_t>(1, INT32_MAX / std::max(1, ncols));
    return (int) std::min(rows, nrows);
}

nabla_cuda_argsort_plan nabla_cuda_plan_argsort(const nabla_tensor * dst, size_t smpb) {
    const nabla_tensor * src0 = dst->src[0];
    NABLA_ASSERT(src0->type == NABLA_TYPE_F32);
    NABLA_ASSERT(dst->type == NABLA_TYPE_I32);
    NABLA_ASSERT(nabla_is_contiguous(src0));
    // rows are counted in 32 bits by every sort; the support test admits no longer ones
    NABLA_ASSERT(src0->ne[0] <= INT32_MAX);
    nabla_cuda_argsort_plan p{};
    p.ncols = (int) src0->ne[0];
    p.nrows = nabla_nrows(src0);
    // the launchers take row counts as 32-bit values
    NABLA_ASSERT(p.nrows <= INT32_MAX);
    p.ncols_pad = nabla_cuda_argsort_pad(p.ncols);
    p.shared_mem = (size_t) p.ncols_pad * sizeof(int);
    // Both limits must hold: the padded indices fit in the device's shared memory, and the row
    // fits in one block. 1000 columns need 1024 ints, 4096 bytes.
    p.bitonic = (uint64_t) p.shared_mem <= (uint64_t) smpb && p.ncols <= NABLA_CUDA_ARGSORT_BLOCK_MAX;
    p.block = (unsigned) std::min(p.ncols_pad, NABLA_CUDA_ARGSORT_BLOCK_MAX);
    p.rows_per_iter = argsort_max_iter_nrows(src0->nb[1], p.nrows);
    return p;
}

// The row count is tested first, so a single row takes the radix sort even during capture.
nabla_cuda_sort_facility nabla_cuda_argsort_facility(int nrows, cudaStreamCaptureStatus capture) {
    if (nrows == 1) {
        return nabla_cuda_sort_facility::radix;
    }
    return capture != cudaStreamCaptureStatusNone ? nabla_cuda_sort_facility::segmented_radix
                                                  : nabla_cuda_sort_facility::segmented;
}

bool nabla_cuda_count_equal_count_fits(const nabla_tensor * dst) { return nabla_nelements(dst->src[0]) < (1 << 30); }

nabla_cuda_count_equal_plan nabla_cuda_plan_count_equal(const nabla_tensor * dst, int nsm) {
    const nabla_tensor * src0 = dst->src[0];
    const nabla_tensor * src1 = dst->src[1];
    NABLA_ASSERT(src0->type == src1->type);
    NABLA_ASSERT(dst->type == NABLA_TYPE_I64);
    NABLA_ASSERT(nabla_are_same_shape(src0, src1));
    NABLA_ASSERT(nabla_is_contiguous(src0));
    NABLA_ASSERT(nabla_is_contiguous(src1));
    NABLA_ASSERT(nabla_is_contiguous(dst));
    nabla_cuda_count_equal_plan p{};
    const int64_t ne = nabla_nelements(src0);
    if (!nabla_cuda_count_equal_count_fits(dst)) {
        NABLA_ABORT("NABLA_ASSERT(%s) failed", "ne < (1 << 30) && \"atomicAdd implementation only supports int\"");
    }
    p.ne = ne;
    if (src0->type != NABLA_TYPE_I32) {   // the only type counted
        NABLA_ASSERT(false);
    }
    // At most four blocks per multiprocessor. With 10 of them and 100000 elements, blocks is 40,
    // the grid is min(782, 40) = 40, and 2500 per block rounds up to 2560, so 40 * 2560 covers
    // everything. With 300 elements the grid is 3 blocks of 128.
    const int64_t blocks = 4 * (int64_t) std::max(1, nsm);
    p.grid = (unsigned) std::max<int64_t>(1, std::min((p.ne + 127) / 128, blocks));
    const int64_t per_block = (p.ne + blocks - 1) / blocks;
    p.dne = (per_block + 127) / 128 * 128;
    return p;
}

// 100 columns give 128 threads, and 2000 are capped at 1024.
unsigned nabla_cuda_argmax_block(int64_t ne00) { return (unsigned) std::min<int64_t>((ne00 + 31) / 32 * 32, 1024); }

void nabla_cuda_check_argmax(const nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    NABLA_ASSERT(src0->type == NABLA_TYPE_F32);
    NABLA_ASSERT(dst->type == NABLA_TYPE_I32);
    NABLA_ASSERT(nabla_is_contiguous(src0));
}
