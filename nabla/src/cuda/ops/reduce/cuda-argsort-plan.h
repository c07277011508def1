#pragma once
// The decisions of ARGSORT, ARGMAX and COUNT_EQUAL as plain host functions, and the comparison
// and exchange step of the in-block bitonic sort written once for the device and the host.
#include "base/nabla-host-device.h"
#include "nabla.h"

#include <driver_types.h>

#include <cstddef>
#include <cstdint>

// Rows of up to this many values sort in one block, in shared memory.
#define NABLA_CUDA_ARGSORT_BLOCK_MAX 1024
// Bytes of source rows one pass of the library sort covers at most.
#define NABLA_CUDA_ARGSORT_CHUNK_BYTES 67108864ull

// The smallest power of two not below ncols (1 for ncols <= 1).
int nabla_cuda_argsort_pad(int ncols);

// Rows per pass of the library sort: min(nrows, max(1, 64 MiB / row_bytes)).
int argsort_max_iter_nrows(size_t row_bytes, int64_t nrows);

// Rows per launch of the in-block sort, so that row * ncols stays below 2^31.
int nabla_cuda_argsort_bitonic_rows(int ncols, int64_t nrows);

struct nabla_cuda_argsort_plan {
    bool bitonic;   // else the library sort, in passes of rows_per_iter rows
    int ncols;
    int64_t nrows;
    int ncols_pad;
    unsigned block;      // in-block sort
    size_t shared_mem;   // in-block sort
    int rows_per_iter;   // library sort
};

// smpb is the current device's shared memory per block.
nabla_cuda_argsort_plan nabla_cuda_plan_argsort(const nabla_tensor * dst, size_t smpb);

enum class nabla_cuda_sort_facility {
    radix,             // one row
    segmented_radix,   // several rows while the stream is captured
    segmented,         // several rows
};

nabla_cuda_sort_facility nabla_cuda_argsort_facility(int nrows, cudaStreamCaptureStatus capture);

struct nabla_cuda_count_equal_plan {
    int64_t ne;
    unsigned grid;
    int64_t dne;   // elements per block, a multiple of 128
};

// The count is summed by an int atomicAdd: fewer than 2^30 compared elements.
bool nabla_cuda_count_equal_count_fits(const nabla_tensor * dst);
// nsm is the current device's multiprocessor count.
nabla_cuda_count_equal_plan nabla_cuda_plan_count_equal(const nabla_tensor * dst, int nsm);

// ARGMAX: one block per row of a multiple of 32 threads, at most 1024.
unsigned nabla_cuda_argmax_block(int64_t ne00);
void nabla_cuda_check_argmax(const nabla_tensor * dst);

// Whether index a must come after index b in a sorted row: padding indices (>= ncols) last in
// increasing order; real ones by value (ascending or descending), equal values by index; a pair
// with a NaN is unordered and never exchanged.
NABLA_HOST_DEVICE inline bool nabla_cuda_argsort_after(int a, int b, const float * x_row, int ncols, bool desc) {
    if (a >= ncols || b >= ncols) {
        if (a >= ncols && b >= ncols) {
            return a > b;
        }
        return a >= ncols;
    }
    const float va = x_row[a];
    const float vb = x_row[b];
    if (va == vb) {
        return a > b;
    }
    return desc ? va < vb : va > vb;
}

// One thread's visit of position c in step (k, j) of the bitonic network over idx.
NABLA_HOST_DEVICE inline void nabla_cuda_bitonic_visit(int * idx, int c, int j, int k, const float * x_row, int ncols,
                                                       bool desc) {
    const int p = c ^ j;
    if (p <= c) {
        return;
    }
    const int a = idx[c];
    const int b = idx[p];
    const bool swap = (c & k) == 0 ? nabla_cuda_argsort_after(a, b, x_row, ncols, desc)
                                   : nabla_cuda_argsort_after(b, a, x_row, ncols, desc);
    if (swap) {
        idx[c] = b;
        idx[p] = a;
    }
}
