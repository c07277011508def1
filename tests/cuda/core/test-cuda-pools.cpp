// Device memory pools against a fake allocator: the legacy pool's best fit, look-ahead sizes,
// full table and out-of-memory retry, the virtual-memory stack and its reservation, the debug
// pool, the pool choice, the holder and the environment switches.
#include "core/cuda-context.h"
#include "core/cuda-env.h"
#include "core/cuda-pool.h"
#include "cuda-fake-probe.h"
#include "nabla-test-util.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Runs the pools against fake_memory, which implements both the plain allocator calls and the
// virtual-memory driver calls and records sizes and call counts. Device properties come from the
// normal discovery code fed by a fake probe. The pools work through the fake they were given, so
// it is declared before the pool and outlives it. Buffers go back with the actual size that alloc
// reported, and before the pool is destroyed, because the legacy and debug pools assert on
// outstanding bytes. Cases that must abort run inside lambdas handed to expect_abort.
constexpr size_t GIB = 1ull << 30;

// Device memory as a counter: addresses are handed out in order and never reused.
struct fake_memory : nabla_cuda_pool_memory {
    // The start is not zero, so no buffer has a null address, and the extra 4096 bytes added per
    // allocation keep neighbouring buffers from touching.
    uintptr_t next = 0x100000;
    // All bits set means no limit in practice. A test lowers it to make malloc fail, and it is
    // compared with the bytes currently live.
    size_t limit = ~(size_t) 0;
    size_t used = 0;
    std::map<void *, size_t> live;
    int mallocs = 0, frees = 0, syncs = 0, cleared = 0;
    // the driver side
    size_t max_reserve = ~(size_t) 0;
    std::vector<size_t> reserve_sizes;
    std::vector<size_t> created;
    std::vector<std::vector<int>> access;
    std::map<std::pair<int, int>, int> peers;   // (device, peer) -> can access

    cudaError_t malloc(void ** ptr, size_t size, int) override {
        ++mallocs;
        // A refused request has already been counted in mallocs but leaves *ptr, used and live as
        // they were.
        if (used + size > limit) {
            return cudaErrorMemoryAllocation;
        }
        *ptr = (void *) next;
        next += size + 4096;
        used += size;
        live[*ptr] = size;
        return cudaSuccess;
    }
    cudaError_t free(void * ptr, int) override {
        ++frees;
        auto it = live.find(ptr);
        // An unknown pointer still counts as a free and reports success, so tests look at live as
        // well as at frees.
        if (it != live.end()) {
            used -= it->second;
            live.erase(it);
        }
        return cudaSuccess;
    }
    void clear_last_error() override { ++cleared; }
    cudaError_t synchronize(int) override {
        ++syncs;
        return cudaSuccess;
    }
    // A pair that was never entered reads as 0, meaning no access. The order of the pair matters:
    // {2, 1} says nothing about {1, 2}.
    cudaError_t can_access_peer(int * can, int device, int peer) override {
        *can = peers[{device, peer}];
        return cudaSuccess;
    }
    CUresult reserve(CUdeviceptr * addr, size_t size) override {
        // The size is recorded before the check, so refused attempts show up in the list too.
        reserve_sizes.push_back(size);
        if (size > max_reserve) {
            return CUDA_ERROR_OUT_OF_MEMORY;
        }
        *addr = 0x7f0000000000ull;
        return CUDA_SUCCESS;
    }
    CUresult address_free(CUdeviceptr, size_t) override { return CUDA_SUCCESS; }
    CUresult create(CUmemGenericAllocationHandle * handle, size_t size, int) override {
        // The handle is the number of pieces created so far, which makes handles distinct and
        // never zero.
        created.push_back(size);
        *handle = created.size();
        return CUDA_SUCCESS;
    }
    CUresult release(CUmemGenericAllocationHandle) override { return CUDA_SUCCESS; }
    CUresult map(CUdeviceptr, size_t, CUmemGenericAllocationHandle) override { return CUDA_SUCCESS; }
    CUresult unmap(CUdeviceptr, size_t) override { return CUDA_SUCCESS; }
    CUresult set_access(CUdeviceptr, size_t, const std::vector<int> & ids) override {
        access.push_back(ids);
        return CUDA_SUCCESS;
    }
};

