// Quantized matrix-vector instances of iq4_xs weights.
#include "mmv/cuda-mmvq-kernels.cuh"

NABLA_CUDA_MMVQ_INSTANCES(NABLA_TYPE_IQ4_XS)
