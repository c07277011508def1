// The fused routing kernel for 384 experts, with and without a selection bias.
#include "cuda-topk-moe-kernels.cuh"

NABLA_CUDA_TOPK_MOE_INSTANCES(384)
