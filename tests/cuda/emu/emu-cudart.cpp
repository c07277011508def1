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
