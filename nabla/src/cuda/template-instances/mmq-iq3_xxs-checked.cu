// Quantized tile instances of iq3_xxs weights, bounds-checked rows (weight rows not a multiple of 128): the 16 widths.
#include "mmq/cuda-mmq-launch.cuh"

NABLA_CUDA_MMQ_INSTANCES(NABLA_TYPE_IQ3_XXS, true)
