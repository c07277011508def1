// The two draft verification rules the server runs itself: replaying a prefix already known to be
// right, and accepting each draft token with a given probability (synthetic acceptance). Both
// return the accepted draft tokens followed by one token the target sampled.
#pragma once

#include "sampling/sampling.h"

#include <random>
#include <vector>

// idxs: the batch output of every draft position and of the position after the draft. The whole
// draft is taken; the sampler still runs at every position so that its history and random state
// move as in a normal generation. Aborts unless idxs has one entry more than the draft.
std::vector<tarn_token> accept_draft_all(common_sampler * smpl, tarn_context * ctx, const std::vector<int32_t> & idxs,
                                         const std::vector<tarn_token> & draft);

// Draft token i is kept with probability synth_probs[i] (two 32-bit draws of rng make one uniform
// double) unless it ends the generation; the first refused position is replaced by the target's
// own sample. accept_all takes the whole draft without drawing. Aborts unless idxs has one entry
// more than the draft and synth_probs has at least as many as the draft.
std::vector<tarn_token> accept_draft_stochastic(common_sampler * smpl, tarn_context * ctx,
                                                const std::vector<int32_t> & idxs,
                                                const std::vector<tarn_token> & draft,
                                                const std::vector<double> & synth_probs, std::mt19937 & rng,
                                                bool accept_all);
