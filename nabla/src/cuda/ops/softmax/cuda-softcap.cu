// The fused softcap kernel.
#include "core/cuda-launch.cuh"
#include "cuda-fused-ew-threads.h"
#include "cuda-fused-ew.h"

static __global__ void softcap_f32(const float * x, float * dst, const float scale, const float softcap, const int k) {
    const int i = blockDim.x * blockIdx.x + threadIdx.x;
    if (i >= k) {
        return;
    }
    dst[i] = nabla_cuda_softcap(x[i], scale, softcap);
}

void softcap_f32_cuda(const float * x, float * dst, float scale, float softcap, int k, cudaStream_t stream) {
    const nabla_cuda_launch_params params = {dim3((unsigned) ((k + 255) / 256), 1, 1), dim3(256, 1, 1), 0, stream};
    nabla_cuda_kernel_launch(softcap_f32, params, x, dst, scale, softcap, k);
}
