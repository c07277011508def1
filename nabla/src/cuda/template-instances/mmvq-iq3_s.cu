// Quantized matrix-vector instances of iq3_s weights.
#include "mmv/cuda-mmvq-kernels.cuh"

NABLA_CUDA_MMVQ_INSTANCES_WITHOUT_SHORT_ROWS(NABLA_TYPE_IQ3_S)
