// The device-wide sum (its scratch around the library's sum, sum-cub.cu) and MEAN's division of
// its result.
#include "core/cuda-launch.cuh"
#include "cuda-sum.h"

void sum_f32_cuda(nabla_cuda_pool & pool, const float * x, float * dst, int64_t ne, cudaStream_t stream) {
    size_t tmp_size = 0;
    // the library's status is not checked here: the switch's error check after the operation is
    nabla_cuda_cub_sum(nullptr, tmp_size, x, dst, ne, stream);
    nabla_cuda_pool_alloc<uint8_t> tmp(pool, tmp_size > 0 ? tmp_size : 1);
    nabla_cuda_cub_sum(tmp.get(), tmp_size, x, dst, ne, stream);
}

static __global__ void divide_by_count(float * dst, const uint64_t count) {
    dst[0] = __fdividef(dst[0], (float) count);
}

void divide_by_count_f32_cuda(float * dst, uint64_t count, cudaStream_t stream) {
    divide_by_count<<<1, 1, 0, stream>>>(dst, count);
}
