// Context shift of a generating slot at its context size: the discarded block, the moved tail and
// cache, and the refusals when the shift is off or the prompt is shared.
#include "server-slot-kit.h"

#include <gtest/gtest.h>

#include <numeric>

using namespace tarn_test;

namespace {

// A generating slot whose cache holds 0, 1, ... n_cached - 1 after a prompt of n_prompt entries.
void generating(slot_kit & k, server_slot & s, int32_t n_prompt, int32_t n_cached, int32_t n_keep, int32_t n_discard) {
    // The task's prompt matters here only for its length, which decides the kept head and is
    // reported in errors; its tokens are unrelated to the cached ones.
    std::vector<tarn_token> prompt((size_t) n_prompt, 1);
    k.start(s, SERVER_TASK_TYPE_COMPLETION, prompt, 3);
    s.task->params.n_keep = n_keep;
    s.task->params.n_discard = n_discard;
    s.state = SLOT_STATE_GENERATING;
    // Each cached token equals its position, so after a shift its value tells where it came from.
    std::vector<tarn_token> ids((size_t) n_cached);
    std::iota(ids.begin(), ids.end(), 0);
    k.cache(s, ids);
}

}   // namespace

TEST(ContextShift, DiscardedBlockAndMovedTail) {
    struct row {
        const char * name;
        int32_t n_ctx, n_prompt, n_cached, n_keep, n_discard;
        bool bos;
        int32_t want_keep, want_discard;
    };
    const std::vector<row> rows = {
        {"half of the rest after prompt and BOS", 4096, 100, 4095, -1, 0, true, 101, 1997},
        {"kept head capped at n_ctx - 4", 4096, 100, 4095, 5000, 0, false, 4092, 1},
        {"requested discard cut to n_left - 1", 64, 10, 63, 10, 100, false, 10, 52},
        {"requested discard kept when it fits", 64, 10, 63, 10, 7, false, 10, 7},
    };
    // n_keep -1 keeps the whole prompt, plus one for BOS: 100 + 1 = 101. That leaves 4095 - 101 =
    // 3994, of which half, 1997, is discarded. In the second row 4095 - 4092 = 3 are left and half
    // rounds down to 1; in the third 53 are left, so at most 52 may go.
    for (const auto & r : rows) {
        slot_kit k(1, r.n_ctx);
        k.ctx->params_base.ctx_shift = true;
        k.ctx->add_bos_token = r.bos;
        server_slot & s = k.slot();
        generating(k, s, r.n_prompt, r.n_cached, r.n_keep, r.n_discard);
        server_slot_context_shift(*k.ctx, s);

        const int32_t n_new = r.n_cached - r.want_discard;
        ASSERT_EQ((int32_t) server_tokens_size(s.prompt.tokens), n_new) << r.name;
        const auto ids = server_tokens_text_tokens(s.prompt.tokens);
        for (int32_t i = 0; i < n_new; i++) {
            // The head is unchanged and the tail moves down: with 10 kept and 7 discarded, index
            // 10 must hold 17.
            const int32_t want = i < r.want_keep ? i : i + r.want_discard;
            ASSERT_EQ(ids[(size_t) i], want) << r.name << " at " << i;
        }
        EXPECT_TRUE(s.truncated) << r.name;
        EXPECT_EQ(s.state, SLOT_STATE_GENERATING) << r.name;
        // The order matters: the block is removed first, then the tail moves into the gap. With 10
        // kept and 7 discarded, 10 up to but not including 17 is removed, and 17 up to 63 moves by
        // -7. Moving first would put tail entries on positions still in use.
        ASSERT_EQ(k.ops->calls.size(), 2u) << r.name;
        EXPECT_EQ(k.ops->calls[0], (seq_call{"rm", 0, r.want_keep, r.want_keep + r.want_discard, 0})) << r.name;
        EXPECT_EQ(k.ops->calls[1], (seq_call{"add", 0, r.want_keep + r.want_discard, r.n_cached, -r.want_discard}))
            << r.name;
        // the memory holds positions 0 ... n_new - 1 again
        EXPECT_EQ((int32_t) k.ops->mem[0].size(), n_new) << r.name;
        // Positions are unique in the set, so the right count together with the right highest
        // position rules out a tail left unmoved.
        EXPECT_EQ(*k.ops->mem[0].rbegin(), n_new - 1) << r.name;
    }
}

