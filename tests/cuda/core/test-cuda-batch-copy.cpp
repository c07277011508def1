// The batched host copy without a GPU: its decisions against a fake runtime that records every
// call and moves the bytes in host memory (a mapped host address is the host address itself, the
// kernel runs its threads on the host), so each accepted request is also checked for the data it
// leaves behind.
#include "abort-capture.h"
#include "core/cuda-batch-copy.h"
#include "nabla-test-util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Stands in for the CUDA runtime that the batch copy is handed: each override counts its call and,
// where data would move, moves it at once in host memory. The two fail flags choose which mapping
// step reports an error, and nsm is the multiprocessor count the code under test sees. Counters
// never reset, so a test that wants counts from zero builds a new object.
struct fake_runtime : nabla_cuda_batch_copy_runtime {
    bool fail_register = false;
    bool fail_alias = false;
    int nsm = 4;
    int registers = 0, unregisters = 0, cleared = 0, syncs = 0, device_allocs = 0, pinned_allocs = 0;
    size_t registered_span = 0;
    int memcpys = 0;
    int descriptor_transfers = 0;
    struct launch_rec {
        uint64_t n;
        unsigned grid_x, grid_y;
        // Number of synchronize calls already made when this launch arrived, which lets a test
        // check the order of launches and waits, not just their totals.
        int syncs_before;
    };
    std::vector<launch_rec> launches;
    // Keeps each device allocation alive until the fake is destroyed. Growing the outer vector
    // moves the inner ones without changing their data pointers, so addresses handed out earlier
    // stay valid.
    std::vector<std::vector<uint8_t>> buffers;

    cudaError_t host_register(void *, size_t size) override {
        registers++;
        registered_span = size;
        return fail_register ? cudaErrorHostMemoryAlreadyRegistered : cudaSuccess;
    }
    cudaError_t host_device_alias(void ** device, void * host) override {
        if (fail_alias) {
            return cudaErrorInvalidValue;
        }
        *device = host;
        return cudaSuccess;
    }
    cudaError_t host_unregister(void *) override {
        unregisters++;
        return cudaSuccess;
    }
    void clear_error() override { cleared++; }
    cudaError_t memcpy_async(void * dst, const void * src, size_t size, cudaMemcpyKind kind) override {
        (void) kind;
        // A copy whose target is the start of the first device allocation is counted as an upload
        // of descriptors; every other copy counts as a piece. The empty check comes first because
        // buffers[0] does not exist until something is allocated.
        if (!buffers.empty() && dst == buffers[0].data()) {
            descriptor_transfers++;
        } else {
            memcpys++;
        }
        std::memcpy(dst, src, size);
        return cudaSuccess;
    }
    cudaError_t launch(const nabla_cuda_batch_copy_descriptor * d, uint64_t n, unsigned grid_x,
                       unsigned grid_y) override {
        launches.push_back({n, grid_x, grid_y, syncs});
        // Each x handles one descriptor, and the second bound keeps x from reading past the n
        // valid ones. With grid_y = 8, a descriptor is shared by 8 * 256 = 2048 threads, run here
        // one after another.
        for (unsigned x = 0; x < grid_x && x < n; ++x) {
            for (uint64_t t = 0; t < (uint64_t) grid_y * 256; ++t) {
                nabla_cuda_batch_copy_thread(d[x], t, (uint64_t) grid_y * 256);
            }
        }
        return cudaSuccess;
    }
    cudaError_t synchronize() override {
        syncs++;
        return cudaSuccess;
    }
    void * alloc_device(int, size_t size) override {
        device_allocs++;
        buffers.emplace_back(size);
        return buffers.back().data();
    }
    // Does nothing, so a test can still read the size of a buffer after the copy has returned.
    void free_device(void *) override {}
    void * alloc_pinned(size_t size) override {
        pinned_allocs++;
        staging.resize(size);
        return staging.data();
    }
    void free_pinned(void *) override {}
    int multiprocessors(int) override { return nsm; }
    // The single pinned block: another alloc_pinned resizes it and may move it, so only the latest
    // pointer can be relied on.
    std::vector<uint8_t> staging;
};

