// The expert cache's slot policy: placement on an empty pool, hits, refusal, scores and classes,
// the eviction choice, CPU columns, and a seeded stream checked against its invariants.
#include "memory/tarn-moe-cache.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <random>
#include <set>
#include <vector>

namespace {

using pairs = std::vector<std::pair<int32_t, int32_t>>;

// A policy over n_layers layers, each with its own slot array.
struct pool {
    slot_policy p;
    std::vector<std::vector<int32_t>> arrays;
    pairs uploads, cpu;
    int32_t hits = 0;

    pool(int32_t n_layers, int32_t n_expert, int32_t n_slots) {
        p.init(n_layers, n_expert, n_slots);
        arrays.assign((size_t) n_layers, std::vector<int32_t>((size_t) n_expert, n_slots));
        for (int32_t il = 0; il < n_layers; il++) {
            p.slot_arrays[il] = arrays[il].data();
        }
    }
    bool run(int32_t il, const std::vector<int32_t> & ids, int32_t n_used, int32_t n_cpu_slots = 0, int32_t rate = 0,
             uint32_t * carry = nullptr) {
        return p.update(il, ids.data(), ids.size(), (int32_t) ids.size() / n_used, n_used, n_cpu_slots, {rate, carry},
                        uploads, cpu, hits);
    }
};

std::vector<int32_t> range(int32_t a, int32_t b) {
    std::vector<int32_t> v;
    for (int32_t i = a; i < b; i++) {
        v.push_back(i);
    }
    return v;
}

}   // namespace

TEST(MoeCachePolicy, EmptyPoolHitsAndRefusal) {
    pool pl(2, 128, 100);
    const std::vector<int32_t> ids = {40, 3, 17, 99, 5, 64, 8, 1};
    ASSERT_TRUE(pl.run(0, ids, 8));
    EXPECT_EQ(pl.hits, 0);
    EXPECT_EQ(pl.uploads, (pairs{{1, 0}, {3, 1}, {5, 2}, {8, 3}, {17, 4}, {40, 5}, {64, 6}, {99, 7}}));
    EXPECT_EQ(pl.p.filled, 8);
    EXPECT_EQ(pl.arrays[0][17], 4);
    EXPECT_EQ(pl.p.now[0], 1);

    ASSERT_TRUE(pl.run(0, ids, 8));
    EXPECT_EQ(pl.hits, 8);
    EXPECT_TRUE(pl.uploads.empty());
    EXPECT_EQ(pl.p.now[0], 2);

    pool big(1, 128, 100);
    EXPECT_FALSE(big.run(0, range(0, 101), 1));
    EXPECT_EQ(big.p.filled, 0);
    EXPECT_EQ(big.p.now[0], 0);
}

TEST(MoeCachePolicy, ScoresAndClasses) {
    pool pl(1, 8, 4);
    ASSERT_TRUE(pl.run(0, {2}, 1));
    EXPECT_EQ(pl.p.crf[2], 1.0f);
    EXPECT_EQ(slot_policy::class_of(1.0f), 0);
    for (int i = 0; i < 2000; i++) {
        pl.run(0, {2}, 1);
    }
    EXPECT_NEAR(pl.p.crf[2], 1.0 / (1.0 - std::exp2(-1.0 / 128)), 0.05);
    EXPECT_EQ(pl.p.slot_class[pl.arrays[0][2]], 7);
    const float old = pl.p.crf[2];
    pl.p.now[0] += 127;   // 128 tokens idle at the next selection
    pl.run(0, {2}, 1);
    EXPECT_NEAR(pl.p.crf[2], old / 2 + 1, 1e-3);
    EXPECT_EQ(slot_policy::class_of(127.9f), 6);
    EXPECT_EQ(slot_policy::class_of(128.0f), 7);
}

