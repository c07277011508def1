// What the recurrent family's host files reach beside their kernels in a build without the CUDA
// backend (the library then has no device layer): the device switch, the context's cuBLAS handle,
// the device copy and the cuBLAS calls of the solve's large-system path and the status text. The
// tests call the kernels' launchers themselves, so none of these runs; they are weak so that a
// fuller emulated runtime takes their place.
#include "core/cuda-context.h"
#include "core/cuda-device-info.h"
#include "core/cuda-error.h"

#include <cublas_v2.h>
#include <cuda_runtime_api.h>

#include <cstdlib>

__attribute__((weak)) void nabla_cuda_set_device(int) {}

__attribute__((weak)) cublasHandle_t nabla_backend_cuda_context::cublas_handle() { std::abort(); }

__attribute__((weak)) const char * cublas_get_status_string(int) { return "emulated cuBLAS status"; }

extern "C" {

__attribute__((weak)) cudaError_t cudaMemcpyAsync(void *, const void *, size_t, enum cudaMemcpyKind, cudaStream_t) {
    std::abort();
}

__attribute__((weak)) cublasStatus_t cublasSetMathMode(cublasHandle_t, cublasMath_t) { std::abort(); }

__attribute__((weak)) cublasStatus_t cublasStrsmBatched(cublasHandle_t, cublasSideMode_t, cublasFillMode_t,
                                                        cublasOperation_t, cublasDiagType_t, int, int, const float *,
                                                        const float * const[], int, float * const[], int, int) {
    std::abort();
}

}   // extern "C"
