// N-gram map: key lookup, key-only and four-value drafting, acceptance feedback and cleanup.
#include "speculative/ngram-map.h"

#include <gtest/gtest.h>

namespace {

// Distinct tokens 1000, 1001, ...
std::vector<tarn_token> distinct(size_t n, tarn_token first = 1000) {
    // No token repeats within a run, so a key can occur twice in a history only where a test
    // copies part of the run on purpose.
    std::vector<tarn_token> t(n);
    for (size_t i = 0; i < n; ++i) {
        t[i] = first + (tarn_token) i;
    }
    return t;
}

// Each call also changes the map: hit counts and key entries carry over, so two calls with equal
// arguments can give different drafts.
std::vector<tarn_token> draft_of(common_ngram_map & map, const std::vector<tarn_token> & h, tarn_token sampled) {
    std::vector<tarn_token> d;
    common_ngram_map_draft(map, h, sampled, d);
    return d;
}

// History for n = 2, m = 2 where key {1, 2} is followed by the given continuations (each two
// tokens), separated and followed by distinct filler, ending in 1 so that sampling 2 forms the key.
std::vector<tarn_token> k4v_history(const std::vector<std::vector<tarn_token>> & continuations) {
    // The leading token puts the first key at position 1 and its continuation at position 3. Each
    // block takes five tokens, so continuation k, counted from 0, starts at 3 + 5k.
    std::vector<tarn_token> h = {500};
    tarn_token filler = 600;
    for (const auto & c : continuations) {
        h.insert(h.end(), {1, 2});
        h.insert(h.end(), c.begin(), c.end());
        h.push_back(filler++);
    }
    for (int i = 0; i < 8; ++i) {
        h.push_back(filler++);
    }
    h.push_back(1);
    return h;
}

}   // namespace

TEST(NgramMap, TooShortHistory) {
    common_ngram_map map(12, 48, true, 1);
    const auto r = distinct(71);
    EXPECT_TRUE(draft_of(map, r, r[20]).empty());
}

TEST(NgramMap, KeyOnlyDraftAndFeedback) {
    common_ngram_map map(12, 48, true, 1);
    const auto r = distinct(200);
    std::vector<tarn_token> h = r;
    h.insert(h.end(), r.begin() + 10, r.begin() + 21);   // key r[10..21] with r[21] sampled
    const auto first = draft_of(map, h, r[21]);
    // The draft is the full m = 48 tokens after the key's first occurrence, r[22] to r[69].
    EXPECT_EQ(first, std::vector<tarn_token>(r.begin() + 22, r.begin() + 70));

    // Feedback sticks to the key that made the last draft: 5 accepted tokens cut its next draft to
    // r[22..26], and 0 accepted then silences it.
    common_ngram_map_send_accepted(map, 5);
    EXPECT_EQ(draft_of(map, h, r[21]), std::vector<tarn_token>(r.begin() + 22, r.begin() + 27));   // from the index
    common_ngram_map_send_accepted(map, 0);
    EXPECT_TRUE(draft_of(map, h, r[21]).empty());
    ASSERT_EQ(map.keys.size(), 1u);
    // The count covers all three lookups, including the one that returned nothing.
    EXPECT_EQ(map.keys[0].key_num, 3);
}

TEST(NgramMap, KeyWithValuesDominanceRows) {
    const std::vector<tarn_token> A = {3, 4}, B = {5, 6};
    struct row {
        std::vector<std::vector<tarn_token>> conts;
        bool drafts;
    };
    // The most frequent continuation must occur at least twice as often as its rival. In the first
    // row A comes three times and B once, so A is drafted.
    const std::vector<row> rows = {
        {{A, B, A, A}, true},       // {3, 1}: 3 >= 2 x 1
        {{A, B, A, B, A}, false},   // {3, 2}: 3 < 4
        {{A, B, A, B}, false},      // {2, 2}: slot 0, 2 < 4
    };
    for (const auto & r : rows) {
        // Counts live in the map, so a shared one would mix the rows.
        common_ngram_map map(2, 2, false, 1);
        const auto h = k4v_history(r.conts);
        const auto d = draft_of(map, h, 2);
        if (r.drafts) {
            // The one drafting row ends in A, its dominant continuation, so the last entry doubles
            // as the expected draft.
            EXPECT_EQ(d, r.conts.back());
        } else {
            EXPECT_TRUE(d.empty());
        }
    }
}

TEST(NgramMap, OnlyFourContinuationsCounted) {
    common_ngram_map map(2, 2, false, 1);
    // Five different continuations compete for the four value slots of one key.
    const auto h = k4v_history({{3, 4}, {5, 6}, {7, 8}, {9, 10}, {11, 12}});
    EXPECT_TRUE(draft_of(map, h, 2).empty());
    ASSERT_EQ(map.keys.size(), 1u);
    for (const auto & v : map.keys[0].values) {
        EXPECT_EQ(v.value_count, 1);
        EXPECT_NE(v.value_idx, 0u);
    }
    // The token 9 stands only at position 3 + 5 x 3 = 18, so the last slot belongs to the fourth
    // continuation and not to the fifth.
    EXPECT_EQ(h[map.keys[0].values[3].value_idx], 9);
}

