// Keeping the server's counters: decodes, prompt tokens (booked once an output shows they are
// done), and what released slots generated and drafted.
#include "nabla.h"
#include "server-context.h"
#include "server-metrics.h"

#include <algorithm>

namespace {

// The slot of a batch entry: sequence ids are slot ids.
server_slot * slot_of_seq(server_context & ctx, int32_t seq_id) {
    // Usually a slot sits at the index equal to its id. The id is compared as well, and if it
    // differs the loop below searches all slots.
    if (seq_id >= 0 && (size_t) seq_id < ctx.slots.size() && ctx.slots[(size_t) seq_id].id == seq_id) {
        return &ctx.slots[(size_t) seq_id];
    }
    for (auto & s : ctx.slots) {
        if (s.id == seq_id) {
            return &s;
        }
    }
    return nullptr;
}

}   // namespace

// Must run while ctx.batch still holds the decoded entries, since the range from off is read from
// it.
void metrics_on_decode(server_context & ctx, int32_t off, int32_t n_tokens, bool has_output) {
    server_metrics & m = ctx.metrics;
    m.n_decode_total++;
    for (const auto & s : ctx.slots) {
        if (s.is_processing()) {
            // Adds one per busy slot and decode: three decodes with two busy slots add 6, and 6 /
            // 3 gives the average of 2.
            m.n_busy_slots_total++;
        }
        m.n_tokens_max = std::max<uint64_t>(m.n_tokens_max, server_tokens_size(s.prompt.tokens));
    }

    const int32_t n_batch = (int32_t) ctx.batch.size();
    // Clamps the range to the batch: off = 512 and n_tokens = 512 with 700 entries covers 512 to
    // 699.
    const int32_t begin = std::max<int32_t>(off, 0);
    const int32_t end = std::min<int32_t>(off + n_tokens, n_batch);

    uint64_t k = 0;
    for (int32_t i = begin; i < end; i++) {
        const server_batch_entry & e = ctx.batch.entries[(size_t) i];
        if (!e.is_prompt) {
            continue;
        }
        k++;
        server_slot * s = slot_of_seq(ctx, e.seq_id);
        if (s != nullptr && s->t.t_start > 0) {
            s->t.prompt_n++;
        }
    }
    if (k > 0) {
        // several prompt sub-batches without an output are timed as one span
        if (ctx.n_media_prompt_tokens == 0) {
            // A span already opened by earlier prompt or media tokens keeps its start time.
            ctx.t_media_prompt_start = ctx.t_decode_start;
        }
        ctx.n_media_prompt_tokens += k;
    }
    if (has_output) {
        metrics_flush_prompt(ctx);
    }

    const int64_t now = nabla_time_us();
    for (int32_t i = begin; i < end; i++) {
        const server_batch_entry & e = ctx.batch.entries[(size_t) i];
        if (!e.is_prompt) {
            continue;
        }
        server_slot * s = slot_of_seq(ctx, e.seq_id);
        if (s != nullptr && s->t.t_start > 0) {
            s->t.t_prompt_last = now;
        }
    }
}

// Books the pending prompt tokens with the time since their span began. With none pending it books
// no time either.
void metrics_flush_prompt(server_context & ctx) {
    const uint64_t p = ctx.n_media_prompt_tokens;
    if (p == 0) {
        return;
    }
    const int64_t dt = nabla_time_us() - ctx.t_media_prompt_start;
    // A clock that went backwards would otherwise wrap to a huge unsigned value.
    const uint64_t t = dt > 0 ? (uint64_t) dt : 0;
    server_metrics & m = ctx.metrics;
    m.n_prompt_tokens_processed += p;
    m.n_prompt_tokens_processed_total += p;
    m.t_prompt_processing += t;
    m.t_prompt_processing_total += t;
    // Zero also tells the next prompt decode to start a new span.
    ctx.n_media_prompt_tokens = 0;
}

void metrics_on_slot_release(server_context & ctx, const server_slot & slot) {
    // a task that generated nothing books nothing, drafts included
    if (slot.t.predicted_n == 0) {
        return;
    }
    server_metrics & m = ctx.metrics;
    const uint64_t n = slot.t.predicted_n > 0 ? (uint64_t) slot.t.predicted_n : 0;
    // Generation is timed from the end of the prompt and lasts at least 1 once a generation time
    // was recorded, so recorded work never shows a zero duration.
    const uint64_t g =
        slot.t.t_gen_last != 0 ? (uint64_t) std::max<int64_t>(1, slot.t.t_gen_last - slot.t.t_prompt_last) : 0;
    // The first token comes out of the prompt's own decode, so 5 tokens make 4 generation steps.
    const uint64_t s = n > 0 ? n - 1 : 0;

    m.n_tokens_predicted_total += n;
    m.n_tokens_predicted += n;
    m.n_gen_steps_total += s;
    m.n_gen_steps += s;
    m.t_tokens_generation_total += g;
    m.t_tokens_generation += g;

    m.n_draft_total += slot.t.draft_n;
    m.n_draft_accepted += slot.t.draft_n_accepted;
    m.n_draft_steps += slot.t.n_spec_checks;

    const auto & per_pos = slot.spec_accept_counts;
    // Only ever grows: 3 counters meeting a slot with 5 become 5, the new ones starting at 0.
    if (m.n_accepted_per_pos.size() < per_pos.size()) {
        m.n_accepted_per_pos.resize(per_pos.size(), 0);
    }
    for (size_t i = 0; i < per_pos.size(); i++) {
        m.n_accepted_per_pos[i] += per_pos[i];
    }
}

// Clears only the counters of the current interval. The ones ending in _total keep running.
void metrics_reset_bucket(server_metrics & m) {
    m.n_prompt_tokens_processed = 0;
    m.t_prompt_processing = 0;
    m.n_tokens_predicted = 0;
    m.n_gen_steps = 0;
    m.t_tokens_generation = 0;
}
