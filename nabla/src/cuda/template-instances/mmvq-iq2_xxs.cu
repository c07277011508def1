// Quantized matrix-vector instances of iq2_xxs weights.
#include "mmv/cuda-mmvq-kernels.cuh"

NABLA_CUDA_MMVQ_INSTANCES(NABLA_TYPE_IQ2_XXS)
