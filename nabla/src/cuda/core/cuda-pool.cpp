/*
 * Serves temporary device memory from one of three pools, chosen by nabla_cuda_pool_create_with,
 * with CUDA calls going through a nabla_cuda_pool_memory so the pool logic does not depend on the
 * real driver. The legacy pool keeps freed buffers for reuse and drops the context's captured
 * graphs when it hands memory back to CUDA during use. The virtual-memory pool grows one mapped
 * range at its end and moves a stack pointer inside it, so its frees must mirror its allocations.
 * The size that alloc reports must come back unchanged in free, because the pools keep their
 * totals with it.
 */
#include "cuda-pool.h"

#include "cuda-context.h"
#include "cuda-device-info.h"
#include "cuda-driver.h"
#include "cuda-env.h"
#include "base/nabla-impl.h"

#include <cstring>

namespace {

constexpr double MIB = 1024.0 * 1024.0;
constexpr double GIB = 1024.0 * 1024.0 * 1024.0;

// The smallest multiple that is not below n: 130 with a multiple of 128 gives 256, and 256 stays
// 256. The multiple need not be a power of two, but it must not be zero.
size_t round_up(size_t n, size_t multiple) { return (n + multiple - 1) / multiple * multiple; }

}   // namespace

//
// Legacy pool
//

nabla_cuda_pool_leg::nabla_cuda_pool_leg(nabla_backend_cuda_context * ctx, int device, nabla_cuda_pool_memory & mem) :
    ctx(ctx), device(device), mem(mem) {}

// pool_size counts buffers handed out as well as cached ones, and clear_pool reaches only the
// cached ones. The assertion therefore fails if a caller still holds a buffer.
nabla_cuda_pool_leg::~nabla_cuda_pool_leg() {
    clear_pool();
    NABLA_ASSERT(pool_size == 0);
}

// Scans the slots for the cached buffer with the least surplus and asks CUDA only when none fits.
// With 4096, 1536 and 2048 bytes cached, a request for 1500 takes the 1536 buffer, and
// *actual_size reports 1536 rather than 1500. A reused buffer leaves pool_size alone, since it was
// counted when it was first allocated.
void * nabla_cuda_pool_leg::alloc(size_t size, size_t * actual_size) {
    // best fit among the cached buffers; the first of equal surpluses wins
    size_t best_diff = 1ull << 36;
    int ibest = -1;
    for (int i = 0; i < MAX_CUDA_BUFFERS; ++i) {
        nabla_cuda_buffer & b = buffer_pool[i];
        if (b.ptr == nullptr || b.size < size) {
            continue;
        }
        const size_t diff = b.size - size;
        if (diff < best_diff) {
            best_diff = diff;
            ibest = i;
            // An exact fit cannot be beaten, so the rest of the slots need no look.
            if (diff == 0) {
                break;
            }
        }
    }
    if (ibest != -1) {
        nabla_cuda_buffer & b = buffer_pool[ibest];
        void * ptr = b.ptr;
        *actual_size = b.size;
        // Emptying the slot passes the buffer to the caller and makes room for a later free; left
        // in place, the same memory could be handed out twice.
        b = nabla_cuda_buffer{};
        return ptr;
    }
    // a little more than asked, so that slightly larger later requests still fit
    const size_t look_ahead = round_up((size_t) (1.05 * (double) size), 256);
    // The padded size is what gets allocated and reported: a request for 1000 bytes grows to about
    // 1050 and is rounded up to 1280.
    void * ptr = nullptr;
    cudaError_t err = mem.malloc(&ptr, look_ahead, device);
    // Only running out of memory earns a second try; another error goes straight to the check
    // below.
    if (err == cudaErrorMemoryAllocation) {
        mem.clear_last_error();
        NABLA_LOG_DEBUG("CUDA pool[%d]: alloc of %.2f MiB failed, flushing %.2f MiB of cached buffers and retrying\n",
                        device, look_ahead / MIB, pool_size / MIB);
        // free() caches a buffer without waiting for the device, so queued work may still use it.
        // The device has to finish before clear_pool gives those buffers back to CUDA.
        CUDA_CHECK_AS(mem.synchronize(device), "cudaDeviceSynchronize()");
        clear_pool();
        on_memory_freed();
        err = mem.malloc(&ptr, look_ahead, device);
        if (err == cudaSuccess) {
            NABLA_LOG_DEBUG("CUDA pool[%d]: retry succeeded\n", device);
        }
    }
    // Judges the first attempt or the retry, whichever came last, so pool_size grows only after a
    // successful allocation.
    CUDA_CHECK(err);
    pool_size += look_ahead;
    *actual_size = look_ahead;
    return ptr;
}

