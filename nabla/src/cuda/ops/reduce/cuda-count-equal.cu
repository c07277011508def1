// COUNT_EQUAL of i32 tensors: per-block counts added into the low 32 bits of the result.
#include "cuda-argsort-kernels.h"

template <typename T>
static __global__ void count_equal(const T * __restrict__ x, const T * __restrict__ y, int64_t * __restrict__ dst,
                                   const int64_t dne, const int64_t ne) {
    const int64_t i0 = (int64_t) blockIdx.x * dne;
    const int64_t i1 = min(i0 + dne, ne);
    int nequal = 0;
    for (int64_t i = i0 + threadIdx.x; i < i1; i += 32) {
        nequal += x[i] == y[i];
    }
    for (int offset = 16; offset > 0; offset >>= 1) {
        nequal += __shfl_xor_sync(0xFFFFFFFF, nequal, offset, 32);
    }
    if (threadIdx.x == 0) {
        atomicAdd((int *) dst, nequal);
    }
}

void count_equal_i32_cuda(const int * x, const int * y, int64_t * dst, const nabla_cuda_count_equal_plan & p,
                          cudaStream_t stream) {
    count_equal<int><<<p.grid, 32, 0, stream>>>(x, y, dst, p.dne, p.ne);
}
