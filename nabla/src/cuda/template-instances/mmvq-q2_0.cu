// Quantized matrix-vector instances of q2_0 weights.
#include "mmv/cuda-mmvq-kernels.cuh"

NABLA_CUDA_MMVQ_INSTANCES(NABLA_TYPE_Q2_0)
