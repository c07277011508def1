// The optimizer steps, one thread per parameter, updating their sources in place.
#include "ops/training/cuda-training.h"

static __global__ void opt_step_adamw_f32(float * x, const float * g, float * m, float * v, const float * pars,
                                          const int64_t k) {
    const int64_t i = (int64_t) blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= k) {
        return;
    }
    nabla_cuda_adamw_elem(x[i], g[i], m[i], v[i], pars);
}

static __global__ void opt_step_sgd_f32(float * x, const float * g, const float * pars, const int64_t k) {
    const int64_t i = (int64_t) blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= k) {
        return;
    }
    x[i] = nabla_cuda_sgd_elem(x[i], g[i], pars);
}

void opt_step_adamw_cuda(float * x, const float * g, float * m, float * v, const float * pars,
                         const nabla_cuda_opt_step_plan & p, cudaStream_t stream) {
    opt_step_adamw_f32<<<p.grid, p.block, 0, stream>>>(x, g, m, v, pars, p.k);
}

void opt_step_sgd_cuda(float * x, const float * g, const float * pars, const nabla_cuda_opt_step_plan & p,
                       cudaStream_t stream) {
    opt_step_sgd_f32<<<p.grid, p.block, 0, stream>>>(x, g, pars, p.k);
}

const void * nabla_cuda_opt_step_adamw_kernel() { return (const void *) opt_step_adamw_f32; }
const void * nabla_cuda_opt_step_sgd_kernel() { return (const void *) opt_step_sgd_f32; }
