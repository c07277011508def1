// The gated kernels: seven functors for f32, f16 and bf16, SWIGLU_OAI (f32), SWIGLU_CLAMP.
#include "cuda-unary-kernels.cuh"

#define NABLA_CUDA_GATED_ALL(op)                  \
    NABLA_CUDA_GATED_INSTANCE(op, NABLA_TYPE_F32) \
    NABLA_CUDA_GATED_INSTANCE(op, NABLA_TYPE_F16) \
    NABLA_CUDA_GATED_INSTANCE(op, NABLA_TYPE_BF16)
NABLA_CUDA_GATED_FUNCTORS(NABLA_CUDA_GATED_ALL)

void nabla_cuda_swiglu_oai_launch(const void * x, const void * g, void * dst, const nabla_cuda_gated_args & a,
                                  float alpha, float limit, cudaStream_t stream) {
    swiglu_oai_kernel<<<nabla_cuda_unary_grid(a.k), NABLA_CUDA_UNARY_BLOCK, 0, stream>>>(
        (const float *) x, (const float *) g, (float *) dst, a, alpha, limit);
}

template void nabla_cuda_swiglu_clamp_launch<NABLA_TYPE_F32>(const void *, const void *, void *,
                                                             const nabla_cuda_gated_args &, float, cudaStream_t);
template void nabla_cuda_swiglu_clamp_launch<NABLA_TYPE_F16>(const void *, const void *, void *,
                                                             const nabla_cuda_gated_args &, float, cudaStream_t);
