// The softmax gradient kernel: apart from the cooperative column kernels, so that it builds (and
// runs on the host emulator) without grid-wide synchronization.
#include "core/cuda-block-reduce.cuh"
#include "cuda-softmax-kernels.h"
#include "cuda-softmax-threads.h"

// One warp per row.
static __global__ void soft_max_back_f32(const float * dy, const float * y, float * dst, const int ncols,
                                         const float scale) {
    const int tid = threadIdx.x;
    const int64_t row = blockIdx.x;
    dy += row * ncols;
    y += row * ncols;
    dst += row * ncols;
    const float dot = nabla_cuda_warp_sum(nabla_cuda_soft_max_back_dot(tid, ncols, dy, y));
    for (int col = tid; col < ncols; col += 32) {
        dst[col] = nabla_cuda_soft_max_back_elem(dy[col], y[col], dot, scale);
    }
}

const void * nabla_cuda_soft_max_back_kernel() { return (const void *) soft_max_back_f32; }

void nabla_cuda_soft_max_back(const float * dy, const float * y, float * dst, int ncols, int64_t nrows, float scale,
                              cudaStream_t stream) {
    soft_max_back_f32<<<dim3((unsigned) nrows, 1, 1), dim3(32, 1, 1), 0, stream>>>(dy, y, dst, ncols, scale);
}
