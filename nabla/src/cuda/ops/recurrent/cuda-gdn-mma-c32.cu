// The tensor-core gated delta net instances of 32 value columns per block (four blocks per
// sequence and head), with one or two resident blocks per multiprocessor.
#include "cuda-gdn-mma-kernels.cuh"

using nabla_cuda_gated_delta_net_mma::gdn_single;

const void * nabla_cuda_gdn_mma_kernel_c32(int min_blocks) {
    return min_blocks == 2 ? (const void *) gdn_single<16, 32, 2> : (const void *) gdn_single<16, 32, 1>;
}

void nabla_cuda_gdn_mma_enqueue_c32(int min_blocks, const nabla_cuda_gdn_mma_args & a, dim3 grid, cudaStream_t stream) {
    const size_t smem = (size_t) nabla_cuda_gdn_smem_bytes(32);
    if (min_blocks == 2) {
        gdn_single<16, 32, 2><<<grid, dim3(32, 8, 1), smem, stream>>>(a);
    } else {
        gdn_single<16, 32, 1><<<grid, dim3(32, 8, 1), smem, stream>>>(a);
    }
}
