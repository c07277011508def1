// Quantized matrix-vector instances of nvfp4 weights.
#include "mmv/cuda-mmvq-kernels.cuh"

NABLA_CUDA_MMVQ_INSTANCES(NABLA_TYPE_NVFP4)
