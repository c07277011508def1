// Quantized tile instances of q6_K weights, bounds-checked rows (weight rows not a multiple of 128): the 16 widths.
#include "mmq/cuda-mmq-launch.cuh"

NABLA_CUDA_MMQ_INSTANCES(NABLA_TYPE_Q6_K, true)
