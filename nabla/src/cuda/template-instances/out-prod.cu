// The outer product's pointer-array kernel: one thread per (dimension-2, dimension-3) matrix.
#include "ops/training/cuda-out-prod.h"

static __global__ void k_compute_out_prod_ptrs(const float * src0, const float * src1, float * dst,
                                               const float ** ptrs_a, const float ** ptrs_b, float ** ptrs_c,
                                               const int64_t ne2, const int64_t ne3, const int64_t dps2,
                                               const int64_t dps3, const uint64_t s02, const uint64_t s03,
                                               const uint64_t s12, const uint64_t s13, const uint64_t s2,
                                               const uint64_t s3) {
    const int64_t i2 = (int64_t) blockIdx.x * blockDim.x + threadIdx.x;
    const int64_t i3 = (int64_t) blockIdx.y * blockDim.y + threadIdx.y;
    nabla_cuda_out_prod_ptrs_thread(src0, src1, dst, ptrs_a, ptrs_b, ptrs_c, ne2, ne3, dps2, dps3, s02, s03, s12, s13,
                                    s2, s3, i2, i3);
}

void out_prod_ptrs_cuda(const float * src0, const float * src1, float * dst, const float ** ptrs_a,
                        const float ** ptrs_b, float ** ptrs_c, const nabla_cuda_out_prod_plan & p,
                        cudaStream_t stream) {
    k_compute_out_prod_ptrs<<<p.ptrs_grid, p.ptrs_block, 0, stream>>>(
        src0, src1, dst, ptrs_a, ptrs_b, ptrs_c, p.ne2, p.ne3, p.dps2, p.dps3, (uint64_t) p.s02, (uint64_t) p.s03,
        (uint64_t) p.s12, (uint64_t) p.s13, (uint64_t) p.s2, (uint64_t) p.s3);
}

const void * nabla_cuda_out_prod_ptrs_kernel() { return (const void *) k_compute_out_prod_ptrs; }
