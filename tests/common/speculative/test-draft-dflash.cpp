// The candidate lattice walk of the block drafters over hand-made rows: greedy choice, the p_min
// stop, sampled walks and their random streams, and the recorded candidates.
#include "speculative/speculative-dflash.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

constexpr int32_t K = 4;
constexpr int64_t W = K + K * K;

// Block rows 0..n (row 0 unused): row j holds ids 10j + k and the given score groups.
std::vector<float> lattice(int32_t n, const std::vector<std::vector<float>> & groups) {
    std::vector<float> rows((size_t) (n + 1) * W, 0.0f);
    for (int32_t j = 1; j <= n; j++) {
        float * r = rows.data() + j * W;
        for (int32_t k = 0; k < K; k++) {
            r[k] = (float) (10 * j + (K - 1 - k));   // ids descending: sampling orders them
        }
        for (int32_t q = 0; q < K; q++) {
            for (int32_t k = 0; k < K; k++) {
                r[K + q * K + k] = groups[(size_t) q][(size_t) k];
            }
        }
    }
    return rows;
}

TEST(SpeculativeLattice, GreedyWalkAndPminStop) {
    struct row {
        std::vector<std::vector<float>> groups;
        float p_min;
        std::vector<tarn_token> want;
    };
    const std::vector<float> flat = {1, 1, 1, 1};
    const std::vector<row> rows = {
        // equal scores: the first candidate, group 0 each time
        {{flat, flat, flat, flat}, 0.0f, {13, 23, 33}},
        // group 0 prefers candidate 2; group 2 prefers candidate 1
        {{{0, 0, 5, 0}, flat, {0, 6, 0, 0}, flat}, 0.0f, {11, 22, 33}},
        // uniform weights 0.25 are below p_min 0.3: nothing
        {{flat, flat, flat, flat}, 0.3f, {}},
        // a clear winner passes p_min, then a flat group stops the walk
        {{{0, 0, 9, 0}, flat, flat, flat}, 0.5f, {11}},
    };
    for (const row & r : rows) {
        const std::vector<float> l = lattice(3, r.groups);
        std::vector<tarn_token> got;
        common_speculative_lattice_walk(l.data(), W, K, 3, r.p_min, false, 1.0f, nullptr, got, nullptr);
        EXPECT_EQ(got, r.want);
    }
}

TEST(SpeculativeLattice, UniformFromTwoOutputs) {
    EXPECT_EQ(common_speculative_lattice_uniform(0, 0), 0.0);
    EXPECT_EQ(common_speculative_lattice_uniform(0xFFFFFFFFu, 0xFFFFFFFFu),
              (std::ldexp(1.0, 53) - 1) * std::ldexp(1.0, -53));
    EXPECT_EQ(common_speculative_lattice_uniform(1u << 11, 0), std::ldexp(1.0, -53));
    EXPECT_EQ(common_speculative_lattice_uniform(0, 1), std::ldexp(1.0, -32));
}

TEST(SpeculativeLattice, SampledWalksAndTheirStreams) {
    const std::vector<float> l = lattice(3, {{0, 1, 2, 0.5f}, {1, 0, 0, 1}, {2, 2, 0, 1}, {0, 0, 0, 3}});
    auto walk = [&](common_speculative_lattice_rng & r, std::vector<std::vector<tarn_token_candidate>> * probs) {
        std::vector<tarn_token> out;
        common_speculative_lattice_walk(l.data(), W, K, 3, 0.0f, true, 0.8f, &r.rng, out, probs);
        return out;
    };
    common_speculative_lattice_rng a, b;
    common_speculative_lattice_reseed(a, 7);
    common_speculative_lattice_reseed(b, 7);
    std::vector<std::vector<tarn_token_candidate>> probs;
    const std::vector<tarn_token> first = walk(a, &probs);
    EXPECT_EQ(first, walk(b, nullptr));   // reproducible from seed 7
    ASSERT_EQ(first.size(), 3u);
    ASSERT_EQ(probs.size(), 3u);
    // position 1's candidates: ids, raw scores of group 0, weights softmax(score / T)
    double C = 0;
    for (float s : {0.0f, 1.0f, 2.0f, 0.5f}) {
        C += std::exp((s - 2.0) / 0.8);
    }
    const float raw[K] = {0, 1, 2, 0.5f};
    for (int32_t k = 0; k < K; k++) {
        EXPECT_EQ(probs[0][(size_t) k].id, 10 + (K - 1 - k));
        EXPECT_EQ(probs[0][(size_t) k].logit, raw[k]);
        EXPECT_NEAR(probs[0][(size_t) k].prob, std::exp((raw[k] - 2.0) / 0.8) / C, 1e-6);
    }
    // the same seed again does not reseed: the stream goes on
    std::mt19937 fresh(7u ^ 0x85ebca6bu);
    fresh.discard(6);   // two draws per position
    common_speculative_lattice_reseed(a, 7);
    EXPECT_TRUE(a.rng == fresh);
    // a stream marked for reseeding (what begin does) starts over
    a.seed = ~(uint64_t) 0;
    common_speculative_lattice_reseed(a, 7);
    EXPECT_EQ(walk(a, nullptr), first);
    // the first draw is the uniform of the stream's first two outputs, over ids in ascending order
    std::mt19937 s(7u ^ 0x85ebca6bu);
    const uint32_t x = s();
    const uint32_t y = s();
    double u = common_speculative_lattice_uniform(x, y);
    int32_t pick = 2;
    for (int32_t k = K - 1; k >= 0; k--) {   // ascending ids are descending k here
        u -= std::exp((raw[k] - 2.0) / 0.8) / C;
        if (u < 0) {
            pick = k;
            break;
        }
    }
    EXPECT_EQ(first[0], 10 + (K - 1 - pick));
}

}   // namespace
