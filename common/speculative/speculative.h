// Speculative decoding front: one object per target context that holds the drafters (one per
// requested type), the per-sequence draft requests, acceptance feedback and statistics.
#pragma once

#include "params/common-params.h"
#include "params/speculative-types.h"
#include "tarn.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

struct common_batch;

// What one sequence asks of a draft pass; written by the server, filled by the drafters.
struct common_speculative_request {
    bool drafting = false;
    int32_t n_max = -1;   // <= 0: no limit
    int32_t n_past = 0;
    tarn_token id_last = 0;                                             // last sampled, not yet in prompt
    const std::vector<tarn_token> * prompt = nullptr;                   // the sequence's history, not owned
    std::vector<tarn_token> * result = nullptr;                         // empty when a pass starts, not owned
    std::vector<std::vector<tarn_token_candidate>> * probs = nullptr;   // null: greedy verification
    float temperature = 1.0f;
    uint32_t seed = 0xFFFFFFFF;
};

// A drafter. Counters belong to the front's bookkeeping; implementations fill `result`.
struct common_speculative_impl {
    common_speculative_type type;
    int32_t n_seq;
    int32_t n_max;   // longest draft; <= 0: no limit

    uint64_t n_call_begin = 0;
    uint64_t n_call_draft = 0;
    uint64_t n_call_accept = 0;
    uint64_t n_gen_drafts = 0;
    uint64_t n_acc_drafts = 0;
    uint64_t n_gen_tokens = 0;
    uint64_t n_acc_tokens = 0;
    std::vector<uint64_t> n_acc_per_pos;   // [i]: verified drafts with at least i + 1 accepted

    bool timing = true;
    int64_t t_begin_us = 0;
    int64_t t_draft_us = 0;
    int64_t t_accept_us = 0;

    common_speculative_impl(common_speculative_type type, int32_t n_seq, int32_t n_max) :
        type(type), n_seq(n_seq), n_max(n_max) {}
    virtual ~common_speculative_impl() = default;

    virtual void begin(tarn_seq_id seq_id, const std::vector<tarn_token> & prompt) = 0;
    virtual bool process(const common_batch & batch) { return true; }
    // Must skip records whose `drafting` is cleared (an earlier drafter served them).
    virtual void draft(std::vector<common_speculative_request> & dparams) = 0;
    virtual void accept(tarn_seq_id seq_id, uint16_t n_accepted, bool from_other) {}
    virtual bool save_state(tarn_seq_id seq_id, std::vector<uint8_t> & out) { return false; }
    virtual void restore_state(tarn_seq_id seq_id, const std::vector<uint8_t> & data) {}
};

struct common_speculative {
    std::vector<common_speculative_request> dparams;               // one per sequence
    std::vector<std::unique_ptr<common_speculative_impl>> impls;   // consultation order
    std::vector<common_speculative_impl *> curr_impl;              // per sequence: maker of its last draft
    std::vector<double> synth_accept;                              // conditional acceptance per position
};

// Null when no drafter results. Throws std::runtime_error / std::invalid_argument on a bad setup.
common_speculative * common_speculative_init(const common_speculative_params & params, uint32_t n_seq);
void common_speculative_free(common_speculative * spec);

void common_speculative_begin(common_speculative * spec, tarn_seq_id seq_id, const std::vector<tarn_token> & prompt);
bool common_speculative_process(common_speculative * spec, const common_batch & batch);
common_speculative_request & common_speculative_seq_params(common_speculative * spec, tarn_seq_id seq_id);
void common_speculative_draft(common_speculative * spec);
void common_speculative_accept(common_speculative * spec, tarn_seq_id seq_id, uint16_t n_accepted);
bool common_speculative_save_state(common_speculative * spec, tarn_seq_id seq_id, std::vector<uint8_t> & out);
void common_speculative_restore_state(common_speculative * spec, tarn_seq_id seq_id, const std::vector<uint8_t> & data);
void common_speculative_print_stats(const common_speculative * spec);

int32_t common_speculative_n_max(const common_speculative * spec);
int32_t common_speculative_params_n_max(const common_speculative_params & params);
// {rows of one verification batch for all sequences, rows per sequence}.
std::pair<int32_t, int32_t> common_speculative_batch_limits(int32_t n_batch, int32_t n_seq, int32_t n_draft);
std::vector<double> & common_speculative_synth_accept(common_speculative * spec);
// Unconditional acceptance probability per draft position; empty when synthetic acceptance is off.
// Throws std::invalid_argument on a bad setting.
std::vector<double> common_speculative_synth_rates(const common_speculative_params & params, int32_t n);
