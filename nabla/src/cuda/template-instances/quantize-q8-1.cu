// The q8_1 row quantizer of the matrix-vector products: one thread per value, one warp per block
// of 32.
#include "ops/convert/cuda-quantize-kernels.cuh"

static __global__ void quantize_q8_1(const float * __restrict__ x, void * __restrict__ vy, const int64_t ne00,
                                     const int64_t s01, const int64_t s02, const int64_t s03, const int64_t ne0,
                                     const uint32_t ne1, const uint3 ne2_fd) {
    const int64_t i0 = (int64_t) blockDim.x * blockIdx.x + threadIdx.x;
    if (i0 >= ne0) {
        return;   // whole warps: ne0 is a multiple of 32
    }
    const int64_t i1 = blockIdx.y;
    const uint32_t i3 = nabla_cuda_fastdiv(blockIdx.z, ne2_fd);
    const uint32_t i2 = blockIdx.z - i3 * ne2_fd.z;
    const float * row = x + i1 * s01 + (int64_t) i2 * s02 + (int64_t) i3 * s03;
    const float xi = nabla_cuda_quantize_load(row, i0, ne00);
    const float d = nabla_cuda_q8_1_d(nabla_cuda_warp_max(fabsf(xi)));
    const int8_t q = nabla_cuda_q8_1_code(xi, d);
    const float sum = nabla_cuda_warp_sum((float) q);
    const int64_t plane = (int64_t) i3 * ne2_fd.z + i2;
    block_q8_1 * y = (block_q8_1 *) vy + (plane * ne1 + i1) * (ne0 / QK8_1) + i0 / QK8_1;
    y->qs[i0 % QK8_1] = q;
    if (i0 % QK8_1 == 0) {
        nabla_cuda_q8_1_scales(y, d, sum);
    }
}

void nabla_cuda_quantize_q8_1_launch(const nabla_cuda_quantize_plan & p, const float * x, void * vy, int64_t ne00,
                                     int64_t s01, int64_t s02, int64_t s03, int64_t ne0, uint32_t ne1,
                                     cudaStream_t stream) {
    const nabla_cuda_launch_params params = {p.grid, p.block, p.nbytes_shared, stream};
    nabla_cuda_kernel_launch(quantize_q8_1, params, x, vy, ne00, s01, s02, s03, ne0, ne1, p.ne2_fd);
}
