// The tensor-core gated delta net instance of 128 value columns per block (one block per sequence
// and head).
#include "cuda-gdn-mma-kernels.cuh"

using nabla_cuda_gated_delta_net_mma::gdn_single;

const void * nabla_cuda_gdn_mma_kernel_c128() { return (const void *) gdn_single<16, 128, 1>; }

void nabla_cuda_gdn_mma_enqueue_c128(const nabla_cuda_gdn_mma_args & a, dim3 grid, cudaStream_t stream) {
    gdn_single<16, 128, 1><<<grid, dim3(32, 8, 1), (size_t) nabla_cuda_gdn_smem_bytes(128), stream>>>(a);
}
