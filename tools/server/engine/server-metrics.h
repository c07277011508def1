// The server's counters as a metrics task copies them, and their Prometheus text form.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

struct server_task_result_metrics;

// Durations are microseconds of the library clock.
struct server_metrics {
    uint64_t t_start = 0;   // when the server context finished its initialisation

    // the current measuring window (cleared when a metrics task asks for it)
    uint64_t n_prompt_tokens_processed = 0;
    uint64_t t_prompt_processing = 0;
    uint64_t n_tokens_predicted = 0;
    uint64_t t_tokens_generation = 0;

    // since start
    uint64_t n_prompt_tokens_processed_total = 0;   // cached prompt tokens not included
    uint64_t t_prompt_processing_total = 0;
    uint64_t n_tokens_predicted_total = 0;
    uint64_t t_tokens_generation_total = 0;
    uint64_t n_prompt_tokens_cached_total = 0;

    uint64_t n_tokens_max = 0;         // largest sequence length seen (prompt + generation)
    uint64_t n_decode_total = 0;       // main-context decodes, speculative and media ones excluded
    uint64_t n_busy_slots_total = 0;   // busy slots summed over those decodes

    uint64_t n_draft_total = 0;
    uint64_t n_draft_accepted = 0;
    uint64_t n_draft_steps = 0;
    std::vector<uint64_t> n_accepted_per_pos;   // accepted draft tokens per draft position

    // generated tokens minus one per released slot: the token intervals its generation time spans
    uint64_t n_gen_steps = 0;   // current window
    uint64_t n_gen_steps_total = 0;
};

// ---- keeping the counters (the server context's main thread) ----

struct server_context;
struct server_slot;

// The sub-batch [off, off + n_tokens) of the context's batch was decoded; has_output: any of its
// entries asked for an output. Counts the decode and the busy slots, and books prompt tokens:
// they stay pending (timed from the first decode that held them) until a decode with an output.
void metrics_on_decode(server_context & ctx, int32_t off, int32_t n_tokens, bool has_output);
// Books the pending prompt tokens with the time since they started; nothing when none pend.
void metrics_flush_prompt(server_context & ctx);
// Books a released slot's generation and draft counters (called only when it generated).
void metrics_on_slot_release(server_context & ctx, const server_slot & slot);
// Zeroes the current window's counters, as a metrics reset asks; totals stay.
void metrics_reset_bucket(server_metrics & m);

// One metric line. Integer counters carry their exact count (`exact`); other values are doubles.
struct server_metric {
    std::string name;   // without the "tarnkit:" prefix
    std::string help;
    double value = 0.0;
    bool exact = false;
    uint64_t count = 0;
};

// Three lines per entry: HELP, TYPE (`type` is "counter" or "gauge") and the value. Counts are
// written as exact integers and other values in shortest round-trip form, so that a scraped
// counter moves with every increment.
void write_metric_family(std::ostream & out, const char * type, const std::vector<server_metric> & metrics);

// The exposition text of a metrics result: the counters, the gauges and, when any position was
// counted, the accepted-per-draft-position family.
std::string server_metrics_prometheus(const server_task_result_metrics & res);