// n pieces between one host allocation and one "device" allocation, each given its size; host
// piece i at host_at[i], its tensor bytes at device offset dev_at[i].
struct request {
    std::vector<uint8_t> host, device;
    std::vector<nabla_tensor> records;
    std::vector<nabla_tensor *> tensors;
    std::vector<void *> data;
    std::vector<size_t> offsets, sizes;

    // Lays the pieces out packed on the device and host_gap bytes apart on the host. Sizes {64,
    // 64} with a gap of 10 give host offsets 0 and 74 but device offsets 0 and 64.
    request(const std::vector<size_t> & piece_sizes, size_t host_gap = 0) {
        size_t total = 0;
        for (size_t s : piece_sizes) {
            total += s + host_gap;
        }
        // The extra byte keeps both allocations non-empty when there are no pieces or all of them
        // are empty.
        host.resize(total + 1);
        device.resize(total + 1);
        for (size_t i = 0; i < host.size(); ++i) {
            host[i] = (uint8_t) (i * 7 + 1);
        }
        records.resize(piece_sizes.size());
        nabla_tensor one{};
        // All records share one base address; only the offsets tell the pieces apart.
        one.data = device.data();
        size_t h = 0, d = 0;
        for (size_t i = 0; i < piece_sizes.size(); ++i) {
            records[i] = one;
            data.push_back(host.data() + h);
            offsets.push_back(d);
            sizes.push_back(piece_sizes[i]);
            h += piece_sizes[i] + host_gap;
            d += piece_sizes[i];
        }
        // These pointers refer to elements of records, so records must not be resized afterwards.
        for (nabla_tensor & t : records) {
            tensors.push_back(&t);
        }
    }
    bool run(fake_runtime & rt, cudaMemcpyKind dir) {
        return nabla_cuda_copy_tensor_n_with(rt, 0, dir, tensors.data(), data.data(), offsets.data(), sizes.data(),
                                             sizes.size());
    }
    // Compares the two sides piece by piece, so it serves either direction despite its name, and
    // it ignores the gaps.
    bool arrived_on_device() const {
        for (size_t i = 0; i < sizes.size(); ++i) {
            if (std::memcmp(device.data() + offsets[i], data[i], sizes[i]) != 0) {
                return false;
            }
        }
        return true;
    }
};

std::vector<size_t> pieces(size_t n, size_t size) { return std::vector<size_t>(n, size); }

TEST(CudaBatchCopy, DeclinesAndAccepts) {
    std::vector<size_t> with_large = pieces(100, 4096);
    with_large[37] = 1 << 20;
    const struct {
        const char * name;
        std::vector<size_t> sizes;
        size_t host_gap;
        bool result;
        int registers, launches, memcpys;
    } rows[] = {
        {"n = 0", {}, 0, true, 0, 0, 0},
        {"all empty", pieces(5, 0), 0, true, 0, 0, 0},
        {"one piece", {4096, 0}, 0, false, 0, 0, 0},
        {"100 of 4 KiB", pieces(100, 4096), 0, false, 0, 0, 0},
        {"100 with one of 1 MiB: copies only", with_large, 0, true, 1, 0, 100},
        {"1000 of 4 KiB: one launch", pieces(1000, 4096), 0, true, 1, 1, 0},
        {"200 scattered over more than twice their size", pieces(200, 4096), 8193, false, 0, 0, 0},
        {"200 with gaps of their own size: span just within twice", pieces(200, 4096), 4096, true, 1, 1, 0},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        for (cudaMemcpyKind dir : {cudaMemcpyHostToDevice, cudaMemcpyDeviceToHost}) {
            fake_runtime rt;
            request req(r.sizes, r.host_gap);
            if (dir == cudaMemcpyDeviceToHost) {
                // the bytes start on the device
                std::copy(req.host.begin(), req.host.end(), req.device.begin());
                // Without clearing the host, the comparison would pass even if nothing had been
                // copied back.
                std::fill(req.host.begin(), req.host.end(), 0);
            }
            EXPECT_EQ(req.run(rt, dir), r.result);
            EXPECT_EQ(rt.registers, r.registers);
            // Every registration that succeeded has to be undone, whether the pieces went by
            // kernel or by direct copies.
            EXPECT_EQ(rt.unregisters, r.registers);
            EXPECT_EQ((int) rt.launches.size(), r.launches);
            EXPECT_EQ(rt.memcpys, r.memcpys);
            if (r.result && r.registers > 0) {
                EXPECT_TRUE(req.arrived_on_device()) << "direction " << (int) dir;
                EXPECT_EQ(rt.syncs, 1);
            }
            if (!r.launches) {
                EXPECT_EQ(rt.descriptor_transfers, 0);
            }
        }
    }
}

