// Speculation with an EAGLE3 head: a small draft model that reads the hidden rows of three of the
// target's layers (encoded into one row of its own width) together with the next token.
#pragma once

#include "base/common-batch.h"
#include "speculative.h"

#include <memory>
#include <vector>

struct common_sampler;

struct common_speculative_impl_draft_eagle3 : common_speculative_impl {
    common_speculative_draft_params params;
    std::unique_ptr<common_batch> batch;       // decoder input, bound to the draft context
    std::unique_ptr<common_batch> batch_enc;   // encoder input, bound to the draft context
    std::vector<common_sampler *> smpls;
    std::vector<struct tarn_sampler *> smpls_backend;   // per sequence, attached to the draft context, or null

    int32_t n_embd_dft = 0;
    int32_t n_embd_feat = 0;
    int32_t n_embd_tgt = 0;
    int32_t n_layer_tgt = 0;
    const int32_t * target_layers = nullptr;
    int32_t n_target_layers = 0;

    std::vector<std::vector<float>> h_last;   // per sequence: encoded row of the newest position without a successor
    std::vector<int32_t> pos_last;            // per sequence: its position, -1 none
    std::vector<std::vector<float>> h_span;   // per sequence: encoded rows of its part of the last target batch
    std::vector<int32_t> span_pos0;
    std::vector<int32_t> span_n;
    std::vector<float> feat;   // scratch: n x n_embd_feat target features
    std::vector<float> enc;    // scratch: n x n_embd_dft encoded rows

    // Aborts without both contexts; throws std::runtime_error when the draft model is not an EAGLE3
    // head or names a target layer the target cannot serve.
    common_speculative_impl_draft_eagle3(const common_speculative_params & config, int32_t n_seq);
    ~common_speculative_impl_draft_eagle3() override;

    void begin(tarn_seq_id seq_id, const std::vector<tarn_token> & prompt) override;
    bool process(const common_batch & tgt) override;
    void draft(std::vector<common_speculative_request> & dparams) override;
    void accept(tarn_seq_id seq_id, uint16_t n_accepted, bool from_other) override;
    bool save_state(tarn_seq_id seq_id, std::vector<uint8_t> & out) override;
    void restore_state(tarn_seq_id seq_id, const std::vector<uint8_t> & data) override;

private:
    bool keeps_state() const;
};
