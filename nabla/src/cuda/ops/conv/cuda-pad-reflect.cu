// The PAD_REFLECT_1D kernel.
#include "core/cuda-launch.cuh"
#include "cuda-pad-roll.h"

static __global__ void __launch_bounds__(256, 1)
    pad_reflect_1d_kernel_f32(const void * __restrict__ src, void * __restrict__ dst, const int64_t ne0,
                              const int64_t ne00, const uint3 ne01, const int64_t ne02, const int64_t ne03,
                              const int64_t nb00, const int64_t nb01, const int64_t nb02, const int64_t nb03,
                              const int64_t nb0, const int64_t nb1, const int64_t nb2, const int64_t nb3, const int p0,
                              const int p1, const unsigned int block_offset) {
    const nabla_cuda_pad_reflect_args a = {ne0,
                                           ne00,
                                           ne01,
                                           ne02,
                                           ne03,
                                           {(uint64_t) nb00, (uint64_t) nb01, (uint64_t) nb02, (uint64_t) nb03},
                                           {(uint64_t) nb0, (uint64_t) nb1, (uint64_t) nb2, (uint64_t) nb3},
                                           p0,
                                           p1};
    nabla_cuda_pad_reflect_thread((const char *) src, (char *) dst, a, blockIdx.x, blockIdx.y, blockIdx.z, threadIdx.x,
                                  blockDim.x, block_offset);
}

void pad_reflect_1d_f32_cuda(const void * src, void * dst, const nabla_cuda_pad_reflect_plan & p, cudaStream_t stream) {
    const nabla_cuda_pad_reflect_args & a = p.args;
    for (const nabla_cuda_pad_reflect_launch & l : p.launches) {
        const nabla_cuda_launch_params params = {dim3(l.blocks, (unsigned) a.ne02, (unsigned) a.ne03), dim3(256, 1, 1),
                                                 0, stream};
        nabla_cuda_kernel_launch(pad_reflect_1d_kernel_f32, params, src, dst, a.ne0, a.ne00, a.ne01_fd, a.ne02, a.ne03,
                                 (int64_t) a.nb0[0], (int64_t) a.nb0[1], (int64_t) a.nb0[2], (int64_t) a.nb0[3],
                                 (int64_t) a.nb[0], (int64_t) a.nb[1], (int64_t) a.nb[2], (int64_t) a.nb[3], a.p0, a.p1,
                                 l.offset);
    }
}

const void * nabla_cuda_pad_reflect_kernel() { return (const void *) pad_reflect_1d_kernel_f32; }
