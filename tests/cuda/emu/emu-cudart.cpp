// The few CUDA runtime calls the backend's launchers make beside their launches, for programs that
// run them on the emulator: nothing is ever queued on a device, so every call succeeds. (In a build
// with the CUDA backend these take the place of the runtime's own in the emulator's test programs
// only; no device is used there.)
#include "emu-runtime.h"

#include <cuda_runtime_api.h>

#include <cstring>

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

// A strided copy between rows (top-k's copy of the first columns of its sorted rows): the emulated
// kernels' memory is the host's, so it is done at once.
cudaError_t cudaMemcpy2DAsync(void * dst, size_t dpitch, const void * src, size_t spitch, size_t width, size_t height,
                              enum cudaMemcpyKind kind, cudaStream_t stream) {
    (void) kind;
    (void) stream;
    for (size_t r = 0; r < height; ++r) {
        std::memcpy((char *) dst + r * dpitch, (const char *) src + r * spitch, width);
    }
    return cudaSuccess;
}

// Copies and fills on the current stream (a copy node, the cache's rows): done at once in host memory.
cudaError_t cudaMemcpyAsync(void * dst, const void * src, size_t count, enum cudaMemcpyKind kind, cudaStream_t stream) {
    (void) kind;
    (void) stream;
    std::memmove(dst, src, count);
    return cudaSuccess;
}

cudaError_t cudaMemsetAsync(void * dst, int value, size_t count, cudaStream_t stream) {
    (void) stream;
    std::memset(dst, value, count);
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

// The device the launchers and planners ask about: one device of compute capability 8.9 with
// two multiprocessors (so that the grids sized by multiprocessors stay small), 48 KiB of shared
// memory a block and 99 KiB opted in, and cooperative launches.
#include "core/cuda-device-info.h"

nabla_cuda_device_info & nabla_emu_device_info() {
    static nabla_cuda_device_info info = [] {
        nabla_cuda_device_info i = {};
        i.device_count = 1;
        i.physical_device_count = 1;
        i.devices[0] = nabla_emu_device();
        i.default_tensor_split[0] = 0.0f;
        return i;
    }();
    return info;
}

const nabla_cuda_device_info & nabla_cuda_info() { return nabla_emu_device_info(); }

int nabla_cuda_get_device() { return 0; }

nabla_cuda_device_entry nabla_emu_device() {
    nabla_cuda_device_entry d = {};
    d.cc = 890;
    d.nsm = nabla_emu::device_multiprocessors;
    d.smpb = 48 << 10;
    d.smpbo = 99 << 10;
    d.warp_size = 32;
    d.supports_coop_launch = true;
    return d;
}
