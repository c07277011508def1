// What the matrix-product entries reach beside their kernels in a build without the CUDA backend
// (the library then has no device layer): the device table, the context's stream and pool, and the
// memset of the weight padding. The tests hand the entries their own device services, so none of
// these is called; they are weak so that a fuller emulated runtime takes their place.
#include "core/cuda-context.h"
#include "core/cuda-device-info.h"
#include "mmv/cuda-mm-paths.h"

#include <cuda_runtime_api.h>

#include <cstdlib>
#include <cstring>

__attribute__((weak)) const nabla_cuda_device_info & nabla_cuda_info() {
    static const nabla_cuda_device_info info = {};
    return info;
}

__attribute__((weak)) int nabla_cuda_get_device() { return 0; }

__attribute__((weak)) cudaStream_t nabla_backend_cuda_context::stream(int, int) { std::abort(); }

__attribute__((weak)) nabla_cuda_pool & nabla_backend_cuda_context::pool(int) { std::abort(); }

// The path choice between the float products (only nabla_cuda_should_use_mmvf asks it).
__attribute__((weak)) bool nabla_cuda_should_use_mmf(nabla_type, int, int, const int64_t *, const size_t *,
                                                     const size_t *, int64_t, bool) {
    std::abort();
}

extern "C" __attribute__((weak)) cudaError_t cudaMemsetAsync(void * at, int value, size_t n, cudaStream_t) {
    std::memset(at, value, n);
    return cudaSuccess;
}
