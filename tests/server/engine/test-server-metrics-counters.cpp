// The server's counters as decodes, prompt bookings and slot releases keep them.
#include "nabla.h"
#include "engine/server-metrics.h"
#include "server-slot-kit.h"

#include <gtest/gtest.h>

#include <vector>

using namespace tarn_test;

namespace {

// A batch entry: its slot and whether prompt processing marked it.
struct entry {
    // Used directly as an index into the kit's slots when the timestamps are checked.
    int32_t seq;
    bool prompt;
};

// Puts the entries into the context's batch (after what is there) and returns their offset.
int32_t add_entries(server_context & ctx, const std::vector<entry> & es) {
    // Taken before the loop appends. The batch is not cleared between calls, so the offset and the
    // entry count together pick out just the new sub-batch.
    const int32_t off = (int32_t) ctx.batch.size();
    for (const auto & e : es) {
        ctx.batch.add_token(e.seq, 1, 0, false, e.prompt);
    }
    return off;
}

}   // namespace

TEST(MetricsCounters, DecodeTable) {
    // Three slots: 0 and 1 busy with timing started, 2 idle (its cached prompt still counts for
    // the longest sequence). Each step decodes a sub-batch; the expectations are after the step.
    struct step {
        const char * name;
        std::vector<entry> entries;
        // Decides whether the pending prompt tokens get booked by this decode.
        bool has_output;
        uint64_t pending;          // prompt tokens not booked yet
        uint64_t booked;           // prompt tokens booked (window and total)
        uint64_t n_decode;         // decodes so far
        uint64_t n_busy;           // busy slots summed over them
        uint64_t prompt_n_slot0;   // the slots' own prompt counts
        uint64_t prompt_n_slot1;
    };
    // The rows build on each other. Three marked entries make 3 pending, two more make 5, and the
    // third step adds one and has an output, so 6 are booked and pending falls to 0. The unmarked
    // entry of slot 1 in that step leaves its prompt count at 3. Each decode adds 2 to the busy
    // sum, even when a single slot has entries, which gives 12 after six.
    const std::vector<step> steps = {
        {"prompt without output stays pending", {{0, true}, {0, true}, {1, true}}, false, 3, 0, 1, 2, 2, 1},
        {"more prompt, still no output", {{1, true}, {1, true}}, false, 5, 0, 2, 4, 2, 3},
        {"an output books everything pending", {{0, true}, {1, false}}, true, 0, 6, 3, 6, 3, 3},
        {"generation only: nothing to book", {{0, false}, {1, false}}, true, 0, 6, 4, 8, 3, 3},
        {"a prompt sub-batch with an output is booked at once", {{1, true}}, true, 0, 7, 5, 10, 3, 4},
        {"unmarked entries without output", {{0, false}}, false, 0, 7, 6, 12, 3, 4},
    };
    slot_kit k(3);
    server_context & ctx = *k.ctx;
    k.start(k.slot(0), SERVER_TASK_TYPE_COMPLETION, {1, 2, 3}, 1);
    k.start(k.slot(1), SERVER_TASK_TYPE_COMPLETION, {1, 2, 3}, 2);
    // A nonzero start time is what makes a slot's own prompt count move;
    // SlotsWithoutTimingAreNotCounted shows the case without it.
    k.slot(0).t.t_start = 1;
    k.slot(1).t.t_start = 1;
    // The idle slot holds 40 tokens against 7 in slot 0, so the expected maximum of 40 would be
    // missed if idle slots were skipped, and 47 would show up if lengths were added.
    k.cache(k.slot(2), std::vector<tarn_token>(40, 5));
    k.cache(k.slot(0), std::vector<tarn_token>(7, 5));

    for (const auto & s : steps) {
        SCOPED_TRACE(s.name);
        const int32_t off = add_entries(ctx, s.entries);
        ctx.t_decode_start = nabla_time_us();
        // Read before the call, so any timestamp the call stores for a marked entry cannot be
        // smaller.
        const int64_t before = nabla_time_us();
        metrics_on_decode(ctx, off, (int32_t) s.entries.size(), s.has_output);
        EXPECT_EQ(ctx.n_media_prompt_tokens, s.pending);
        EXPECT_EQ(ctx.metrics.n_prompt_tokens_processed, s.booked);
        // Window and total agree throughout because nothing resets the window in this test.
        EXPECT_EQ(ctx.metrics.n_prompt_tokens_processed_total, s.booked);
        EXPECT_EQ(ctx.metrics.n_decode_total, s.n_decode);
        EXPECT_EQ(ctx.metrics.n_busy_slots_total, s.n_busy);
        EXPECT_EQ(ctx.metrics.n_tokens_max, 40u);
        EXPECT_EQ(k.slot(0).t.prompt_n, s.prompt_n_slot0);
        EXPECT_EQ(k.slot(1).t.prompt_n, s.prompt_n_slot1);
        for (const auto & e : s.entries) {
            if (e.prompt) {
                EXPECT_GE(k.slot(e.seq).t.t_prompt_last, before) << e.seq;
            }
        }
    }
}

