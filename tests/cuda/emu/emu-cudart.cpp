// The few CUDA runtime calls the backend's launchers make beside their launches, for programs that
// run them on the emulator: nothing is ever queued on a device, so every call succeeds. (In a build
// with the CUDA backend these take the place of the runtime's own in the emulator's test programs
// only; no device is used there.)
#include <cuda_runtime_api.h>

extern "C" {

cudaError_t cudaGetLastError(void) { return cudaSuccess; }

cudaError_t cudaPeekAtLastError(void) { return cudaSuccess; }

const char * cudaGetErrorString(cudaError_t error) { return error == cudaSuccess ? "no error" : "emulated error"; }

// The dynamic shared memory limit a launcher raises: the emulator allocates what each launch asks.
cudaError_t cudaFuncSetAttribute(const void * func, enum cudaFuncAttribute attr, int value) {
    (void) func;
    (void) attr;
    (void) value;
    return cudaSuccess;
}

}   // extern "C"

#if defined(NABLA_EMU_CPU_ONLY_BUILD)
#include "core/cuda-error.h"

#include <cstdio>
#include <cstdlib>

// Without the CUDA backend the library has no fatal reporter of CUDA calls: this one says the same.
void nabla_cuda_error(const char * stmt, const char * func, const char * file, int line, const char * msg) {
    std::fprintf(stderr, "CUDA error: %s\n  in function %s at %s:%d\n  %s\n", msg, func, file, line, stmt);
    std::abort();
}
#endif