TEST(MoeCachePolicy, EvictionWeighsIdleTimeByClass) {
    // slot of expert 0: class 0 idle 10; slot of expert 1: class 3 idle 100 -> 12.5 wins
    pool pl(1, 16, 2);
    ASSERT_TRUE(pl.run(0, {0, 1}, 2));
    pl.p.crf[1] = 8.5f;
    pl.p.crf[0] = 1.0f;
    // move the slots into their classes through a touch, as a hit would
    pl.p.last_use[1] = pl.p.now[0] - 100 + 10;
    pl.p.last_use[0] = pl.p.now[0];
    pl.p.now[0] += 10;
    // place classes directly: expert 1's slot into class 3
    {
        slot_policy & p = pl.p;
        const int32_t s1 = pl.arrays[0][1];
        // unlink s1 from class 0 and append to class 3
        const int32_t s0 = pl.arrays[0][0];
        p.head[0] = s0;
        p.tail[0] = s0;
        p.prev[s0] = -1;
        p.next[s0] = -1;
        p.head[3] = s1;
        p.tail[3] = s1;
        p.prev[s1] = -1;
        p.next[s1] = -1;
        p.slot_class[s1] = 3;
    }
    const int32_t slot_of_1 = pl.arrays[0][1];
    ASSERT_TRUE(pl.run(0, {5, 5}, 2));
    EXPECT_EQ(pl.uploads, (pairs{{5, slot_of_1}}));
    EXPECT_EQ(pl.arrays[0][1], 2);   // not cached

    // equal scores: the lower class loses its slot
    pool eq(1, 16, 2);
    ASSERT_TRUE(eq.run(0, {0}, 1));
    ASSERT_TRUE(eq.run(0, {1}, 1));
    // expert 0: class 0, idle 2 -> 2; expert 1: set class 1, idle 4 via last_use -> 4 * 0.5 = 2
    {
        slot_policy & p = eq.p;
        const int32_t s0 = eq.arrays[0][0], s1 = eq.arrays[0][1];
        p.head[0] = p.tail[0] = s0;
        p.prev[s0] = p.next[s0] = -1;
        p.head[1] = p.tail[1] = s1;
        p.prev[s1] = p.next[s1] = -1;
        p.slot_class[s1] = 1;
        p.last_use[0] = p.now[0] - 2;
        p.last_use[1] = p.now[0] - 4;
    }
    const int32_t s0 = eq.arrays[0][0];
    ASSERT_TRUE(eq.run(0, {9}, 1));
    EXPECT_EQ(eq.uploads, (pairs{{9, s0}}));
}

TEST(MoeCachePolicy, CurrentExpertsAreNeverEvicted) {
    pool pl(1, 16, 3);
    ASSERT_TRUE(pl.run(0, {0, 1, 2}, 3));
    // expert 0 is the least recently used, but selected again now with a new one
    ASSERT_TRUE(pl.run(0, {1, 2}, 2));
    ASSERT_TRUE(pl.run(0, {0, 7}, 2));
    ASSERT_EQ(pl.uploads.size(), 1u);
    EXPECT_NE(pl.uploads[0].second, pl.arrays[0][0]);
    EXPECT_LT(pl.arrays[0][0], 3);
}

TEST(MoeCachePolicy, CpuShareAndColumns) {
    // rate 16384 with 3 misses per call on a full pool: 0, 1, 1, 1, 0, 1, 1, 1
    pool pl(1, 256, 8);
    ASSERT_TRUE(pl.run(0, range(0, 8), 8));
    ASSERT_EQ(pl.p.filled, 8);
    uint32_t carry = 0;
    std::vector<size_t> counts;
    for (int call = 0; call < 8; call++) {
        const int32_t b = 100 + call * 3;
        ASSERT_TRUE(pl.run(0, {b, b + 1, b + 2}, 3, 8, 16384, &carry));
        counts.push_back(pl.cpu.size());
        EXPECT_EQ(pl.uploads.size() + pl.cpu.size(), 3u);
    }
    EXPECT_EQ(counts, (std::vector<size_t>{0, 1, 1, 1, 0, 1, 1, 1}));

    struct column_case {
        int32_t n_cpu_slots;
        pairs cpu;
        size_t uploads;
    };
    for (const column_case & c : {column_case{2, {{3, 4}, {6, 5}}, 0}, column_case{1, {{3, 4}}, 1}}) {
        SCOPED_TRACE(c.n_cpu_slots);
        pool two(1, 16, 4);
        ASSERT_TRUE(two.run(0, {0, 1, 2, 9}, 4));   // full
        uint32_t cr = 0;
        ASSERT_TRUE(two.run(0, {3, 6}, 2, c.n_cpu_slots, 65536, &cr));
        EXPECT_EQ(two.cpu, c.cpu);
        EXPECT_EQ(two.uploads.size(), c.uploads);
        EXPECT_EQ(two.arrays[0][3], 4);
        // computed on the CPU: a miss the next time
        ASSERT_TRUE(two.run(0, {3, 3}, 2));
        EXPECT_EQ(two.hits, 0);
    }
}