TEST(MetricsCounters, PendingPromptIsTimedFromTheFirstDecode) {
    slot_kit k(1);
    server_context & ctx = *k.ctx;
    k.start(k.slot(0), SERVER_TASK_TYPE_COMPLETION, {1, 2, 3}, 1);
    k.slot(0).t.t_start = 1;

    // the first prompt sub-batch started two seconds ago; the one with the output just now
    int32_t off = add_entries(ctx, {{0, true}, {0, true}});
    // Moves the start two seconds into the past instead of sleeping.
    ctx.t_decode_start = nabla_time_us() - 2000000;
    metrics_on_decode(ctx, off, 2, false);
    // No output yet, so neither tokens nor time are booked; both wait for the next decode that has
    // one.
    EXPECT_EQ(ctx.metrics.t_prompt_processing, 0u);

    off = add_entries(ctx, {{0, true}});
    ctx.t_decode_start = nabla_time_us();
    metrics_on_decode(ctx, off, 1, true);
    EXPECT_EQ(ctx.metrics.n_prompt_tokens_processed, 3u);
    // The second decode started just now, so reaching 2000000 microseconds is possible only if the
    // start of the first one was remembered. The upper bound leaves room for a slow machine and
    // still catches a wildly wrong start.
    EXPECT_GE(ctx.metrics.t_prompt_processing, 2000000u);
    EXPECT_LT(ctx.metrics.t_prompt_processing, 60000000u);
    EXPECT_EQ(ctx.metrics.t_prompt_processing_total, ctx.metrics.t_prompt_processing);

    // a flush with nothing pending changes nothing
    const server_metrics before = ctx.metrics;
    // The flush is called directly here, after the decode with an output has already emptied the
    // pending count.
    metrics_flush_prompt(ctx);
    EXPECT_EQ(ctx.metrics.n_prompt_tokens_processed, before.n_prompt_tokens_processed);
    EXPECT_EQ(ctx.metrics.t_prompt_processing, before.t_prompt_processing);
}

TEST(MetricsCounters, SlotsWithoutTimingAreNotCounted) {
    slot_kit k(1);
    server_context & ctx = *k.ctx;
    k.start(k.slot(0), SERVER_TASK_TYPE_COMPLETION, {1}, 1);
    // The slot's start time is left unset, which is the one difference from the tests above.
    const int32_t off = add_entries(ctx, {{0, true}, {0, true}});
    ctx.t_decode_start = nabla_time_us();
    metrics_on_decode(ctx, off, 2, true);
    EXPECT_EQ(k.slot(0).t.prompt_n, 0u);
    EXPECT_EQ(k.slot(0).t.t_prompt_last, 0);
    EXPECT_EQ(ctx.metrics.n_prompt_tokens_processed, 2u);   // the server still books them
}

TEST(MetricsCounters, SlotReleaseTable) {
    struct row {
        const char * name;
        int64_t predicted_n;
        int64_t t_prompt_last;
        int64_t t_gen_last;
        uint64_t draft_n, draft_accepted, rounds;
        std::vector<uint64_t> per_pos;
        uint64_t want_tokens, want_steps, want_time;
    };
    // Steps are the tokens less one, because the first token comes with the prompt: five tokens
    // make 4 steps, and 5000 - 1000 gives 4000 microseconds. Equal timestamps still book 1
    // microsecond, while a missing last-token time books 0. The last row has draft numbers but no
    // generated token, and then even those are left out.
    const std::vector<row> rows = {
        {"one token: no step", 1, 1000, 1000, 0, 0, 0, {}, 1, 0, 1},
        {"five tokens over 4 ms", 5, 1000, 5000, 0, 0, 0, {}, 5, 4, 4000},
        {"no last-token time: no generation time", 3, 1000, 0, 0, 0, 0, {}, 3, 2, 0},
        {"drafts", 9, 100, 200, 12, 7, 4, {4, 2, 1}, 9, 8, 100},
        {"nothing generated: nothing booked", 0, 100, 0, 12, 0, 1, {}, 0, 0, 0},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        // A new kit per row, so the counters start from zero and the doubled values below hold.
        slot_kit k(1);
        server_slot & s = k.slot(0);
        s.t.predicted_n = r.predicted_n;
        s.t.t_prompt_last = r.t_prompt_last;
        s.t.t_gen_last = r.t_gen_last;
        s.t.draft_n = r.draft_n;
        s.t.draft_n_accepted = r.draft_accepted;
        s.t.n_spec_checks = r.rounds;
        s.spec_accept_counts = r.per_pos;
        // twice: window and totals add up alike
        metrics_on_slot_release(*k.ctx, s);
        metrics_on_slot_release(*k.ctx, s);
        const server_metrics & m = k.ctx->metrics;
        EXPECT_EQ(m.n_tokens_predicted, 2 * r.want_tokens);
        EXPECT_EQ(m.n_tokens_predicted_total, 2 * r.want_tokens);
        EXPECT_EQ(m.n_gen_steps, 2 * r.want_steps);
        EXPECT_EQ(m.n_gen_steps_total, 2 * r.want_steps);
        EXPECT_EQ(m.t_tokens_generation, 2 * r.want_time);
        EXPECT_EQ(m.t_tokens_generation_total, 2 * r.want_time);
        // Two releases book the draft numbers twice, or not at all when nothing was generated.
        const uint64_t times = r.predicted_n > 0 ? 2 : 0;
        EXPECT_EQ(m.n_draft_total, times * r.draft_n);
        EXPECT_EQ(m.n_draft_accepted, times * r.draft_accepted);
        EXPECT_EQ(m.n_draft_steps, times * r.rounds);
        std::vector<uint64_t> want_pos;
        for (uint64_t v : r.per_pos) {
            want_pos.push_back(2 * v);
        }
        EXPECT_EQ(m.n_accepted_per_pos, want_pos);
    }
}

