// The CUDA expert-id sort without a GPU: the path choice (environment switch, batch size, shared
// memory), instances and chunking, the one-launch sorter's checks and shared memory, the instance
// tables (every instance a choice can name links), and the host-device pieces the kernels run:
// the tile records of each expert against a brute-force cut of the sorted order, the stores of a
// sorted pair and the inversion.
#include "cuda-test-support.h"
#include "mmv/cuda-mm-paths.h"
#include "ops/routing/cuda-mm-ids-kernels.h"
#include "ops/routing/cuda-mm-ids-threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using tarn_test::assert_text;
using tarn_test::expect_fatal;

using spec = nabla_cuda_mm_id_tile_spec;

// These are 48 KiB and 99 KiB. At 4 bytes an entry the first holds 12288 experts and the second
// 25344 tokens, so the rows with 20000 experts or 30000 tokens lie clearly beyond one limit.
const size_t smpb = 49152, smpbo = 101376;

TEST(CudaMmIdsChoice, SortPath) {
    struct row {
        const char * name;
        int64_t n_experts, n_tokens, n_expert_used;
        size_t smpb, smpbo;
        int env;
        bool counting;
    };
    // The rows pin an order of precedence. With the switch unset, 512 tokens is where the choice
    // flips. Switch 0 yields when the one-launch sorter cannot do the job: 4 * 30000 = 120000
    // bytes exceed smpbo, and 2^22 tokens or 1024 slots are past its limits. The last two rows
    // hold even against switch 1, so an empty batch and an expert table of 4 * 20000 = 80000 bytes
    // keep the counting sort out. The 2^22 row passes SIZE_MAX for smpbo so that only the token
    // limit can decide it.
    const row rows[] = {
        {"511 tokens, switch unset: one launch", 128, 511, 8, smpb, smpbo, -1, false},
        {"512 tokens, switch unset: counting sort", 128, 512, 8, smpb, smpbo, -1, true},
        {"switch 0 with 1000 tokens: one launch", 128, 1000, 8, smpb, smpbo, 0, false},
        {"switch 0, but 4 n_tokens above smpbo: counting sort", 128, 30000, 8, smpb, smpbo, 0, true},
        {"switch 1 with 3 tokens: counting sort", 128, 3, 8, smpb, smpbo, 1, true},
        {"switch 0 with 2^22 tokens: counting sort", 8, 1 << 22, 2, smpb, SIZE_MAX, 0, true},
        {"switch 0 with 1024 slots: counting sort", 8, 4, 1024, smpb, smpbo, 0, true},
        {"no tokens: one launch", 128, 0, 8, smpb, smpbo, 1, false},
        {"4 n_experts above smpb: one launch", 20000, 100000, 8, smpb, smpbo, 1, false},
    };
    for (const row & r : rows) {
        EXPECT_EQ(
            nabla_cuda_mm_ids_choose_counting_sort(r.n_experts, r.n_tokens, r.n_expert_used, r.smpb, r.smpbo, r.env),
            r.counting)
            << r.name;
    }
}

TEST(CudaMmIdsChoice, GatherPathSortsOnTheDevice) {
    struct row {
        const char * name;
        int64_t n_experts, n_tokens, n_expert_used;
        int env;
        bool sorts;
    };
    // With the switch unset the product of experts, slots and tokens decides: 128 * 8 * 16 = 16384
    // sorts and 128 * 8 * 15 = 15360 does not. A positive switch overrides the size, which is why
    // one token is enough in the fourth row, but it overrides neither the empty batch nor the
    // limit on experts.
    const row rows[] = {
        {"128 x 8 x 16 = 16384", 128, 16, 8, -1, true},
        {"128 x 8 x 15", 128, 15, 8, -1, false},
        {"switch 0", 128, 1000, 8, 0, false},
        {"switch 2 with one token", 4, 1, 1, 2, true},
        {"no tokens", 128, 0, 8, 1, false},
        {"4 n_experts above smpb", 20000, 1000, 8, 1, false},
    };
    for (const row & r : rows) {
        EXPECT_EQ(nabla_cuda_mm_ids_use_counting_sort_on(r.n_experts, r.n_tokens, r.n_expert_used, smpb, r.env),
                  r.sorts)
            << r.name;
    }
}

