#pragma once
// Many pieces of tensor data between host memory and one GPU in one call: the host span of all
// pieces is pinned by one registration, small pieces move through one kernel launch per 131072 of
// them that reads or writes the host bytes through their mapped device address, large pieces by
// ordinary asynchronous copies. Everything runs on the calling thread's per-thread default stream,
// and the call returns once it has completed. The runtime calls go through an interface, so the
// decisions run against a fake.
#include "base/nabla-host-device.h"
#include "nabla.h"

#include <cuda_runtime_api.h>
#include <vector_types.h>

#include <cstddef>
#include <cstdint>

// A small piece has 1 to 131072 bytes; a launch takes at most 131072 descriptors; the kernel path
// needs at least 128 small pieces.
#define NABLA_CUDA_BATCH_COPY_SMALL     131072u
#define NABLA_CUDA_BATCH_COPY_MAX_BATCH 131072u
#define NABLA_CUDA_BATCH_COPY_MIN_SMALL 128u

struct nabla_cuda_batch_copy_descriptor {
    const void * src;
    void * dst;
    uint64_t size;
};
static_assert(sizeof(nabla_cuda_batch_copy_descriptor) == 24, "the kernel reads 24-byte descriptors");

// What the batched copy asks of the runtime, all on the per-thread default stream.
struct nabla_cuda_batch_copy_runtime {
    virtual ~nabla_cuda_batch_copy_runtime() = default;
    virtual cudaError_t host_register(void * host, size_t size) = 0;   // portable and mapped
    virtual cudaError_t host_device_alias(void ** device, void * host) = 0;
    virtual cudaError_t host_unregister(void * host) = 0;
    virtual void clear_error() = 0;
    virtual cudaError_t memcpy_async(void * dst, const void * src, size_t size, cudaMemcpyKind kind) = 0;
    virtual cudaError_t launch(const nabla_cuda_batch_copy_descriptor * descriptors, uint64_t n, unsigned grid_x,
                               unsigned grid_y) = 0;
    virtual cudaError_t synchronize() = 0;
    // Descriptor buffers; null when the memory cannot be had (the kernel path is then off).
    virtual void * alloc_device(int device, size_t size) = 0;
    virtual void free_device(void * ptr) = 0;
    virtual void * alloc_pinned(size_t size) = 0;
    virtual void free_pinned(void * ptr) = 0;
    virtual int multiprocessors(int device) = 0;
};

// The runtime of this process.
nabla_cuda_batch_copy_runtime & nabla_cuda_batch_copy_cuda_runtime();

// direction: cudaMemcpyHostToDevice or cudaMemcpyDeviceToHost. True when every non-empty piece was
// copied and the copies have completed; false when the call declined, having copied and
// registered nothing (the caller then copies piece by piece).
bool nabla_cuda_copy_tensor_n_with(nabla_cuda_batch_copy_runtime & rt, int device, cudaMemcpyKind direction,
                                   nabla_tensor * const * tensors, void * const * host, const size_t * offsets,
                                   const size_t * sizes, size_t n);
bool nabla_cuda_copy_tensor_n(int device, cudaMemcpyKind direction, nabla_tensor * const * tensors, void * const * host,
                              const size_t * offsets, const size_t * sizes, size_t n);

bool nabla_cuda_batch_copy_to_device(int device, nabla_tensor * const * tensors, const void * const * data,
                                     const size_t * offsets, const size_t * sizes, size_t n);
bool nabla_cuda_batch_copy_to_host(int device, nabla_tensor * const * tensors, void * const * data,
                                   const size_t * offsets, const size_t * sizes, size_t n);

// The kernel's copy unit for a descriptor: the largest of 16, 8, 4, 2 bytes dividing both
// addresses, else 1.
NABLA_HOST_DEVICE inline unsigned nabla_cuda_batch_copy_unit(const void * src, const void * dst) {
    const uintptr_t a = (uintptr_t) src | (uintptr_t) dst;
    return (a & 15) == 0 ? 16 : (a & 7) == 0 ? 8 : (a & 3) == 0 ? 4 : (a & 1) == 0 ? 2 : 1;
}

// Thread t of `stride` sharing one descriptor: whole units t, t + stride, ..., then the trailing
// size mod unit bytes one at a time.
NABLA_HOST_DEVICE inline void nabla_cuda_batch_copy_thread(const nabla_cuda_batch_copy_descriptor & d, uint64_t t,
                                                           uint64_t stride) {
    const unsigned unit = nabla_cuda_batch_copy_unit(d.src, d.dst);
    const uint64_t units = d.size / unit;
    const char * s = (const char *) d.src;
    char * o = (char *) d.dst;
    for (uint64_t u = t; u < units; u += stride) {
        switch (unit) {
            case 16: ((uint4 *) o)[u] = ((const uint4 *) s)[u]; break;
            case 8: ((uint2 *) o)[u] = ((const uint2 *) s)[u]; break;
            case 4: ((uint32_t *) o)[u] = ((const uint32_t *) s)[u]; break;
            case 2: ((uint16_t *) o)[u] = ((const uint16_t *) s)[u]; break;
            default: o[u] = s[u]; break;
        }
    }
    for (uint64_t b = units * unit + t; b < d.size; b += stride) {
        o[b] = s[b];
    }
}

// The kernel launch on the per-thread default stream (batch-copy.cu).
void nabla_cuda_batch_copy_launch(const nabla_cuda_batch_copy_descriptor * descriptors, uint64_t n, unsigned grid_x,
                                  unsigned grid_y);