TEST(MetricsCounters, AcceptedPerPositionGrowsToTheLongestList) {
    slot_kit k(2);
    // With zero generated tokens the release would book nothing, so one is set to let the position
    // lists through.
    k.slot(0).t.predicted_n = 1;
    k.slot(0).spec_accept_counts = {5, 4, 3};
    k.slot(1).t.predicted_n = 1;
    k.slot(1).spec_accept_counts = {10, 20, 30, 40, 50};
    metrics_on_slot_release(*k.ctx, k.slot(0));
    metrics_on_slot_release(*k.ctx, k.slot(1));
    metrics_on_slot_release(*k.ctx, k.slot(0));
    // Position by position: 5 + 10 + 5 = 20, 4 + 20 + 4 = 28 and 3 + 30 + 3 = 36. The last two
    // positions come from slot 1 alone, and the later, shorter list must not cut them off.
    EXPECT_EQ(k.ctx->metrics.n_accepted_per_pos, (std::vector<uint64_t>{20, 28, 36, 40, 50}));
}

TEST(MetricsCounters, BucketResetKeepsTotals) {
    slot_kit k(1);
    server_context & ctx = *k.ctx;
    k.start(k.slot(0), SERVER_TASK_TYPE_COMPLETION, {1}, 1);
    k.slot(0).t.t_start = 1;
    const int32_t off = add_entries(ctx, {{0, true}, {0, true}});
    // Starting a millisecond back makes the booked prompt time certainly greater than zero, which
    // the check on the answered copy needs.
    ctx.t_decode_start = nabla_time_us() - 1000;
    metrics_on_decode(ctx, off, 2, true);
    k.slot(0).t.predicted_n = 4;
    k.slot(0).t.t_prompt_last = 10;
    // 40 - 10 gives the 30 microseconds of generation time expected below, and four tokens give 3
    // steps.
    k.slot(0).t.t_gen_last = 40;
    k.slot(0).t.draft_n = 3;
    metrics_on_slot_release(ctx, k.slot(0));

    // what a metrics task with the reset flag answers, then leaves behind
    const server_metrics answered = ctx.metrics;
    // The copy has to be taken before this call, since the reset works in place. The window values
    // go to zero, while the totals, the decode count and the draft count stay.
    metrics_reset_bucket(ctx.metrics);
    EXPECT_EQ(answered.n_prompt_tokens_processed, 2u);
    EXPECT_EQ(answered.n_tokens_predicted, 4u);
    EXPECT_EQ(answered.n_gen_steps, 3u);
    EXPECT_EQ(answered.t_tokens_generation, 30u);
    EXPECT_GT(answered.t_prompt_processing, 0u);

    const server_metrics & m = ctx.metrics;
    EXPECT_EQ(m.n_prompt_tokens_processed, 0u);
    EXPECT_EQ(m.t_prompt_processing, 0u);
    EXPECT_EQ(m.n_tokens_predicted, 0u);
    EXPECT_EQ(m.n_gen_steps, 0u);
    EXPECT_EQ(m.t_tokens_generation, 0u);
    EXPECT_EQ(m.n_prompt_tokens_processed_total, 2u);
    EXPECT_EQ(m.t_prompt_processing_total, answered.t_prompt_processing_total);
    EXPECT_EQ(m.n_tokens_predicted_total, 4u);
    EXPECT_EQ(m.n_gen_steps_total, 3u);
    EXPECT_EQ(m.t_tokens_generation_total, 30u);
    EXPECT_EQ(m.n_decode_total, 1u);
    EXPECT_EQ(m.n_draft_total, 3u);
}
