// Candidate-array helpers and random numbers of the samplers: softmax, the heap and bucket partial
// sorts, temperature scaling, seeding, the uniform draws and the index draw.
#include "sampling/tarn-sampler.h"

#include "sampler-test-util.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

using namespace tarn_test;

namespace {

// Distinct logits (no ties: the sorts are unstable), uniformly spread over [lo, hi).
std::vector<float> distinct_logits(size_t n, float lo, float hi, uint64_t seed) {
    std::vector<float> v = random_uniform(n, lo, hi, seed);
    std::set<float> seen;
    for (auto & x : v) {
        while (!seen.insert(x).second) {
            x = std::nextafter(x, hi);
        }
    }
    return v;
}

std::vector<tarn_token_candidate> sorted_reference(const std::vector<float> & logits) {
    cand_array ref(logits);
    std::sort(ref.buf.begin(), ref.buf.end(),
              [](const tarn_token_candidate & a, const tarn_token_candidate & b) { return a.logit > b.logit; });
    return ref.buf;
}

}   // namespace

TEST(SamplerSoftmax, OneCandidateAndEqualLogits) {
    cand_array one({-3.0f});
    tarn_sampler_softmax(one.get(), false);
    EXPECT_EQ(one.arr.data[0].prob, 1.0f);

    cand_array eq({2.0f, 2.0f, 2.0f, 2.0f});
    tarn_sampler_softmax(eq.get(), false);
    for (float p : eq.probs()) {
        EXPECT_FLOAT_EQ(p, 0.25f);
    }
}

TEST(SamplerSoftmax, MatchesScalarReferenceAndSortsOnRequest) {
    const std::vector<float> logits = distinct_logits(300, -8.0f, 8.0f, 7);
    cand_array c(logits);
    tarn_sampler_softmax(c.get(), true);
    ASSERT_TRUE(c.arr.sorted);
    ASSERT_EQ(c.arr.size, logits.size());
    double sum = 0.0;
    const float max_l = *std::max_element(logits.begin(), logits.end());
    for (float l : logits) {
        sum += std::exp((double) l - max_l);
    }
    for (size_t i = 0; i < c.arr.size; ++i) {
        if (i > 0) {
            EXPECT_GT(c.arr.data[i - 1].logit, c.arr.data[i].logit);
        }
        EXPECT_NEAR(c.arr.data[i].prob, std::exp((double) c.arr.data[i].logit - max_l) / sum, 1e-6);
    }
}

TEST(SamplerSoftmax, SortedArrayTakesFirstLogitAsMaximum) {
    // marked sorted while it is not: the first logit is trusted, nothing is reordered
    cand_array c({1.0f, 3.0f, 0.0f});
    c.arr.sorted = true;
    tarn_sampler_softmax(c.get(), true);
    EXPECT_EQ(c.ids(), (std::vector<tarn_token>{0, 1, 2}));
    const double e1 = 1.0, e3 = std::exp(2.0), e0 = std::exp(-1.0);
    EXPECT_NEAR(c.arr.data[1].prob, e3 / (e1 + e3 + e0), 1e-6);
}

// Partial sorts against std::sort on seeded arrays; logits distinct so the order is defined.
struct partial_sort_case {
    size_t n;
    int npartial;
    float lo, hi;
};

class SamplerPartialSort : public ::testing::TestWithParam<partial_sort_case> {};

TEST_P(SamplerPartialSort, InPlaceMatchesFullSort) {
    const auto pc = GetParam();
    const std::vector<float> logits = distinct_logits(pc.n, pc.lo, pc.hi, pc.n * 31 + pc.npartial);
    const auto ref = sorted_reference(logits);

    cand_array c(logits);
    tarn_candidates_partial_sort_inplace(c.get(), pc.npartial);
    ASSERT_EQ(c.arr.size, (size_t) pc.npartial);
    EXPECT_TRUE(c.arr.sorted);
    for (int i = 0; i < pc.npartial; ++i) {
        ASSERT_EQ(c.arr.data[i].id, ref[i].id) << "position " << i;
        ASSERT_EQ(c.arr.data[i].logit, ref[i].logit);
    }
}

TEST_P(SamplerPartialSort, BucketMatchesFullSortAndKeepsArray) {
    const auto pc = GetParam();
    const std::vector<float> logits = distinct_logits(pc.n, pc.lo, pc.hi, pc.n * 17 + pc.npartial);
    const auto ref = sorted_reference(logits);

    cand_array c(logits);
    std::vector<tarn_token_candidate> out;
    tarn_candidates_partial_sort(c.get(), pc.npartial, out);
    ASSERT_GE(out.size(), (size_t) pc.npartial);
    ASSERT_LE(out.size(), pc.n);
    for (int i = 0; i < pc.npartial; ++i) {
        ASSERT_EQ(out[i].id, ref[i].id) << "position " << i;
    }
    // the rest of out is the remainder of the last bucket: all below the top npartial
    for (size_t i = pc.npartial; i < out.size(); ++i) {
        ASSERT_LT(out[i].logit, out[pc.npartial - 1].logit);
    }
    EXPECT_EQ(c.arr.size, pc.n);
    EXPECT_EQ(c.logits(), logits);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SamplerPartialSort,
                         ::testing::Values(partial_sort_case{1, 1, -5, 5}, partial_sort_case{128, 128, -5, 5},
                                           partial_sort_case{129, 129, -5, 5}, partial_sort_case{2000, 1, -5, 5},
                                           partial_sort_case{2000, 256, -5, 5}, partial_sort_case{2000, 2000, -5, 5},
                                           partial_sort_case{262144, 40, -5, 5}, partial_sort_case{262144, 1000, -5, 5},
                                           partial_sort_case{5000, 300, -40, 40},    // beyond [-10, 10]
                                           partial_sort_case{5000, 300, 11, 12},     // all in bucket 127
                                           partial_sort_case{5000, 300, -30, -20},   // all in bucket 0
                                           partial_sort_case{5000, 5000, 10.5f, 10.6f}));

