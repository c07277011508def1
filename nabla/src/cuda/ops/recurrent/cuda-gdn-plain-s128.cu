// The plain gated delta net instances of head size 128.
#include "cuda-gdn-kernels.cuh"

NABLA_CUDA_GDN_PLAIN_INSTANCES(128)