// Puts the buffer into the first empty slot and keeps it counted in pool_size. When all slots are
// taken it goes back to CUDA instead, which lowers pool_size and invalidates the captured graphs.
void nabla_cuda_pool_leg::free(void * ptr, size_t size) {
    for (int i = 0; i < MAX_CUDA_BUFFERS; ++i) {
        nabla_cuda_buffer & b = buffer_pool[i];
        if (b.ptr == nullptr) {
            b.ptr = ptr;
            b.size = size;
            return;
        }
    }
    NABLA_LOG_DEBUG("CUDA buffer pool full, increase MAX_CUDA_BUFFERS\n");
    CUDA_CHECK_AS(mem.free(ptr, device), "cudaFree(ptr)");
    pool_size -= size;
    on_memory_freed();
}

// Returns the cached buffers to CUDA and empties their slots. It does not touch the captured
// graphs; alloc calls on_memory_freed itself afterwards, while the destructor does not.
void nabla_cuda_pool_leg::clear_pool() {
    for (int i = 0; i < MAX_CUDA_BUFFERS; ++i) {
        nabla_cuda_buffer & b = buffer_pool[i];
        if (b.ptr != nullptr) {
            CUDA_CHECK_AS(mem.free(b.ptr, device), "cudaFree(b.ptr)");
            pool_size -= b.size;
            b = nabla_cuda_buffer{};
        }
    }
}

// Drops all captured graphs of the context, because a graph replays the addresses it was captured
// with and these may now belong to nothing or to another allocation. Without a context there are
// no graphs to drop.
void nabla_cuda_pool_leg::on_memory_freed() {
    if (ctx == nullptr) {
        return;
    }
    int n_instances = 0;
    for (const auto & entry : ctx->cuda_graphs) {
        n_instances += (int) entry.second->instances.size();
    }
    if (n_instances > 0) {
        NABLA_LOG_DEBUG("CUDA pool[%d]: memory freed, %d captured CUDA graphs must be captured again\n", device,
                        n_instances);
    }
    ctx->cuda_graphs.clear();
}

//
// Virtual-memory pool
//

nabla_cuda_pool_vmm::nabla_cuda_pool_vmm(int device, const nabla_cuda_device_info & info, bool p2p,
                                         nabla_cuda_pool_memory & mem) :
    device(device),
    p2p(p2p), mem(mem) {
    // Checked first because the index is used on info.devices just below.
    NABLA_ASSERT(device >= 0 && device < info.device_count);
    physical_device = info.devices[device].physical_id;
    granularity = info.devices[device].vmm_granularity;
    for (int i = 0; i < info.device_count; ++i) {
        // Several logical devices may share one GPU, so this list can hold the same physical id
        // more than once; alloc filters the repeats.
        device_physical_ids.push_back(info.devices[i].physical_id);
    }
}

// The mapping has to go before the address range under it. The unmap covers the whole grown part
// in one call, and the range is released with max_size, which alloc has lowered to the size really
// reserved. A pool that never allocated has nothing to undo.
nabla_cuda_pool_vmm::~nabla_cuda_pool_vmm() {
    if (pool_addr != 0) {
        CU_CHECK_AS(mem.unmap(pool_addr, pool_size), "cuMemUnmap(pool_addr, pool_size)");
        CU_CHECK_AS(mem.address_free(pool_addr, max_size), "cuMemAddressFree(pool_addr, max_size)");
    }
}