TEST(NgramMap, MinHitsGateKeyWithValues) {
    common_ngram_map map(2, 2, false, 2);
    const auto h = k4v_history({{3, 4}, {3, 4}});
    EXPECT_TRUE(draft_of(map, h, 2).empty());   // first hit
    // The same call now counts as the second hit and reaches the minimum of 2. {3, 4} has no
    // rival, so dominance does not hold it back.
    EXPECT_EQ(draft_of(map, h, 2), (std::vector<tarn_token>{3, 4}));
}

TEST(NgramMap, BeginWithLongerPromptCleansNothing) {
    common_ngram_map map(2, 2, true, 1);
    const auto h = k4v_history({{3, 4}});
    // Drafting first stores a key, so the checks below have something that a wrong cleanup would
    // lose.
    ASSERT_FALSE(draft_of(map, h, 2).empty());
    const auto keys = map.keys.size();
    const auto last = map.key_map_last_idx;
    common_ngram_map_begin(map, h);
    EXPECT_EQ(map.keys.size(), keys);
    EXPECT_EQ(map.key_map_last_idx, last);
    EXPECT_EQ(map.size_last_begin, h.size());
    EXPECT_EQ(map.idx_last_check, h.size());
}

TEST(NgramMap, ShrinkCleanup) {
    for (const bool key_only : {true, false}) {
        common_ngram_map map(12, 48, key_only, 1);
        common_ngram_map_begin(map, distinct(300));
        // The three entries lie below, above and exactly on the cleanup bound of 40 computed
        // further down. An index equal to the bound is already dropped and reset to 0.
        map.key_map[1] = 20;
        map.key_map[2] = 60;
        map.key_map[3] = 40;
        map.key_map_last_idx = 250;
        common_ngram_map_key k10, k20, k50;
        k10.key_idx = 10;
        k10.values[0].value_idx = 22;
        k10.values[1].value_idx = 45;
        k10.values[2].value_idx = 30;
        k20.key_idx = 20;
        k20.values[0].value_idx = 50;
        k50.key_idx = 50;
        k50.values[0].value_idx = 62;
        // A used slot needs a nonzero count, and index 0 marks an empty slot.
        for (auto * k : {&k10, &k20, &k50}) {
            for (auto & v : k->values) {
                v.value_count = v.value_idx ? 1 : 0;
            }
        }
        map.keys = {k10, k20, k50};

        common_ngram_map_begin(map, distinct(100));   // d = 100 - 48 - 12 = 40
        EXPECT_EQ(map.key_map[1], 20u);
        EXPECT_EQ(map.key_map[2], 0u);
        EXPECT_EQ(map.key_map[3], 0u);
        // The old scan position 250 lies past the new history, so it is pulled back to d - 1 = 39.
        EXPECT_EQ(map.key_map_last_idx, 39u);
        EXPECT_EQ(map.size_last_begin, 100u);
        if (key_only) {
            ASSERT_EQ(map.keys.size(), 2u);   // values are not looked at
            EXPECT_EQ(map.keys[0].key_idx, 10u);
            EXPECT_EQ(map.keys[1].key_idx, 20u);
        } else {
            ASSERT_EQ(map.keys.size(), 1u);   // 20 has no values left
            EXPECT_EQ(map.keys[0].values[0].value_idx, 22u);
            // Value 45 is dropped from the middle and 30 moves up from slot 2, so used slots stay
            // contiguous from slot 0.
            EXPECT_EQ(map.keys[0].values[1].value_idx, 30u);
            EXPECT_EQ(map.keys[0].values[2].value_idx, 0u);
            EXPECT_EQ(map.keys[0].values[3].value_idx, 0u);
        }
    }
}

// A history cut without a begin (the server's context shift) restarts the map from it.
TEST(NgramMap, ShrunkHistoryWithoutBeginRestarts) {
    for (const bool key_only : {true, false}) {
        common_ngram_map map(2, 2, key_only, 1);
        auto h = k4v_history({{3, 4}, {3, 4}, {3, 4}});
        ASSERT_FALSE(draft_of(map, h, 2).empty());
        const std::vector<tarn_token> cut(h.begin() + 5, h.end());
        // The cut keeps two of the three {1, 2} blocks, yet this call drafts nothing: it notices
        // the shorter history and records its length as a begin would.
        EXPECT_TRUE(draft_of(map, cut, 2).empty());
        EXPECT_EQ(map.size_last_begin, cut.size());
        EXPECT_EQ(map.idx_last_check, cut.size());
        // keys pointing beyond the kept part were dropped; drafting goes on
        for (const auto & k : map.keys) {
            EXPECT_LT(k.key_idx, cut.size());
        }
        auto grown = cut;
        // The new tail ends in 1 again, so sampling 2 forms the key once more on the restarted
        // map.
        grown.insert(grown.end(), {700, 701, 702, 1});
        EXPECT_NO_FATAL_FAILURE(draft_of(map, grown, 2));
    }
}