TEST(MoeCachePolicy, SeededStreamKeepsOwnersAndSlotsInStep) {
    for (int32_t start_stamp : {0, INT_MAX - 50}) {
        SCOPED_TRACE(start_stamp);
        const int32_t n_layers = 3, n_expert = 64, n_slots = 40, n_used = 4, n_cpu = 4;
        pool pl(n_layers, n_expert, n_slots);
        pl.p.stamp = start_stamp;
        std::mt19937 rng(7);
        std::geometric_distribution<int> skew(0.08);
        std::vector<uint32_t> carry(n_layers, 0);
        for (int call = 0; call < 400; call++) {
            const int32_t il = (int32_t) (rng() % n_layers);
            const int32_t n_tokens = 1 + (int32_t) (rng() % 8);
            std::vector<int32_t> ids;
            for (int t = 0; t < n_tokens; t++) {
                std::set<int32_t> chosen;
                while ((int) chosen.size() < n_used) {
                    chosen.insert(std::min(skew(rng), n_expert - 1) ^ (int32_t) (rng() % 2));
                }
                ids.insert(ids.end(), chosen.begin(), chosen.end());
            }
            const std::vector<int32_t> before = pl.arrays[il];
            ASSERT_TRUE(pl.run(il, ids, n_used, n_cpu, 16384, &carry[il]));
            const std::set<int32_t> now_ids(ids.begin(), ids.end());
            // every selected expert is placed: a slot or a CPU column (column 0 reads as n_slots)
            std::set<int32_t> on_cpu;
            for (const auto & c : pl.cpu) {
                on_cpu.insert(c.first);
                EXPECT_EQ(pl.arrays[il][c.first], c.second);
            }
            for (int32_t e : now_ids) {
                EXPECT_TRUE(pl.arrays[il][e] < n_slots || on_cpu.count(e) == 1) << e;
            }
            // no token exceeds its CPU columns, and its columns differ
            for (int t = 0; t < n_tokens; t++) {
                std::set<int32_t> cols;
                for (int j = 0; j < n_used; j++) {
                    const int32_t s = pl.arrays[il][ids[t * n_used + j]];
                    if (on_cpu.count(ids[t * n_used + j]) == 1) {
                        EXPECT_TRUE(cols.insert(s).second);
                        EXPECT_LT(s, n_slots + n_cpu);
                    }
                }
            }
            // owners and slot arrays agree
            for (int32_t s = 0; s < n_slots; s++) {
                const int32_t o = pl.p.owner[s];
                if (o >= 0) {
                    EXPECT_EQ(pl.arrays[o / n_expert][o % n_expert], s);
                }
            }
            for (int32_t l = 0; l < n_layers; l++) {
                for (int32_t e = 0; e < n_expert; e++) {
                    const int32_t s = pl.arrays[l][e];
                    if (s < n_slots) {
                        EXPECT_EQ(pl.p.owner[s], l * n_expert + e);
                    }
                }
            }
            // uploads never took the slot of an expert of this call that was already cached
            for (const auto & u : pl.uploads) {
                const int32_t prior = pl.p.owner[u.second];
                EXPECT_EQ(prior, il * n_expert + u.first);
                for (int32_t e : now_ids) {
                    if (before[e] < n_slots && e != u.first) {
                        EXPECT_NE(before[e], u.second);
                    }
                }
            }
            ASSERT_GE(pl.p.stamp, 1);
        }
    }
}
