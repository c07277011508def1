// The sampler of one generation: a grammar sampler, a reasoning-budget sampler and a sampler
// chain built from one sampling record; sampling and accepting tokens at output positions, and
// verifying speculative drafts exactly or by the probabilistic acceptance rule.
#pragma once

#include "params/common-params.h"
#include "tarn.h"

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

// The request's grammar cannot follow the reply any further: one of the matcher's bounds was
// reached, or the grammar allows no token at this step. The request is at fault, not the program:
// the generation ends with this message, and the sampler takes no more tokens.
struct common_grammar_error : std::runtime_error {
    explicit common_grammar_error(const std::string & what) : std::runtime_error(what) {}
};

struct common_sampler {
    common_sampling_params sampling_params;   // own copy, after backend_sampling was settled

    struct tarn_sampler * grmr = nullptr;      // grammar sampler, or null without a grammar
    struct tarn_sampler * rbudget = nullptr;   // reasoning-budget sampler, or null
    struct tarn_sampler * chain = nullptr;     // always present

    std::vector<tarn_token_candidate> candidates;   // candidates of the current output position
    tarn_candidate_array cur_p = {nullptr, 0, -1, false};

    std::mt19937 verify_rng;   // draws of the probabilistic draft verification only

    // >= 0 when the chain picks the highest logit after its first n_argmax_prefix members (logit
    // bias, penalties, DRY): every later member keeps the best candidate and the last is greedy,
    // so sampling runs those members and an argmax instead of the whole chain
    int32_t n_argmax_prefix = -1;
    // set when that prefix adds fixed biases to a few tokens and does nothing else (the other
    // members are disabled): the argmax then runs on the logits row itself with those biases,
    // without copying the row into candidates (one token per vocabulary entry, every step)
    bool argmax_on_logits = false;
    std::vector<tarn_logit_bias> argmax_biases;   // distinct tokens inside the vocabulary

    // >= 0 when the chain's first member that does anything is top-k (every member before it is
    // disabled) and keeps few of the vocabulary: sampling then takes those candidates straight from
    // the logits row and runs the members after this one, without copying the row into candidates
    int32_t top_k_member = -1;
    std::vector<tarn_token_candidate> top_k_scratch;
};

// Builds the sampler from the record. Clears params.backend_sampling when a grammar or a budget
// sampler rules backend sampling out: read it afterwards before handing the chain to a context.
// Throws std::invalid_argument (invalid penalties, a banned end-of-generation token under a
// grammar, a trigger pattern that does not compile) or std::runtime_error (unsupported or
// unparsable grammar, unknown trigger type, a generation prompt the grammar rejects).
common_sampler * common_sampler_init(const struct tarn_model * model, common_sampling_params & params);
void common_sampler_free(common_sampler * gsmpl);

// An independent copy (samplers cloned, candidates and the verification generator copied).
common_sampler * common_sampler_clone(const common_sampler * gsmpl);
// Makes dst equal to src; both must agree on having a grammar and on having a budget sampler.
void common_sampler_copy_state(const common_sampler * src, common_sampler * dst);

// Resets the chain only; the grammar and budget samplers keep their state.
void common_sampler_reset(common_sampler * gsmpl);
struct tarn_sampler * common_sampler_get_chain(common_sampler * gsmpl);

// "logits -> a -> b " for a chain of samplers a and b.
std::string common_sampler_chain_str(const common_sampler * gsmpl);

// Ends a reasoning section that is being counted; false without a budget sampler or when it is not
// counting.
bool common_sampler_force_budget(common_sampler * gsmpl);

// The token for output idx of the last decoded batch; cur_p then holds that position's candidates
// with the selection set. With grammar_before_chain the grammar masks all candidates first;
// otherwise it only checks the chain's choice and a full second pass runs when it rejects it.
// Throws common_grammar_error when the grammar fails or leaves no candidate.
tarn_token common_sampler_sample(common_sampler * gsmpl, struct tarn_context * ctx, int32_t idx,
                                 bool grammar_before_chain = false);

// Records the token finally taken. feed_grammar false (prompt tokens) feeds the chain only.
// Throws common_grammar_error when the grammar fails on the token.
void common_sampler_accept(common_sampler * gsmpl, tarn_token token, bool feed_grammar);

// The candidates of the last sample, sorted by probability first when asked (the selection follows).
tarn_candidate_array * common_sampler_get_candidates(common_sampler * gsmpl, bool sort_first);

// Exact-match verification of a draft: idxs holds the output index of every draft position and one
// more. Returns the matched prefix followed by the target's own token where it differed or after
// the whole draft; a matched end-of-generation token before the last position ends the list.
std::vector<tarn_token> common_sampler_sample_drafts(common_sampler * gsmpl, struct tarn_context * ctx,
                                                     const std::vector<int32_t> & idxs,
                                                     const std::vector<tarn_token> & draft,
                                                     bool grammar_before_chain = false);

// Probabilistic verification (speculative sampling): draft token i is accepted with probability
// min(1, p/q) from the target's p and the draft model's q (draft_q[i]: a dense table of every token
// or a sparse list); at the first rejection a token is drawn from the residual max(p - q, 0).
std::vector<tarn_token> common_sampler_sample_drafts_probs(
    common_sampler * gsmpl, struct tarn_context * ctx, const std::vector<int32_t> & idxs,
    const std::vector<tarn_token> & draft, const std::vector<std::vector<tarn_token_candidate>> & draft_q,
    bool grammar_before_chain = false);

// The sampling settings as three tab-indented lines for the log (no final line break).
std::string common_sampling_params_print(const common_sampling_params & params);
