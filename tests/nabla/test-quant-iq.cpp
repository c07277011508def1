// Lattice records, neighbour searches, the grid-search quantizers of the i-quant types and the
// quantization driver.

#include "quant/nabla-quants.h"

#include "abort-capture.h"
#include "test-support.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// --------------------------------------------------------------------------------------------
// lattice records
// --------------------------------------------------------------------------------------------

// Every off-grid key's list must be exactly the rows at the `depth` smallest distinct distances,
// ordered by (distance, row); every on-grid key maps to its row.
template <typename row_t>
void check_lattice(const row_t * grid, const int * map, const uint16_t * nb, int nrows, int ncoord, int bits,
                   int nkeys, int depth, const char * name) {
    // Keeps one field of a packed key: 3 for 2-bit fields, 7 for 3-bit fields.
    const int fmask = (1 << bits) - 1;
    int checked = 0;
    for (int key = 0; key < nkeys; ++key) {
        int point[8];
        // A field f stands for the odd coordinate 2f + 1. With 2-bit fields, key 6 has fields 2,
        // 1, 0, ... and becomes the point 5, 3, 1, 1, ...
        for (int j = 0; j < ncoord; ++j) point[j] = 2 * ((key >> (bits * j)) & fmask) + 1;
        std::vector<std::pair<int, int>> d(nrows);
        int on_grid = -1;
        for (int i = 0; i < nrows; ++i) {
            int d2 = 0;
            for (int j = 0; j < ncoord; ++j) {
                const int diff = (int) (uint8_t) (grid[i] >> (8 * j)) - point[j];
                // Distances stay in integers, so equal distances compare exactly equal and the
                // grouping by distinct distance below is reliable.
                d2 += diff * diff;
            }
            d[i] = {d2, i};
            if (d2 == 0) on_grid = i;
        }
        // A point that is itself a row needs no neighbour list; its map entry is the row index,
        // which is zero or more.
        if (on_grid >= 0) {
            ASSERT_EQ(map[key], on_grid) << name << " key " << key;
            continue;
        }
        // A negative entry marks an off-grid key and encodes where its list starts.
        ASSERT_LT(map[key], 0) << name << " key " << key;
        // Pairs sort by distance first and then by row index, which is the tie order the lists
        // must have.
        std::sort(d.begin(), d.end());
        std::vector<int> want;
        int distinct = 0, last = -1;
        for (auto & p : d) {
            if (p.first != last) {
                // The depth limits distinct distances, not rows. With depth 2 and sorted distances
                // 4, 4, 8, 12, the first three rows are kept and the loop ends at 12.
                if (++distinct > depth) break;
                last = p.first;
            }
            want.push_back(p.second);
        }
        // An entry m points to offset -m - 1, so -1 means offset 0 and -6 means offset 5. The
        // first element there is the number of rows and the row indices follow it.
        const uint16_t * list = nb - map[key] - 1;
        ASSERT_EQ((int) list[0], (int) want.size()) << name << " key " << key;
        for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ((int) list[1 + i], want[i]) << name << " key " << key;
        ++checked;
    }
    // Without this, a table that marked all keys as on-grid could pass without a single list being
    // compared.
    EXPECT_GT(checked, 0) << name;
}

TEST(Lattice, NeighbourListsMatchBruteForce) {
    // The depth is the number of distinct distances each type's lists are expected to cover, so
    // changing it in the table builder means changing it here.
    struct { nabla_type type; int depth; } t8[] = {
        {NABLA_TYPE_IQ2_XXS, 2}, {NABLA_TYPE_IQ2_S, 1}, {NABLA_TYPE_IQ1_XXXS, 3},
    };
    for (auto & t : t8) {
        nabla_iq2_grid_init(t.type);
        const nabla_iq2_lattice lat = nabla_iq2_grid_get(t.type);
        ASSERT_NE(lat.kgrid_q2xs, nullptr);
        check_lattice(lat.kgrid_q2xs, lat.kmap_q2xs, lat.kneighbors_q2xs, nabla_iq2_grid_size(t.type), 8, 2, 43692,
                      t.depth, nabla_type_name(t.type));
        // the all-lowest point has key 0 and is row 0
        EXPECT_EQ(lat.kmap_q2xs[0], 0);
    }
    // The 4096 keys are all combinations of four 3-bit fields. The 256-row grid keeps two
    // distances and the 512-row grid three.
    for (int size : {256, 512}) {
        nabla_iq3_grid_init(size);
        const nabla_iq3_lattice lat = nabla_iq3_grid_get(size);
        check_lattice(lat.kgrid_q3xs, lat.kmap_q3xs, lat.kneighbors_q3xs, size, 4, 3, 4096, size == 256 ? 2 : 3,
                      size == 256 ? "iq3 256" : "iq3 512");
    }
}

