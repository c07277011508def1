#pragma once
// The decisions of SUM, SUM_ROWS and MEAN as plain host functions, and what one thread of the row
// kernels adds, written once for the device and the host.
#include "base/nabla-host-device.h"
#include "nabla.h"

#include <cstdint>

// The launch of the row kernels: one block per row of ncols floats.
struct nabla_cuda_reduce_rows_plan {
    int64_t ncols;
    int64_t nrows;
    unsigned block;   // threads per row
    bool strided;     // rows packed, planes anywhere: the strided kernel
    int64_t ne1, ne2;
    int64_t nb1, nb2, nb3;   // bytes
};

// Threads per row: 512 with fewer than two rows per multiprocessor, so that few rows still fill
// the device; else one warp below 1024 columns and 128 from there.
unsigned nabla_cuda_reduce_rows_block(int64_t nrows, int64_t ncols, int nsm);

// SUM_ROWS or MEAN of dst's source 0; fatal on other types or rows that are not packed.
nabla_cuda_reduce_rows_plan nabla_cuda_plan_reduce_rows(const nabla_tensor * dst, int nsm);

// SUM: fatal unless source 0 and dst are f32 and source 0's bytes are exactly its elements.
void nabla_cuda_check_sum(const nabla_tensor * dst);

// Whether the context's CUDA-graph state lets a single long row stay on the row kernel longer:
// no record holds an instantiated graph and the stream is not capturing, or graphs are enabled
// for some record.
bool nabla_cuda_mean_graphs_quiet(bool any_instantiated, bool capturing, bool any_enabled);

// Whether MEAN goes through the device-wide sum and a division: one row only, above 65536
// columns when graphs_quiet, above 32768 otherwise.
bool nabla_cuda_mean_uses_cub(int64_t nrows, int64_t ncols, bool graphs_quiet);

// Thread t's total of a row x of ncols floats in a block of bs threads: eight partial sums over
// elements t + 8 s bs + j bs (past the row: 0), then 0 + p0 + ... + p7 from left to right.
NABLA_HOST_DEVICE inline float nabla_cuda_reduce_row_thread(const float * x, int64_t ncols, int t, int bs) {
    float p[8] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    for (int64_t c0 = t; c0 < ncols; c0 += 8 * (int64_t) bs) {
#if defined(__CUDA_ARCH__)
#pragma unroll
#endif
        for (int j = 0; j < 8; ++j) {
            const int64_t c = c0 + (int64_t) j * bs;
#if defined(__CUDA_ARCH__)
            p[j] += c < ncols ? __ldg(x + c) : 0.0f;
#else
            p[j] += c < ncols ? x[c] : 0.0f;
#endif
        }
    }
    float s = 0.0f;
    for (int j = 0; j < 8; ++j) {
        s += p[j];
    }
    return s;
}
