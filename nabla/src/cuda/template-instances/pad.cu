// The padding kernel: constant zeros or circular wrap-around, any source strides.
#include "ops/conv/cuda-pool-pad.h"

static __global__ void pad_f32(const float * src, const uint64_t s00, const uint64_t s01, const uint64_t s02,
                               const uint64_t s03, float * dst, const int lp0, const int rp0, const int lp1,
                               const int rp1, const int lp2, const int rp2, const int lp3, const int rp3, const int ne0,
                               const int ne1, const int ne2, const int ne3, const bool circular) {
    const nabla_cuda_pad_params p = {s00, s01, s02, s03, lp0, rp0, lp1, rp1,     lp2,
                                     rp2, lp3, rp3, ne0, ne1, ne2, ne3, circular};
    nabla_cuda_pad_thread(src, dst, p, blockIdx.x * blockDim.x + threadIdx.x, blockIdx.y, blockIdx.z, gridDim.y,
                          gridDim.z);
}

void pad_f32_cuda(const float * src, float * dst, const nabla_cuda_pad_plan & plan, cudaStream_t stream) {
    const nabla_cuda_pad_params & p = plan.p;
    pad_f32<<<plan.grid, 256, 0, stream>>>(src, p.s00, p.s01, p.s02, p.s03, dst, p.lp0, p.rp0, p.lp1, p.rp1, p.lp2,
                                           p.rp2, p.lp3, p.rp3, p.ne0, p.ne1, p.ne2, p.ne3, p.circular);
}

const void * nabla_cuda_pad_kernel() { return (const void *) pad_f32; }