TEST(Lattice, SameTablesWithOneOrManyThreads) {
    auto snapshot = [](nabla_type type) {
        // Freeing first forces a real rebuild; init on a filled slot would keep the old tables and
        // the comparison would prove nothing.
        nabla_iq2_grid_free(type);
        nabla_iq2_grid_init(type);
        const nabla_iq2_lattice lat = nabla_iq2_grid_get(type);
        std::vector<int> map(lat.kmap_q2xs, lat.kmap_q2xs + 43692);
        int total = 0;
        // The array's length is not exposed, so it is found as the end of the furthest list:
        // offset, plus one for the count, plus the count. An entry of -6 whose list holds 3 rows
        // ends at 5 + 1 + 3 = 9.
        for (int v : map) if (v < 0) total = std::max(total, -v - 1 + 1 + lat.kneighbors_q2xs[-v - 1]);
        // Map and lists are copied because the next snapshot frees the tables they come from.
        std::vector<uint16_t> nb(lat.kneighbors_q2xs, lat.kneighbors_q2xs + total);
        return std::make_pair(map, nb);
    };
    const int saved = omp_get_max_threads();
    omp_set_num_threads(1);
    const auto one = snapshot(NABLA_TYPE_IQ1_XS);
    omp_set_num_threads(16);
    const auto many = snapshot(NABLA_TYPE_IQ1_XS);
    // The previous setting is restored so that later tests in this process do not inherit 16
    // threads.
    omp_set_num_threads(saved);
    EXPECT_EQ(one.first, many.first);
    EXPECT_EQ(one.second, many.second);
}

TEST(Lattice, InitTwiceKeepsTablesFreeEmptyIsNoOp) {
    nabla_iq2_grid_free(NABLA_TYPE_IQ2_XS);
    // The second call meets a slot that is already empty and must do nothing.
    nabla_iq2_grid_free(NABLA_TYPE_IQ2_XS);
    nabla_iq2_grid_init(NABLA_TYPE_IQ2_XS);
    const auto a = nabla_iq2_grid_get(NABLA_TYPE_IQ2_XS);
    nabla_iq2_grid_init(NABLA_TYPE_IQ2_XS);
    const auto b = nabla_iq2_grid_get(NABLA_TYPE_IQ2_XS);
    // Unchanged addresses show that the second init kept the tables instead of building new ones.
    EXPECT_EQ(a.kgrid_q2xs, b.kgrid_q2xs);
    EXPECT_EQ(a.kmap_q2xs, b.kmap_q2xs);
    // Both types resolve to one slot, so they share a single set of tables.
    EXPECT_EQ(nabla_iq2_grid_slot(NABLA_TYPE_IQ1_M), nabla_iq2_grid_slot(NABLA_TYPE_IQ1_S));
}

TEST(Lattice, BadTypesAbort) {
    auto r = tarn_test::run_expect_abort([] { nabla_iq2_grid_slot(NABLA_TYPE_Q4_0); });
    EXPECT_TRUE(r.aborted);
    EXPECT_NE(r.err.find("fatal error"), std::string::npos) << r.err;
    // 384 lies between the two accepted sizes, so a mere range check would let it through.
    r = tarn_test::run_expect_abort([] { nabla_iq3_grid_init(384); });
    EXPECT_TRUE(r.aborted);
    EXPECT_NE(r.err.find("NABLA_ASSERT(grid_size == 256 || grid_size == 512) failed"), std::string::npos) << r.err;
}

TEST(Lattice, SearchesPreferTheFirstOfEqualRows) {
    // two identical candidate rows: the first listed wins
    const uint64_t grid[2] = {0x0303030303030303ull, 0x0303030303030303ull};
    // The list starts with its count, 2, and then names row 1 before row 0. The expected result 1
    // is therefore a row index, not a position in the list, and also shows that a lower index does
    // not win a tie.
    const uint16_t list[3] = {2, 1, 0};
    const float x[8] = {3, 3, 3, 3, 3, 3, 3, 3}, w[8] = {1, 1, 1, 1, 1, 1, 1, 1}, zero[8] = {0};
    int8_t L[8];
    EXPECT_EQ(nabla_iq2_find_best_neighbour(list, grid, x, w, 1.0f, L), 1);
    // The chosen row is written back as levels: coordinate 3 is 2 * 1 + 1, hence level 1.
    for (int8_t l : L) EXPECT_EQ(l, 1);
    const float levels[3] = {-1, 0, 1};
    // With all weights zero no candidate can stand out, yet the search must still return the first
    // listed row.
    EXPECT_EQ(nabla_iq1_find_best_neighbour(list, grid, x, zero, 1.0f, levels, L, 2), 1);
}

