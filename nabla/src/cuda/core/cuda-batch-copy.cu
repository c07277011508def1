// The batched copy's kernel: block x takes one descriptor, grid y blocks share its bytes.
#include "cuda-batch-copy.h"

static __global__ void nabla_cuda_batch_copy_kernel(const nabla_cuda_batch_copy_descriptor * descriptors,
                                                    const uint64_t n) {
    if (blockIdx.x >= n) {
        return;
    }
    const uint64_t t = (uint64_t) blockIdx.y * blockDim.x + threadIdx.x;
    const uint64_t stride = (uint64_t) gridDim.y * blockDim.x;
    nabla_cuda_batch_copy_thread(descriptors[blockIdx.x], t, stride);
}

void nabla_cuda_batch_copy_launch(const nabla_cuda_batch_copy_descriptor * descriptors, uint64_t n, unsigned grid_x,
                                  unsigned grid_y) {
    nabla_cuda_batch_copy_kernel<<<dim3(grid_x, grid_y), 256, 0, cudaStreamPerThread>>>(descriptors, n);
}
