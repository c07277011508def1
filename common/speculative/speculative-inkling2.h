// The Inkling2 block drafter: one non-causal pass of a DSpark draft of the Inkling2 kind over a
// block (the last token, then mask tokens) gives per-position hidden rows; the draft tokens are
// then either drawn on the device inside that same pass (with the random numbers supplied in the
// block's guide row) or produced by the draft's recurrent head, run step by step in encode mode
// with one token per sequence and step.
#pragma once

#include "speculative-dflash.h"

#include <cstdint>
#include <random>
#include <vector>

// Tokens a request asks of the drafter: its own n_max when in 0 .. n_max - 1, else n_max (so 0
// asks for none and a negative value for the full block).
int32_t common_speculative_inkling2_request_n(int32_t req_n_max, int32_t n_max);

// Whether the device-drawn probabilities w (n_vocab of them) are a proper distribution for the
// drawn token t: no negative weight, the sum (in double precision) within 1e-3 of one, w[t] > 0.
// A float soft-max rarely sums to one exactly, hence the tolerance.
bool common_speculative_inkling2_probs_valid(const float * w, int32_t n_vocab, tarn_token t);

// The first invalid row of a device proposal of n tokens, -1 when every row is sound. Row j is
// invalid when tokens[j] lies outside the vocabulary or, when `probabilistic`, probs[j] is null
// or not a proper distribution for tokens[j].
int32_t common_speculative_inkling2_first_invalid(const tarn_token * tokens, const float * const * probs, int32_t n,
                                                  int32_t n_vocab, bool probabilistic);

// Takes a device proposal of n rows (tokens[j], and probs[j] when sampled) for sequence s into dp.
// When every row is sound the tokens are appended to dp.result, with a sampled draft one entry
// (k, 0, w[k]) per vocabulary token and row appended to dp.probs, and `stream` (the random state
// the proposal's numbers came from) replaces *rng. Otherwise a warning, dp.result and dp.probs
// emptied and *rng left as it was. Returns whether the proposal was taken.
bool common_speculative_inkling2_take_proposal(const tarn_token * tokens, const float * const * probs, int32_t n,
                                               int32_t n_vocab, bool probabilistic, const std::mt19937 & stream,
                                               std::mt19937 * rng, tarn_seq_id s, common_speculative_request & dp);

// The random part of a block's guide row for a sampled draft of n tokens: g[0] = the temperature
// (at least the smallest normal float) and g[1 + j] = the next 32-bit output of rng >> 8 for
// j = 0 .. n - 1 (whole numbers below 2^24, exact in a float).
void common_speculative_inkling2_guide_random(float * g, float temperature, int32_t n, std::mt19937 & rng);

struct common_speculative_impl_inkling2_dspark : common_speculative_impl_draft_dflash {
    std::vector<common_sampling_params> smpl_params;    // the head samplers' cached settings
    std::vector<common_speculative_lattice_rng> rngs;   // per sequence the device draws' stream and its seed

    // Throws std::runtime_error when the draft or target does not fit (anchor sampling, causal
    // attention, widths, last feature not the target's final state), when p_min > 0, or when the
    // draft context's batch or micro-batch is smaller than a block.
    common_speculative_impl_inkling2_dspark(const common_speculative_params & config, int32_t n_seq);

    void begin(tarn_seq_id seq_id, const std::vector<tarn_token> & prompt) override;
    void draft(std::vector<common_speculative_request> & dparams) override;

    // Tokens sequence s may draft now, 0 when it gets no draft: the block must fit the draft
    // context, the draft's memory must hold the row of position n_past - 1 (not lagging), and the
    // request's size must be positive and at least n_min.
    int32_t draft_size(tarn_seq_id s, const common_speculative_request & dp) const;
    // Whether n tokens of sequence s would be drawn on the device.
    bool on_device(int32_t n) const;

private:
    // One block decode for sequence s; false (after a warning) when it failed.
    bool decode_block(tarn_seq_id s, const common_speculative_request & dp, int32_t n, bool device,
                      const std::vector<float> & guide);
};
