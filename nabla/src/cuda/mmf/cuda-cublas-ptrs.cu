// The kernel that fills the pointer arrays of the batched cuBLAS product.
#include "core/cuda-launch.cuh"
#include "cuda-cublas-ptrs.h"

static __global__ void k_compute_batched_ptrs(const void * src0, const void * src1, void * dst, const void ** ptrs_src,
                                              void ** ptrs_dst, int64_t ne12, int64_t ne13, int64_t ne23, size_t nb02,
                                              size_t nb03, size_t nb12, size_t nb13, size_t nbd2, size_t nbd3,
                                              int64_t r2, int64_t r3) {
    const int64_t i13 = (int64_t) blockIdx.x * blockDim.x + threadIdx.x;
    const int64_t i12 = (int64_t) blockIdx.y * blockDim.y + threadIdx.y;
    nabla_cuda_batched_ptrs_thread(i13, i12, (const char *) src0, (const char *) src1, (char *) dst, ptrs_src, ptrs_dst,
                                   ne12, ne13, ne23, nb02, nb03, nb12, nb13, nbd2, nbd3, r2, r3);
}

void nabla_cuda_compute_batched_ptrs(const void * src0, const void * src1, void * dst, const void ** ptrs_src,
                                     void ** ptrs_dst, int64_t ne12, int64_t ne13, int64_t ne23, size_t nb02,
                                     size_t nb03, size_t nb12, size_t nb13, size_t nbd2, size_t nbd3, int64_t r2,
                                     int64_t r3, dim3 grid, dim3 block, cudaStream_t stream) {
    const nabla_cuda_launch_params params = {grid, block, 0, stream};
    nabla_cuda_kernel_launch(k_compute_batched_ptrs, params, src0, src1, dst, ptrs_src, ptrs_dst, ne12, ne13, ne23,
                             nb02, nb03, nb12, nb13, nbd2, nbd3, r2, r3);
}
