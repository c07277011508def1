// The batched host copy on the emulator: the backend's decisions (nabla_cuda_copy_tensor_n_with)
// over a runtime whose launch is the emulated kernel and whose host mapping is the host buffer
// itself, in both directions, with small pieces at every alignment (16, 8, 4, 2 and 1-byte units)
// beside a large piece, over an even and an odd count of pieces; every destination byte is checked,
// the untouched ones too.
#include "core/cuda-batch-copy.h"
#include "family-test.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

// The runtime with host memory for device memory: copies are plain copies, the launch is emulated.
struct host_runtime : nabla_cuda_batch_copy_runtime {
    int launches = 0;
    cudaError_t host_register(void *, size_t) override { return cudaSuccess; }
    cudaError_t host_device_alias(void ** device, void * host) override {
        *device = host;
        return cudaSuccess;
    }
    cudaError_t host_unregister(void *) override { return cudaSuccess; }
    void clear_error() override {}
    cudaError_t memcpy_async(void * dst, const void * src, size_t size, cudaMemcpyKind) override {
        std::memcpy(dst, src, size);
        return cudaSuccess;
    }
    cudaError_t launch(const nabla_cuda_batch_copy_descriptor * d, uint64_t n, unsigned gx, unsigned gy) override {
        ++launches;
        nabla_cuda_batch_copy_launch(d, n, gx, gy);
        return cudaSuccess;
    }
    cudaError_t synchronize() override { return cudaSuccess; }
    void * alloc_device(int, size_t size) override { return std::malloc(size); }
    void free_device(void * p) override { std::free(p); }
    void * alloc_pinned(size_t size) override { return std::malloc(size); }
    void free_pinned(void * p) override { std::free(p); }
    int multiprocessors(int) override { return 2; }
};

// A block a small piece: an even count of them would hide a block that copied its neighbour's.
struct batch_case {
    const char * name;
    size_t n_small;   // the kernel's pieces, one large piece besides
};

TEST(CudaEmuBatchCopy, BothDirectionsEveryAlignment) {
    const batch_case cases[] = {
        {"160 small pieces", 160},
        {"161 small pieces: an odd grid", 161},
    };
    for (const batch_case & r : cases) {
        SCOPED_TRACE(r.name);
        std::mt19937 rng(61);
        const size_t n_small = r.n_small;
        std::vector<size_t> sizes, host_at, dev_at;
        size_t host_bytes = 0, dev_bytes = 64;
        for (size_t i = 0; i < n_small + 1; ++i) {
            const size_t size = i == n_small / 2 ? NABLA_CUDA_BATCH_COPY_SMALL + 77 : 1 + rng() % 300;
            const size_t skew = i % 5 == 0 ? 0 : i % 5 == 1 ? 8 : i % 5 == 2 ? 4 : i % 5 == 3 ? 2 : 1;
            host_bytes = (host_bytes + 15) / 16 * 16 + skew;
            dev_bytes = (dev_bytes + 15) / 16 * 16 + skew + 16;
            sizes.push_back(size);
            host_at.push_back(host_bytes);
            dev_at.push_back(dev_bytes);
            host_bytes += size;
            dev_bytes += size;
        }
        alignas(16) static uint8_t tensor_bytes[1 << 20];
        std::vector<uint8_t> host(host_bytes + 16);
        nabla_tensor tensor = {};
        tensor.data = tensor_bytes;
        ASSERT_LE(dev_bytes, sizeof(tensor_bytes));
        std::vector<nabla_tensor *> tensors(sizes.size(), &tensor);
        for (cudaMemcpyKind dir : {cudaMemcpyHostToDevice, cudaMemcpyDeviceToHost}) {
            SCOPED_TRACE(dir == cudaMemcpyHostToDevice ? "to the device" : "to the host");
            const bool to_host = dir == cudaMemcpyDeviceToHost;
            std::vector<uint8_t> src(to_host ? dev_bytes : host.size());
            for (uint8_t & b : src) {
                b = (uint8_t) rng();
            }
            std::vector<void *> hosts;
            for (size_t at : host_at) {
                hosts.push_back(host.data() + at);
            }
            uint8_t * dst = to_host ? host.data() : tensor_bytes;
            const size_t dst_bytes = to_host ? host.size() : dev_bytes;
            // what the copies must leave: the pieces' source bytes over a poisoned destination
            std::vector<uint8_t> want(dst_bytes, 0xff);
            for (size_t i = 0; i < sizes.size(); ++i) {
                const size_t from = to_host ? dev_at[i] : host_at[i], to = to_host ? host_at[i] : dev_at[i];
                std::memcpy(want.data() + to, src.data() + from, sizes[i]);
            }
            host_runtime rt;
            const std::vector<std::vector<uint8_t>> runs = emu_test::emulate(dst, dst_bytes, [&] {
                std::memcpy(to_host ? tensor_bytes : host.data(), src.data(), src.size());
                ASSERT_TRUE(nabla_cuda_copy_tensor_n_with(rt, 0, dir, tensors.data(), hosts.data(), dev_at.data(),
                                                          sizes.data(), sizes.size()));
            });
            EXPECT_EQ(rt.launches, 3);   // one kernel launch a schedule
            for (const std::vector<uint8_t> & r : runs) {
                EXPECT_TRUE(r == want);
            }
        }
    }
}

}   // namespace