// Hands out the next bytes of the range and maps more physical memory only when the free tail is
// too short. With 2 MiB mapped, 1.5 MiB used and a granularity of 2 MiB, a request for 1 MiB lacks
// 0.5 MiB, so 2 MiB more are mapped. The result starts at offset 1.5 MiB and runs across both
// mappings, which are adjacent in the address range.
void * nabla_cuda_pool_vmm::alloc(size_t size, size_t * actual_size) {
    size = round_up(size, 128);
    if (pool_size - pool_used < size) {
        const size_t reserve_size = round_up(size - (pool_size - pool_used), granularity);
        if (pool_addr == 0) {
            // the range never moves, so it is taken once; a smaller address space halves it
            CUresult err = mem.reserve(&pool_addr, max_size);
            while (err == CUDA_ERROR_OUT_OF_MEMORY) {
                const size_t half = max_size / 2;
                // Stops before the range gets too small for this request or for a single granule.
                // err then still holds the out-of-memory code, and the check after the loop
                // reports it.
                if (half < reserve_size || half < granularity) {
                    break;
                }
                max_size = half;
                err = mem.reserve(&pool_addr, max_size);
            }
            CU_CHECK(err);
            if (max_size < CUDA_POOL_VMM_MAX_SIZE) {
                NABLA_LOG_WARN("CUDA pool[%d]: reserved %.2f GiB of virtual memory instead of %.2f GiB\n", device,
                               max_size / GIB, 32.0);
            }
        }
        // The range cannot be extended once reserved, so max_size is a hard limit for the pool.
        NABLA_ASSERT(pool_size + reserve_size <= max_size);
        CUmemGenericAllocationHandle handle;
        CU_CHECK_AS(mem.create(&handle, reserve_size, physical_device), "cuMemCreate(&handle, reserve_size, &prop, 0)");
        // New memory is mapped right behind the old, which keeps the range contiguous and earlier
        // pointers valid.
        const CUdeviceptr start_ptr = pool_addr + pool_size;
        CU_CHECK_AS(mem.map(start_ptr, reserve_size, handle), "cuMemMap(start_ptr, reserve_size, 0, handle, 0)");
        // the mapping keeps the memory alive until it is unmapped
        CU_CHECK_AS(mem.release(handle), "cuMemRelease(handle)");
        // Freshly mapped memory is not accessible to any GPU until access is set, not even to the
        // one that holds it.
        if (!p2p) {
            CU_CHECK_AS(mem.set_access(start_ptr, reserve_size, {physical_device}),
                        "cuMemSetAccess(start_ptr, reserve_size, &access, 1)");
        } else {
            std::vector<int> access;
            bool seen[NABLA_CUDA_MAX_DEVICES] = {};
            for (int id_physical : device_physical_ids) {
                // Lists each GPU once: physical ids 0, 0, 1 on a pool of GPU 0 give the list 0, 1
                // if GPU 1 can reach GPU 0.
                if (seen[id_physical]) {
                    continue;
                }
                bool qualifies = id_physical == physical_device;
                if (!qualifies) {
                    int can_access_peer = 0;
                    CUDA_CHECK_AS(mem.can_access_peer(&can_access_peer, id_physical, physical_device),
                                  "cudaDeviceCanAccessPeer(&can_access_peer, id_physical, physical_device)");
                    qualifies = can_access_peer != 0;
                }
                if (qualifies) {
                    seen[id_physical] = true;
                    access.push_back(id_physical);
                }
            }
            CU_CHECK_AS(mem.set_access(start_ptr, reserve_size, access),
                        "cuMemSetAccess(start_ptr, reserve_size, access_descs.data(), access_descs.size())");
        }
        pool_size += reserve_size;
    }
    NABLA_ASSERT(pool_addr != 0);
    void * ptr = (void *) (uintptr_t) (pool_addr + pool_used);
    *actual_size = size;
    pool_used += size;
    return ptr;
}

// Moves the stack pointer back and checks that it lands on ptr. After allocations of 128 and 256
// bytes pool_used is 384; freeing the second gives 128, its own offset, while freeing the first
// one first would give 256 and fail. The memory stays mapped for later requests.
void nabla_cuda_pool_vmm::free(void * ptr, size_t size) {
    pool_used -= size;
    // frees come in exactly the reverse order of the allocations (the text is the reported one)
    // clang-format off
    NABLA_ASSERT(ptr == (void *) ((char *)(pool_addr) + pool_used));
    // clang-format on
}

//
// Debug pool
//

nabla_cuda_pool_debug::~nabla_cuda_pool_debug() { NABLA_ASSERT(pool_size == 0); }

// Passes each request to CUDA with its exact size, with no padding or reuse. pool_size is only a
// balance, which the destructor expects to be zero.
void * nabla_cuda_pool_debug::alloc(size_t size, size_t * actual_size) {
    void * ptr = nullptr;
    CUDA_CHECK_AS(mem.malloc(&ptr, size, device), "nabla_cuda_device_malloc(&ptr, size, device)");
    *actual_size = size;
    pool_size += size;
    return ptr;
}

