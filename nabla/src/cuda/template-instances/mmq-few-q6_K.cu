// The few-column kernels of q6_K weights.
#include "mmq/cuda-mmq-few-kernels.cuh"

NABLA_CUDA_MMQ_FEW_INSTANCES_ONE_TILE(NABLA_TYPE_Q6_K)
