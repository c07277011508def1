// What the convolution entry reaches beside its kernels in a build without the CUDA backend: the
// cuBLAS product of the pointwise strategy. The tests run the other strategies' launches, so none
// of these is called; they are weak, as emu-mm-host.cpp's are.
#include "core/cuda-context.h"
#include "core/cuda-error.h"

#include <cublas_v2.h>

#include <cstdlib>

__attribute__((weak)) cublasHandle_t nabla_backend_cuda_context::cublas_handle() { std::abort(); }

__attribute__((weak)) const char * cublas_get_status_string(int) { std::abort(); }

extern "C" __attribute__((weak)) cublasStatus_t cublasGemmEx(cublasHandle_t, cublasOperation_t, cublasOperation_t, int,
                                                             int, int, const void *, const void *, cudaDataType, int,
                                                             const void *, cudaDataType, int, const void *, void *,
                                                             cudaDataType, int, cublasComputeType_t, cublasGemmAlgo_t) {
    std::abort();
}
