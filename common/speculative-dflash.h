// The candidate lattice of the block drafters: one row per block position holding K candidate ids
// and K groups of K scores (group q scores the candidates given that candidate q was chosen one
// position earlier), walked greedily or sampled.
#pragma once

#include "speculative.h"

#include <cstdint>
#include <random>
#include <vector>

// A sequence's random stream for sampled walks and the seed it was made from (all bits set: none,
// reseed at the next sampled walk).
struct common_speculative_lattice_rng {
    std::mt19937 rng;
    uint64_t seed = ~(uint64_t) 0;
};

// Reseeds when the request's seed (as unsigned 32 bits) differs from the stream's: 0xFFFFFFFF
// draws a fresh seed from the system, others seed with seed ^ 0x85ebca6b.
void common_speculative_lattice_reseed(common_speculative_lattice_rng & r, uint32_t seed);

// The uniform in [0, 1) made from two 32-bit outputs a then b of the stream.
double common_speculative_lattice_uniform(uint32_t a, uint32_t b);

// Walks block positions 1..n_max of the lattice: row j starts at rows + j * row_stride and holds K
// ids then K groups of K scores. Greedy takes the first maximal score; p_min > 0 stops where the
// best candidate's weight is below it; `probabilistic` (needs rng) draws from the weights at
// temperature T and records each position's candidates (id, raw score, weight) in probs. Appends
// the chosen ids to result.
void common_speculative_lattice_walk(const float * rows, int64_t row_stride, int32_t K, int32_t n_max, float p_min,
                                     bool probabilistic, float T, std::mt19937 * rng, std::vector<tarn_token> & result,
                                     std::vector<std::vector<tarn_token_candidate>> * probs);
