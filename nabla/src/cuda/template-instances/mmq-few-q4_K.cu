// The few-column kernels of q4_K weights.
#include "mmq/cuda-mmq-few-kernels.cuh"

NABLA_CUDA_MMQ_FEW_INSTANCES_TWO_TILES(NABLA_TYPE_Q4_K)
