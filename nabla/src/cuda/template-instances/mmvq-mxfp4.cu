// Quantized matrix-vector instances of mxfp4 weights.
#include "mmv/cuda-mmvq-kernels.cuh"

NABLA_CUDA_MMVQ_INSTANCES(NABLA_TYPE_MXFP4)
