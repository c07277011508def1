// The fused clip-rows kernels, with and without the leading weight.
#include "core/cuda-launch.cuh"
#include "core/cuda-block-reduce.cuh"
#include "cuda-fused-ew-threads.h"
#include "cuda-fused-ew.h"

// One block per row.
template <bool has_weight>
static __global__ void clip_rows_f32(const float * x, const float * w, const float * t, float * dst, const int ncols,
                                     const int rows_w, const float c, const float b, const float lo, const float hi) {
    __shared__ float buf[32];
    const int64_t r = blockIdx.x;
    const int tid = threadIdx.x, nth = blockDim.x;
    float s = nabla_cuda_clip_rows_partial<has_weight>(tid, nth, r, ncols, x, w, rows_w);
    s = nabla_cuda_block_sum<0>(s, buf);
    const float factor = nabla_cuda_clip_row_factor(s, t ? t[r] : c, b, lo, hi);
    for (int col = tid; col < ncols; col += nth) {
        dst[r * ncols + col] =
            nabla_cuda_mul_rn(nabla_cuda_clip_rows_value<has_weight>(x, w, r, ncols, rows_w, col), factor);
    }
}

template <bool has_weight>
void clip_rows_f32_cuda(const float * x, const float * w, const float * t, float * dst, int ncols, int64_t nrows,
                        int rows_w, float c, float b, float lo, float hi, int block, cudaStream_t stream) {
    const nabla_cuda_launch_params params = {dim3((unsigned) nrows, 1, 1), dim3((unsigned) block, 1, 1), 0, stream};
    nabla_cuda_kernel_launch(clip_rows_f32<has_weight>, params, x, w, t, dst, ncols, rows_w, c, b, lo, hi);
}

template void clip_rows_f32_cuda<true>(const float *, const float *, const float *, float *, int, int64_t, int, float,
                                       float, float, float, int, cudaStream_t);
template void clip_rows_f32_cuda<false>(const float *, const float *, const float *, float *, int, int64_t, int, float,
                                        float, float, float, int, cudaStream_t);
