// The plain gated delta net instances of head size 16.
#include "cuda-gdn-kernels.cuh"

NABLA_CUDA_GDN_PLAIN_INSTANCES(16)