// Puts buffers of the given sizes into the pool's table as if they had been allocated and freed.
std::vector<void *> seed(nabla_cuda_pool_leg & pool, fake_memory & mem, const std::vector<size_t> & sizes) {
    std::vector<void *> ptrs;
    for (size_t s : sizes) {
        void * p = nullptr;
        mem.malloc(&p, s, 0);
        // pool_size covers cached as well as handed-out bytes. These buffers bypass pool.alloc, so
        // their bytes are added by hand; otherwise the total would no longer return to zero when
        // the pool is destroyed.
        pool.pool_size += s;
        pool.free(p, s);
        // A fresh pool fills its table from the start, so an index into ptrs is also the slot
        // number in buffer_pool. BestFit relies on this.
        ptrs.push_back(p);
    }
    return ptrs;
}

nabla_cuda_device_info one_device(bool vmm, size_t granularity) {
    tarn_test::fake_probe probe;
    probe.gpus = {tarn_test::make_gpu("GPU", 8, 9, 8192)};
    probe.gpus[0].vmm = vmm;
    probe.gpus[0].granularity = granularity;
    return nabla_cuda_discover(probe, nullptr, false);
}

TEST(CudaPoolLegacy, BestFit) {
    struct row {
        const char * name;
        std::vector<size_t> cached;
        size_t request;
        int index;   // which cached buffer comes back; -1: a new one
        size_t actual;
    };
    // For 1050 the 1000-byte buffer is too small and both 1100-byte ones leave 50 bytes over, so
    // the earlier one, slot 1, is taken. New buffers are multiples of 256 with some headroom: 1000
    // would round to 1024 but gets 1280, and 4096 is already a multiple yet gets 4352.
    const row rows[] = {
        {"smallest_surplus_first_of_equals", {1000, 1100, 1100}, 1050, 1, 1100},
        {"exact_fit_taken_at_once", {1100, 1000, 1000}, 1000, 1, 1000},
        {"nothing_large_enough", {1000, 900}, 1001, -1, 1280},
        {"fresh_1000_bytes", {}, 1000, -1, 1280},
        {"fresh_1_byte", {}, 1, -1, 256},
        {"fresh_rounds_look_ahead_up", {}, 4096, -1, 4352},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        fake_memory mem;
        nabla_cuda_pool_leg pool(nullptr, 0, mem);
        std::vector<void *> ptrs = seed(pool, mem, r.cached);
        // Taken after seeding, so it includes the cached bytes. Reuse must leave the total alone,
        // while a new buffer adds its actual size.
        const size_t before = pool.pool_size;
        size_t actual = 0;
        void * p = pool.alloc(r.request, &actual);
        EXPECT_EQ(actual, r.actual);
        if (r.index >= 0) {
            EXPECT_EQ(p, ptrs[r.index]);
            EXPECT_EQ(pool.pool_size, before);
            // The slot is emptied on reuse, so the same buffer cannot be handed out twice.
            EXPECT_EQ(pool.buffer_pool[r.index].ptr, nullptr);
        } else {
            EXPECT_EQ(pool.pool_size, before + r.actual);
            EXPECT_EQ(mem.live.at(p), r.actual);
        }
        // The buffer has to come back before the pool goes out of scope, or the destructor's
        // pool_size check would abort the test.
        pool.free(p, actual);
    }
}

TEST(CudaPoolLegacy, FullTableFreesOnTheDeviceAndDropsGraphs) {
    fake_memory mem;
    nabla_backend_cuda_context ctx(0);
    // The graph's content does not matter. It is there so the test can see the context's graphs
    // being dropped once a buffer goes back to the device.
    ctx.cuda_graphs[7] = std::make_unique<nabla_cuda_graph>();
    {
        nabla_cuda_pool_leg pool(&ctx, 0, mem);
        // This fills every slot of the table, and the zero frees checked next show that all of the
        // buffers were cached.
        seed(pool, mem, std::vector<size_t>(nabla_cuda_pool_leg::MAX_CUDA_BUFFERS, 512));
        EXPECT_EQ(mem.frees, 0);
        void * extra = nullptr;
        mem.malloc(&extra, 768, 0);
        pool.pool_size += 768;
        tarn_test::log_text_capture log;
        pool.free(extra, 768);
        EXPECT_NE(log.text.find("CUDA buffer pool full, increase MAX_CUDA_BUFFERS\n"), std::string::npos) << log.text;
        EXPECT_EQ(mem.frees, 1);
        EXPECT_EQ(mem.live.count(extra), 0u);
        // Only the 256 cached buffers of 512 bytes remain, 131072 bytes in all. The 768 bytes of
        // the extra buffer were taken off when it went to the device.
        EXPECT_EQ(pool.pool_size, 256u * 512);
        EXPECT_TRUE(ctx.cuda_graphs.empty());
    }
    EXPECT_TRUE(mem.live.empty());   // the destructor returned the cached buffers
}