TEST(CudaBatchCopy, OneLaunchOf1000Descriptors) {
    fake_runtime rt;
    rt.nsm = 132;
    request req(pieces(1000, 4096));
    ASSERT_TRUE(req.run(rt, cudaMemcpyHostToDevice));
    EXPECT_EQ(rt.registered_span, 1000u * 4096u);
    EXPECT_EQ(rt.descriptor_transfers, 1);
    ASSERT_EQ(rt.launches.size(), 1u);
    EXPECT_EQ(rt.launches[0].grid_x, 1000u);
    // 1000 descriptors already outnumber the 132 multiprocessors, so one block each is enough.
    EXPECT_EQ(rt.launches[0].grid_y, 1u);
    // fewer descriptors than multiprocessors: enough blocks per descriptor to cover them
    fake_runtime wide;
    wide.nsm = 1000;
    request few(pieces(128, 64));
    ASSERT_TRUE(few.run(wide, cudaMemcpyHostToDevice));
    ASSERT_EQ(wide.launches.size(), 1u);
    // 1000 / 128 rounds up to 8 blocks per descriptor, giving 1024 blocks for 1000
    // multiprocessors.
    EXPECT_EQ(wide.launches[0].grid_y, 8u);
    EXPECT_TRUE(few.arrived_on_device());
}

TEST(CudaBatchCopy, ChunksOf131072WithOneSynchronisationBetween) {
    fake_runtime rt;
    request req(pieces(200000, 8));
    ASSERT_TRUE(req.run(rt, cudaMemcpyHostToDevice));
    ASSERT_EQ(rt.launches.size(), 2u);
    EXPECT_EQ(rt.launches[0].n, 131072u);
    EXPECT_EQ(rt.launches[0].grid_x, 131072u);
    // The remainder: 200000 - 131072 = 68928.
    EXPECT_EQ(rt.launches[1].n, 68928u);
    EXPECT_EQ(rt.launches[0].syncs_before, 0);
    // Both chunks use the same descriptor buffer, so the first launch must finish before the
    // second upload overwrites it.
    EXPECT_EQ(rt.launches[1].syncs_before, 1);
    EXPECT_EQ(rt.syncs, 2);   // between the chunks and at the end
    EXPECT_EQ(rt.descriptor_transfers, 2);
    EXPECT_EQ(rt.device_allocs, 1);
    // Sized for one full chunk, not for all 200000 pieces; a descriptor takes 24 bytes, two
    // addresses and a 64-bit size.
    EXPECT_EQ(rt.buffers[0].size(), 131072u * 24u);
    EXPECT_TRUE(req.arrived_on_device());
}

