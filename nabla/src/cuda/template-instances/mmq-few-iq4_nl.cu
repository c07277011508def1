// The few-column kernels of iq4_nl weights.
#include "mmq/cuda-mmq-few-kernels.cuh"

NABLA_CUDA_MMQ_FEW_INSTANCES_TWO_TILES(NABLA_TYPE_IQ4_NL)
