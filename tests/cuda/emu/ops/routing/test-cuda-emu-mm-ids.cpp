// The expert sort of the indexed products on the emulator: the one-launch sorter and the counting
// sort over the same ids give the same sorted pairs and tile records, and those cover every (token,
// slot) pair exactly once, in token order within an expert, each under the expert it names; with
// one activation row per token (broadcast) and one per slot; many experts, repeated and unnamed
// experts, tiles narrower than an expert's pairs; and the inversion of the sorted order.
#include "core/cuda-fastdiv.h"
#include "family-test.h"
#include "mm-test.h"
#include "mmv/cuda-mm-paths.h"
#include "ops/routing/cuda-mm-ids-kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using emu_mm::routing;

struct sorted {
    std::vector<int32_t> src1, dst;
    std::vector<nabla_cuda_mm_id_tile_spec> tiles;
};

struct ids_case {
    const char * name;
    int64_t experts, tokens, used;
    bool per_slot;   // one activation row per slot (else one per token, broadcast over its slots)
    routing route;
    int64_t t_w;   // the tile width the records are cut to
};

sorted sort_with(const ids_case & r, const std::vector<int32_t> & ids, bool counting) {
    const nabla_cuda_device_entry & dev = nabla_cuda_info().devices[0];
    const int64_t pairs = r.tokens * r.used;
    const int64_t ne11 = r.per_slot ? r.used : 1;
    const bool broadcast = !r.per_slot && r.used > 1;
    sorted s;
    s.src1.assign((size_t) pairs, -7);
    s.dst.assign((size_t) pairs, -7);
    s.tiles.assign((size_t) nabla_cuda_mm_ids_n_tile_specs(pairs, r.t_w, r.experts), {-7, -7, -7, -7});
    const uint3 t_w_fd = nabla_cuda_fastdiv_init((uint64_t) r.t_w);
    emu_mm::host_pool pool;
    nabla_emu::take_failures();
    if (counting) {
        std::vector<int32_t> bounds((size_t) r.experts + 1);
        nabla_cuda_mm_ids_counting_sort(pool, ids.data(), s.src1.data(), s.dst.data(), bounds.data(), r.experts,
                                        r.tokens, r.used, ne11, r.used, ne11, broadcast, nullptr);
        nabla_cuda_mm_ids_tile_spec_launch(bounds.data(), s.tiles.data(), r.experts, pairs, t_w_fd, nullptr);
    } else {
        const nabla_cuda_mm_ids_helper_plan p =
            nabla_cuda_plan_mm_ids_helper(r.experts, r.tokens, r.used, dev.smpbo, dev.warp_size);
        nabla_cuda_mm_ids_helper_instance(p.instance)(p, ids.data(), s.src1.data(), s.dst.data(), s.tiles.data(),
                                                      r.tokens, r.used, ne11, t_w_fd, r.used, ne11, broadcast,
                                                      dev.smpbo, nullptr);
    }
    for (const std::string & f : nabla_emu::take_failures()) {
        ADD_FAILURE() << f;
    }
    return s;
}

// Every pair once, each record's pairs naming its expert in token order; the records, taken by
// their first pair, cover the sorted order without a gap.
void expect_sorted(const ids_case & r, const std::vector<int32_t> & ids, const sorted & s) {
    const int64_t pairs = r.tokens * r.used;
    std::vector<int> seen((size_t) pairs, 0);
    std::vector<nabla_cuda_mm_id_tile_spec> records;
    for (const nabla_cuda_mm_id_tile_spec & t : s.tiles) {
        if (t.first != t.end) {
            records.push_back(t);
        }
    }
    std::sort(
        records.begin(), records.end(),
        [](const nabla_cuda_mm_id_tile_spec & a, const nabla_cuda_mm_id_tile_spec & b) { return a.first < b.first; });
    int64_t next = 0;
    for (const nabla_cuda_mm_id_tile_spec & t : records) {
        ASSERT_EQ(t.first, next) << "records cover the sorted pairs in order";
        ASSERT_LE(t.end - t.first, r.t_w);
        for (int32_t p = t.first; p < t.end; ++p) {
            const int32_t d = s.dst[(size_t) p];
            ASSERT_TRUE(d >= 0 && d < pairs) << "pair " << p;
            ++seen[(size_t) d];
            EXPECT_EQ(ids[(size_t) d], t.expert)
                << "pair " << p << " is token " << d / r.used << " slot " << d % r.used;
            if (p > t.first) {
                EXPECT_LT(s.dst[(size_t) p - 1], d) << "token order within an expert";
            }
        }
        next = t.end;
    }
    EXPECT_EQ(next, pairs);
    for (int64_t d = 0; d < pairs; ++d) {
        EXPECT_EQ(seen[(size_t) d], 1) << "token " << d / r.used << " slot " << d % r.used;
    }
}

TEST(CudaEmuMmIds, BothSortsGiveTheSortedPairs) {
    const ids_case cases[] = {
        {"broadcast rows, experts unnamed, a slot repeated", 16, 600, 4, false, routing::spread, 8},
        {"one row per slot, every token one expert", 6, 520, 3, true, routing::repeats, 16},
        {"one slot", 8, 530, 1, false, routing::spread, 32},
        {"many experts, one pair each", 512, 512, 1, false, routing::one_each, 8},
        {"eight slots", 32, 515, 8, false, routing::spread, 64},
    };
    for (const ids_case & r : cases) {
        SCOPED_TRACE(r.name);
        tarn_test::ctx_ptr ctx = tarn_test::make_ctx(16);
        nabla_tensor * t = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_I32, r.used, r.tokens);
        emu_mm::fill_ids(t, r.experts, r.route);
        const std::vector<int32_t> ids((const int32_t *) t->data, (const int32_t *) t->data + r.used * r.tokens);
        const sorted one = sort_with(r, ids, false);
        const sorted counted = sort_with(r, ids, true);
        expect_sorted(r, ids, one);
        EXPECT_EQ(one.src1, counted.src1) << "activation rows";
        EXPECT_EQ(one.dst, counted.dst) << "destination rows";
        ASSERT_EQ(one.tiles.size(), counted.tiles.size());
        EXPECT_EQ(std::memcmp(one.tiles.data(), counted.tiles.data(), one.tiles.size() * sizeof(one.tiles[0])), 0)
            << "tile records";
        // the gather path's inversion of the sorted order: for every sorted position, where its pair
        // lands (a permutation, so every cell is written once)
        const int64_t pairs = r.tokens * r.used;
        std::vector<int32_t> from_sorted((size_t) pairs, -7);
        nabla_emu::take_failures();
        nabla_cuda_mm_ids_invert(counted.dst.data(), from_sorted.data(), pairs, nullptr);
        for (const std::string & f : nabla_emu::take_failures()) {
            ADD_FAILURE() << f;
        }
        for (int64_t p = 0; p < pairs; ++p) {
            ASSERT_EQ(from_sorted[(size_t) counted.dst[(size_t) p]], (int32_t) p) << "sorted position " << p;
        }
    }
}

}   // namespace
