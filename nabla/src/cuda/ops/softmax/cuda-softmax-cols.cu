// The column-parallel softmax instances.
#include "core/cuda-device-info.h"
#include "core/cuda-block-reduce.cuh"
#include "cuda-softmax-kernels.h"
#include "cuda-softmax-threads.h"

#include <cooperative_groups.h>

// The whole grid (one block per multiprocessor, all resident) works on one row at a time; blocks
// meet in tmp_maxs and tmp_sums behind grid-wide barriers. Every block folds all partials, at a
// stride of its block size, so the grid may have more blocks than threads.
template <int cols_per_thread>
static __global__ void __launch_bounds__(NABLA_CUDA_SOFT_MAX_COLS_BLOCK, 1)
    soft_max_f32_parallelize_cols(const float * x, float * dst, float * tmp_maxs, float * tmp_sums,
                                  const nabla_cuda_soft_max_params p) {
    constexpr int nth = NABLA_CUDA_SOFT_MAX_COLS_BLOCK;
    __shared__ float buf[64];   // maxima in the first 32, sums in the last 32
    const int tid = threadIdx.x;
    const int64_t g = (int64_t) blockIdx.x * nth + tid;
    const int64_t stride = (int64_t) gridDim.x * nth;
    const int64_t ncols = p.ncols;
    const int64_t nrows = p.ne01 * p.ne02 * p.ne03;
    float vals[cols_per_thread > 0 ? cols_per_thread : 1];

    for (int64_t r = 0; r < nrows; ++r) {
        const float * xr = x + r * ncols;
        float * dr = dst + r * ncols;

        float m = nabla_cuda_soft_max_cols_max<cols_per_thread>(g, stride, ncols, xr, vals);
        m = nabla_cuda_block_max<nth>(m, buf);
        if (tid == 0) {
            tmp_maxs[blockIdx.x] = m;
        }
        cooperative_groups::this_grid().sync();
        float row_max = -INFINITY;
        for (int i = tid; i < (int) gridDim.x; i += nth) {
            row_max = fmaxf(row_max, tmp_maxs[i]);
        }
        row_max = nabla_cuda_block_max<nth>(row_max, buf);

        float s = nabla_cuda_soft_max_cols_exp<cols_per_thread>(g, stride, ncols, xr, vals, dr, row_max);
        s = nabla_cuda_block_sum<nth>(s, buf + 32);
        if (tid == 0) {
            tmp_sums[blockIdx.x] = s;
        }
        cooperative_groups::this_grid().sync();
        float row_sum = 0.0f;
        for (int i = tid; i < (int) gridDim.x; i += nth) {
            row_sum += tmp_sums[i];
        }
        row_sum = nabla_cuda_block_sum<nth>(row_sum, buf + 32);
        nabla_cuda_soft_max_cols_store<cols_per_thread>(g, stride, ncols, vals, dr, row_sum);
    }
}

namespace {

using soft_max_cols_fn = void (*)(const float *, float *, float *, float *, const nabla_cuda_soft_max_params);

// By cols_per_thread: 1, 2, 4, 8, 16, 32, then 0 (the looping instance).
const soft_max_cols_fn cols_kernels[] = {
    soft_max_f32_parallelize_cols<1>, soft_max_f32_parallelize_cols<2>,  soft_max_f32_parallelize_cols<4>,
    soft_max_f32_parallelize_cols<8>, soft_max_f32_parallelize_cols<16>, soft_max_f32_parallelize_cols<32>,
    soft_max_f32_parallelize_cols<0>,
};

soft_max_cols_fn cols_kernel(int cols_per_thread) {
    switch (cols_per_thread) {
        case 1: return cols_kernels[0];
        case 2: return cols_kernels[1];
        case 4: return cols_kernels[2];
        case 8: return cols_kernels[3];
        case 16: return cols_kernels[4];
        case 32: return cols_kernels[5];
        case 0: return cols_kernels[6];
        default: return nullptr;
    }
}

}   // namespace

const void * nabla_cuda_soft_max_cols_kernel(int cols_per_thread) {
    return (const void *) cols_kernel(cols_per_thread);
}

void nabla_cuda_soft_max_cols(const nabla_cuda_soft_max_call & call, const nabla_cuda_soft_max_plan & plan,
                              float * tmp_maxs, float * tmp_sums, cudaStream_t stream) {
    const soft_max_cols_fn kernel_fn = cols_kernel(plan.cols_per_thread);
    if (kernel_fn == nullptr) {
        NABLA_ABORT("fatal error");
    }
    const float * x = call.x;
    float * dst = call.dst;
    nabla_cuda_soft_max_params params = call.params;
    void * kernel_args[] = {(void *) &x, (void *) &dst, (void *) &tmp_maxs, (void *) &tmp_sums, (void *) &params};
    const cudaError_t err = cudaLaunchCooperativeKernel(kernel_fn, plan.grid, plan.block, kernel_args, 0, stream);
    if (err != cudaSuccess) {
        nabla_cuda_error("cudaLaunchCooperativeKernel(kernel_fn, dim3(nabla_cuda_info().devices[id].nsm, 1, 1), "
                         "dim3(32 * 8, 1, 1), kernel_args, 0, stream)",
                         "soft_max_f32_cuda", __FILE__, __LINE__, cudaGetErrorString(err));
    }
}
