// Quantized tile instances of mxfp4 weights with 4-bit activations, bounds-checked rows (weight
// rows not a multiple of 128): the 16 widths.
// Their tile kernels have bodies in the 12.x machine code only; elsewhere they trap.
#include "mmq/cuda-mmq-launch.cuh"

NABLA_CUDA_MMQ_INSTANCES_PREC(NABLA_TYPE_MXFP4, true, NABLA_PREC_Q4)
