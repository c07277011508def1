// Quantized tile instances of mxfp4 weights with 4-bit activations, bounds-checked rows (weight
// rows not a multiple of 128): the 16 widths.
// On 12.0 their tile kernels are no-device-code bodies; elsewhere they run the 8-bit body.
#include "mmq/cuda-mmq-launch.cuh"

NABLA_CUDA_MMQ_INSTANCES_PREC(NABLA_TYPE_MXFP4, true, NABLA_PREC_Q4)
