// The server context's lifetime: empty, sleeping and with an idle queue worker, each destroyed
// cleanly (run under the address sanitizer in CI), and unload order.
#include "chat/chat-templates.h"
#include "engine/server-context.h"
#include "server-stand-ins.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

int g_mtmd_frees = 0;
void count_mtmd_free(mtmd_context * c) {
    g_mtmd_frees++;
    delete c;
}

}   // namespace

TEST(ServerContext, InitialValues) {
    auto ctx = server_context_create();
    EXPECT_EQ(ctx->model, nullptr);
    EXPECT_EQ(ctx->ctx, nullptr);
    EXPECT_EQ(ctx->mctx.ptr, nullptr);
    EXPECT_TRUE(ctx->chat_options.enable_thinking);
    EXPECT_EQ(ctx->chat_options.reasoning_budget, -1);
    EXPECT_FALSE(ctx->chat_options.allow_image);
    EXPECT_EQ(ctx->chat_options.tmpls, nullptr);
    EXPECT_FLOAT_EQ(ctx->alora_scale, -1.0f);
    EXPECT_EQ(ctx->task_queue.id, 0);
    EXPECT_TRUE(ctx->slots.empty());
    EXPECT_FALSE(ctx->sleeping);
    ctx->state_callback(SERVER_STATE_READY, common_json::object());   // the default does nothing
}

TEST(ServerContext, NeverLoadedDestroysCleanly) {
    auto ctx = server_context_create();
    ctx->chat_options.tmpls = common_chat_templates_init(nullptr, COMMON_CHAT_TEMPLATE_CHATML).release();
    ctx->slots.resize(2);
    ctx.reset();
}

TEST(ServerContext, DestroyUnloadsOnceAndSleepingSkipsIt) {
    g_mtmd_frees = 0;
    {
        auto ctx = server_context_create();
        ctx->mctx.ptr = new mtmd_context;
        ctx->mctx.free_fn = count_mtmd_free;
        ctx->destroy();   // what going to sleep does
        ctx->sleeping = true;
        EXPECT_EQ(ctx->mctx.ptr, nullptr);
        EXPECT_EQ(g_mtmd_frees, 1);
    }
    EXPECT_EQ(g_mtmd_frees, 1);   // not freed again by the destructor
    {
        auto ctx = server_context_create();
        ctx->mctx.ptr = new mtmd_context;
        ctx->mctx.free_fn = count_mtmd_free;
    }
    EXPECT_EQ(g_mtmd_frees, 2);   // an awake context unloads on destruction
}

TEST(ServerContext, IdleWorkerIsJoinedOnDestruction) {
    auto ctx = server_context_create();
    std::atomic<bool> yielded{false};
    server_queue & q = ctx->task_queue;
    q.callback_update_slots = [] {};
    // the first task yields once, which starts the queue worker; it stays idle afterwards
    q.callback_new_task = [&](server_task &&, bool is_yielding) {
        if (!is_yielding && !yielded) {
            q.yield_to_queue([] {});
            yielded = true;
        }
        return true;
    };
    std::thread loop([&] { q.start_loop(-1); });
    server_task t(SERVER_TASK_TYPE_COMPLETION);
    t.id = server_queue_get_new_id(q);
    q.post(std::move(t));
    for (int i = 0; i < 500 && !yielded; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(yielded);
    EXPECT_TRUE(q.worker.thread.joinable());   // started and now idle
    server_queue_terminate(q);
    loop.join();
    ctx.reset();   // whatever of the worker remains is stopped and joined before the queues go
}
