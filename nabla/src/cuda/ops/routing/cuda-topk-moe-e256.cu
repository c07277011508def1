// The fused routing kernel for 256 experts, with and without a selection bias.
#include "cuda-topk-moe-kernels.cuh"

NABLA_CUDA_TOPK_MOE_INSTANCES(256)
