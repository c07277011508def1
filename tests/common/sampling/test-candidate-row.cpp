// The candidate-row kernels and the argmax over a plain logits row against plain scalar walks, on
// random rows of every length around the vector widths, with ties, NaN and infinities planted
// where the lanes and the tail meet; and the k best of a logits row against a full sort.
#include "sampling/candidate-row.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <random>
#include <vector>

namespace {

size_t walk_argmax(const std::vector<tarn_token_candidate> & row) {
    size_t best = 0;
    for (size_t i = 1; i < row.size(); ++i) {
        if (row[i].logit > row[best].logit) {
            best = i;
        }
    }
    return best;
}

std::vector<tarn_token_candidate> random_row(std::mt19937 & rng, size_t n) {
    std::normal_distribution<float> logit(0.0f, 4.0f);
    std::vector<tarn_token_candidate> row(n);
    for (size_t i = 0; i < n; ++i) {
        row[i] = {(tarn_token) i, logit(rng), 0.0f};
    }
    return row;
}

const std::vector<size_t> LENGTHS = {0,  1,  2,  7,  8,  9,  15, 16, 17, 23,  24,  25,
                                     31, 32, 33, 47, 48, 49, 63, 64, 65, 511, 1000};

std::vector<float> logits_of(const std::vector<tarn_token_candidate> & row) {
    std::vector<float> l;
    for (const tarn_token_candidate & c : row) {
        l.push_back(c.logit);
    }
    return l;
}

}   // namespace

TEST(CandidateRow, FillMatchesTheScalarRecords) {
    std::mt19937 rng(7);
    for (size_t n : LENGTHS) {
        SCOPED_TRACE(n);
        std::vector<float> logits(n);
        for (float & l : logits) {
            l = std::uniform_real_distribution<float>(-30.0f, 30.0f)(rng);
        }
        // one record past the row: the kernel must not write it
        std::vector<tarn_token_candidate> out(n + 1, {-7, 9.0f, 9.0f});
        common_candidates_fill_row(out.data(), logits.data(), (int32_t) n);
        for (size_t i = 0; i < n; ++i) {
            ASSERT_EQ(out[i].id, (tarn_token) i) << i;
            ASSERT_EQ(out[i].logit, logits[i]) << i;
            ASSERT_EQ(out[i].prob, 0.0f) << i;
        }
        EXPECT_EQ(out[n].id, -7);
        EXPECT_EQ(out[n].logit, 9.0f);
        EXPECT_EQ(out[n].prob, 9.0f);
    }
}

TEST(CandidateRow, ArgmaxIsTheWalksChoice) {
    // what is planted into a random row, at random positions
    struct plant {
        const char * name;
        int n_max;    // copies of the row's maximum beside it (ties)
        int n_nan;    // NaN logits
        int n_ninf;   // -inf logits
        bool nan_at_0;
        bool all_ninf;
    };
    const std::vector<plant> plants = {
        {"plain", 0, 0, 0, false, false},    {"ties", 3, 0, 0, false, false},
        {"NaN", 0, 3, 0, false, false},      {"NaN and ties", 2, 4, 0, false, false},
        {"-inf", 0, 0, 5, false, false},     {"NaN at 0", 2, 1, 0, true, false},
        {"only -inf", 0, 0, 0, false, true}, {"-inf and NaN only", 0, 3, 0, false, true},
    };
    std::mt19937 rng(11);
    for (const plant & p : plants) {
        for (size_t n : LENGTHS) {
            for (int rep = 0; rep < 20; ++rep) {
                SCOPED_TRACE(testing::Message() << p.name << ", n " << n << ", rep " << rep);
                std::vector<tarn_token_candidate> row = random_row(rng, n);
                if (n == 0) {
                    EXPECT_EQ(common_candidates_argmax(row.data(), 0), 0u);
                    EXPECT_EQ(common_logits_argmax(nullptr, 0), 0u);
                    continue;
                }
                std::uniform_int_distribution<size_t> at(0, n - 1);
                if (p.all_ninf) {
                    for (auto & c : row) {
                        c.logit = -INFINITY;
                    }
                }
                const float top = row[walk_argmax(row)].logit;
                for (int k = 0; k < p.n_max; ++k) {
                    row[at(rng)].logit = top;
                }
                for (int k = 0; k < p.n_ninf; ++k) {
                    row[at(rng)].logit = -INFINITY;
                }
                for (int k = 0; k < p.n_nan; ++k) {
                    row[at(rng)].logit = NAN;
                }
                if (p.nan_at_0) {
                    row[0].logit = NAN;
                }
                ASSERT_EQ(common_candidates_argmax(row.data(), n), walk_argmax(row));
                ASSERT_EQ(common_logits_argmax(logits_of(row).data(), n), walk_argmax(row));
            }
        }
    }
}

