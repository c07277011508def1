/*
 * Turns a lattice of candidates into a chain of draft tokens, where the choice at one position
 * selects the score group read at the next. With sampling on, the walk draws from softmax weights
 * and uses two rng outputs per position; otherwise it takes the best score. Reseeding leaves a
 * stream running while the request's seed stays the same.
 */
#include "speculative-dflash.h"

#include <algorithm>
#include <cmath>
#include <numeric>

void common_speculative_lattice_reseed(common_speculative_lattice_rng & r, uint32_t seed) {
    if ((uint64_t) seed == r.seed) {
        return;
    }
    r.seed = seed;
    if (seed == 0xFFFFFFFFu) {
        std::random_device rd;
        r.rng.seed(rd());
    } else {
        r.rng.seed(seed ^ 0x85ebca6bu);
    }
}

double common_speculative_lattice_uniform(uint32_t a, uint32_t b) {
    // b supplies the high 32 bits and the top 21 bits of a the rest, 53 in all, so the result is
    // at most (2^53 - 1) / 2^53 and stays below 1.
    const uint64_t bits = ((uint64_t) b << 21) + ((uint64_t) a >> 11);
    return (double) bits * (1.0 / 9007199254740992.0);   // 2^-53
}

void common_speculative_lattice_walk(const float * rows, int64_t row_stride, int32_t K, int32_t n_max, float p_min,
                                     bool probabilistic, float T, std::mt19937 * rng, std::vector<tarn_token> & result,
                                     std::vector<std::vector<tarn_token_candidate>> * probs) {
    if (K <= 0) {
        return;
    }
    probabilistic = probabilistic && rng != nullptr;
    std::vector<double> w((size_t) K);
    std::vector<int32_t> order((size_t) K);
    int32_t prev = 0;
    for (int32_t j = 1; j <= n_max; j++) {
        const float * row = rows + (int64_t) j * row_stride;
        // Skips the K ids and the groups before prev: with K = 4 and prev = 2 the scores start at
        // row + 12. Position 1 reads group 0.
        const float * sc = row + K + (int64_t) prev * K;
        int32_t v = 0;
        for (int32_t k = 1; k < K; k++) {
            v = sc[k] > sc[v] ? k : v;
        }
        int32_t choice = v;
        if (p_min > 0.0f || probabilistic) {
            double C = 0.0;
            for (int32_t k = 0; k < K; k++) {
                w[(size_t) k] = std::exp(((double) sc[k] - (double) sc[v]) / (double) T);
                C += w[(size_t) k];
            }
            // The best candidate's weight is 1 before normalising, so 1/C is its probability: two
            // equal candidates give C = 2, and a p_min of 0.6 ends the walk.
            if ((double) p_min > 1.0 / C) {
                break;
            }
            for (double & x : w) {
                x /= C;
            }
        }
        if (probabilistic) {
            std::iota(order.begin(), order.end(), 0);
            // Ordering by id makes the draw independent of the order in which the lattice lists
            // its candidates.
            std::stable_sort(order.begin(), order.end(),
                             [&](int32_t x, int32_t y) { return (int32_t) row[x] < (int32_t) row[y]; });
            const uint32_t a = (uint32_t) (*rng)();
            const uint32_t b = (uint32_t) (*rng)();
            double u = common_speculative_lattice_uniform(a, b);
            // If rounding leaves u at 0 or above after the last weight, choice remains the best
            // candidate.
            for (int32_t k : order) {
                u -= w[(size_t) k];
                if (u < 0.0) {
                    choice = k;
                    break;
                }
            }
            if (probs != nullptr) {
                std::vector<tarn_token_candidate> cands((size_t) K);
                for (int32_t k = 0; k < K; k++) {
                    cands[(size_t) k] = {(tarn_token) (int32_t) row[k], sc[k], (float) w[(size_t) k]};
                }
                probs->push_back(std::move(cands));
            }
        }
        result.push_back((tarn_token) (int32_t) row[choice]);
        prev = choice;
    }
}
