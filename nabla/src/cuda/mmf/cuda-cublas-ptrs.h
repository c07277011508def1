#pragma once
// The pointer arrays of the batched cuBLAS product: what one thread of k_compute_batched_ptrs
// writes, for the device and the host alike, and the kernel's launcher (cublas-ptrs.cu).
#include "base/nabla-host-device.h"

#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>

// Matrix pair (i12, i13) of the activations: entry n = i13 * ne12 + i12 gets the weight matrix
// broadcast to it (ratios r2, r3), the activation matrix and the result matrix. Threads outside
// the ne12 x ne13 pairs of a rounded-up grid write nothing.
NABLA_HOST_DEVICE inline void nabla_cuda_batched_ptrs_thread(int64_t i13, int64_t i12, const char * src0,
                                                             const char * src1, char * dst, const void ** ptrs_src,
                                                             void ** ptrs_dst, int64_t ne12, int64_t ne13, int64_t ne23,
                                                             size_t nb02, size_t nb03, size_t nb12, size_t nb13,
                                                             size_t nbd2, size_t nbd3, int64_t r2, int64_t r3) {
    if (i13 >= ne13 || i12 >= ne12) {
        return;
    }
    const int64_t i03 = i13 / r3;
    const int64_t i02 = i12 / r2;
    const int64_t n = i13 * ne12 + i12;
    ptrs_src[n] = src0 + i02 * nb02 + i03 * nb03;
    ptrs_src[ne23 + n] = src1 + i12 * nb12 + i13 * nb13;
    ptrs_dst[n] = dst + i12 * nbd2 + i13 * nbd3;
}

// Launches k_compute_batched_ptrs over grid (x over i13, y over i12) and block on stream.
void nabla_cuda_compute_batched_ptrs(const void * src0, const void * src1, void * dst, const void ** ptrs_src,
                                     void ** ptrs_dst, int64_t ne12, int64_t ne13, int64_t ne23, size_t nb02,
                                     size_t nb03, size_t nb12, size_t nb13, size_t nbd2, size_t nbd3, int64_t r2,
                                     int64_t r3, dim3 grid, dim3 block, cudaStream_t stream);