// The best in the tail, in the last lane, and equal bests in two lanes of different groups.
TEST(CandidateRow, ArgmaxAtTheLanesAndTheTail) {
    const size_t n = 27;   // three groups of eight and a tail of three
    struct row_case {
        const char * name;
        std::vector<size_t> best;   // positions given the highest logit
        size_t expected;
    };
    const std::vector<row_case> cases = {
        {"first position", {0}, 0},
        {"last lane of a group", {15}, 15},
        {"last of the tail", {26}, 26},
        {"equal bests, later lane first", {14, 17}, 14},
        {"equal bests, lane 7 and lane 0 of the next group", {7, 8}, 7},
        {"equal bests in a group and in the tail", {25, 3}, 3},
        {"equal bests in the tail", {26, 24}, 24},
    };
    for (const row_case & c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<tarn_token_candidate> row(n);
        for (size_t i = 0; i < n; ++i) {
            row[i] = {(tarn_token) i, -(float) i, 0.0f};
        }
        for (size_t b : c.best) {
            row[b].logit = 100.0f;
        }
        EXPECT_EQ(common_candidates_argmax(row.data(), n), c.expected);
        EXPECT_EQ(walk_argmax(row), c.expected);
    }
    // the logits kernel finds the maximum 32 a step and then its first place 8 a step: 35 is one
    // step and a tail of three, and four groups of eight and a tail
    const size_t n_logits = 35;
    const std::vector<row_case> cases_logits = {
        {"last lane of the step's fourth vector", {31}, 31},
        {"equal bests in the fourth and the first vector", {25, 2}, 2},
        {"equal bests in a vector and the tail", {33, 30}, 30},
        {"best only in the tail", {34}, 34},
        {"equal bests in the tail", {34, 32}, 32},
    };
    for (const row_case & c : cases_logits) {
        SCOPED_TRACE(c.name);
        std::vector<float> l(n_logits);
        for (size_t i = 0; i < n_logits; ++i) {
            l[i] = -(float) i;
        }
        for (size_t b : c.best) {
            l[b] = 100.0f;
        }
        EXPECT_EQ(common_logits_argmax(l.data(), n_logits), c.expected);
    }
    // -0 and +0 compare equal: the first of them wins, whichever sign it has
    for (float first : {-0.0f, 0.0f}) {
        std::vector<tarn_token_candidate> row(n);
        for (size_t i = 0; i < n; ++i) {
            row[i] = {(tarn_token) i, -1.0f - (float) i, 0.0f};
        }
        row[10].logit = first;
        row[3].logit = -first;
        EXPECT_EQ(common_candidates_argmax(row.data(), n), 3u);
        EXPECT_EQ(common_logits_argmax(logits_of(row).data(), n), 3u);
    }
}

