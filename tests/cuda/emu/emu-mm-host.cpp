// What the matrix-product entries reach beside their kernels in a build without the CUDA backend
// (the library then has no device layer): the device table, the context's stream and pool (the
// memset of the weight padding is emu-cudart.cpp's). The tests hand the entries their own device
// services; these are weak so that a fuller emulated runtime takes their place.
#include "core/cuda-context.h"
#include "core/cuda-device-info.h"
#include "mmv/cuda-mm-paths.h"

#include <cuda_runtime_api.h>

#include <cstdlib>

__attribute__((weak)) const nabla_cuda_device_info & nabla_cuda_info() {
    static const nabla_cuda_device_info info = {};
    return info;
}

__attribute__((weak)) int nabla_cuda_get_device() { return 0; }

// A stream a test put in the slot (the emulator runs every launch at once, whatever the stream).
__attribute__((weak)) cudaStream_t nabla_backend_cuda_context::stream(int device, int index) {
    if (streams[device][index] == nullptr) {
        std::abort();
    }
    return streams[device][index];
}

// The context the tile products' launchers take their fix-up buffers from: a test puts its host
// pool in the slot; nothing else of the context is used.
__attribute__((weak)) nabla_backend_cuda_context::nabla_backend_cuda_context(int device) :
    device(device), graph_api(nullptr), graph_settings() {}

__attribute__((weak)) nabla_backend_cuda_context::~nabla_backend_cuda_context() {}

__attribute__((weak)) nabla_cuda_graph::~nabla_cuda_graph() {}

__attribute__((weak)) nabla_cuda_concurrent_event::~nabla_cuda_concurrent_event() {}

__attribute__((weak)) nabla_cuda_pool & nabla_backend_cuda_context::pool(int device) {
    if (pools[device][curr_stream_no] == nullptr) {
        std::abort();
    }
    return *pools[device][curr_stream_no];
}

// The path choice between the float products (only nabla_cuda_should_use_mmvf asks it).
__attribute__((weak)) bool nabla_cuda_should_use_mmf(nabla_type, int, int, const int64_t *, const size_t *,
                                                     const size_t *, int64_t, bool) {
    std::abort();
}
