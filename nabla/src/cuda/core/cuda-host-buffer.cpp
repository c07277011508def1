/*
 * Provides host memory pinned for the GPU, either by allocating pinned blocks and wrapping them as
 * CPU buffers or by pinning memory the caller already has. The runtime is reached through the
 * table of nabla_cuda_host_runtime_current, looked up at the time of each call. A failed
 * allocation, registration or unregistration clears the runtime's pending error and lets the
 * program go on, whereas freeing a pinned block is a checked call.
 */
#include "cuda-host-buffer.h"

#include "cuda-env.h"
#include "nabla-backend-reg.h"
#include "base/nabla-impl.h"

namespace {

double mib(size_t size) { return (double) size / 1024.0 / 1024.0; }

const char * nabla_backend_cuda_host_buffer_type_name(nabla_backend_buffer_type_t buft) {
    (void) buft;
    return "CUDA_Host";
}

size_t nabla_backend_cuda_host_buffer_type_get_max_size(nabla_backend_buffer_type_t buft) {
    (void) buft;
    // The cast comes before the shift, since shifting a 32-bit int by 32 is undefined; the result
    // is 4294967296 bytes, or 4 GiB.
    return (size_t) 1 << 32;
}

// Counts on the CPU buffer keeping the pinned block's address as its context, as cudaFreeHost
// needs the pointer that cudaMallocHost returned.
void nabla_backend_cuda_host_buffer_free_buffer(nabla_backend_buffer_t buffer) {
    CUDA_CHECK_AS(nabla_cuda_host_runtime_current().free_host(buffer->context), "cudaFreeHost(buffer->context)");
}

nabla_backend_buffer_t nabla_backend_cuda_host_buffer_type_alloc_buffer(nabla_backend_buffer_type_t buft, size_t size) {
    void * ptr = nabla_cuda_host_malloc(size);
    if (ptr == nullptr) {
        // an ordinary CPU buffer: its buffer type is the CPU one
        return nabla_backend_buft_alloc_buffer(nabla_backend_cpu_buffer_type(), size);
    }
    nabla_backend_buffer_t buffer = nabla_backend_cpu_buffer_from_ptr(ptr, size);
    // Only the type and the release change; the other callbacks stay the CPU buffer's. The block
    // came from cudaMallocHost, so it must go back through cudaFreeHost.
    buffer->buft = buft;
    buffer->iface.free_buffer = nabla_backend_cuda_host_buffer_free_buffer;
    return buffer;
}

}   // namespace

nabla_cuda_host_runtime & nabla_cuda_host_runtime_current() {
    static nabla_cuda_host_runtime rt = {
        /* .malloc_host     = */ [](void ** ptr, size_t size) { return cudaMallocHost(ptr, size); },
        /* .free_host       = */ [](void * ptr) { return cudaFreeHost(ptr); },
        /* .host_register   = */
        [](void * ptr, size_t size, unsigned int flags) { return cudaHostRegister(ptr, size, flags); },
        /* .host_unregister = */ [](void * ptr) { return cudaHostUnregister(ptr); },
        /* .get_last_error  = */ [] { return cudaGetLastError(); },
    };
    return rt;
}

void * nabla_cuda_host_malloc(size_t size) {
    if (nabla_cuda_env_no_pinned()) {
        return nullptr;
    }
    nabla_cuda_host_runtime & rt = nabla_cuda_host_runtime_current();
    void * ptr = nullptr;
    const cudaError_t err = rt.malloc_host(&ptr, size);
    if (err != cudaSuccess) {
        (void) rt.get_last_error();   // the failure must not surface at the next checked call
        NABLA_LOG_DEBUG("%s: failed to allocate %.2f MiB of pinned memory: %s\n", "nabla_cuda_host_malloc", mib(size),
                        cudaGetErrorString(err));
        return nullptr;
    }
    return ptr;
}

nabla_backend_buffer_type_t nabla_backend_cuda_host_buffer_type() {
    static nabla_backend_buffer_type buft = [] {
        // Alignment, allocation size and is_host come from the CPU type, so tensors are sized
        // alike in a pinned buffer and in the ordinary one it may fall back to.
        const nabla_backend_buffer_type_i & cpu = nabla_backend_cpu_buffer_type()->iface;
        nabla_backend_buffer_type t = {};
        t.iface.get_name = nabla_backend_cuda_host_buffer_type_name;
        t.iface.alloc_buffer = nabla_backend_cuda_host_buffer_type_alloc_buffer;
        t.iface.alloc_buffer_n = nullptr;
        t.iface.get_alignment = cpu.get_alignment;
        t.iface.get_max_size = nabla_backend_cuda_host_buffer_type_get_max_size;
        t.iface.get_alloc_size = cpu.get_alloc_size;
        t.iface.get_alloc_size_n = nullptr;
        t.iface.is_host = cpu.is_host;
        // without a device (no GPU found) there is no first device to name
        nabla_backend_reg_t reg = nabla_backend_cuda_reg();
        t.device = nabla_backend_reg_dev_count(reg) > 0 ? nabla_backend_reg_dev_get(reg, 0) : nullptr;
        t.context = nullptr;
        return t;
    }();
    return &buft;
}

// The address of the name function identifies the type, without comparing strings. A buffer from
// the CPU fallback gives false here, because it carries the CPU type.
bool nabla_backend_buft_is_cuda_host(nabla_backend_buffer_type_t buft) {
    return buft != nullptr && buft->iface.get_name == nabla_backend_cuda_host_buffer_type_name;
}

bool nabla_backend_cuda_register_host_buffer(void * ptr, size_t size) {
    if (!nabla_cuda_env_register_host()) {
        return false;
    }
    nabla_cuda_host_runtime & rt = nabla_cuda_host_runtime_current();
    const cudaError_t err = rt.host_register(ptr, size, nabla_cuda_host_register_flags);
    if (err != cudaSuccess) {
        (void) rt.get_last_error();
        NABLA_LOG_DEBUG("%s: failed to register %.2f MiB of pinned memory: %s\n",
                        "nabla_backend_cuda_register_host_buffer", mib(size), cudaGetErrorString(err));
        return false;
    }
    return true;
}

void nabla_backend_cuda_unregister_host_buffer(void * ptr) {
    // With the switch off the function above registers nothing, so there is nothing to undo.
    if (!nabla_cuda_env_register_host()) {
        return;
    }
    nabla_cuda_host_runtime & rt = nabla_cuda_host_runtime_current();
    if (rt.host_unregister(ptr) != cudaSuccess) {
        (void) rt.get_last_error();
    }
}
