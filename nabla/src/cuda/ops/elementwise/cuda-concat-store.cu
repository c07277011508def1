// The fused concatenation and window store kernel: one element of the concatenation per thread.
#include "core/cuda-launch.cuh"
#include "ptx/cuda-ptx-pdl.cuh"
#include "cuda-concat-store.h"

static __global__ void concat_store_f32(const float * __restrict__ src0, const float * __restrict__ src1,
                                        float * __restrict__ cat, float * __restrict__ store, const int ne00,
                                        const int ne0, const int ne1, const int64_t n, const int64_t s00,
                                        const int64_t s01, const int64_t s02, const int64_t s10, const int64_t s11,
                                        const int64_t s12, const int start, const int count, const int c0, const int c1,
                                        const int64_t t0, const int64_t t1, const int64_t t2) {
    nabla_cuda_wait_previous_kernel();
    const nabla_cuda_concat_store_args a = {src0, src1, cat, store, ne00,  ne0, ne1, n,  s00, s01, s02,
                                            s10,  s11,  s12, start, count, c0,  c1,  t0, t1,  t2};
    nabla_cuda_concat_store_thread(a, (int64_t) blockIdx.x * blockDim.x + threadIdx.x);
}

void concat_store_launch(const nabla_cuda_concat_store_plan & p, cudaStream_t stream) {
    const nabla_cuda_concat_store_args & a = p.args;
    const nabla_cuda_launch_params params = {p.grid, p.block, 0, stream};
    nabla_cuda_kernel_launch(concat_store_f32, params, a.src0, a.src1, a.cat, a.store, a.ne00, a.ne0, a.ne1, a.n, a.s00,
                             a.s01, a.s02, a.s10, a.s11, a.s12, a.start, a.count, a.c0, a.c1, a.t0, a.t1, a.t2);
}
