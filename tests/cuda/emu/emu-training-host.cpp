// What the training entries reach beside their kernels in a build without the CUDA backend: the
// loss's device-wide sum (CUB) and the outer product's cuBLAS products. The tests run the kernels
// and stand in for these themselves, so none is called; they are weak, as emu-mm-host.cpp's are.
#include "core/cuda-pool.h"
#include "ops/reduce/cuda-sum.h"

#include <cublas_v2.h>

#include <cstdlib>

__attribute__((weak)) void sum_f32_cuda(nabla_cuda_pool &, const float *, float *, int64_t, cudaStream_t) {
    std::abort();
}

extern "C" __attribute__((weak)) cublasStatus_t cublasSgemm_v2(cublasHandle_t, cublasOperation_t, cublasOperation_t,
                                                               int, int, int, const float *, const float *, int,
                                                               const float *, int, const float *, float *, int) {
    std::abort();
}

extern "C" __attribute__((weak)) cublasStatus_t cublasSgemmStridedBatched(cublasHandle_t, cublasOperation_t,
                                                                          cublasOperation_t, int, int, int,
                                                                          const float *, const float *, int, long long,
                                                                          const float *, int, long long, const float *,
                                                                          float *, int, long long, int) {
    std::abort();
}

extern "C" __attribute__((weak)) cublasStatus_t cublasSgemmBatched(cublasHandle_t, cublasOperation_t, cublasOperation_t,
                                                                   int, int, int, const float *, const float * const[],
                                                                   int, const float * const[], int, const float *,
                                                                   float * const[], int, int) {
    std::abort();
}