TEST(CudaMmIdsChoice, SwitchInstancesAndChunks) {
    // Unset has to stay distinct from "0": -1 leaves the decision to the batch size, while 0 asks
    // for one launch. Text without a number reads as 0, so "yes" does not turn the counting sort
    // on.
    EXPECT_EQ(nabla_cuda_mm_ids_parse_sort_env(nullptr), -1);
    EXPECT_EQ(nabla_cuda_mm_ids_parse_sort_env("0"), 0);
    EXPECT_EQ(nabla_cuda_mm_ids_parse_sort_env("3"), 3);
    EXPECT_EQ(nabla_cuda_mm_ids_parse_sort_env("yes"), 0);
    EXPECT_EQ(nabla_cuda_mm_ids_parse_sort_env("-2"), -2);

    // These slot counts have an instance of their own. The others map to 0, the instance that
    // takes the slot count at run time, so a new fixed size must be added both here and in the
    // list of the instance test below.
    const int64_t fixed[] = {2, 4, 6, 8, 10, 16, 32};
    for (int64_t n : fixed) {
        EXPECT_EQ(nabla_cuda_mm_ids_instance(n), n);
    }
    for (int64_t n : {1, 3, 7, 9, 12, 64, 1000}) {
        EXPECT_EQ(nabla_cuda_mm_ids_instance(n), 0) << n;
    }

    struct row {
        int64_t n_tokens;
        int nsm;
        int64_t chunk, n_chunks;
    };
    // n_chunks is n_tokens / chunk rounded up: 1000 / 64 gives 16 and 513 / 32 gives 17. In these
    // rows the count stays within 8 chunks per SM, and one token more than 512 on 4 SMs doubles
    // the chunk, because 513 / 16 would need 33 chunks where 32 fit.
    const row rows[] = {{40, 80, 16, 3}, {1000, 2, 64, 16}, {512, 4, 16, 32}, {513, 4, 32, 17}, {1, 1, 16, 1}};
    for (const row & r : rows) {
        const nabla_cuda_mm_ids_chunks c = nabla_cuda_mm_ids_chunking(r.n_tokens, r.nsm);
        EXPECT_EQ(c.chunk, r.chunk) << r.n_tokens << " tokens, " << r.nsm << " SMs";
        EXPECT_EQ(c.n_chunks, r.n_chunks) << r.n_tokens << " tokens, " << r.nsm << " SMs";
    }
}

TEST(CudaMmIdsChoice, OneLaunchSorterShapeAndChecks) {
    // The grid has one block per expert and the block is as wide as the last argument. Shared
    // memory is the store plus 4 bytes per token, here 512 + 400 = 912 bytes.
    const nabla_cuda_mm_ids_helper_plan p8 = nabla_cuda_plan_mm_ids_helper(64, 100, 8, smpbo, 32);
    EXPECT_EQ(p8.instance, 8);
    EXPECT_EQ(p8.nbytes_shared, 16 * 32 + 4 * 100u);
    EXPECT_EQ(p8.grid.x, 64u);
    EXPECT_EQ(p8.block.x, 32u);
    // 100000 tokens would need 400000 bytes, so the request is cut to exactly smpbo. Asking for
    // more than the device offers would make the launch fail.
    const nabla_cuda_mm_ids_helper_plan p7 = nabla_cuda_plan_mm_ids_helper(64, 100000, 7, smpbo, 32);
    EXPECT_EQ(p7.instance, 0);
    EXPECT_EQ(p7.nbytes_shared, smpbo);   // the store, then what smpbo leaves for the tokens
    EXPECT_EQ(nabla_cuda_plan_mm_ids_helper(4, 1, 40, smpbo, 32).nbytes_shared, 4 * 40 + 4u);

    // Both limits are strict, so the value at the limit already fails. They are the same two
    // values at which SortPath expects the counting sort despite switch 0, and the two tests have
    // to move together.
    expect_fatal([] { nabla_cuda_plan_mm_ids_helper(20000, 1 << 22, 8, smpbo, 32); },
                 assert_text("n_tokens < (1 << 22) && \"too few bits in mm_ids_helper_store\""));
    expect_fatal([] { nabla_cuda_plan_mm_ids_helper(8, 4, 1024, smpbo, 32); },
                 assert_text("n_expert_used_var < (1 << 10) && \"too few bits in mm_ids_helper_store\""));
    // 40 positions in tiles of 16 need 3 main records, the last one partly filled, and each of the
    // 5 experts adds one tail record.
    EXPECT_EQ(nabla_cuda_mm_ids_n_tile_specs(40, 16, 5), 3 + 5);
}

