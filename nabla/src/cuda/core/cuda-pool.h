#pragma once
// Temporary device memory of the operations, per (device, stream index) of a backend context:
// a legacy pool caching up to 256 freed buffers (best fit), a virtual-memory pool used as a stack
// over one reserved address range, and a debug pool that allocates every request directly.
#include "cuda-error.h"
#include "nabla.h"

#include <cuda.h>

#include <cstddef>
#include <memory>
#include <vector>

struct nabla_backend_cuda_context;
struct nabla_cuda_device_info;

// What the pools ask of the runtime and the driver. Runtime results are cudaError_t codes, driver
// results CUresult codes.
struct nabla_cuda_pool_memory {
    virtual ~nabla_cuda_pool_memory() = default;
    virtual cudaError_t malloc(void ** ptr, size_t size, int device) = 0;   // as nabla_cuda_device_malloc
    virtual cudaError_t free(void * ptr, int device) = 0;
    virtual void clear_last_error() = 0;
    virtual cudaError_t synchronize(int device) = 0;
    virtual cudaError_t can_access_peer(int * can_access, int device, int peer) = 0;

    virtual CUresult reserve(CUdeviceptr * addr, size_t size) = 0;
    virtual CUresult address_free(CUdeviceptr addr, size_t size) = 0;
    virtual CUresult create(CUmemGenericAllocationHandle * handle, size_t size, int physical_device) = 0;
    virtual CUresult release(CUmemGenericAllocationHandle handle) = 0;
    virtual CUresult map(CUdeviceptr ptr, size_t size, CUmemGenericAllocationHandle handle) = 0;
    virtual CUresult unmap(CUdeviceptr ptr, size_t size) = 0;
    // Read-write access for each of the physical GPUs.
    virtual CUresult set_access(CUdeviceptr ptr, size_t size, const std::vector<int> & physical_ids) = 0;
};

// The runtime and driver of this process.
nabla_cuda_pool_memory & nabla_cuda_device_memory();

struct nabla_cuda_pool {
    virtual ~nabla_cuda_pool() = default;
    // Memory of at least size bytes; *actual_size is what the pool accounts for it.
    virtual void * alloc(size_t size, size_t * actual_size) = 0;
    // size is the actual size alloc reported for ptr.
    virtual void free(void * ptr, size_t size) = 0;
};

struct nabla_cuda_pool_leg : nabla_cuda_pool {
    static const int MAX_CUDA_BUFFERS = 256;

    struct nabla_cuda_buffer {
        void * ptr = nullptr;
        size_t size = 0;
    };

    nabla_backend_cuda_context * ctx;
    int device;
    nabla_cuda_buffer buffer_pool[MAX_CUDA_BUFFERS] = {};
    size_t pool_size = 0;
    nabla_cuda_pool_memory & mem;

    nabla_cuda_pool_leg(nabla_backend_cuda_context * ctx, int device, nabla_cuda_pool_memory & mem);
    ~nabla_cuda_pool_leg() override;

    void * alloc(size_t size, size_t * actual_size) override;
    void free(void * ptr, size_t size) override;
    void clear_pool();
    // Device memory went back to CUDA: the context's captured graphs may use those addresses.
    void on_memory_freed();
};

struct nabla_cuda_pool_vmm : nabla_cuda_pool {
    static const size_t CUDA_POOL_VMM_MAX_SIZE = 1ull << 35;   // 32 GiB

    int device;
    int physical_device;
    CUdeviceptr pool_addr = 0;
    size_t pool_used = 0;
    size_t pool_size = 0;
    size_t max_size = CUDA_POOL_VMM_MAX_SIZE;
    size_t granularity;
    // Every device of the process by physical id: those whose GPU may map this memory with p2p.
    std::vector<int> device_physical_ids;
    bool p2p;
    nabla_cuda_pool_memory & mem;

    nabla_cuda_pool_vmm(int device, const nabla_cuda_device_info & info, bool p2p, nabla_cuda_pool_memory & mem);
    ~nabla_cuda_pool_vmm() override;

    void * alloc(size_t size, size_t * actual_size) override;
    void free(void * ptr, size_t size) override;
};

struct nabla_cuda_pool_debug : nabla_cuda_pool {
    int device;
    size_t pool_size = 0;
    nabla_cuda_pool_memory & mem;

    nabla_cuda_pool_debug(int device, nabla_cuda_pool_memory & mem) : device(device), mem(mem) {}
    ~nabla_cuda_pool_debug() override;

    void * alloc(size_t size, size_t * actual_size) override;
    void free(void * ptr, size_t size) override;
};

// Debug pool when asked for, else a virtual-memory pool where the device supports it, else the
// legacy pool of ctx.
std::unique_ptr<nabla_cuda_pool> nabla_cuda_pool_create_with(nabla_backend_cuda_context * ctx, int device,
                                                             const nabla_cuda_device_info & info, bool debug, bool p2p,
                                                             nabla_cuda_pool_memory & mem);
std::unique_ptr<nabla_cuda_pool> nabla_cuda_pool_create(nabla_backend_cuda_context * ctx, int device);

// One temporary allocation, returned to its pool when the holder goes out of scope.
template <typename T> struct nabla_cuda_pool_alloc {
    nabla_cuda_pool * pool = nullptr;
    T * ptr = nullptr;
    size_t actual_size = 0;

    nabla_cuda_pool_alloc() = default;
    explicit nabla_cuda_pool_alloc(nabla_cuda_pool & pool) : pool(&pool) {}
    nabla_cuda_pool_alloc(nabla_cuda_pool & pool, size_t n) : pool(&pool) { alloc(n); }
    nabla_cuda_pool_alloc(const nabla_cuda_pool_alloc &) = delete;
    nabla_cuda_pool_alloc & operator=(const nabla_cuda_pool_alloc &) = delete;

    ~nabla_cuda_pool_alloc() {
        if (ptr != nullptr) {
            pool->free(ptr, actual_size);
        }
    }

    T * alloc(size_t n) {
        NABLA_ASSERT(pool != nullptr);
        NABLA_ASSERT(ptr == nullptr);
        ptr = (T *) pool->alloc(n * sizeof(T), &actual_size);
        return ptr;
    }

    T * get() { return ptr; }
};
