#include "core/cuda-launch.cuh"
#include "launch-kernel.h"

static __global__ void scale_rows(const float * src, float * dst, const int64_t n, const float scale) {
    const int64_t i = (int64_t) blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) {
        dst[i] = src[i] * scale;
    }
}

cudaError_t tarn_test_launch_scale(const float * src, float * dst, int64_t n, float scale, cudaStream_t stream) {
    const nabla_cuda_launch_params params = {dim3((unsigned) ((n + 255) / 256), 1, 1), dim3(256, 1, 1), 0, stream};
    return nabla_cuda_kernel_launch(scale_rows, params, src, dst, n, scale);
}

const void * tarn_test_scale_kernel() { return (const void *) scale_rows; }