TEST(ContextShift, OnlyAtTheContextSize) {
    slot_kit k(1, 64);
    k.ctx->params_base.ctx_shift = true;
    server_slot & s = k.slot();
    // With 62 entries cached the next one makes 63, still below 64. One entry more, as in the
    // tests below, is what triggers the shift.
    generating(k, s, 10, 62, -1, 0);
    server_slot_context_shift(*k.ctx, s);
    EXPECT_TRUE(k.ops->calls.empty());
    EXPECT_EQ(server_tokens_size(s.prompt.tokens), 62u);
    EXPECT_FALSE(s.truncated);
}

TEST(ContextShift, Refusals) {
    struct row {
        const char * name;
        bool shift;
        int32_t id_parent;
        bool parent;
        const char * msg;
        bool media = false;   // the slot's cache holds media, whose positions cannot move
    };
    const std::vector<row> rows = {
        {"shift off", false, -1, false, "context shift is disabled"},
        {"child task", true, 9, false, "context shift cannot be used for shared prompt"},
        {"parent task", true, -1, true, "context shift cannot be used for shared prompt"},
        {"media slot", true, -1, false, "context shift is not supported by multimodal", true},
    };
    for (const auto & r : rows) {
        slot_kit k(1, 64);
        k.ctx->params_base.ctx_shift = r.shift;
        server_slot & s = k.slot();
        generating(k, s, 10, 63, -1, 0);
        s.has_mtmd = r.media;
        // A child is known by its parent's id, a parent by having child tasks; either one shares
        // the prompt with other slots, so moving its entries is refused.
        s.task->id_parent = r.id_parent;
        if (r.parent) {
            s.task->child_tasks.emplace_back(SERVER_TASK_TYPE_COMPLETION);
        }
        server_slot_context_shift(*k.ctx, s);
        // A refusal sends exactly one error, with the prompt length and context size, and releases
        // the slot; it must not fall back to a partial shift.
        ASSERT_EQ(k.errors.size(), 1u) << r.name;
        EXPECT_EQ(k.errors[0].msg, r.msg) << r.name;
        EXPECT_EQ(k.errors[0].type, ERROR_TYPE_SERVER) << r.name;
        EXPECT_EQ(k.errors[0].n_prompt, 10) << r.name;
        EXPECT_EQ(k.errors[0].n_ctx, 64) << r.name;
        EXPECT_EQ(s.state, SLOT_STATE_IDLE) << r.name;
        EXPECT_TRUE(k.ops->calls.empty() || r.id_parent >= 0) << r.name;   // a child's release clears it
    }
}

TEST(ContextShift, SkipsOtherStatesAndSessionKinds) {
    // The cache is full enough to trigger a shift, so only the task type can explain that nothing
    // happens.
    for (auto type : {SERVER_TASK_TYPE_TTS, SERVER_TASK_TYPE_REALTIME_SESSION}) {
        slot_kit k(1, 64);
        server_slot & s = k.slot();
        generating(k, s, 10, 63, -1, 0);
        s.task->type = type;
        server_slot_context_shift(*k.ctx, s);
        EXPECT_TRUE(k.errors.empty());
        EXPECT_EQ(s.state, SLOT_STATE_GENERATING);
    }
    slot_kit k(1, 64);
    server_slot & s = k.slot();
    generating(k, s, 10, 63, -1, 0);
    // This is a completion with the same full cache; being still in prompt processing is enough to
    // leave it alone.
    s.state = SLOT_STATE_PROCESSING_PROMPT;
    server_slot_context_shift(*k.ctx, s);
    EXPECT_TRUE(k.errors.empty());
}
