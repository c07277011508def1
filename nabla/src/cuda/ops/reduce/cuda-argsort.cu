// The in-block bitonic argsort, ascending and descending.
#include "core/cuda-device-code.cuh"
#include "core/cuda-device-info.h"
#include "cuda-argsort-kernels.h"

#include <algorithm>

template <nabla_sort_order order>
static __global__ void k_argsort_f32_i32(const float * __restrict__ x, int * __restrict__ dst, const int ncols,
                                         const int ncols_pad) {
    NABLA_CUDA_DYNAMIC_SHARED(int, dst_row);
    const int row = blockIdx.x;
    const float * x_row = x + row * ncols;
    for (int c = threadIdx.x; c < ncols_pad; c += blockDim.x) {
        dst_row[c] = c;
    }
    __syncthreads();
    for (int k = 2; k <= ncols_pad; k *= 2) {
        for (int j = k / 2; j > 0; j /= 2) {
            for (int c = threadIdx.x; c < ncols_pad; c += blockDim.x) {
                nabla_cuda_bitonic_visit(dst_row, c, j, k, x_row, ncols, order == NABLA_SORT_ORDER_DESC);
            }
            __syncthreads();
        }
    }
    for (int c = threadIdx.x; c < ncols; c += blockDim.x) {
        dst[row * ncols + c] = dst_row[c];
    }
}

void argsort_f32_i32_cuda_bitonic(const float * x, int * dst, int ncols, int nrows, nabla_sort_order order,
                                  cudaStream_t stream) {
    const int ncols_pad = nabla_cuda_argsort_pad(ncols);
    const size_t shared_mem = (size_t) ncols_pad * sizeof(int);
    NABLA_ASSERT(shared_mem <= nabla_cuda_info().devices[nabla_cuda_get_device()].smpb);
    const dim3 block(std::min(ncols_pad, NABLA_CUDA_ARGSORT_BLOCK_MAX));
    const int chunk = nabla_cuda_argsort_bitonic_rows(ncols, nrows);
    for (int done = 0; done < nrows; done += chunk) {
        const int rows = std::min(chunk, nrows - done);
        const float * xs = x + (int64_t) done * ncols;
        int * ds = dst + (int64_t) done * ncols;
        if (order == NABLA_SORT_ORDER_ASC) {
            k_argsort_f32_i32<NABLA_SORT_ORDER_ASC><<<rows, block, shared_mem, stream>>>(xs, ds, ncols, ncols_pad);
        } else if (order == NABLA_SORT_ORDER_DESC) {
            k_argsort_f32_i32<NABLA_SORT_ORDER_DESC><<<rows, block, shared_mem, stream>>>(xs, ds, ncols, ncols_pad);
        } else {
            NABLA_ABORT("fatal error");
        }
    }
}
