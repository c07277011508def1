// The fused situ kernel.
#include "core/cuda-launch.cuh"
#include "cuda-fused-ew-threads.h"
#include "cuda-fused-ew.h"

static __global__ void situ_f32(const float * g, const float * u, float * dst, const int64_t k, const int64_t ne0,
                                const int64_t stride, const float s0, const float b0, const float s2, const float b2,
                                const float s6, const float b6, const float s8, const float b8) {
    const int64_t i = (int64_t) blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= k) {
        return;
    }
    const int64_t off = nabla_cuda_situ_offset(i, ne0, stride);
    dst[i] = nabla_cuda_situ(g[off], u[off], s0, b0, s2, b2, s6, b6, s8, b8);
}

void situ_f32_cuda(const float * g, const float * u, float * dst, int64_t k, int64_t ne0, int64_t stride, float s0,
                   float b0, float s2, float b2, float s6, float b6, float s8, float b8, cudaStream_t stream) {
    const nabla_cuda_launch_params params = {dim3((unsigned) ((k + 255) / 256), 1, 1), dim3(256, 1, 1), 0, stream};
    nabla_cuda_kernel_launch(situ_f32, params, g, u, dst, k, ne0, stride, s0, b0, s2, b2, s6, b6, s8, b8);
}