TEST(Lattice, CachedSearchAgreesWithExactSearch) {
    nabla_iq2_grid_init(NABLA_TYPE_IQ2_XS);
    const nabla_iq2_lattice lat = nabla_iq2_grid_get(NABLA_TYPE_IQ2_XS);
    std::mt19937 g(3);
    int compared = 0;
    for (int trial = 0; trial < 300; ++trial) {
        const auto x = tarn_test::random_uniform(8, 0.0f, 6.0f, 1000 + trial);
        const auto w = tarn_test::random_uniform(8, 0.1f, 3.0f, 2000 + trial);
        nabla_iq2_neighbour_cache cache;
        // The cache is tied to one x and w pair, so it is set up once per trial and then reused
        // across the scales.
        nabla_iq2_neighbour_cache_init(&cache, x.data(), w.data());
        // Scale 1.0 comes back after 1.3, and -1.0 follows it, so the cache meets a key it has
        // already seen, once with the same scale and once with the opposite sign.
        for (float scale : {0.7f, 1.0f, 1.3f, 1.0f, -1.0f}) {
            int8_t L1[8], L2[8];
            // Inverts 2l + 1 at this scale and clamps to levels 0 to 2. For x = 3.5 and scale 0.7,
            // the quotient 5 gives 0.5 * (5 - 1) = 2. The absolute value makes -1.0 produce the
            // same key as 1.0.
            for (int j = 0; j < 8; ++j) L1[j] = (int8_t) std::min(2, std::max(0, nabla_round_int(0.5f * (x[j] / std::fabs(scale) - 1))));
            int u = 0;
            for (int j = 0; j < 8; ++j) u |= L1[j] << (2 * j);
            // On-grid keys have no list to search.
            if (lat.kmap_q2xs[u] >= 0) continue;
            const uint16_t * nb = lat.kneighbors_q2xs - lat.kmap_q2xs[u] - 1;
            const int a = nabla_iq2_neighbour_cache_find(&cache, u, nb, lat.kgrid_q2xs, x.data(), w.data(), scale, L1);
            const int b = nabla_iq2_find_best_neighbour(nb, lat.kgrid_q2xs, x.data(), w.data(), scale, L2);
            ASSERT_EQ(a, b) << trial << " scale " << scale;
            // The row index alone is not enough, since callers also use the levels that the search
            // writes.
            ASSERT_EQ(0, memcmp(L1, L2, 8));
            ++compared;
        }
    }
    // Guards against a run in which nearly all keys were on the grid; at most 300 * 5 = 1500
    // searches are possible.
    EXPECT_GT(compared, 100);
}

// --------------------------------------------------------------------------------------------
// grid-search quantizers through the driver
// --------------------------------------------------------------------------------------------

struct iqtype {
    nabla_type type;
    size_t bytes;
    nabla_to_float_t dequantize;
    double max_rel_rms;
};

const iqtype k_iq[] = {
    {NABLA_TYPE_IQ2_XXS, 66, nabla_dequantize_row_iq2_xxs, 0.40},
    {NABLA_TYPE_IQ2_XS, 74, nabla_dequantize_row_iq2_xs, 0.34},
    {NABLA_TYPE_IQ2_S, 82, nabla_dequantize_row_iq2_s, 0.29},
    {NABLA_TYPE_IQ3_XXS, 98, nabla_dequantize_row_iq3_xxs, 0.26},
    {NABLA_TYPE_IQ3_S, 110, nabla_dequantize_row_iq3_s, 0.185},
    {NABLA_TYPE_IQ1_S, 50, nabla_dequantize_row_iq1_s, 0.55},
    {NABLA_TYPE_IQ1_M, 56, nabla_dequantize_row_iq1_m, 0.51},
    {NABLA_TYPE_IQ1_XS, 46, nabla_dequantize_row_iq1_xs, 0.60},
    {NABLA_TYPE_IQ1_XXS, 42, nabla_dequantize_row_iq1_xxs, 0.63},
    {NABLA_TYPE_IQ1_XXXS, 38, nabla_dequantize_row_iq1_xxxs, 0.70},
};

class IqQuant : public ::testing::TestWithParam<iqtype> {};