TEST(CudaMmIdsInstances, EveryInstanceAChoiceNamesExists) {
    // The list is 0 plus the fixed sizes that nabla_cuda_mm_ids_instance can return. A size
    // missing from either table would give a null kernel at launch time. A raw count such as 7 has
    // no entry and must first be mapped to 0.
    for (int n : {0, 2, 4, 6, 8, 10, 16, 32}) {
        EXPECT_NE(nabla_cuda_mm_ids_helper_instance(n), nullptr) << n;
        EXPECT_NE(nabla_cuda_mm_ids_counting_instance(n), nullptr) << n;
    }
    EXPECT_EQ(nabla_cuda_mm_ids_helper_instance(7), nullptr);
    // the entries the product front reaches through the families' header
    EXPECT_NE((void *) &nabla_cuda_mm_ids_use_counting_sort, nullptr);
    // Taking an address is enough to make the linker resolve the symbol. Nothing is called, so the
    // test needs no device.
    EXPECT_NE((void *) &nabla_cuda_mm_ids_counting_sort, nullptr);
    EXPECT_NE((void *) &nabla_cuda_mm_ids_invert, nullptr);
    EXPECT_NE((void *) &nabla_cuda_launch_mm_ids_helper, nullptr);
    EXPECT_NE((void *) &nabla_cuda_mm_ids_tile_spec_launch, nullptr);
}

// ---------------------------------------------------------------------------------------------
// tile records
// ---------------------------------------------------------------------------------------------

std::vector<spec> tiles_of(const std::vector<int32_t> & bounds, int t_w) {
    // bounds holds one entry more than there are experts and never decreases: expert e owns the
    // sorted positions from bounds[e] up to, but not including, bounds[e + 1]. The last entry is
    // therefore the total J, and two equal neighbours mean an expert without tokens.
    const int64_t n_experts = (int64_t) bounds.size() - 1;
    const uint32_t J = (uint32_t) bounds.back();
    // The records start at -1, a value no expert writes, so a record that no expert fills shows up
    // in the comparison.
    std::vector<spec> tiles((size_t) nabla_cuda_mm_ids_n_tile_specs(J, t_w, n_experts), spec{-1, -1, -1, -1});
    const uint3 fd = nabla_cuda_fastdiv_init((uint64_t) t_w);
    for (int64_t e = 0; e < n_experts; ++e) {
        nabla_cuda_mm_ids_expert_tiles(tiles.data(), (int32_t) e, bounds[e], bounds[e + 1], J, fd);
    }
    return tiles;
}

TEST(CudaMmIdsTiles, TheExample) {
    // t_w 16, J 40: expert 1 has [5, 40); experts 0 and 2 have [0, 5) and nothing
    const std::vector<spec> t = tiles_of({0, 5, 40, 40}, 16);
    ASSERT_EQ(t.size(), 3u + 3u);
    struct want {
        size_t at;
        spec s;
    };
    // Expert 1 starts at 5. Its first window [5, 21) holds 16 = 1 * 16 and becomes record 1, the
    // next, [21, 37), holds 32 and becomes record 2, and [37, 40) holds no multiple, so it is the
    // tail at 3 + 1 = 4. Expert 0 holds position 0, takes record 0 and leaves an empty tail.
    // Expert 2 has only its empty tail.
    const want rows[] = {
        {0, {0, 0, 5, 0}}, {1, {1, 5, 21, 0}},  {2, {1, 21, 37, 0}},
        {3, {0, 5, 5, 0}}, {4, {1, 37, 40, 0}}, {5, {2, 40, 40, 0}},
    };
    for (const want & w : rows) {
        EXPECT_EQ(t[w.at].expert, w.s.expert) << w.at;
        EXPECT_EQ(t[w.at].first, w.s.first) << w.at;
        EXPECT_EQ(t[w.at].end, w.s.end) << w.at;
        EXPECT_EQ(t[w.at].unused, 0) << w.at;
    }
}

