// Placing a tensor context into one buffer: allocation, the measuring mode without memory, and a
// buffer type that fails.
#include "graph/tarn-alloc.h"

#include "fake-buft.h"
#include "tarn-log-capture.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace tarn_test;

namespace {

// There is room for 8 headers, so n_tensors must not exceed 8. The caller frees the context.
nabla_context * headers_only(int n_tensors) {
    nabla_init_params params = {nabla_tensor_overhead() * 8, nullptr, true};
    nabla_context * ctx = nabla_init(params);
    for (int i = 0; i < n_tensors; ++i) {
        // Slightly different sizes: three tensors take 400, 404 and 408 bytes.
        nabla_new_tensor_1d(ctx, NABLA_TYPE_F32, 100 + i);
    }
    return ctx;
}

}   // namespace

TEST(AllocCtxBuffer, AllocatesEveryTensor) {
    fake_buft buft({});
    nabla_context * ctx = headers_only(3);
    nabla_backend_buffer_holder holder;
    EXPECT_EQ(&tarn_alloc_ctx_buffer(holder, ctx, buft.get(), false, "test"), &holder);
    ASSERT_TRUE(holder);
    // A lower bound, as the buffer type may pad: the tensors need 1212 bytes and the check asks
    // for 1200.
    EXPECT_GE(nabla_backend_buffer_get_size(holder.get()), 3 * 400u);
    for (nabla_tensor * t = nabla_get_first_tensor(ctx); t != nullptr; t = nabla_get_next_tensor(ctx, t)) {
        EXPECT_EQ(t->buffer, holder.get());
        EXPECT_NE(t->data, nullptr);
    }
    // The buffer goes before the context; from here on the tensors' buffer pointers must not be
    // used.
    holder.reset();
    nabla_free(ctx);
}

TEST(AllocCtxBuffer, NoAllocGivesEveryTensorTheEmptyBuffer) {
    fake_buft buft({});
    // Zero tensors is a case of its own: the holder must still receive a buffer, of size 0.
    for (int n : {0, 4}) {
        nabla_context * ctx = headers_only(n);
        nabla_backend_buffer_holder holder;
        tarn_alloc_ctx_buffer(holder, ctx, buft.get(), true, "measured");
        ASSERT_TRUE(holder) << n;
        EXPECT_EQ(nabla_backend_buffer_get_size(holder.get()), 0u);
        for (nabla_tensor * t = nabla_get_first_tensor(ctx); t != nullptr; t = nabla_get_next_tensor(ctx, t)) {
            EXPECT_EQ(t->buffer, holder.get());
            EXPECT_EQ(t->data, nullptr);
        }
        // Measuring must never ask the buffer type for memory, whatever the number of tensors.
        EXPECT_EQ(buft.counts.alloc, 0);
        holder.reset();
        nabla_free(ctx);
    }
}

TEST(AllocCtxBuffer, FailingBufferTypeThrowsWithTheOwnersName) {
    fake_buft_config failing;
    // Makes the very first allocation fail.
    failing.fail_after = 0;
    fake_buft buft(failing);
    fake_buft ok({});
    nabla_context * ctx = headers_only(2);
    nabla_backend_buffer_holder holder;
    tarn_alloc_ctx_buffer(holder, ctx, ok.get(), true, "first");   // a buffer held before is released
    try {
        tarn_log_capture quiet;   // the allocator reports the failure too
        tarn_alloc_ctx_buffer(holder, ctx, buft.get(), false, "expert cache");
        FAIL() << "no error";
    } catch (const std::runtime_error & e) {
        EXPECT_EQ(std::string(e.what()), "failed to allocate buffer for expert cache");
    }
    // The old buffer was released and no new one took its place, so the holder ends up empty after
    // the throw.
    EXPECT_FALSE(holder);
    nabla_free(ctx);
}