TEST_P(IqQuant, GaussianRoundTripAndDeterminism) {
    const iqtype & t = GetParam();
    const int64_t n_per_row = 1024, nrows = 4;
    const auto x = tarn_test::random_normal(n_per_row * nrows, 0.0f, 1.0f, 77);
    const auto qw = tarn_test::random_uniform(n_per_row, 0.5f, 1.5f, 78);
    // Four blocks make a row of 1024 values; at 66 bytes each that is 264 bytes, so the call must
    // report 1056 for four rows.
    const size_t row_size = (n_per_row / 256) * t.bytes;
    std::vector<uint8_t> a(nrows * row_size), b(a.size());
    EXPECT_EQ(nabla_quantize_chunk(t.type, x.data(), a.data(), 0, nrows, n_per_row, qw.data()), a.size());
    // The same input goes to a second buffer, so any dependence on leftover state between calls
    // shows up as a byte difference.
    nabla_quantize_chunk(t.type, x.data(), b.data(), 0, nrows, n_per_row, qw.data());
    EXPECT_EQ(a, b) << nabla_type_name(t.type);
    std::vector<float> y(x.size());
    t.dequantize(a.data(), y.data(), (int64_t) x.size());
    for (float v : y) ASSERT_TRUE(std::isfinite(v));
    EXPECT_LT(tarn_test::rel_rms_error(y.data(), x.data(), x.size()), t.max_rel_rms) << nabla_type_name(t.type);
}

TEST_P(IqQuant, AllZeroRowGivesAllZeroBlocks) {
    const iqtype & t = GetParam();
    std::vector<float> z(512, 0.0f), qw(512, 1.0f);
    // The buffer starts non-zero so that a byte the quantizer fails to write is noticed.
    std::vector<uint8_t> q(2 * t.bytes, 0xAB);
    nabla_quantize_chunk(t.type, z.data(), q.data(), 0, 1, 512, qw.data());
    for (uint8_t v : q) ASSERT_EQ(v, 0) << nabla_type_name(t.type);
}

TEST_P(IqQuant, ChunksFromThreadsEqualOneCall) {
    const iqtype & t = GetParam();
    const int64_t n_per_row = 512, nrows = 8;
    const auto x = tarn_test::random_normal(n_per_row * nrows, 0.0f, 1.0f, 91);
    const auto qw = tarn_test::random_uniform(n_per_row, 0.5f, 1.5f, 92);
    const size_t row_size = (n_per_row / 256) * t.bytes;
    std::vector<uint8_t> whole(nrows * row_size), parts(whole.size());
    nabla_quantize_chunk(t.type, x.data(), whole.data(), 0, nrows, n_per_row, qw.data());
    std::vector<std::thread> th;
    for (int i = 0; i < 4; ++i) {
        th.emplace_back([&, i] {
            // The start argument counts values, not rows or bytes, and the output pointer stays at
            // the tensor's base. Thread i handles rows 2i and 2i + 1, so the threads write
            // disjoint ranges.
            nabla_quantize_chunk(t.type, x.data(), parts.data(), 2 * i * n_per_row, 2, n_per_row, qw.data());
        });
    }
    for (auto & h : th) h.join();
    EXPECT_EQ(whole, parts) << nabla_type_name(t.type);
}

INSTANTIATE_TEST_SUITE_P(Types, IqQuant, ::testing::ValuesIn(k_iq),
                         [](const ::testing::TestParamInfo<iqtype> & i) {
                             // The type name becomes the test suffix, so a failure names the type
                             // directly.
                             return std::string(nabla_type_name(i.param.type));
                         });