TEST(SamplerPartialSortBucket, TopBucketAloneHoldsExactlyItsCandidates) {
    // 50 candidates above 10 (bucket 127), the rest far below: ib = 127, out holds just those 50
    std::vector<float> logits = distinct_logits(1000, -9.0f, 5.0f, 3);
    const std::vector<float> high = distinct_logits(50, 10.2f, 15.0f, 4);
    std::copy(high.begin(), high.end(), logits.begin() + 100);
    cand_array c(logits);
    std::vector<tarn_token_candidate> out;
    tarn_candidates_partial_sort(c.get(), 20, out);
    ASSERT_EQ(out.size(), 50u);
    for (const auto & e : out) {
        EXPECT_GE(e.id, 100);
        EXPECT_LT(e.id, 150);
    }
    const auto ref = sorted_reference(logits);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(out[i].id, ref[i].id);
    }
}

TEST(SamplerTempImpl, Table) {
    struct tcase {
        float temp;
        std::vector<float> in, out;
    };
    const float ninf = -INFINITY;
    const std::vector<tcase> cases = {
        {0.0f, {1, 3, 3, 2}, {ninf, 3, ninf, ninf}},   // first of equal maxima survives
        {-1.0f, {5, 1}, {5, ninf}},
        {0.5f, {1, -2, 0.25f}, {2, -4, 0.5f}},
        {2.0f, {4, 1}, {2, 0.5f}},
    };
    for (const auto & tc : cases) {
        cand_array c(tc.in);
        tarn_sampler_temp_impl(c.get(), tc.temp);
        EXPECT_EQ(c.logits(), tc.out) << "temp " << tc.temp;
        EXPECT_EQ(c.arr.size, tc.in.size());
    }
    tarn_candidate_array empty = {nullptr, 0, -1, false};
    tarn_sampler_temp_impl(&empty, 0.0f);
    EXPECT_EQ(empty.size, 0u);
}

// Golden values of the standard MT19937 and of the draws built on it.
TEST(SamplerRng, GoldenValues) {
    std::mt19937 rng(tarn_rng_seed(5489));
    // seeding: the standard generator's first outputs for 5489
    std::mt19937 probe = rng;
    EXPECT_EQ(probe(), 3499211612u);
    EXPECT_EQ(probe(), 581869302u);

    // uniform: two outputs a, b -> ((b << 21) + (a >> 11)) * 2^-53
    EXPECT_EQ(tarn_rng_uniform(rng), 0.13547700429678045);
    EXPECT_EQ(tarn_rng_uniform(rng), 0.8350085899945795);

    std::mt19937 rng42(tarn_rng_seed(42));
    EXPECT_EQ(tarn_rng_uniform(rng42), 0.7965429842878459);

    // the standard's check value: the 10000th output of the default seed
    std::mt19937 def(tarn_rng_seed(5489));
    def.discard(9999);
    EXPECT_EQ(def(), 4123659995u);
}

TEST(SamplerRng, ExplicitSeedsKeptRandomSeedDrawn) {
    EXPECT_EQ(tarn_rng_seed(0), 0u);
    EXPECT_EQ(tarn_rng_seed(42), 42u);
    EXPECT_EQ(tarn_rng_seed(0xFFFFFFFEu), 0xFFFFFFFEu);
    // a drawn seed: three draws all equal would be a broken source
    const uint32_t a = tarn_rng_seed(TARN_DEFAULT_SEED), b = tarn_rng_seed(TARN_DEFAULT_SEED),
                   c = tarn_rng_seed(TARN_DEFAULT_SEED);
    EXPECT_FALSE(a == b && b == c);
}

TEST(SamplerSampleDist, Table) {
    struct dcase {
        std::vector<float> probs;
        uint32_t seed;
        int expected;
    };
    // seed 5489's first uniform is 0.1354..., seed 42's 0.7965...
    const std::vector<dcase> cases = {
        {{0, 0, 1}, 5489, 2},
        {{0, 0, 1}, 42, 2},
        {{0.1f, 0.9f}, 5489, 1},
        {{0.2f, 0.8f}, 5489, 0},
        {{0.5f, 0.25f, 0.25f}, 42, 2},
        {{2.0f, 2.0f}, 42, 1},   // not normalised: divided by the sum
        {{1.0f}, 42, 0},
    };
    for (const auto & dc : cases) {
        cand_array c(std::vector<float>(dc.probs.size(), 0.0f));
        for (size_t i = 0; i < dc.probs.size(); ++i) {
            c.buf[i].prob = dc.probs[i];
        }
        std::mt19937 rng(dc.seed);
        EXPECT_EQ(tarn_sample_dist(c.get(), rng), dc.expected) << "seed " << dc.seed;
    }
    tarn_candidate_array empty = {nullptr, 0, -1, false};
    std::mt19937 rng(1);
    EXPECT_EQ(tarn_sample_dist(&empty, rng), 0);
}
