// The repeat-back kernel: one thread per destination element sums its tiles, so no atomics and no
// clearing beforehand.
#include "cuda-binbcast-launch.h"

template <typename T>
static __global__ void k_repeat_back(const T * __restrict__ src, T * __restrict__ dst, const int64_t ne00,
                                     const int64_t ne01, const int64_t ne02, const int64_t ne03, const uint64_t s00,
                                     const uint64_t s01, const uint64_t s02, const uint64_t s03, const int64_t ne0,
                                     const int64_t ne1, const int64_t ne2, const int64_t ne3) {
    static_assert(sizeof(T) == sizeof(float), "float is the only element type with a kernel");
    const nabla_cuda_repeat_back_args a = {ne00, ne01, ne02, ne03, s00, s01, s02, s03, ne0, ne1, ne2, ne3};
    nabla_cuda_repeat_back_thread((int64_t) blockIdx.x * blockDim.x + threadIdx.x,
                                  (int64_t) blockIdx.y * blockDim.y + threadIdx.y,
                                  (int64_t) blockIdx.z * blockDim.z + threadIdx.z, src, dst, a);
}

// A plain launch: the operation switch checks the error after the node.
void nabla_cuda_repeat_back_launch(const float * src, float * dst, const nabla_cuda_repeat_back_args & a, dim3 grid,
                                   cudaStream_t stream) {
    k_repeat_back<float><<<grid, dim3(32, 1, 1), 0, stream>>>(src, dst, a.ne00, a.ne01, a.ne02, a.ne03, a.s00, a.s01,
                                                              a.s02, a.s03, a.ne0, a.ne1, a.ne2, a.ne3);
}
