// Quantized tile instances of q4_0 weights, whole 128-row tiles: the 16 widths.
#include "mmq/cuda-mmq-launch.cuh"

NABLA_CUDA_MMQ_INSTANCES(NABLA_TYPE_Q4_0, false)