TEST(CudaPoolLegacy, OutOfMemoryFlushesCachedBuffersOnceAndRetries) {
    fake_memory mem;
    nabla_backend_cuda_context ctx(0);
    ctx.cuda_graphs[1] = std::make_unique<nabla_cuda_graph>();
    nabla_cuda_pool_leg pool(&ctx, 0, mem);
    size_t a1, a2, a3;
    void * kept = pool.alloc(1000, &a1);
    void * cached = pool.alloc(2000, &a2);
    pool.free(cached, a2);
    // a1 is 1280, so the limit is 5376 bytes. With the cached buffer still live the total would be
    // at least 1280 + 2000 + 3000 = 6280, which fails; without it the request fits beside the kept
    // buffer.
    mem.limit = a1 + 4096;   // room for the request only once the cached buffer is gone
    tarn_test::log_text_capture log;
    void * p = pool.alloc(3000, &a3);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(mem.syncs, 1);
    EXPECT_EQ(mem.cleared, 1);
    EXPECT_EQ(mem.live.count(cached), 0u);   // cached buffer freed
    EXPECT_EQ(mem.live.count(kept), 1u);     // the handed-out one stays
    EXPECT_TRUE(ctx.cuda_graphs.empty());
    // The flushed buffer's bytes have left the total, so only the two handed-out buffers are
    // counted.
    EXPECT_EQ(pool.pool_size, a1 + a3);
    // The sizes are a few thousand bytes, which print as 0.00 at two decimals of a MiB.
    EXPECT_NE(
        log.text.find("CUDA pool[0]: alloc of 0.00 MiB failed, flushing 0.00 MiB of cached buffers and retrying\n"),
        std::string::npos)
        << log.text;
    EXPECT_NE(log.text.find("CUDA pool[0]: retry succeeded\n"), std::string::npos);
    pool.free(kept, a1);
    pool.free(p, a3);
}

TEST(CudaPoolLegacy, SecondFailureIsFatal) {
    tarn_test::expect_abort(
        [] {
            fake_memory mem;
            nabla_cuda_pool_leg pool(nullptr, 0, mem);
            // The limit is below any size the pool would ask for and nothing is cached to flush,
            // so the retry fails as well.
            mem.limit = 100;
            size_t actual;
            pool.alloc(1000, &actual);
        },
        "  err\n");
}

TEST(CudaPoolLegacy, BufferStillHandedOutAtDestructionIsFatal) {
    tarn_test::expect_abort(
        [] {
            fake_memory mem;
            auto * pool = new nabla_cuda_pool_leg(nullptr, 0, mem);
            size_t actual;
            pool->alloc(1000, &actual);
            // The destructor can return only what is in its table. The buffer handed out above is
            // not there, so its bytes remain in pool_size and the assertion fires.
            delete pool;
        },
        "NABLA_ASSERT(pool_size == 0) failed");
}