// Every row of the ternary grids survives a round trip: groups that are exactly (row + 1/8) times
// a common scale are stored with that row's index.
TEST(IqQuantPatterns, EveryIq1GridRowRoundTrips) {
    struct g { nabla_type type; const uint64_t * rows; int n; } grids[] = {
        {NABLA_TYPE_IQ1_S, iq1s_grid, 2048}, {NABLA_TYPE_IQ1_XS, iq1_xs_grid, 1024},
        {NABLA_TYPE_IQ1_XXS, iq1_xxs_grid, 512}, {NABLA_TYPE_IQ1_XXXS, iq1_xxxs_grid, 256},
        {NABLA_TYPE_IQ1_M, iq1s_grid, 2048},
    };
    for (const auto & gr : grids) {
        const int64_t n = (int64_t) gr.n * 8;   // one group per row
        std::vector<float> x(n), qw(n, 1.0f);
        for (int r = 0; r < gr.n; ++r) {
            // The three ternary levels become -0.4375, 0.0625 and 0.5625, so even a level of 0
            // gives a non-zero input.
            for (int j = 0; j < 8; ++j) x[8 * r + j] = 0.5f * ((float) (int8_t) (gr.rows[r] >> (8 * j)) + 0.125f);
        }
        // 64 bytes per block is more than the largest type here needs, which is 56, so one size
        // serves all of them.
        std::vector<uint8_t> q(n / 256 * 64);
        nabla_quantize_chunk(gr.type, x.data(), q.data(), 0, 1, n, qw.data());
        for (int r = 0; r < gr.n; ++r) {
            // A block holds 32 groups of 8 values. Row 1003 falls in block 31 as group 11, whose
            // high index bits are slot 3 of quartet 2.
            const int blk = r / 32, grp = r % 32, ib = grp / 4, l = grp % 4;
            int idx = -1;
            switch (gr.type) {
                case NABLA_TYPE_IQ1_S: {
                    const block_iq1_s * b = (const block_iq1_s *) q.data() + blk;
                    // The low 8 index bits are in qs, and each qh entry packs the top 3 bits of
                    // four groups. Index 1003 is stored as 235 with high bits 3.
                    idx = b->qs[grp] | (((b->qh[ib] >> (3 * l)) & 7) << 8);
                } break;
                case NABLA_TYPE_IQ1_XS: {
                    const block_iq1_xs * b = (const block_iq1_xs *) q.data() + blk;
                    // 1024 rows need 10 bits, so each group has 2 high bits and four groups fill
                    // one byte.
                    idx = b->qs[grp] | (((b->qh[ib] >> (2 * l)) & 3) << 8);
                } break;
                case NABLA_TYPE_IQ1_XXS: {
                    const block_iq1_xxs * b = (const block_iq1_xxs *) q.data() + blk;
                    idx = b->qs[grp] | (((b->qh[ib] >> l) & 1) << 8);
                } break;
                // 256 rows fit in 8 bits, so there are no high bits to merge.
                case NABLA_TYPE_IQ1_XXXS: idx = ((const block_iq1_xxxs *) q.data() + blk)->qs[grp]; break;
                default: {
                    const block_iq1_m * b = (const block_iq1_m *) q.data() + blk;
                    // Here one byte serves two groups: bits 0 to 2 for the even one and bits 4 to
                    // 6 for the odd one.
                    const uint8_t h = b->qh[grp / 2];
                    idx = b->qs[grp] | (((grp % 2 == 0) ? (h & 7) : ((h >> 4) & 7)) << 8);
                } break;
            }
            ASSERT_EQ(idx, r) << nabla_type_name(gr.type) << " row " << r;
        }
    }
}

// iq3_s rows decode linearly in their levels (2c + 1), so groups that are exact rows times a
// common scale keep their row; each sub-block carries an anchor row with a top level so that the
// trial scales reach the exact one.
TEST(IqQuantPatterns, EveryIq3sGridRowRoundTrips) {
    // The search takes the first row with a coordinate of at least 13; the levels go up to 15.
    int anchor = -1;
    for (int r = 0; r < 512 && anchor < 0; ++r) {
        for (int j = 0; j < 4; ++j) if ((uint8_t) (iq3s_grid[r] >> (8 * j)) >= 13) anchor = r;
    }
    ASSERT_GE(anchor, 0);
    std::vector<int> rows;
    for (int r = 0; r < 512; ++r) {
        // A sub-block is 8 groups of 4 values, so each gets the anchor first and then seven rows
        // under test.
        if (rows.size() % 8 == 0) rows.push_back(anchor);
        rows.push_back(r);
    }
    while (rows.size() % 64) rows.push_back(anchor);
    // 512 rows with 74 anchors make 586 groups, padded to 640 so that the last block of 64 groups
    // is full. That gives 2560 values in 10 blocks.
    const int64_t n = (int64_t) rows.size() * 4;
    std::vector<float> x(n), qw(n, 1.0f);
    for (size_t g = 0; g < rows.size(); ++g) {
        for (int j = 0; j < 4; ++j) x[4 * g + j] = 0.01f * (float) (uint8_t) (iq3s_grid[rows[g]] >> (8 * j));
    }
    std::vector<block_iq3_s> q(n / 256);
    nabla_quantize_chunk(NABLA_TYPE_IQ3_S, x.data(), q.data(), 0, 1, n, qw.data());
    for (size_t g = 0; g < rows.size(); ++g) {
        const block_iq3_s & b = q[g / 64];
        const int k = g % 64, ib = k / 8, grp = k % 8;
        // The ninth index bit is bit grp of the sub-block's qh byte. Group 100 is k = 36 in block
        // 1, which means byte 4, bit 4.
        const int idx = b.qs[k] | (((b.qh[ib] >> grp) & 1) << 8);
        ASSERT_EQ(idx, rows[g]) << "group " << g;
    }
}

