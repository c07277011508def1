// The backend context without a GPU: its name, the cuBLAS workspace rule, nothing created at
// construction (so a fresh context is destroyed without any CUDA call), and the destructor
// waiting for graph captures that other threads have in progress.
#include "core/cuda-context.h"
#include "poll-until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(CudaContext, NameAndEmptyTables) {
    nabla_backend_cuda_context ctx(12);
    EXPECT_EQ(ctx.name, "CUDA12");
    EXPECT_EQ(ctx.device, 12);
    EXPECT_EQ(ctx.curr_stream_no, 0);
    EXPECT_EQ(ctx.copy_event, nullptr);
    for (int i = 0; i < NABLA_CUDA_MAX_DEVICES; ++i) {
        EXPECT_EQ(ctx.cublas_workspace_sizes[i], 0u);
        EXPECT_EQ(ctx.cublaslt_handles[i], nullptr);
        for (int j = 0; j < NABLA_CUDA_MAX_STREAMS; ++j) {
            EXPECT_EQ(ctx.streams[i][j], nullptr);
            EXPECT_EQ(ctx.cublas_handles[i][j], nullptr);
            EXPECT_EQ(ctx.cublas_workspaces[i][j], nullptr);
            EXPECT_EQ(ctx.pools[i][j], nullptr);
        }
    }
    EXPECT_TRUE(ctx.cuda_graphs.empty());
    EXPECT_EQ(ctx.graph_cache_next_sweep_us, 0);
    EXPECT_EQ(ctx.graph_cache_last_access_us, 0);
}

TEST(CudaContext, CublasWorkspaceSize) {
    const struct {
        int cc;
        size_t size;
    } rows[] = {{750, 4194304}, {890, 4194304}, {900, 33554432}, {1200, 33554432}};
    for (const auto & r : rows) {
        EXPECT_EQ(nabla_cuda_cublas_workspace_size(r.cc), r.size) << r.cc;
    }
}

TEST(CudaContext, DestructorWaitsForOtherThreadsCaptures) {
    nabla_cuda_capture_guard & guard = nabla_cuda_capture_guard_get();
    guard.begin_capture();
    auto * ctx = new nabla_backend_cuda_context(0);
    std::atomic<bool> destroyed{false};
    std::thread freeing([&] {
        delete ctx;
        destroyed = true;
    });
    ASSERT_TRUE(tarn_test::poll_until([&] { return guard.waiting.load() == 1; }));
    EXPECT_FALSE(destroyed.load());   // blocked while the capture runs
    guard.end_capture();
    freeing.join();
    EXPECT_TRUE(destroyed.load());
    EXPECT_EQ(guard.captures.load(), 0);
    EXPECT_EQ(guard.waiting.load(), 0);

    nabla_backend_cuda_context idle(1);   // no capture: destroyed at once
}

}   // namespace
