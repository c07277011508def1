// Quantizing copies from f32 and dequantizing copies into f32.
#include "cuda-cpy-kernels.cuh"

#define NABLA_CUDA_CPY_BLOCKS(fn, t) \
    template void fn<t>(const char *, char *, const nabla_cuda_cpy_args &, cudaStream_t);

NABLA_CUDA_CPY_BLOCKS(nabla_cuda_cpy_f32_q, NABLA_TYPE_Q8_0)
NABLA_CUDA_CPY_BLOCKS(nabla_cuda_cpy_f32_q, NABLA_TYPE_Q4_0)
NABLA_CUDA_CPY_BLOCKS(nabla_cuda_cpy_f32_q, NABLA_TYPE_Q4_1)
NABLA_CUDA_CPY_BLOCKS(nabla_cuda_cpy_f32_q, NABLA_TYPE_Q5_0)
NABLA_CUDA_CPY_BLOCKS(nabla_cuda_cpy_f32_q, NABLA_TYPE_Q5_1)
NABLA_CUDA_CPY_BLOCKS(nabla_cuda_cpy_f32_q, NABLA_TYPE_IQ4_NL)
NABLA_CUDA_CPY_BLOCKS(nabla_cuda_cpy_q_f32, NABLA_TYPE_Q8_0)
NABLA_CUDA_CPY_BLOCKS(nabla_cuda_cpy_q_f32, NABLA_TYPE_Q4_0)
NABLA_CUDA_CPY_BLOCKS(nabla_cuda_cpy_q_f32, NABLA_TYPE_Q4_1)
NABLA_CUDA_CPY_BLOCKS(nabla_cuda_cpy_q_f32, NABLA_TYPE_Q5_0)
NABLA_CUDA_CPY_BLOCKS(nabla_cuda_cpy_q_f32, NABLA_TYPE_Q5_1)
