// The row gather's gradient kernel (f32 gradient, f32 destination).
#include "ops/rows/cuda-getrows-back.h"

static __global__ void k_get_rows_back_float(const float * __restrict__ grad, const int32_t * __restrict__ rows,
                                             float * __restrict__ dst, const int64_t ncols, const int64_t nrows_grad,
                                             const int64_t nrows_dst) {
    const int c = blockIdx.x * blockDim.x + threadIdx.x;
    nabla_cuda_get_rows_back_thread(grad, rows, dst, ncols, nrows_grad, nrows_dst, c, blockIdx.y, gridDim.y);
}

void get_rows_back_cuda(const float * grad, const int32_t * rows, float * dst, const nabla_cuda_get_rows_back_plan & p,
                        cudaStream_t stream) {
    k_get_rows_back_float<<<p.grid, p.block, 0, stream>>>(grad, rows, dst, p.ncols, p.nrows_grad, p.nrows_dst);
}

const void * nabla_cuda_get_rows_back_kernel() { return (const void *) k_get_rows_back_float; }