TEST(CudaBatchCopy, OverlapAndFailedRegistrationDecline) {
    {
        fake_runtime rt;
        request req(pieces(200, 64));
        // Piece 99 covers device bytes 6336 to 6399, and piece 100 now starts at 6399 instead of
        // 6400. The request must be turned down before any host memory is registered.
        req.offsets[100] -= 1;   // overlaps piece 99 by one byte
        EXPECT_FALSE(req.run(rt, cudaMemcpyHostToDevice));
        EXPECT_EQ(rt.registers, 0);
    }
    {
        fake_runtime rt;
        rt.fail_register = true;
        request req(pieces(200, 64));
        tarn_test::log_text_capture log;
        EXPECT_FALSE(req.run(rt, cudaMemcpyHostToDevice));
        EXPECT_EQ(rt.registers, 1);
        // Nothing was registered, so there is nothing to undo, but the error the failed call left
        // behind has to be cleared once.
        EXPECT_EQ(rt.unregisters, 0);
        EXPECT_EQ(rt.cleared, 1);
        EXPECT_EQ(rt.memcpys, 0);
        // 200 * 64 = 12800 bytes, about 0.012 MiB, printed as 0.01.
        EXPECT_NE(log.text.find("nabla_cuda_batch_copy_mapping: failed to register 0.01 MiB of pinned memory"),
                  std::string::npos)
            << log.text;
    }
    {
        // no mapped address: the kernel path is off and every piece is copied directly
        fake_runtime rt;
        rt.fail_alias = true;
        request req(pieces(200, 64));
        EXPECT_TRUE(req.run(rt, cudaMemcpyHostToDevice));
        EXPECT_EQ(rt.launches.size(), 0u);
        EXPECT_EQ(rt.memcpys, 200);
        // Registration itself succeeded here, so it still has to be released although the mapped
        // address was refused.
        EXPECT_EQ(rt.unregisters, 1);
        EXPECT_TRUE(req.arrived_on_device());
    }
}

TEST(CudaBatchCopy, CopyUnitAndTrailingBytes) {
    // The 16-byte alignment makes the offsets in the table decide the alignment of each address.
    alignas(16) uint8_t src[64], dst[64];
    for (int i = 0; i < 64; ++i) {
        // Source bytes run from 1 to 64 and are never zero, so a zero in dst means the byte was
        // not written.
        src[i] = (uint8_t) (i + 1);
    }
    const struct {
        int src_off, dst_off;
        uint64_t size;
        // The largest power of two up to 16 that divides both addresses; the size plays no part.
        // Offsets 4 and 12 give 4, and 9 bytes then make two units and one trailing byte.
        unsigned unit;
    } rows[] = {{0, 0, 17, 16}, {8, 0, 24, 8}, {4, 12, 9, 4}, {2, 6, 5, 2}, {1, 0, 33, 1}, {3, 5, 20, 1}};
    for (const auto & r : rows) {
        SCOPED_TRACE(r.src_off);
        std::memset(dst, 0, sizeof(dst));
        const nabla_cuda_batch_copy_descriptor d = {src + r.src_off, dst + r.dst_off, r.size};
        EXPECT_EQ(nabla_cuda_batch_copy_unit(d.src, d.dst), r.unit);
        for (uint64_t t = 0; t < 3; ++t) {   // three threads share the piece
            nabla_cuda_batch_copy_thread(d, t, 3);
        }
        EXPECT_EQ(std::memcmp(dst + r.dst_off, src + r.src_off, r.size), 0);
        EXPECT_EQ(dst[r.dst_off + r.size], 0);   // nothing past the piece
    }
}

TEST(CudaBatchCopy, AddressOverflowIsFatal) {
    fake_runtime rt;
    request req(pieces(2, 64));
    // Adding the 64 bytes of this piece to its address would wrap past UINTPTR_MAX. The asserted
    // form subtracts the size from the maximum instead, so the check itself cannot wrap.
    req.data[1] = (void *) (UINTPTR_MAX - 10);
    const auto res = tarn_test::run_expect_abort([&] { (void) req.run(rt, cudaMemcpyHostToDevice); });
    EXPECT_TRUE(res.aborted);
    EXPECT_TRUE(tarn_test::is_fatal_report(res.err, "NABLA_ASSERT(address <= UINTPTR_MAX - sizes[i]) failed"))
        << res.err;
}

}   // namespace