TEST(CudaPoolVmm, StackOfGranularPieces) {
    fake_memory mem;
    nabla_cuda_pool_vmm pool(0, one_device(true, 2 << 20), false, mem);
    size_t a1 = 0, a2 = 0;
    void * p1 = pool.alloc(100, &a1);
    void * p2 = pool.alloc(200, &a2);
    // Sizes are rounded up to multiples of 128: 100 becomes 128 and 200 becomes 256. The second
    // piece therefore starts at offset 128, and the next free offset is 384.
    EXPECT_EQ((uintptr_t) p1, (uintptr_t) pool.pool_addr);
    EXPECT_EQ((uintptr_t) p2, (uintptr_t) pool.pool_addr + 128);
    EXPECT_EQ(a1, 128u);
    EXPECT_EQ(a2, 256u);
    EXPECT_EQ(mem.reserve_sizes, std::vector<size_t>{32 * GIB});
    EXPECT_EQ(mem.created, std::vector<size_t>{2u << 20});   // one granule holds both
    // Access is set once for the one granule that was mapped, not once for each piece cut from it.
    ASSERT_EQ(mem.access.size(), 1u);
    EXPECT_EQ(mem.access[0], std::vector<int>{0});
    size_t a3 = 0;
    // The first granule has 2097152 - 384 = 2096768 bytes left and 3145728 are wanted, so 1048960
    // are missing. That rounds up to one more 2 MiB granule, and the piece spans both.
    void * p3 = pool.alloc(3u << 20, &a3);   // grows by the missing bytes, in granules
    EXPECT_EQ((uintptr_t) p3, (uintptr_t) pool.pool_addr + 384);
    EXPECT_EQ(mem.created.back(), 2u << 20);   // 3 MiB less the 2 MiB - 384 bytes still free
    EXPECT_EQ(pool.pool_size, 4u << 20);
    // Pieces go back in reverse order of allocation, because the pool keeps only the top of its
    // stack and accepts only the topmost piece.
    pool.free(p3, a3);
    pool.free(p2, a2);
    pool.free(p1, a1);
    EXPECT_EQ(pool.pool_used, 0u);
}

TEST(CudaPoolVmm, FreeOutOfOrderIsFatal) {
    tarn_test::expect_abort(
        [] {
            fake_memory mem;
            nabla_cuda_pool_vmm pool(0, one_device(true, 2 << 20), false, mem);
            size_t a1, a2;
            void * p1 = pool.alloc(100, &a1);
            pool.alloc(200, &a2);
            // The second piece is still on top. Taking 128 off the 384 bytes in use leaves 256,
            // but p1 sits at offset 0, so the address check fails.
            pool.free(p1, a1);
        },
        "NABLA_ASSERT(ptr == (void *) ((char *)(pool_addr) + pool_used)) failed");
}

TEST(CudaPoolVmm, ReservationHalvesWithWarning) {
    fake_memory mem;
    mem.max_reserve = 8 * GIB;
    nabla_cuda_pool_vmm pool(0, one_device(true, 2 << 20), false, mem);
    // The address range is reserved by the first alloc and not by the constructor, so a capture
    // started here still sees the warning.
    tarn_test::log_text_capture log;
    size_t actual;
    void * p = pool.alloc(1000, &actual);
    // The fake refuses 32 and 16 GiB and accepts 8. The pool then keeps the smaller size as its
    // max_size.
    EXPECT_EQ(mem.reserve_sizes, (std::vector<size_t>{32 * GIB, 16 * GIB, 8 * GIB}));
    EXPECT_EQ(pool.max_size, 8 * GIB);
    EXPECT_NE(log.text.find("CUDA pool[0]: reserved 8.00 GiB of virtual memory instead of 32.00 GiB\n"),
              std::string::npos)
        << log.text;
    pool.free(p, actual);
}

TEST(CudaPoolVmm, PeersGetAccessWithP2p) {
    tarn_test::fake_probe probe;
    probe.gpus = {tarn_test::make_gpu("A", 8, 9, 8192), tarn_test::make_gpu("B", 8, 9, 8192),
                  tarn_test::make_gpu("C", 8, 9, 8192)};
    for (auto & g : probe.gpus) {
        g.vmm = true;
        g.granularity = 2 << 20;
    }
    // Six devices are spread over three GPUs in turn, so device 4 lands on GPU 4 % 3 = 1.
    const nabla_cuda_device_info info = nabla_cuda_discover(probe, "6", false);
    fake_memory mem;
    mem.peers[{2, 1}] = 1;                          // GPU 2 reaches GPU 1, GPU 0 does not
    nabla_cuda_pool_vmm pool(4, info, true, mem);   // device 4 runs on GPU 1
    size_t actual;
    void * p = pool.alloc(64, &actual);
    ASSERT_EQ(mem.access.size(), 1u);
    // The list holds GPU numbers, not device numbers: the GPU that owns the memory, then the peer
    // that can reach it.
    EXPECT_EQ(mem.access[0], (std::vector<int>{1, 2}));
    pool.free(p, actual);
}

