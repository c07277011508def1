// The plain gated delta net instances of head size 64.
#include "cuda-gdn-kernels.cuh"

NABLA_CUDA_GDN_PLAIN_INSTANCES(64)
