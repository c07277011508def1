// The row kernels of SUM_ROWS (norm false) and MEAN (norm true), one block per row.
#include "core/cuda-launch.cuh"
#include "core/cuda-block-reduce.cuh"
#include "cuda-sum.h"

template <bool norm>
static __device__ void reduce_row_f32(const float * __restrict__ x, float * __restrict__ dst, const int64_t ncols,
                                      const int64_t row) {
    __shared__ float shared_vals[32];
    float s = nabla_cuda_reduce_row_thread(x, ncols, (int) threadIdx.x, (int) blockDim.x);
    s = nabla_cuda_block_sum<0>(s, shared_vals);
    if (threadIdx.x == 0) {
        dst[row] = norm ? __fdividef(s, (float) ncols) : s;
    }
}

template <bool norm>
static __global__ void reduce_rows_f32(const float * __restrict__ x, float * __restrict__ dst, const int64_t ncols) {
    const int64_t row = blockIdx.x;
    reduce_row_f32<norm>(x + row * ncols, dst, ncols, row);
}

template <bool norm>
static __global__ void reduce_rows_f32_strided(const char * __restrict__ x, float * __restrict__ dst,
                                               const int64_t ncols, const int64_t ne1, const int64_t ne2,
                                               const int64_t nb1, const int64_t nb2, const int64_t nb3) {
    const int64_t row = blockIdx.x;
    const int64_t i1 = row % ne1;
    const int64_t i2 = (row / ne1) % ne2;
    const int64_t i3 = row / (ne1 * ne2);
    reduce_row_f32<norm>((const float *) (x + i1 * nb1 + i2 * nb2 + i3 * nb3), dst, ncols, row);
}

template <bool norm>
void reduce_rows_f32_cuda(const void * x, float * dst, const nabla_cuda_reduce_rows_plan & p, cudaStream_t stream) {
    const nabla_cuda_launch_params params = {dim3((unsigned) p.nrows, 1, 1), dim3(p.block, 1, 1), 0, stream};
    if (p.strided) {
        nabla_cuda_kernel_launch(reduce_rows_f32_strided<norm>, params, (const char *) x, dst, p.ncols, p.ne1, p.ne2,
                                 p.nb1, p.nb2, p.nb3);
    } else {
        nabla_cuda_kernel_launch(reduce_rows_f32<norm>, params, (const float *) x, dst, p.ncols);
    }
}

template void reduce_rows_f32_cuda<false>(const void *, float *, const nabla_cuda_reduce_rows_plan &, cudaStream_t);
template void reduce_rows_f32_cuda<true>(const void *, float *, const nabla_cuda_reduce_rows_plan &, cudaStream_t);
