// The tensor-core case of 576/512 with one query position of sixteen heads per block (V read from
// the K rows): its plain, soft-cap and sparse kernels, its body and its launcher, which the
// 576/512 tile kernels of sixteen heads share.
#include "fattn/cuda-fattn-mma-case.cuh"

NABLA_CUDA_FATTN_LAUNCH_INSTANCE(512, 1, 16);
NABLA_CUDA_FATTN_MMA_RUN_INSTANCE(576, 512, 1, 16);
NABLA_CUDA_FATTN_MMA_CASE_KERNELS(576, 512, 1, 16);
NABLA_CUDA_FATTN_MMA_PAIR_SPARSE_INSTANCE(576, 512, 1, 16);
