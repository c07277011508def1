// The two-dimensional implicit GEMM for kernel size 1x1, with and without tensor cores.
#include "ops/conv/cuda-conv-igemm.cuh"

NABLA_CUDA_CONV2D_IGEMM_INSTANCE(1, 1, true)
NABLA_CUDA_CONV2D_IGEMM_INSTANCE(1, 1, false)