TEST(CudaPoolDebug, ExactSizes) {
    fake_memory mem;
    nabla_cuda_pool_debug pool(0, mem);
    size_t a1, a2;
    void * p1 = pool.alloc(1000, &a1);
    void * p2 = pool.alloc(1, &a2);
    EXPECT_EQ(a1, 1000u);
    EXPECT_EQ(a2, 1u);
    EXPECT_EQ(mem.live.at(p1), 1000u);
    // The debug pool does not round, so the total is exactly 1000 + 1.
    EXPECT_EQ(pool.pool_size, 1001u);
    pool.free(p1, a1);   // any order
    pool.free(p2, a2);
    // Nothing is cached here: a freed buffer goes straight back to the device, while the pool
    // still exists.
    EXPECT_TRUE(mem.live.empty());
    tarn_test::expect_abort(
        [] {
            fake_memory mem2;
            auto * leaked = new nabla_cuda_pool_debug(0, mem2);
            size_t a;
            leaked->alloc(10, &a);
            delete leaked;
        },
        "NABLA_ASSERT(pool_size == 0) failed");
}

TEST(CudaPool, KindChoice) {
    fake_memory mem;
    const nabla_cuda_device_info vmm = one_device(true, 2 << 20);
    const nabla_cuda_device_info plain = one_device(false, 0);
    // The debug switch wins even on a GPU with virtual-memory support. Without it that support
    // selects the virtual-memory pool, and a GPU lacking it gets the legacy one. Each pool lives
    // until the end of its expression, which is long enough for the type check.
    EXPECT_NE(
        dynamic_cast<nabla_cuda_pool_debug *>(nabla_cuda_pool_create_with(nullptr, 0, vmm, true, false, mem).get()),
        nullptr);
    EXPECT_NE(
        dynamic_cast<nabla_cuda_pool_vmm *>(nabla_cuda_pool_create_with(nullptr, 0, vmm, false, false, mem).get()),
        nullptr);
    EXPECT_NE(
        dynamic_cast<nabla_cuda_pool_leg *>(nabla_cuda_pool_create_with(nullptr, 0, plain, false, false, mem).get()),
        nullptr);
}

TEST(CudaPool, Holder) {
    fake_memory mem;
    nabla_cuda_pool_debug pool(0, mem);
    {
        // A holder that never allocated must not free anything, which is why a single free is
        // expected after the block.
        nabla_cuda_pool_alloc<float> unused(pool);
        nabla_cuda_pool_alloc<float> held(pool, 10);
        // The count is in elements: 10 floats of 4 bytes make 40 bytes, and the debug pool adds
        // nothing.
        EXPECT_EQ(held.actual_size, 40u);
        EXPECT_EQ(pool.pool_size, 40u);
    }
    EXPECT_EQ(pool.pool_size, 0u);
    EXPECT_EQ(mem.frees, 1);
    // A holder owns at most one buffer. A second alloc would overwrite the pointer to the first,
    // which could then never be returned.
    tarn_test::expect_abort(
        [] {
            fake_memory m;
            nabla_cuda_pool_debug p(0, m);
            nabla_cuda_pool_alloc<int32_t> twice(p);
            twice.alloc(1);
            twice.alloc(1);
        },
        "NABLA_ASSERT(ptr == nullptr) failed");
    // A default-constructed holder has no pool and must be given one before it can allocate.
    tarn_test::expect_abort([] { nabla_cuda_pool_alloc<int32_t>().alloc(1); }, "NABLA_ASSERT(pool != nullptr) failed");
}

TEST(CudaPool, EnvironmentSwitches) {
    const struct {
        const char * value;
        bool set;
        bool nonzero;
    } rows[] = {
        {nullptr, false, false}, {"", true, false}, {"0", true, false},
        {"abc", true, false},    {"1", true, true}, {"12x", true, true},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.value ? r.value : "unset");
        // Being set is enough here whatever the text says, so a value of "0" still switches this
        // one on.
        EXPECT_EQ(nabla_cuda_env_is_set(r.value), r.set);           // NABLA_CUDA_P2P
        // Here the leading number decides: "12x" reads as 12 and counts, while "abc" has no number
        // and does not.
        EXPECT_EQ(nabla_cuda_env_is_nonzero(r.value), r.nonzero);   // NABLA_CUDA_POOL_DEBUG and the others
    }
}

}   // namespace