// The from-float entries of the type table build their grid themselves.
TEST(IqQuantPatterns, TableFromFloatEntriesWorkWithoutInit) {
    const auto x = tarn_test::random_normal(512, 0.0f, 1.0f, 8);
    struct { nabla_type type; double bound; } types[] = {
        {NABLA_TYPE_IQ2_S, 0.35}, {NABLA_TYPE_IQ3_XXS, 0.30}, {NABLA_TYPE_IQ3_S, 0.25},
    };
    for (auto & t : types) {
        // Clears the tables left by earlier tests and by the previous pass, so the conversion call
        // cannot succeed on a grid built by someone else.
        nabla_quantize_free();
        const nabla_type_traits * tr = nabla_get_type_traits(t.type);
        ASSERT_NE(tr->from_float_ref, nullptr);
        std::vector<uint8_t> q(2 * tr->type_size);
        tr->from_float_ref(x.data(), q.data(), 512);
        std::vector<float> y(512);
        tr->to_float(q.data(), y.data(), 512);
        EXPECT_LT(tarn_test::rel_rms_error(y.data(), x.data(), 512), t.bound) << nabla_type_name(t.type);
    }
}

TEST(IqQuantPatterns, Iq2XxsSignParity) {
    std::vector<float> x(256, 0.5f), qw(256, 1.0f);
    x[0] = -1.0f;
    x[1] = -1.0f;
    x[2] = -0.1f;   // three negatives: the smallest w * x^2 keeps a wrong (positive) sign
    block_iq2_xxs b;
    nabla_quantize_chunk(NABLA_TYPE_IQ2_XXS, x.data(), &b, 0, 1, 256, qw.data());
    uint32_t w;
    // The second 32-bit word of qs holds the signs of the first 32 values, and its low 7 bits
    // select the sign mask of the first eight.
    memcpy(&w, (const uint8_t *) b.qs + 4, 4);
    const uint8_t s = ksigns_iq2xs[w & 127];
    // Bits 0 and 1 are set for the two values of -1.0, while bit 2 stays clear because -0.1 is the
    // cheapest one to flip.
    EXPECT_EQ(s & 7, 3);
    int bits = 0;
    for (int j = 0; j < 8; ++j) bits += (s >> j) & 1;
    // Seven bits can name only 128 of the 256 sign patterns, and those used must have an even
    // number of negatives.
    EXPECT_EQ(bits % 2, 0);
}

TEST(IqQuantPatterns, Iq3sZeroSubBlockStaysAtItsPosition) {
    auto x = tarn_test::random_normal(256, 0.0f, 1.0f, 5);
    // The first 32 values are exactly one sub-block.
    for (int i = 0; i < 32; ++i) x[i] = 0.0f;
    block_iq3_s b;
    nabla_quantize_chunk(NABLA_TYPE_IQ3_S, x.data(), &b, 0, 1, 256, nullptr);
    // Eight index bytes, four sign bytes and one byte of high bits cover those 32 values. If the
    // quantizer skipped the sub-block without advancing its output, the next one's data would land
    // here.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(b.qs[i], 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(b.signs[i], 0);
    EXPECT_EQ(b.qh[0], 0);
    float y[256];
    nabla_dequantize_row_iq3_s(&b, y, 256);
    // Only the other 224 values are measured, which shows that they decode from their own
    // positions.
    EXPECT_LT(tarn_test::rel_rms_error(y + 32, x.data() + 32, 224), 0.25);
}

TEST(IqQuantPatterns, Iq2sStoredScaleUnit) {
    const auto x = tarn_test::random_normal(256, 0.0f, 1.0f, 6);
    block_iq2_s b;
    nabla_quantize_chunk(NABLA_TYPE_IQ2_S, x.data(), &b, 0, 1, 256, nullptr);
    // The stored scale is checked in its raw form; the error bound below then checks that it fits
    // the decoded values.
    EXPECT_NE(b.d, 0);
    float y[256];
    nabla_dequantize_row_iq2_s(&b, y, 256);
    EXPECT_LT(tarn_test::rel_rms_error(y, x.data(), 256), 0.35);
}

// --------------------------------------------------------------------------------------------
// driver
// --------------------------------------------------------------------------------------------

