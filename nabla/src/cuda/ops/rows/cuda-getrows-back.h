#pragma once
// The CUDA backend's GET_ROWS_BACK, the gradient of the row gather: destination row r is the sum,
// in increasing index order and in f32, of the gradient rows whose index names r. Every destination
// element is owned by one thread that scans the whole index list, so duplicate indices add up
// deterministically and no atomics are needed; an index outside the table adds to no row.
#include "base/nabla-host-device.h"
#include "core/cuda-context.h"
#include "nabla.h"

#include <cuda_runtime_api.h>

#include <cstdint>

// What the thread of column c does in grid row by of gy: every destination row by, by + gy, ...
NABLA_HOST_DEVICE inline void nabla_cuda_get_rows_back_thread(const float * grad, const int32_t * rows, float * dst,
                                                              int64_t ncols, int64_t nrows_grad, int64_t nrows_dst,
                                                              int64_t c, int64_t by, int64_t gy) {
    if (c >= ncols) {
        return;
    }
    for (int64_t r = by; r < nrows_dst; r += gy) {
        float sum = 0.0f;
        for (int64_t i = 0; i < nrows_grad; ++i) {
            if ((int64_t) rows[i] == r) {
                sum += grad[i * ncols + c];
            }
        }
        dst[r * ncols + c] = sum;
    }
}

struct nabla_cuda_get_rows_back_plan {
    int64_t ncols, nrows_grad, nrows_dst;   // ne00, ne10, ne1
    dim3 grid, block;                       // (ceil(ne00 / 256), min(ne1, 65535)), (256)
};
// The checks in order: types, contiguity, then the single-matrix shapes.
// Whether the planner below takes a GET_ROWS_BACK node: contiguous f32 gradient rows, i32 row
// numbers and an f32 result, each a single matrix.
bool nabla_cuda_get_rows_back_supported(const nabla_tensor * node);
nabla_cuda_get_rows_back_plan nabla_cuda_plan_get_rows_back(const nabla_tensor * dst);

// template-instances/getrows-back.cu
void get_rows_back_cuda(const float * grad, const int32_t * rows, float * dst, const nabla_cuda_get_rows_back_plan & p,
                        cudaStream_t stream);
const void * nabla_cuda_get_rows_back_kernel();

void nabla_cuda_op_get_rows_back(nabla_backend_cuda_context & ctx, nabla_tensor * dst);
