// The few-column kernels of q5_K weights.
#include "mmq/cuda-mmq-few-kernels.cuh"

NABLA_CUDA_MMQ_FEW_INSTANCES_TWO_TILES(NABLA_TYPE_Q5_K)
