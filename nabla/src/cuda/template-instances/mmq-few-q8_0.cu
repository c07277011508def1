// The few-column kernels of q8_0 weights.
#include "mmq/cuda-mmq-few-kernels.cuh"

NABLA_CUDA_MMQ_FEW_INSTANCES_ONE_TILE(NABLA_TYPE_Q8_0)
