// Rotary embedding of vision positions: f32, f16 and bf16, forward and back, with and without
// frequency factors.
#include "cuda-rope-kernels.cuh"

template void nabla_cuda_rope_launch<NABLA_CUDA_ROPE_VISION, NABLA_TYPE_F32, NABLA_TYPE_F32>(
    const nabla_cuda_rope_plan &, cudaStream_t);
template void nabla_cuda_rope_launch<NABLA_CUDA_ROPE_VISION, NABLA_TYPE_F16, NABLA_TYPE_F16>(
    const nabla_cuda_rope_plan &, cudaStream_t);
template void nabla_cuda_rope_launch<NABLA_CUDA_ROPE_VISION, NABLA_TYPE_BF16, NABLA_TYPE_BF16>(
    const nabla_cuda_rope_plan &, cudaStream_t);
