// The reasoning budget: a sampler that watches accepted tokens for a reasoning section's start tag,
// counts the section's tokens and, once the budget is used up, masks every candidate but the next
// token of a fixed closing sequence until the section is closed.
#pragma once

#include "tarn.h"

#include <cstdint>
#include <string>
#include <vector>

enum reasoning_budget_state : int32_t {
    REASONING_BUDGET_IDLE = 0,           // waiting for a start sequence
    REASONING_BUDGET_COUNTING = 1,       // inside a section, counting its tokens
    REASONING_BUDGET_FORCING = 2,        // emitting the forced tokens
    REASONING_BUDGET_WAITING_UTF8 = 3,   // budget used up, waiting for a token that ends a character
    REASONING_BUDGET_DONE = 4,           // section closed
};

// A new budget sampler (owned by the caller, freed with tarn_sampler_free). Empty and repeated
// sequences are dropped; a sequence's index is its position among the kept ones. An initial
// COUNTING state with a budget of 0 or less starts in FORCING. The vocabulary is borrowed and may be
// null: every token then counts as ending on a complete character.
struct tarn_sampler * common_reasoning_budget_init(const struct tarn_vocab * vocab,
                                                   const std::vector<std::vector<tarn_token>> & start_sequences,
                                                   const std::vector<std::vector<tarn_token>> & end_sequences,
                                                   const std::vector<tarn_token> & forced_tokens, int32_t budget,
                                                   reasoning_budget_state initial_state);

// Ends a section that is being counted by hand: switches to FORCING and returns true; false for a
// null sampler or any other state (nothing changes then).
bool common_reasoning_budget_force(struct tarn_sampler * smpl);

// The current state; IDLE for a null sampler.
reasoning_budget_state common_reasoning_budget_state(const struct tarn_sampler * smpl);

// The end sequence that closed the section, or null when none did (or for a null sampler). The
// pointer stays valid until the sampler is next fed, reset or freed.
const std::vector<tarn_token> * common_reasoning_budget_matched_end(const struct tarn_sampler * smpl);

// Whether the text does not end inside an unfinished UTF-8 sequence. Only the last lead byte's need
// is compared with the bytes after it; a text of continuation bytes only is unfinished.
bool utf8_tail_complete(const std::string & text);
