// Kernels over a whole vocabulary row of candidate records (id, logit, probability), the row a
// greedy draw works on: filling it from the logits and taking its highest logit; the highest logit
// of the logits row itself, for a draw that needs no candidates; and the k best of the logits row,
// for a chain that starts by keeping k.
#pragma once

#include "tarn.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// {i, logits[i], 0} for i in [0, n).
void common_candidates_fill_row(tarn_token_candidate * out, const float * logits, int32_t n);

// The position of the highest logit among d[0, n), as a walk that keeps the first strictly higher
// one gives: ties go to the lowest position, a NaN is never taken, and a NaN at position 0 is kept
// (nothing compares above it); 0 for an empty row.
size_t common_candidates_argmax(const tarn_token_candidate * d, size_t n);

// The same choice over a plain row of logits: the position of the highest of l[0, n) under the
// rules above; 0 for an empty row.
size_t common_logits_argmax(const float * l, size_t n);

// The k best of l[0, n) as candidates {i, l[i], 0}, best first: the higher logit first, the lower
// id first among equal logits (the order the sampler's sorts give). Writes min(k, n) records to out
// and returns their count; -1, writing nothing useful, when the row holds a NaN, which has no place
// in that order. `scratch` is working room kept between calls.
int32_t common_candidates_top_k_row(const float * l, int32_t n, int32_t k, tarn_token_candidate * out,
                                    std::vector<tarn_token_candidate> & scratch);
