// The fused routing kernel for 4 experts, with and without a selection bias.
#include "cuda-topk-moe-kernels.cuh"

NABLA_CUDA_TOPK_MOE_INSTANCES(4)
