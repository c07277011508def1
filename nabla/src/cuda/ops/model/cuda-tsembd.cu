// The TIMESTEP_EMBEDDING kernel.
#include "core/cuda-launch.cuh"
#include "cuda-tsembd.h"

static __global__ void timestep_embedding_f32(const float * timesteps, float * dst, const int nb1, const int dim,
                                              const int max_period) {
    nabla_cuda_tsembd_thread(timesteps, (char *) dst, nb1, dim, max_period, blockIdx.x * blockDim.x + threadIdx.x,
                             blockIdx.y);
}

void timestep_embedding_f32_cuda(const float * timesteps, float * dst, const nabla_cuda_tsembd_plan & p,
                                 cudaStream_t stream) {
    const nabla_cuda_launch_params params = {p.grid, dim3(256, 1, 1), 0, stream};
    nabla_cuda_kernel_launch(timestep_embedding_f32, params, timesteps, dst, p.nb1, p.dim, p.max_period);
}

const void * nabla_cuda_tsembd_kernel() { return (const void *) timestep_embedding_f32; }