namespace {

// The reference: every entry sorted by logit (higher first), then id (lower first), cut to k.
std::vector<tarn_token_candidate> sorted_top_k(const std::vector<float> & l, int32_t k) {
    std::vector<tarn_token_candidate> all;
    for (size_t i = 0; i < l.size(); ++i) {
        all.push_back({(tarn_token) i, l[i], 0.0f});
    }
    std::sort(all.begin(), all.end(), [](const tarn_token_candidate & a, const tarn_token_candidate & b) {
        return a.logit > b.logit || (a.logit == b.logit && a.id < b.id);
    });
    all.resize(std::min(all.size(), (size_t) std::max(k, 0)));
    return all;
}

}   // namespace

// Rows whose k best are plain, tied across the bar, made of a few values only, climbing (every
// entry raises the bar), falling, or mostly -inf; k from 1 to past the row's length.
TEST(CandidateRow, TopKIsTheFullSortsPrefix) {
    struct row_kind {
        const char * name;
        std::function<float(std::mt19937 &, size_t i, size_t n)> value;
    };
    const std::vector<row_kind> kinds = {
        {"normal logits", [](std::mt19937 & r, size_t, size_t) { return std::normal_distribution<float>(0, 4)(r); }},
        {"four values", [](std::mt19937 & r, size_t, size_t) { return (float) (r() % 4); }},
        {"climbing", [](std::mt19937 &, size_t i, size_t) { return (float) i * 0.5f; }},
        {"falling", [](std::mt19937 &, size_t i, size_t) { return -(float) i; }},
        {"all equal", [](std::mt19937 &, size_t, size_t) { return 1.5f; }},
        {"mostly -inf", [](std::mt19937 & r, size_t, size_t) { return r() % 16 == 0 ? (float) (r() % 3) : -INFINITY; }},
        {"infinities",
         [](std::mt19937 & r, size_t, size_t) {
             const uint32_t c = r() % 8;
             return c == 0 ? INFINITY : c == 1 ? -INFINITY : (float) (c % 3);
         }},
    };
    std::mt19937 rng(17);
    std::vector<tarn_token_candidate> scratch;
    for (const row_kind & kind : kinds) {
        for (size_t n : {1, 7, 8, 9, 40, 41, 63, 333, 5000}) {
            std::vector<float> l(n);
            for (size_t i = 0; i < n; ++i) {
                l[i] = kind.value(rng, i, n);
            }
            for (int32_t k : {1, 2, 3, 8, 40, 100, 5001}) {
                SCOPED_TRACE(std::string(kind.name) + ", n " + std::to_string(n) + ", k " + std::to_string(k));
                const std::vector<tarn_token_candidate> want = sorted_top_k(l, k);
                std::vector<tarn_token_candidate> got(want.size() + 1, {-7, -7.0f, -7.0f});
                ASSERT_EQ(common_candidates_top_k_row(l.data(), (int32_t) n, k, got.data(), scratch),
                          (int32_t) want.size());
                for (size_t i = 0; i < want.size(); ++i) {
                    ASSERT_EQ(got[i].id, want[i].id) << "place " << i;
                    ASSERT_EQ(std::memcmp(&got[i].logit, &want[i].logit, sizeof(float)), 0) << "place " << i;
                    ASSERT_EQ(got[i].prob, 0.0f);
                }
                EXPECT_EQ(got[want.size()].id, -7) << "wrote past min(k, n)";
            }
        }
    }
    EXPECT_EQ(common_candidates_top_k_row(nullptr, 0, 4, nullptr, scratch), 0);
}

// A NaN anywhere (inside the first k, in a vector step, in the tail) has no place in the order.
TEST(CandidateRow, TopKRefusesARowWithANaN) {
    std::vector<tarn_token_candidate> scratch;
    std::vector<tarn_token_candidate> out(64);
    for (size_t at : {0, 3, 10, 37, 38}) {
        SCOPED_TRACE("NaN at " + std::to_string(at));
        std::vector<float> l(39);
        for (size_t i = 0; i < l.size(); ++i) {
            l[i] = (float) i;
        }
        l[at] = NAN;
        EXPECT_EQ(common_candidates_top_k_row(l.data(), (int32_t) l.size(), 4, out.data(), scratch), -1);
    }
}