TEST(QuantizeChunk, ImportanceRequirement) {
    std::vector<float> x(256, 1.0f);
    std::vector<uint8_t> out(1024);
    for (nabla_type t : {NABLA_TYPE_IQ2_XXS, NABLA_TYPE_IQ2_XS, NABLA_TYPE_IQ1_S, NABLA_TYPE_IQ1_XS,
                         NABLA_TYPE_IQ1_XXS, NABLA_TYPE_IQ1_XXXS}) {
        // Each call is valid except for the null weights, so the abort can be put down to them.
        auto r = tarn_test::run_expect_abort([&] { nabla_quantize_chunk(t, x.data(), out.data(), 0, 1, 256, nullptr); });
        EXPECT_TRUE(r.aborted) << nabla_type_name(t);
        EXPECT_NE(r.err.find("NABLA_ASSERT(imatrix != NULL) failed"), std::string::npos) << r.err;
    }
    // optional for these
    EXPECT_EQ(nabla_quantize_chunk(NABLA_TYPE_IQ2_S, x.data(), out.data(), 0, 1, 256, nullptr), 82u);
    EXPECT_EQ(nabla_quantize_chunk(NABLA_TYPE_IQ1_M, x.data(), out.data(), 0, 1, 256, nullptr), 56u);
}

TEST(QuantizeChunk, InvalidInputIsRejectedWithoutCrash) {
    std::vector<float> x(256, 1.0f);
    std::vector<uint8_t> out(1024);
    // Both numbers are passed as raw type ids and must give a result of 0 bytes, not an abort.
    EXPECT_EQ(nabla_quantize_chunk((nabla_type) 4, x.data(), out.data(), 0, 1, 256, nullptr), 0u);
    EXPECT_EQ(nabla_quantize_chunk((nabla_type) 50, x.data(), out.data(), 0, 1, 256, nullptr), 0u);
    // A row length of zero must be refused before the driver's start % n_per_row check, which
    // would divide by zero.
    EXPECT_EQ(nabla_quantize_chunk(NABLA_TYPE_Q4_0, x.data(), out.data(), 0, 1, 0, nullptr), 0u);
    EXPECT_EQ(nabla_quantize_chunk(NABLA_TYPE_Q4_0, x.data(), out.data(), 0, 0, 256, nullptr), 0u);
}

TEST(QuantizeChunk, Aborts) {
    std::vector<float> x(1024, 1.0f);
    std::vector<uint8_t> out(4096);
    // Each case breaks one rule. Start 3 is inside a block, while 32 is on a block boundary but
    // not at the start of a 64-value row. The iq2_xxs case passes x as weights so that it gets
    // past the null check and fails on the row length.
    struct { const char * msg; std::function<void()> fn; } cases[] = {
        {"NABLA_ASSERT(start % type_traits[type].blck_size == 0) failed",
         [&] { nabla_quantize_chunk(NABLA_TYPE_Q4_0, x.data(), out.data(), 3, 1, 64, nullptr); }},
        {"NABLA_ASSERT(start % n_per_row == 0) failed",
         [&] { nabla_quantize_chunk(NABLA_TYPE_Q4_0, x.data(), out.data(), 32, 1, 64, nullptr); }},
        {"NABLA_ASSERT(result == nrows * row_size) failed",
         [&] { nabla_quantize_chunk(NABLA_TYPE_Q8_K, x.data(), out.data(), 0, 1, 256, nullptr); }},
        {"NABLA_ASSERT(n_per_row%QK4_NL == 0) failed",
         [&] { nabla_quantize_iq4_nl(x.data(), out.data(), 1, 48, nullptr); }},
        {"NABLA_ASSERT(n_per_row%QK_K == 0) failed",
         [&] { nabla_quantize_chunk(NABLA_TYPE_IQ2_XXS, x.data(), out.data(), 0, 1, 128, x.data()); }},
        {"NABLA_ASSERT(quant_weights && \"missing quantization weights\") failed",
         [&] { nabla_quantize_row_iq1_s_impl(x.data(), out.data(), 256, nullptr); }},
        {"NABLA_ASSERT(n_per_row%QK_K == 0) failed",
         [&] { nabla_quantize_row_iq3_s_ref(x.data(), out.data(), 300); }},
    };
    for (auto & c : cases) {
        auto r = tarn_test::run_expect_abort(c.fn);
        EXPECT_TRUE(r.aborted) << c.msg;
        // The message is matched as well, because an abort for some other reason would satisfy the
        // check above.
        EXPECT_NE(r.err.find(c.msg), std::string::npos) << r.err;
    }
}

