#pragma once
// Pinned (page-locked) host memory: the "CUDA_Host" buffer type, whose buffers are CPU buffers over
// pinned blocks and fall back to ordinary CPU buffers when pinning fails, and the registration of
// memory the caller owns. NABLA_CUDA_NO_PINNED turns pinning off; NABLA_CUDA_REGISTER_HOST turns
// registration on. The runtime calls go through one table that tests replace.
#include "cuda-error.h"
#include "backend/nabla-backend-impl.h"

#include <cstddef>

struct nabla_cuda_host_runtime {
    cudaError_t (*malloc_host)(void ** ptr, size_t size);
    cudaError_t (*free_host)(void * ptr);
    cudaError_t (*host_register)(void * ptr, size_t size, unsigned int flags);
    cudaError_t (*host_unregister)(void * ptr);
    cudaError_t (*get_last_error)();
};

// The table every function below calls: the CUDA runtime's unless a test put others in.
nabla_cuda_host_runtime & nabla_cuda_host_runtime_current();

// Registered memory is portable (every device sees it pinned) and read-only for the device.
constexpr unsigned int nabla_cuda_host_register_flags = cudaHostRegisterPortable | cudaHostRegisterReadOnly;

// size bytes of pinned memory, or null (pinning off, or the runtime failed: one debug line).
void * nabla_cuda_host_malloc(size_t size);

// The one host buffer type of the process, built on first use (whatever NABLA_CUDA_NO_PINNED says).
// Its device is the registry's first device, null when the registry has none.
nabla_backend_buffer_type_t nabla_backend_cuda_host_buffer_type();
bool nabla_backend_buft_is_cuda_host(nabla_backend_buffer_type_t buft);

// Pins [ptr, ptr + size) when NABLA_CUDA_REGISTER_HOST is on: false when it is off (without a runtime
// call) or the runtime refuses (one debug line). Unregistering does nothing when the switch is off
// and ignores failures.
bool nabla_backend_cuda_register_host_buffer(void * ptr, size_t size);
void nabla_backend_cuda_unregister_host_buffer(void * ptr);
