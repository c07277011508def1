// The three-dimensional implicit GEMM for kernel size 1x1x3, with and without tensor cores.
#include "ops/conv/cuda-conv-igemm.cuh"

NABLA_CUDA_CONV3D_IGEMM_INSTANCE(1, 1, 3, true)
NABLA_CUDA_CONV3D_IGEMM_INSTANCE(1, 1, 3, false)