void nabla_cuda_pool_debug::free(void * ptr, size_t size) {
    CUDA_CHECK_AS(mem.free(ptr, device), "cudaFree(ptr)");
    pool_size -= size;
}

//
// Choice and the process's memory
//

std::unique_ptr<nabla_cuda_pool> nabla_cuda_pool_create_with(nabla_backend_cuda_context * ctx, int device,
                                                             const nabla_cuda_device_info & info, bool debug, bool p2p,
                                                             nabla_cuda_pool_memory & mem) {
    // Debug wins over the device's abilities, so info is not consulted for it.
    if (debug) {
        return std::make_unique<nabla_cuda_pool_debug>(device, mem);
    }
    NABLA_ASSERT(device >= 0 && device < info.device_count);
    if (info.devices[device].vmm) {
        return std::make_unique<nabla_cuda_pool_vmm>(device, info, p2p, mem);
    }
    return std::make_unique<nabla_cuda_pool_leg>(ctx, device, mem);
}

std::unique_ptr<nabla_cuda_pool> nabla_cuda_pool_create(nabla_backend_cuda_context * ctx, int device) {
    return nabla_cuda_pool_create_with(ctx, device, nabla_cuda_info(), nabla_cuda_env_pool_debug(),
                                       nabla_cuda_env_p2p(), nabla_cuda_device_memory());
}

namespace {

// Forwards the pools' requests to the CUDA runtime and the loaded driver API. It holds no state of
// its own, so one instance can serve all pools.
struct device_memory : nabla_cuda_pool_memory {
    cudaError_t malloc(void ** ptr, size_t size, int device) override {
        return nabla_cuda_device_malloc(ptr, size, device);
    }

    cudaError_t free(void * ptr, int device) override {
        nabla_cuda_set_device(device);
        return cudaFree(ptr);
    }

    void clear_last_error() override { (void) cudaGetLastError(); }

    cudaError_t synchronize(int device) override {
        // cudaDeviceSynchronize waits for the current device, so the wanted one has to be made
        // current first.
        nabla_cuda_set_device(device);
        return cudaDeviceSynchronize();
    }

    cudaError_t can_access_peer(int * can_access, int device, int peer) override {
        return cudaDeviceCanAccessPeer(can_access, device, peer);
    }

    CUresult reserve(CUdeviceptr * addr, size_t size) override {
        return nabla_cuda_driver().mem_address_reserve(addr, size, 0, 0, 0);
    }

    CUresult address_free(CUdeviceptr addr, size_t size) override {
        return nabla_cuda_driver().mem_address_free(addr, size);
    }

    CUresult create(CUmemGenericAllocationHandle * handle, size_t size, int physical_device) override {
        CUmemAllocationProp prop;
        // Cleared first, so that the fields not set below reach the driver as zero.
        memset(&prop, 0, sizeof(prop));
        prop.type = CU_MEM_ALLOCATION_TYPE_PINNED;
        prop.location.type = CU_MEM_LOCATION_TYPE_DEVICE;
        prop.location.id = physical_device;
        return nabla_cuda_driver().mem_create(handle, size, &prop, 0);
    }

    CUresult release(CUmemGenericAllocationHandle handle) override { return nabla_cuda_driver().mem_release(handle); }

    CUresult map(CUdeviceptr ptr, size_t size, CUmemGenericAllocationHandle handle) override {
        return nabla_cuda_driver().mem_map(ptr, size, 0, handle, 0);
    }

    CUresult unmap(CUdeviceptr ptr, size_t size) override { return nabla_cuda_driver().mem_unmap(ptr, size); }

    CUresult set_access(CUdeviceptr ptr, size_t size, const std::vector<int> & physical_ids) override {
        std::vector<CUmemAccessDesc> descs;
        for (int id : physical_ids) {
            CUmemAccessDesc d = {};
            d.location.type = CU_MEM_LOCATION_TYPE_DEVICE;
            d.location.id = id;
            d.flags = CU_MEM_ACCESS_FLAGS_PROT_READWRITE;
            descs.push_back(d);
        }
        return nabla_cuda_driver().mem_set_access(ptr, size, descs.data(), descs.size());
    }
};

}   // namespace

// Created on the first call and kept until the process ends, since pools store a reference to it.
nabla_cuda_pool_memory & nabla_cuda_device_memory() {
    static device_memory mem;
    return mem;
}