// Brute force: cut each expert's range at the multiples of t_w it holds; a piece that holds a
// multiple m * t_w is main record m, and the piece after the last such cut is the tail.
TEST(CudaMmIdsTiles, MatchABruteForceCutOfRandomSorts) {
    std::mt19937 rng(5);
    for (int trial = 0; trial < 300; ++trial) {
        const int n_experts = 1 + (int) (rng() % 12), t_w = 8 * (1 + (int) (rng() % 4));
        std::vector<int32_t> bounds(n_experts + 1, 0);
        for (int e = 0; e < n_experts; ++e) {
            // About one expert in three gets no tokens, which covers empty ranges at the start, in
            // the middle and at the end of the sorted order.
            bounds[e + 1] = bounds[e] + (rng() % 3 == 0 ? 0 : (int32_t) (rng() % 70));
        }
        const int32_t J = bounds.back();
        const std::vector<spec> got = tiles_of(bounds, t_w);
        const int32_t nmain = (J + t_w - 1) / t_w;
        std::vector<spec> want(got.size(), spec{-1, -1, -1, -1});
        for (int e = 0; e < n_experts; ++e) {
            int32_t lo = bounds[e];
            const int32_t f = bounds[e + 1];
            // A full window of t_w consecutive positions holds exactly one multiple of t_w, so
            // only a piece cut short by f can miss. That ends the loop, as does an empty window
            // when lo has reached f.
            while (true) {
                int32_t m = -1;   // the first multiple of t_w in [lo, min(lo + t_w, f))
                for (int32_t p = lo; p < std::min(lo + t_w, f); ++p) {
                    if (p % t_w == 0) {
                        m = p / t_w;
                        break;
                    }
                }
                if (m < 0) {
                    break;
                }
                const int32_t hi = std::min(lo + t_w, f);
                want[m] = {e, lo, hi, 0};
                lo = hi;
            }
            // The tail is written even when it is empty, so the record nmain + e exists for each
            // expert and can be found without a search.
            want[nmain + e] = {e, lo, f, 0};
        }
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].expert, want[i].expert) << "trial " << trial << " record " << i;
            ASSERT_EQ(got[i].first, want[i].first) << "trial " << trial << " record " << i;
            ASSERT_EQ(got[i].end, want[i].end) << "trial " << trial << " record " << i;
        }
        for (int32_t m = 0; m < nmain; ++m) {   // every main record holds its tile's first position
            ASSERT_LE(got[m].first, m * t_w);
            ASSERT_GT(got[m].end, m * t_w);
            ASSERT_LE(got[m].end - got[m].first, t_w);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// stores and inversion
// ---------------------------------------------------------------------------------------------

TEST(CudaMmIdsStores, SortedPairsInBothForms) {
    // 3 tokens, 2 slots, one activation row per token (ne11 1), token stride 5 rows
    const int32_t experts[3][2] = {{2, 0}, {0, 1}, {2, 1}};
    // The sorted order is (0,1) (1,0) for expert 0, (1,1) (2,1) for expert 1 and (0,0) (2,0) for
    // expert 2. Looping over tokens inside each expert keeps equal experts in token order.
    std::vector<std::pair<int, int>> order;   // (token, slot) sorted by expert, then token
    for (int e = 0; e < 3; ++e) {
        for (int t = 0; t < 3; ++t) {
            for (int k = 0; k < 2; ++k) {
                if (experts[t][k] == e) {
                    order.push_back({t, k});
                }
            }
        }
    }
    std::vector<int32_t> src1(6, -1), dst(6, -1), bsrc1(6, -1), bdst(6, -1);
    for (size_t j = 0; j < order.size(); ++j) {
        nabla_cuda_mm_ids_store(src1.data(), dst.data(), (int64_t) j, order[j].first, order[j].second, 2, 1, 5, false);
        nabla_cuda_mm_ids_store(bsrc1.data(), bdst.data(), (int64_t) j, order[j].first, order[j].second, 2, 1, 5, true);
    }
    // dst is token * 2 + slot, so the pair (2,1) gives 5. src1 is the activation row, token * 5,
    // plus the slot modulo ne11, which is 0 here because each token has one row.
    EXPECT_EQ(dst, (std::vector<int32_t>{1, 2, 3, 5, 0, 4}));
    EXPECT_EQ(src1, (std::vector<int32_t>{0, 5, 5, 10, 0, 10}));
    EXPECT_EQ(bdst, dst);
    for (int32_t j = 0; j < 6; ++j) {   // the broadcast form maps each pair to its sorted position
        EXPECT_EQ(bsrc1[dst[j]], j);
    }
    std::vector<int32_t> two_rows(6, -1), unused(6);
    // With two activation rows per token the slot picks the row: token 2, slot 1 and stride 4 give
    // 2 * 4 + 1 = 9.
    nabla_cuda_mm_ids_store(two_rows.data(), unused.data(), 0, 2, 1, 2, 2, 4, false);
    EXPECT_EQ(two_rows[0], 2 * 4 + 1);
}

TEST(CudaMmIdsStores, Inversion) {
    const std::vector<int32_t> in = {2, 0, 1};
    std::vector<int32_t> out(3, -1);
    // Each index j writes out[in[j]] = j, so in[0] = 2 puts 0 into out[2]. The input must be a
    // permutation: then no two indices write the same element, the order of the calls does not
    // matter and no -1 is left.
    for (int64_t j = 0; j < 3; ++j) {
        nabla_cuda_mm_ids_invert_elem(in.data(), out.data(), j);
    }
    EXPECT_EQ(out, (std::vector<int32_t>{1, 2, 0}));
}

}   // namespace
