// One scheduling pass of the slot engine and what it does with every token a slot accepts: the
// shared batch filled by all busy slots and decoded in sub-batches (halving them when the memory
// is full), the per-phase failure handling, and the release of generated text with its stop
// conditions, probabilities and timing reports.
#pragma once

#include "engine/server-context.h"

#include <cstdint>
#include <vector>

// ---- the batch of a pass ----

// Output flag of entry idx; an index outside the batch aborts.
void server_batch_set_output(server_batch & batch, int32_t idx, bool value);
// Keeps the first n entries and the embedding rows they reference; n outside [0, size] aborts.
void server_batch_keep_first(server_batch & batch, int32_t n);

// ---- the pass ----

// The task queue's update callback: one pass over all slots. Idle slots cost nothing; otherwise
// the batch is built (context shift, drafts, sampled tokens, prompts), the speech and realtime
// steps run, and the batch is decoded view by view, each view followed by sampling, results and
// draft checks. A failing phase fails and releases every busy slot instead of leaving them stuck.
void update_slots(server_context & ctx);

// The audio input of a realtime transcription slot, as the multimodal library streams it.
struct server_audio_stream {
    virtual ~server_audio_stream() = default;
    // Feeds the last sampled token; the number of new embedding rows, 0 when no new input is
    // waiting, -2 on failure, another negative value at the end of the input.
    virtual int32_t step(int32_t last_token) = 0;
    // Input frames consumed so far.
    virtual int64_t n_consumed() const = 0;
    // The input has ended (the rows of this step are still to be decoded).
    virtual bool is_finished() const = 0;
    // The rows of the last step, n_embd floats each.
    virtual const float * embd() const = 0;
    // Mono samples at the encoder's input rate.
    virtual void add_samples(const std::vector<float> & samples) = 0;
    // Encodes what is buffered; final closes the input. Negative on failure.
    virtual int32_t flush(bool final) = 0;
    // The consumed count the latest flush promises once all it covered is out.
    virtual int64_t n_final() const = 0;
};

// A realtime transcription slot's audio input for this pass: false when the slot has nothing to
// decode now (no new audio, an error, or the end of its input, which ends the task).
bool realtime_stream_step(server_context & ctx, server_slot & slot);

// ---- token acceptance ----

// Takes the slot's newest token (out.tok, with its piece in out.text): appends it to the
// generated text, releases in out.text what may be sent now (holding back a possible stop-string
// start or an unfinished UTF-8 character), streams it when the task streams, and applies the stop
// conditions. Returns whether generation goes on.
bool process_token(server_context & ctx, token_output & out, server_slot & slot);
// Keeps the output for the final result; an idle slot drops it.
void add_token(server_slot & slot, const token_output & out);
// The n_probs most likely tokens at output row idx (after sampling: the sampler's candidates).
void populate_token_probs(server_context & ctx, const server_slot & slot, token_output & out, bool post_sampling,
                          bool special, int32_t idx);
// Prompt, generation and total time of a finished task, graph reuse, and draft acceptance.
void print_timings(server_context & ctx, const server_slot & slot);
// At most every 3 s once 100 tokens are out: overall and recent generation speed.
void print_timings_tg(server_slot & slot);

// Installs the token acceptance as the slot engine's add_token and populate_probs callbacks (the
// timing reports follow every accepted token).
void server_token_accept_bind(server_context & ctx);
