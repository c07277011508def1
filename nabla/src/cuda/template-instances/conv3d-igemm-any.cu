// The three-dimensional implicit GEMM for any kernel size, with and without tensor cores.
#include "ops/conv/cuda-conv-igemm.cuh"

NABLA_CUDA_CONV3D_IGEMM_INSTANCE(0, 0, 0, true)
NABLA_CUDA_CONV3D_IGEMM_INSTANCE(0, 0, 0, false)
