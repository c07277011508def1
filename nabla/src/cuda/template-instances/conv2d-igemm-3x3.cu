// The two-dimensional implicit GEMM for kernel size 3x3, with and without tensor cores.
#include "ops/conv/cuda-conv-igemm.cuh"

NABLA_CUDA_CONV2D_IGEMM_INSTANCE(3, 3, true)
NABLA_CUDA_CONV2D_IGEMM_INSTANCE(3, 3, false)