TEST(QuantizeChunk, GridMissingBeforeInit) {
    std::vector<float> x(256, 1.0f);
    std::vector<uint8_t> out(256);
    auto r = tarn_test::run_expect_abort([&] {
        // The impl function does not build its grid, unlike the type table's from-float entries,
        // so calling it right after a free must hit its own assertion.
        nabla_quantize_free();
        nabla_quantize_row_iq3_xxs_impl(x.data(), out.data(), 256, nullptr);
    });
    EXPECT_TRUE(r.aborted);
    EXPECT_NE(r.err.find("kgrid_q3xs && \"forgot to call nabla_quantize_init()?\""), std::string::npos) << r.err;
}

TEST(QuantizeChunk, OffsetsAndPlainTypes) {
    const int64_t n_per_row = 512;
    const auto x = tarn_test::random_normal(n_per_row * 8, 0.0f, 1.0f, 15);
    // rows 5..6 of a q4_K tensor land at byte 5 * 288
    std::vector<uint8_t> all(8 * 288), part(8 * 288, 0);
    nabla_quantize_chunk(NABLA_TYPE_Q4_K, x.data(), all.data(), 0, 8, n_per_row, nullptr);
    // The output pointer is the start of the whole tensor; the driver works out the row offset
    // itself and returns only the 2 * 288 bytes it wrote.
    EXPECT_EQ(nabla_quantize_chunk(NABLA_TYPE_Q4_K, x.data(), part.data(), 5 * n_per_row, 2, n_per_row, nullptr), 576u);
    EXPECT_EQ(0, memcmp(all.data() + 5 * 288, part.data() + 5 * 288, 576));
    // Nothing in front of row 5 may be touched.
    for (size_t i = 0; i < 5 * 288; ++i) ASSERT_EQ(part[i], 0);

    std::vector<float> f(x.size());
    EXPECT_EQ(nabla_quantize_chunk(NABLA_TYPE_F32, x.data(), f.data(), 0, 8, n_per_row, nullptr), x.size() * 4);
    EXPECT_EQ(f, x);
    std::vector<uint16_t> h(x.size());
    EXPECT_EQ(nabla_quantize_chunk(NABLA_TYPE_F16, x.data(), h.data(), 0, 8, n_per_row, nullptr), x.size() * 2);
    EXPECT_EQ(h[7], nabla_fp32_to_fp16(x[7]));

    // q1_0, q2_0 and f8_e4m3 ignore importance values
    const auto qw = tarn_test::random_uniform(n_per_row, 0.1f, 2.0f, 16);
    for (nabla_type t : {NABLA_TYPE_Q1_0, NABLA_TYPE_Q2_0, NABLA_TYPE_F8_E4M3}) {
        // Two bytes per value leaves room to spare, and the unused tail is zero in both buffers,
        // so whole vectors can be compared.
        std::vector<uint8_t> a(x.size() * 2), b(x.size() * 2);
        const size_t na = nabla_quantize_chunk(t, x.data(), a.data(), 0, 8, n_per_row, nullptr);
        const size_t nb = nabla_quantize_chunk(t, x.data(), b.data(), 0, 8, n_per_row, qw.data());
        EXPECT_EQ(na, nb);
        EXPECT_EQ(a, b) << nabla_type_name(t);
    }
}

TEST(QuantizeChunk, GridBuiltOnceUnderConcurrentFirstUse) {
    // Dropping the grids makes the eight threads below compete to build the first one.
    nabla_quantize_free();
    const auto x = tarn_test::random_normal(256, 0.0f, 1.0f, 17);
    const std::vector<float> qw(256, 1.0f);
    std::vector<const uint64_t *> seen(8);
    std::vector<std::thread> th;
    for (int i = 0; i < 8; ++i) {
        th.emplace_back([&, i] {
            std::vector<uint8_t> out(66);
            nabla_quantize_chunk(NABLA_TYPE_IQ2_XXS, x.data(), out.data(), 0, 1, 256, qw.data());
            // Each thread writes only its own element and the vector is not resized, so no lock is
            // needed; the values are read after the joins.
            seen[i] = nabla_iq2_grid_get(NABLA_TYPE_IQ2_XXS).kgrid_q2xs;
        });
    }
    for (auto & h : th) h.join();
    for (auto p : seen) EXPECT_EQ(p, seen[0]);
    // Eight null pointers would pass the equality check, so this one is needed too.
    EXPECT_NE(seen[0], nullptr);
}

}  // namespace
