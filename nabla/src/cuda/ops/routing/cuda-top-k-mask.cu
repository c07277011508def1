// The top-k mask kernel for float and half masks.
#include "core/cuda-launch.cuh"
#include "cuda-top-k-mask.h"

template <typename T> static __device__ __forceinline__ T top_k_mask_ninf();
template <> __device__ __forceinline__ float top_k_mask_ninf<float>() { return __uint_as_float(0xFF800000u); }
template <> __device__ __forceinline__ half top_k_mask_ninf<half>() { return __ushort_as_half(0xFC00); }

// One block per destination row: the fill, one barrier, then the selection entries in steps of
// the block size.
template <typename T> static __global__ void top_k_mask_kernel(const nabla_cuda_top_k_mask_args a) {
    const int64_t r = blockIdx.x;
    const nabla_cuda_top_k_mask_row row = nabla_cuda_top_k_mask_row_of(a, r);
    const T * mask_row =
        (const T *) a.mask + (row.i1 % a.M1) * a.sm1 + (row.i2 % a.M2) * a.sm2 + (row.i3 % a.M3) * a.sm3;
    T * dst_row = (T *) a.dst + row.i1 * a.sd1 + row.i2 * a.sd2 + row.i3 * a.sd3;
    nabla_cuda_top_k_mask_fill_thread<T>(dst_row, a.N, a.fill16, threadIdx.x, blockDim.x, top_k_mask_ninf<T>());
    __syncthreads();
    for (int64_t j = threadIdx.x; j < a.K + a.E; j += blockDim.x) {
        nabla_cuda_top_k_mask_entry(a, row, j, [&](int64_t v) { dst_row[v] = mask_row[v]; });
    }
}

template <typename T> void top_k_mask_launch(const nabla_cuda_top_k_mask_plan & p, cudaStream_t stream) {
    if (!p.launch) {
        return;   // an empty node: nothing to write, and a grid of no rows cannot start
    }
    const nabla_cuda_launch_params params = {p.grid, p.block, 0, stream};
    nabla_cuda_kernel_launch(top_k_mask_kernel<T>, params, p.args);
}

template <typename T> const void * nabla_cuda_top_k_mask_kernel() { return (const void *) top_k_mask_kernel<T>; }

template void top_k_mask_launch<float>(const nabla_cuda_top_k_mask_plan &, cudaStream_t);
template void top_k_mask_launch<half>(const nabla_cuda_top_k_mask_plan &, cudaStream_t);
template const void * nabla_cuda_top_k_mask_kernel<float>();
template const void * nabla_cuda_top_k_mask_kernel<half>();
