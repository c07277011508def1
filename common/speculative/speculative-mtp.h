// Speculation with a model's next-token-prediction (next-n) blocks: a draft context runs only those
// blocks, each input a token paired with the target's next-n hidden row of the preceding position.
#pragma once

#include "base/common-batch.h"
#include "speculative.h"

#include <memory>
#include <vector>

struct common_sampler;

struct common_speculative_impl_draft_mtp : common_speculative_impl {
    common_speculative_draft_params params;
    std::unique_ptr<common_batch> batch;   // bound to the draft context
    std::vector<common_sampler *> smpls;
    std::vector<common_sampling_params> smpl_params;
    std::vector<struct tarn_sampler *> smpls_backend;   // per sequence, attached to the draft context, or null

    int32_t n_embd = 0;
    int32_t n_heads = 1;
    bool shared = false;    // the draft context was created against the target context
    bool chained = false;   // two or more blocks over own memory: each draft step runs the next block

    std::vector<std::vector<float>> h_last;   // per sequence: the row paired with its next token
    std::vector<int32_t> span_first;          // per sequence: first and last entry in the last target batch
    std::vector<int32_t> span_last;
    std::vector<std::vector<float>> h_span;    // per sequence: the span's rows (host rows)
    std::vector<int32_t> span_n;               // per sequence: span rows kept for accept
    std::vector<int32_t> out_idx;              // per sequence: its output entry in `batch`
    std::vector<std::vector<float>> h_chain;   // per sequence: rows of the current chain (chained)
    std::vector<std::vector<float>> h_step;    // per sequence: the row attached to its next draft entry

    bool rows_on_device = false;   // the draft reads the target's rows from the target's device buffer
    int32_t n_batch_tgt = 0;       // device rows n_batch_tgt + s hold the kept row of sequence s
    std::vector<int32_t> span_row0;
    std::vector<int32_t> span_at;   // per sequence: the span row h_last holds (device rows)

    // Aborts without both contexts; throws std::runtime_error when the draft's input rows are not
    // as wide as the target's next-n rows.
    common_speculative_impl_draft_mtp(const common_speculative_params & config, int32_t n_seq);
    ~common_speculative_impl_draft_mtp() override;

    void begin(tarn_seq_id seq_id, const std::vector<tarn_token> & prompt) override;
    bool process(const common_batch & tgt) override;
    void draft(std::vector<common_speculative_request> & dparams) override;
    void accept(tarn_seq_id seq_id, uint16_t n_accepted, bool from_other) override;
    bool save_state(tarn_seq_id seq_id, std::vector<uint8_t> & out) override;
    void restore_state(tarn_seq_id seq_id, const std::vector<uint8_t> & data) override;

private:
    void release();
};
