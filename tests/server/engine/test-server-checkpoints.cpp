// Context checkpoints: thinning and capping of a slot's list, superseding, the restore-point
// search, and the speculative checkpoint's bookkeeping.
#include "server-slot-kit.h"

#include <gtest/gtest.h>

using namespace tarn_test;

namespace {

// A negative pos_max stands for n - 1, so ckpt(50, 1) covers positions 0 to 49.
common_prompt_checkpoint_ptr ckpt(int64_t n, int32_t task, int32_t pos_min = 0, int32_t pos_max = -1) {
    auto c = std::make_shared<common_prompt_checkpoint>();
    c->task_id = task;
    c->set_range(n, pos_min, pos_max < 0 ? (int32_t) n - 1 : pos_max);
    return c;
}

std::vector<int64_t> sizes(const server_slot & s) {
    std::vector<int64_t> out;
    for (const auto & c : s.prompt.checkpoints) {
        out.push_back(c->n_tokens);
    }
    return out;
}

}   // namespace

TEST(Checkpoints, ThinningAndCapping) {
    struct row {
        const char * name;
        std::vector<std::pair<int64_t, int32_t>> before;   // n_tokens, task
        int64_t n_new;
        std::vector<int64_t> after;
    };
    // N = 3, M = 100, the current task is 2
    const std::vector<row> rows = {
        {"an earlier task's close one is thinned", {{10, 1}, {50, 1}, {300, 1}}, 400, {10, 300, 400}},
        {"nothing close: the oldest goes", {{10, 1}, {500, 1}, {1000, 1}}, 1200, {500, 1000, 1200}},
        {"the current task's are never thinned", {{10, 2}, {50, 2}, {60, 2}}, 400, {50, 60, 400}},
        {"a kept one of the current task moves the mark", {{10, 1}, {200, 2}, {250, 1}}, 400, {10, 200, 400}},
        {"same size supersedes", {{10, 1}, {400, 1}}, 400, {10, 400}},
        {"room left: nothing thinned", {{10, 1}}, 20, {10, 20}},
    };
    // In the first row 50 lies only 40 after the kept 10, under M = 100, so it goes and 400 fits.
    // In the fourth, 250 is measured from 200, not from 10: the gap is 50 rather than 240, so it
    // is dropped.
    for (const auto & r : rows) {
        slot_kit k;
        k.ctx->params_base.ctx_checkpoints = 3;
        k.ctx->params_base.checkpoint_min_step = 100;
        server_slot & s = k.slot();
        k.start(s, SERVER_TASK_TYPE_COMPLETION, {}, 2);
        for (const auto & b : r.before) {
            s.prompt.checkpoints.push_back(ckpt(b.first, b.second));
        }
        // The prompt is 7 entries longer than the wanted checkpoint, and the 7 passed below is
        // taken off again: 407 - 7 = 400.
        s.prompt.tokens = server_tokens(std::vector<tarn_token>((size_t) r.n_new + 7, 1), false);
        create_checkpoint(*k.ctx, s, 7, 3, 9);
        EXPECT_EQ(sizes(s), r.after) << r.name;
        // Where the sizes match, only these fields tell the new checkpoint from the one it
        // replaces, which carried task 1 and the range 0 to 399.
        const auto & last = *s.prompt.checkpoints.back();
        EXPECT_EQ(last.task_id, 2) << r.name;
        EXPECT_EQ(last.pos_min, 3) << r.name;
        EXPECT_EQ(last.pos_max, 9) << r.name;
    }
}

TEST(Checkpoints, RestorePointSearch) {
    struct row {
        const char * name;
        int32_t n_past;
        bool not_whole;
        int32_t window;
        int32_t pos_min;
        int32_t want_n_past;
        int32_t want_pos_next;
        int64_t want_ckpt;   // n_tokens of the chosen checkpoint, -1 none
    };
    // checkpoints: n 100 [36, 99], n 200 [136, 199], n 300 [236, 299]
    const std::vector<row> rows = {
        {"memory still holds what is needed", 250, true, 64, 100, 250, 250, -1},
        {"window forgot: newest usable", 250, true, 64, 236, 199, 199, 200},
        {"whole prompt cached needs one more", 300, false, 64, 238, 299, 299, 300},
        {"no window: the newest ending in time", 250, true, 0, 260, 199, 199, 200},
        {"nothing usable", 90, true, 64, 80, 0, 0, -1},
    };
    // With n_past 250 and a window of 64, positions from about 186 on are needed. Memory starting
    // at 100 has them; memory starting at 236 does not, and neither does the checkpoint starting
    // there, so the one at 136 is taken. For n_past 90 the bound is about 26, and even the first
    // checkpoint starts later, at 36.
    for (const auto & r : rows) {
        server_prompt p;
        p.tokens = server_tokens(std::vector<tarn_token>(400, 3), false);
        p.checkpoints = {ckpt(100, 1, 36, 99), ckpt(200, 1, 136, 199), ckpt(300, 1, 236, 299)};
        const server_restore_point rp = p.find_restore_point(r.n_past, r.not_whole, r.window, r.pos_min);
        // Restoring resumes at the checkpoint's last position, 199 for n 200, so one entry is
        // decoded again. This also leaves something to decode when the whole prompt was cached.
        EXPECT_EQ(rp.n_past, r.want_n_past) << r.name;
        EXPECT_EQ(rp.pos_next, r.want_pos_next) << r.name;
        EXPECT_EQ(rp.checkpoint ? rp.checkpoint->n_tokens : -1, r.want_ckpt) << r.name;
    }
}

// The copy may grow its tokens without touching the original, but a checkpoint changed through one
// prompt changes for both.
TEST(Checkpoints, PromptCopySharesCheckpointsAndDeepCopiesTokens) {
    server_prompt p;
    p.tokens = server_tokens({1, 2, 3}, false);
    p.checkpoints = {ckpt(2, 1)};
    server_prompt q = p.copy();
    server_tokens_push_back(q.tokens, 4);
    EXPECT_EQ(server_tokens_size(p.tokens), 3u);
    EXPECT_EQ(q.checkpoints[0].get(), p.checkpoints[0].get());
}

TEST(Checkpoints, SpeculativeDraftCountsAndRange) {
    slot_kit k;
    server_slot & s = k.slot();
    k.start(s, SERVER_TASK_TYPE_COMPLETION, {}, 1);
    k.cache(s, {1, 2, 3, 4, 5, 6});
    server_slot_spec_ckpt_begin(*k.ctx, s);
    EXPECT_EQ(s.spec_ckpt.n_tokens, 6);
    EXPECT_EQ(s.spec_ckpt.pos_min, 0);
    EXPECT_EQ(s.spec_ckpt.pos_max, 5);
    s.spec_draft = {7, 8, 9};
    server_slot_spec_ckpt_after_draft(*k.ctx, s);
    EXPECT_EQ(s.t.draft_n, 3u);
    // draft_n is a running total over drafts, so an empty draft leaves it at 3.
    s.spec_draft.clear();
    server_slot_spec_ckpt_after_draft(*k.ctx, s);
    EXPECT_EQ(s.t.draft_n, 3u);
}
