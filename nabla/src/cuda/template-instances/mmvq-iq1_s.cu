// Quantized matrix-vector instances of iq1_s weights.
#include "mmv/cuda-mmvq-kernels.cuh"

NABLA_CUDA_MMVQ_INSTANCES(NABLA_TYPE_IQ1_S)
