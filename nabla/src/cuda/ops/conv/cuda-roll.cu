// The ROLL kernel.
#include "core/cuda-launch.cuh"
#include "cuda-pad-roll.h"

static __global__ void roll_f32_cuda_kernel(const float * __restrict__ src, float * __restrict__ dst,
                                            const int64_t ne00, const int64_t ne01, const int64_t ne02,
                                            const int64_t ne03, const int64_t nb00, const int64_t nb01,
                                            const int64_t nb02, const int64_t nb03, const int s0, const int s1,
                                            const int s2, const int s3) {
    const int64_t n = ne00 * ne01 * ne02 * ne03;
    const nabla_cuda_roll_plan p = {{ne00, ne01, ne02, ne03},
                                    {(uint64_t) nb00, (uint64_t) nb01, (uint64_t) nb02, (uint64_t) nb03},
                                    {s0, s1, s2, s3},
                                    n,
                                    dim3()};
    nabla_cuda_roll_thread(src, dst, (int64_t) blockIdx.x * blockDim.x + threadIdx.x, p);
}

void roll_f32_cuda(const float * src, float * dst, const nabla_cuda_roll_plan & p, cudaStream_t stream) {
    const nabla_cuda_launch_params params = {p.grid, dim3(256, 1, 1), 0, stream};
    nabla_cuda_kernel_launch(roll_f32_cuda_kernel, params, src, dst, p.ne[0], p.ne[1], p.ne[2], p.ne[3],
                             (int64_t) p.nb0[0], (int64_t) p.nb0[1], (int64_t) p.nb0[2], (int64_t) p.nb0[3], p.s[0],
                             p.s[1], p.s[2], p.s[3]);
}

const void * nabla_cuda_roll_kernel() { return (const void *) roll_f32_cuda_kernel; }
