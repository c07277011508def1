// The tensor-core flash-attention column sets of 16, 32 and 64 columns (with 2, 4 or 8 packed
// heads too) and the eight-column sets with packed heads (2 x 4, 1 x 8): what their cases launch
// with on each device, the 64-column warps, stubs and tiles, which variant a case picks (the
// sparse kernels of 8 heads on long contexts), that every node the
// selection sends to them has a linked case whose kernel has a body, where the sparse kernels
// read the compacted key lists, the 32-column shared-memory maps and step walks, and the launch
// bounds the compiler gave their kernels.
#include "cuda-test-ptx.h"
#include "cuda-test-support.h"
#include "fattn-mma-test-cases.h"
#include "fattn-test-nodes.h"
#include "fattn/cuda-fattn-mma-cases.h"
#include "fattn/cuda-fattn-mma-config.h"
#include "fattn/cuda-fattn-mma-layout.h"
#include "fattn/cuda-fattn-mma-pick.h"
#include "fattn/cuda-fattn-mma-softmax.h"
#include "fattn/cuda-fattn-plan.h"
#include "fattn/cuda-fattn-select.h"
#include "backend/cuda-support.h"

#include "base/nabla-impl.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using tarn_test::k_full;

const int k_small[] = {40, 64, 72, 80, 96, 112, 128, 256};

struct set_shape {
    int ncols1, ncols2;
};
const set_shape k_sets[] = {{2, 4},  {1, 8}, {16, 1}, {8, 2},  {4, 4},  {2, 8},  {32, 1},
                            {16, 2}, {8, 4}, {4, 8},  {64, 1}, {32, 2}, {16, 4}, {8, 8}};
// the three packed-head sets of 32 columns
const set_shape k_sets32[] = {{16, 2}, {8, 4}, {4, 8}};

bool in_sets(nabla_cuda_fattn_mma_shape s) {
    for (const set_shape & c : k_sets) {
        if (c.ncols1 == s.ncols1 && c.ncols2 == s.ncols2) {
            return true;
        }
    }
    return false;
}

using tarn_test::mma_shape_name;

// -- (a) what the cases launch with --------------------------------------------------------------

TEST(CudaFattnMmaSets, BudgetsOfTheWorkedCases) {
    const struct {
        const char * name;
        int dkq, dv, ncols1, ncols2, cc;
        int nwarps;
        int64_t kv, mask, q, combine;   // bytes
        size_t total;
        bool two_stage;
    } rows[] = {
        {"256/256 2x4 on 860: K and V resident", 256, 256, 2, 4, 860, 4, 65536, 288, 4224, 16896, 65824, true},
        {"256/256 2x4 on 750: one buffer", 256, 256, 2, 4, 750, 4, 32768, 288, 4224, 16896, 33056, false},
        // eight warps of the sixteen-column record: the combine rows decide
        {"256/256 16x1 on 860", 256, 256, 16, 1, 860, 8, 32768, 2304, 8448, 67584, 67584, false},
        {"576/512 4x4 on 860: V from the K rows", 576, 512, 4, 4, 860, 2, 36864, 320, 18688, 16896, 55872, false},
        // thirty-two columns of packed heads
        {"256/256 16x2 on 860: two stages", 256, 256, 16, 2, 860, 4, 32768, 1280, 16896, 33792, 34048, true},
        {"40/40 16x2 on 860: rows padded by 4", 40, 40, 16, 2, 860, 4, 14336, 2304, 3584, 7168, 16640, true},
        {"576/512 8x4 on 860: Q beside K", 576, 512, 8, 4, 860, 4, 20480, 640, 37376, 33792, 58496, false},
        {"512/512 16x2 on 860: eight warps, the combine rows decide", 512, 512, 16, 2, 860, 8, 16384, 1280, 33280,
         67584, 67584, false},
        {"576/512 8x4 on 750: no stages", 576, 512, 8, 4, 750, 4, 20480, 640, 37376, 33792, 58496, false},
        {"512/512 16x2 on 750: one buffer, four warps", 512, 512, 16, 2, 750, 4, 16384, 1280, 33280, 33792, 50944,
         false},
        {"256/256 4x8 on 750: one buffer of K or V", 256, 256, 4, 8, 750, 4, 32768, 576, 16896, 17408, 33344, false},
        // sixty-four columns: 576/512 reserves no V tile, Q beside K
        {"576/512 16x4 on 860: eight warps, Q beside K", 576, 512, 16, 4, 860, 8, 20480, 1280, 74752, 67584, 96512,
         false},
        {"256/256 8x8 on 860: two stages", 256, 256, 8, 8, 860, 4, 32768, 640, 33792, 33792, 33792, true},
        {"128/128 64x1 on 890: no stages, one buffer", 128, 128, 64, 1, 890, 4, 16384, 9216, 17408, 17408, 25600,
         false},
    };
    tarn_test::ctx_ptr c = tarn_test::make_ctx(16, true);
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        const nabla_cuda_fattn_mma_launch l =
            nabla_cuda_fattn_mma_launch_of_in(r.dkq, r.dv, r.ncols1, r.ncols2, r.cc, 32, k_full);
        EXPECT_EQ(l.nwarps, r.nwarps);
        EXPECT_EQ(l.kv * 4, r.kv);
        EXPECT_EQ(l.mask * 4, r.mask);
        EXPECT_EQ(l.q * 4, r.q);
        EXPECT_EQ(l.combine * 4, r.combine);
        EXPECT_EQ(l.nbytes_shared_total, r.total);
        EXPECT_EQ(l.two_stage, r.two_stage);
        tarn_test::attn a;
        a.dkq = r.dkq;
        a.dv = r.dv;
        a.ncols = r.ncols1;
        a.gqa = r.ncols2;
        a.mask = tarn_test::mask_kind::shared;
        nabla_tensor * dst = tarn_test::build(c.get(), a);
        const nabla_cuda_fattn_mma_case_choice ch =
            nabla_cuda_fattn_mma_case_choice_in({r.dkq, r.dv, r.ncols1, r.ncols2}, dst, r.cc, 32, false, k_full);
        EXPECT_EQ(ch.needs.nbytes_shared, r.total);
        EXPECT_EQ(ch.needs.two_stage, r.two_stage);
        EXPECT_EQ(ch.needs.nwarps, r.nwarps);
        EXPECT_FALSE(ch.needs.use_sparse);
        // the kernel's own map of the record its device form is built for
        const fattn_mma_params cfg = r.cc >= 800 ? fattn_mma_table_cc800(r.dkq, r.dv, r.ncols1 * r.ncols2)
                                                 : fattn_mma_table_turing(r.dkq, r.dv, r.ncols1 * r.ncols2);
        const int stages = r.ncols2 > 1 && r.cc >= 800 ? cfg.stages : 0;
        if (r.dkq != 576) {
            const fattn_mma_smem m = fattn_mma_smem_of(r.dkq, r.dv, r.ncols1, r.ncols2, cfg, stages, l.nwarps);
            EXPECT_EQ((size_t) m.total_words * 4, r.total);
        }
    }
}

TEST(CudaFattnMmaSets, StagesCombineRowsAndQAreas) {
    for (int cc : tarn_test::k_all_archs) {
        for (int d : k_small) {
            SCOPED_TRACE(std::to_string(d) + " on " + std::to_string(cc));
            // one head a tile: never two stages, 64 positions too whatever the record says
            for (int c1 : {16, 32, 64}) {
                const nabla_cuda_fattn_mma_launch l = nabla_cuda_fattn_mma_launch_of_in(d, d, c1, 1, cc, 32, k_full);
                EXPECT_EQ(l.stages, 0);
                EXPECT_FALSE(l.two_stage);
            }
            // 32 columns: as many combine rows a warp as the granularity (16 on tensor cores)
            const nabla_cuda_fattn_mma_launch l32 = nabla_cuda_fattn_mma_launch_of_in(d, d, 32, 1, cc, 32, k_full);
            EXPECT_EQ(l32.combine, (int64_t) l32.nwarps * 16 * (l32.cfg.combine_chunk + 4));
            for (set_shape s : {set_shape{4, 4}, set_shape{2, 8}, set_shape{8, 2}}) {
                const nabla_cuda_fattn_mma_launch l =
                    nabla_cuda_fattn_mma_launch_of_in(d, d, s.ncols1, s.ncols2, cc, 32, k_full);
                EXPECT_EQ(l.combine, (int64_t) l.nwarps * 16 * (l.cfg.combine_chunk + 4));
            }
        }
    }
    const struct {
        int dkq, dv;
        int64_t q8, q16, q32;
    } areas[] = {{40, 40, 896, 1792, 3584}, {192, 128, 3200, 6400, 12800}, {576, 512, 9344, 18688, 37376}};
    for (const auto & a : areas) {
        SCOPED_TRACE(a.dkq);
        EXPECT_EQ(nabla_cuda_fattn_mma_launch_of_in(a.dkq, a.dv, 2, 4, 890, 32, k_full).q * 4, a.q8);
        EXPECT_EQ(nabla_cuda_fattn_mma_launch_of_in(a.dkq, a.dv, 4, 4, 890, 32, k_full).q * 4, a.q16);
        EXPECT_EQ(nabla_cuda_fattn_mma_launch_of_in(a.dkq, a.dv, 8, 4, 890, 32, k_full).q * 4, a.q32);
    }
    // every member fits the opt-in limit of each architecture, and the warps of both device
    // forms divide its tile into whole key groups and column blocks
    const struct {
        int cc;
        size_t limit;
    } limits[] = {{750, 65536},  {800, 166912},  {860, 101376}, {890, 101376},
                  {900, 232448}, {1000, 232448}, {1200, 101376}};
    int members = 0;
    for (int i = 0; i < nabla_cuda_fattn_mma_case_count(); ++i) {
        const nabla_cuda_fattn_mma_shape s = nabla_cuda_fattn_mma_case_shape(i);
        SCOPED_TRACE(mma_shape_name(s));
        const int ncols = s.ncols1 * s.ncols2;
        for (const auto & lim : limits) {
            if (ncols == 64 && lim.cc < 800) {
                continue;   // no 64-column node goes to 7.5 (the kernels are stubs there)
            }
            EXPECT_LE(nabla_cuda_fattn_mma_launch_of_in(s.dkq, s.dv, s.ncols1, s.ncols2, lim.cc, 32, k_full)
                          .nbytes_shared_total,
                      lim.limit)
                << lim.cc;
        }
        for (const fattn_mma_params cfg :
             {fattn_mma_table_cc800(s.dkq, s.dv, ncols), fattn_mma_table_turing(s.dkq, s.dv, ncols)}) {
            const int nwarps = cfg.threads / 32;
            EXPECT_TRUE(fattn_mma_warps_fit(fattn_mma_warps_of(ncols, nwarps, cfg.kv_tile), ncols, nwarps, cfg.kv_tile))
                << cfg.threads << " threads, " << cfg.kv_tile << " keys";
        }
        members += in_sets(s);
    }
    EXPECT_EQ(members, 65 + 29 + 37);
}

// The 64-column kernels: sixteen columns a warp, so 128 threads put every warp on all of a step's
// keys and 256 threads pair the warps on each column block; the 7.5 code carries none of them.
TEST(CudaFattnMmaSets, SixtyFourColumnWarpsAndStubs) {
    const struct {
        int dkq, dv;
        int threads, par_warps, warp_kv;
    } rows[] = {
        {40, 40, 128, 1, 64},   {64, 64, 128, 1, 64},   {72, 72, 128, 1, 64},   {80, 80, 128, 1, 64},
        {96, 96, 128, 1, 64},   {112, 112, 128, 1, 64}, {128, 128, 128, 1, 64}, {192, 128, 128, 1, 32},
        {256, 256, 128, 1, 32}, {512, 512, 256, 2, 16}, {576, 512, 256, 2, 16},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(std::to_string(r.dkq) + "/" + std::to_string(r.dv));
        const fattn_mma_params cfg = fattn_mma_table_cc800(r.dkq, r.dv, 64);
        const int nwarps = cfg.threads / 32;
        const fattn_mma_warps w = fattn_mma_warps_of(64, nwarps, cfg.kv_tile);
        EXPECT_EQ(cfg.threads, r.threads);
        EXPECT_TRUE(fattn_mma_warps_fit(w, 64, nwarps, cfg.kv_tile));
        EXPECT_EQ(w.cols_per_warp, 16);
        EXPECT_EQ(w.along_kv, r.par_warps);
        EXPECT_EQ(16 * w.ngroups, r.warp_kv);
        // one combine row per warp and column
        const fattn_mma_smem m = fattn_mma_smem_of(r.dkq, r.dv, 64 / 4, 4, cfg, cfg.stages, nwarps);
        EXPECT_EQ(m.combine_words, nwarps * 16 * m.combine_stride);
        for (int arch : tarn_test::k_all_archs) {
            SCOPED_TRACE(arch);
            EXPECT_EQ(fattn_mma_has_code(r.dkq, r.dv, 64, false, arch), arch >= 800);
            EXPECT_TRUE(fattn_mma_has_code(r.dkq, r.dv, 32, false, arch));
            // the soft-cap kernels keep their own rule on top
            EXPECT_EQ(fattn_mma_has_code(r.dkq, r.dv, 64, true, arch),
                      arch >= 800 && r.dkq == r.dv && (r.dkq == 128 || r.dkq == 256 || r.dkq == 512));
        }
    }
}

// The launcher's tiles of the 64-column sets: 100 query rows of 48 heads over 8 K/V heads, in
// the plan the cases' needs give and in the kernel's own stream-k dimensions.
TEST(CudaFattnMmaSets, SixtyFourColumnTiles) {
    const struct {
        int ncols1, ncols2;
        int q_tiles, head_groups, tiles;
    } rows[] = {{64, 1, 2, 6, 96}, {32, 2, 4, 3, 96}, {16, 4, 7, 2, 112}, {8, 8, 13, 1, 104}};
    tarn_test::ctx_ptr c = tarn_test::make_ctx(16, true);
    const auto node = [&](int64_t d, int64_t rows_q) {
        tarn_test::attn a;
        a.dkq = d;
        a.ncols = rows_q;
        a.kv_heads = 8;
        a.gqa = 6;
        a.mask = tarn_test::mask_kind::shared;
        return tarn_test::fake_data(tarn_test::build(c.get(), a));
    };
    const auto plan_of = [&](nabla_tensor * dst, int d, int ncols1, int ncols2, int nsm, int per_sm) {
        const nabla_cuda_fattn_mma_case_choice ch =
            nabla_cuda_fattn_mma_case_choice_in({d, d, ncols1, ncols2}, dst, 890, 32, false, k_full);
        return nabla_cuda_fattn_plan_of(dst, ch.needs, {d, ncols1, ncols2}, nsm, per_sm, 890);
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(std::to_string(r.ncols1) + "x" + std::to_string(r.ncols2));
        const nabla_cuda_fattn_plan p = plan_of(node(256, 100), 256, r.ncols1, r.ncols2, 132, 1);
        EXPECT_EQ(p.gqa_ratio, 6);
        EXPECT_EQ(p.ntiles_x, r.q_tiles);
        EXPECT_EQ(p.ntiles_z_gqa, r.head_groups);
        EXPECT_EQ(p.ntiles_total, r.tiles);
        const fattn_mma_sk_dims d = fattn_mma_sk_dims_of(4096, 32, 100, r.ncols1, r.ncols2, 48, 8, 1);
        EXPECT_EQ(d.q_tiles, r.q_tiles);
        EXPECT_EQ(d.group_tiles, r.head_groups);
        EXPECT_EQ(d.q_tiles * d.group_tiles * d.ne12 * d.ne03, r.tiles);
        EXPECT_EQ(fattn_mma_sk_units(d), r.tiles * 128);
    }
    // one query tile a head at 64 rows, two at 65
    EXPECT_EQ(plan_of(node(128, 64), 128, 64, 1, 132, 1).ntiles_x, 1);
    EXPECT_EQ(plan_of(node(128, 65), 128, 64, 1, 132, 1).ntiles_x, 2);
    // three blocks a tile of 16 x 4: the uniform fix-up over (tiles, 16, 4), and the partial
    // buffer of 64 (DV + 4) floats a block
    for (const int dv : {256, 512}) {
        SCOPED_TRACE(dv);
        const nabla_cuda_fattn_plan p = plan_of(node(dv, 100), dv, 16, 4, 112, 3);
        ASSERT_EQ(p.ntiles_total, 112);
        EXPECT_EQ(p.nblocks, 3 * 112);
        EXPECT_EQ(p.merge, nabla_cuda_fattn_merge::fixup_uniform);
        EXPECT_EQ(p.blocks_per_tile, 3);
        EXPECT_EQ(p.merge_grid.x, 112u);
        EXPECT_EQ(p.merge_grid.y, 16u);
        EXPECT_EQ(p.merge_grid.z, 4u);
        EXPECT_EQ(p.merge_block.x, (unsigned) dv);
        EXPECT_EQ(p.dst_tmp_meta_float2s * 8, (size_t) p.nblocks * (dv == 256 ? 66560 : 132096));
    }
}

// The long-KV test the sparse choice asks, counted.
int long_kv_calls = 0;
bool counting_long_kv(int cc, nabla_cuda_arch_list archs, const nabla_tensor * dst, int ncols1, int ncols2) {
    ++long_kv_calls;
    return nabla_cuda_fattn_long_kv_applies_in(cc, archs, dst, ncols1, ncols2);
}

TEST(CudaFattnMmaSets, SparseBranchOfOneRowOfEightHeads) {
    const nabla_cuda_fattn_long_kv_fn before = nabla_cuda_fattn_mma_set_long_kv_hook(counting_long_kv);
    const struct {
        const char * name;
        int64_t n_kv;
        int32_t n_kv_max;
        float softcap;
        nabla_cuda_fattn_mma_variant variant;
        int calls;
    } rows[] = {
        {"8192 keys, lists of 100: sparse", 8192, 100, 0.0f, nabla_cuda_fattn_mma_variant::sparse, 1},
        {"soft cap 30: the soft-cap kernel, the test not asked", 8192, 100, 30.0f,
         nabla_cuda_fattn_mma_variant::softcap, 0},
        {"4096 keys, lists of 4096: plain", 4096, 4096, 0.0f, nabla_cuda_fattn_mma_variant::plain, 1},
    };
    tarn_test::ctx_ptr c = tarn_test::make_ctx(16, true);
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        tarn_test::attn a;
        a.dkq = 256;
        a.ncols = 1;
        a.gqa = 8;
        a.n_kv = r.n_kv;
        a.n_kv_max = r.n_kv_max;
        a.softcap = r.softcap;
        a.mask = tarn_test::mask_kind::shared;
        nabla_tensor * dst = tarn_test::build(c.get(), a);
        long_kv_calls = 0;
        const nabla_cuda_fattn_mma_case_choice ch = nabla_cuda_fattn_mma_case_choice_in(
            {256, 256, 1, 8}, dst, 890, 32, nabla_cuda_fattn_mma_owns_sparse(256, 256, 1, 8), k_full);
        EXPECT_EQ(ch.variant, r.variant);
        EXPECT_EQ(long_kv_calls, r.calls);
        const bool sparse = r.variant == nabla_cuda_fattn_mma_variant::sparse;
        EXPECT_EQ(ch.needs.use_sparse, sparse);
        if (sparse) {
            EXPECT_FALSE(ch.needs.two_stage);
        }
    }
    // no other member owns a sparse kernel, so none asks the test, and none launches sparse
    tarn_test::attn a;
    a.ncols = 1;
    a.gqa = 8;
    a.n_kv = 8192;
    a.n_kv_max = 100;
    a.mask = tarn_test::mask_kind::shared;
    int owners = 0;
    for (int i = 0; i < nabla_cuda_fattn_mma_case_count(); ++i) {
        const nabla_cuda_fattn_mma_shape s = nabla_cuda_fattn_mma_case_shape(i);
        SCOPED_TRACE(mma_shape_name(s));
        const bool owns = nabla_cuda_fattn_mma_owns_sparse(s.dkq, s.dv, s.ncols1, s.ncols2);
        owners += owns;
        if (owns) {
            EXPECT_TRUE((s.ncols2 == 8 &&
                         ((s.ncols1 == 1 && (s.dkq == 256 || s.dkq == 512)) || (s.ncols1 == 8 && s.dkq == 256))) ||
                        (s.ncols1 == 1 && s.ncols2 == 16 && s.dkq == 576));
            continue;
        }
        a.dkq = s.dkq;
        a.dv = s.dv;
        nabla_tensor * dst = tarn_test::build(c.get(), a);
        long_kv_calls = 0;
        const nabla_cuda_fattn_mma_case_choice ch = nabla_cuda_fattn_mma_case_choice_in(s, dst, 890, 32, owns, k_full);
        EXPECT_EQ(ch.variant, nabla_cuda_fattn_mma_variant::plain);
        EXPECT_FALSE(ch.needs.use_sparse);
        EXPECT_EQ(long_kv_calls, 0);
    }
    EXPECT_EQ(owners, 4);   // and 576/512 with one query row of 16 heads
    nabla_cuda_fattn_mma_set_long_kv_hook(before);
}

// The 256/256 member of 8 rows of 8 heads: the sparse kernel where the long-KV rule holds (a
// single-plane mask over all keys, a positive bound, K at least max(4096, 2 * 8 * bound) rows),
// with the launcher told single stage; the plain kernel, two stages from 8.0 on, otherwise.
TEST(CudaFattnMmaSets, SparseBranchOfEightRowsOfEightHeads) {
    const nabla_cuda_fattn_long_kv_fn before = nabla_cuda_fattn_mma_set_long_kv_hook(counting_long_kv);
    enum class change {
        none,
        kv_rows,
        mask_planes,
        max_bias
    };
    const struct {
        const char * name;
        int64_t n_kv;
        int32_t n_kv_max;
        float softcap;
        change ch;
        nabla_cuda_fattn_mma_variant variant;
        int calls;
    } rows[] = {
        {"16384 keys, bound 512: 8192 reached, sparse", 16384, 512, 0.0f, change::none,
         nabla_cuda_fattn_mma_variant::sparse, 1},
        {"8191 keys, bound 512: plain", 8191, 512, 0.0f, change::none, nabla_cuda_fattn_mma_variant::plain, 1},
        {"soft cap 30: the soft-cap kernel, the test not asked", 16384, 512, 30.0f, change::none,
         nabla_cuda_fattn_mma_variant::softcap, 0},
        {"kv_rows: plain", 16384, 512, 0.0f, change::kv_rows, nabla_cuda_fattn_mma_variant::plain, 1},
        {"a mask of two planes: plain", 16384, 512, 0.0f, change::mask_planes, nabla_cuda_fattn_mma_variant::plain, 1},
        {"max_bias 1: plain", 16384, 512, 0.0f, change::max_bias, nabla_cuda_fattn_mma_variant::plain, 1},
        {"bound 0: plain", 16384, 0, 0.0f, change::none, nabla_cuda_fattn_mma_variant::plain, 1},
    };
    tarn_test::ctx_ptr c = tarn_test::make_ctx(16, true);
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        tarn_test::attn a;
        a.dkq = 256;
        a.ncols = 40;
        a.gqa = 8;
        a.n_kv = r.n_kv;
        a.n_kv_max = r.n_kv_max;
        a.softcap = r.softcap;
        a.mask = tarn_test::mask_kind::shared;
        a.kv_rows = r.ch == change::kv_rows;
        a.max_bias = r.ch == change::max_bias ? 1.0f : 0.0f;
        nabla_tensor * dst = tarn_test::build(c.get(), a);
        if (r.ch == change::mask_planes) {
            dst->src[3] = nabla_new_tensor_4d(c.get(), NABLA_TYPE_F16, r.n_kv, a.ncols, 2, 1);
        }
        // the picker sends these rows to 8 x 8
        EXPECT_EQ(nabla_cuda_fattn_mma_pick_ncols1_in(256, 256, 8, dst, 860, k_full), 8);
        for (int cc : {800, 860, 890, 1200}) {
            SCOPED_TRACE(cc);
            long_kv_calls = 0;
            const nabla_cuda_fattn_mma_case_choice ch = nabla_cuda_fattn_mma_case_choice_in(
                {256, 256, 8, 8}, dst, cc, 32, nabla_cuda_fattn_mma_owns_sparse(256, 256, 8, 8), k_full);
            EXPECT_EQ(ch.variant, r.variant);
            EXPECT_EQ(long_kv_calls, r.calls);
            const bool sparse = r.variant == nabla_cuda_fattn_mma_variant::sparse;
            EXPECT_EQ(ch.needs.use_sparse, sparse);
            // the configuration gives 256/256 at 64 columns two stages from 8.0 on
            EXPECT_EQ(ch.needs.two_stage, !sparse);
            EXPECT_EQ(ch.needs.nbatch_fa, 32);
            EXPECT_EQ(ch.needs.nwarps, 4);
        }
    }
    nabla_cuda_fattn_mma_set_long_kv_hook(before);
}

// Every node the selection gives to these sets finds its case, whose chosen kernel has a body;
// 512 never reaches the one-head sets.
TEST(CudaFattnMmaSets, NodesSentHereHaveLinkedCasesWithBodies) {
    const struct {
        int dkq, dv;
    } pairs[] = {{40, 40},   {64, 64},   {72, 72},   {80, 80},   {96, 96},   {112, 112},
                 {128, 128}, {192, 128}, {256, 256}, {320, 256}, {512, 512}, {576, 512}};
    std::map<std::string, int> reached;
    for (int cc : {750, 800, 890, 1200}) {
        const nabla_cuda_device_entry dev = tarn_test::device(cc);
        for (const auto & pr : pairs) {
            for (int ratio = 1; ratio <= 64; ++ratio) {
                tarn_test::ctx_ptr c = tarn_test::make_ctx(16, true);
                for (int rows : {1, 2, 3, 4, 5, 8, 9, 16, 17, 31, 32, 33, 64, 65, 100}) {
                    for (int variant = 0; variant < 3; ++variant) {
                        tarn_test::attn a;
                        a.dkq = pr.dkq;
                        a.dv = pr.dv;
                        a.ncols = rows;
                        a.gqa = ratio;
                        a.mask = tarn_test::mask_kind::shared;
                        a.n_kv = 512;
                        a.softcap = variant == 1 ? 30.0f : 0.0f;
                        if (variant == 2) {
                            // long context with short lists: the sparse path where it applies
                            a.n_kv = 8192;
                            a.n_kv_max = 100;
                        }
                        nabla_tensor * dst = tarn_test::build(c.get(), a);
                        if (nabla_cuda_fattn_select_kernel_on(dev, k_full, dst) != NABLA_CUDA_FATTN_KERNEL_MMA_F16) {
                            continue;
                        }
                        const nabla_cuda_fattn_mma_pick p = nabla_cuda_fattn_mma_pick_in(dst, cc, k_full);
                        ASSERT_TRUE(p.ok());
                        // the 7.5 code has no 64-column kernel: Turing gets 32 columns at most
                        if (cc < 800) {
                            EXPECT_LE(p.shape.ncols1 * p.shape.ncols2, 32) << mma_shape_name(p.shape);
                        }
                        // every shape the pickers name resolves
                        EXPECT_NE(nabla_cuda_fattn_mma_case_of(p.shape), nullptr) << mma_shape_name(p.shape);
                        if (!in_sets(p.shape)) {
                            continue;
                        }
                        SCOPED_TRACE(mma_shape_name(p.shape) + " on " + std::to_string(cc) + ", ratio " +
                                     std::to_string(ratio) + ", rows " + std::to_string(rows));
                        ++reached[mma_shape_name(p.shape)];
                        EXPECT_FALSE(p.shape.dkq == 512 && p.shape.ncols2 == 1);
                        tarn_test::expect_linked_case_with_body(dev, cc, dst, p.shape);
                    }
                }
            }
        }
    }
    // each set is reached, and so are the shared-K and 192/128 members
    for (const char * s :
         {"128/128 2x4",  "256/256 1x8",  "64/64 16x1",  "128/128 8x2",  "96/96 4x4",    "64/64 2x8",
          "40/40 32x1",   "512/512 1x8",  "512/512 8x2", "576/512 2x4",  "576/512 4x4",  "192/128 1x8",
          "192/128 2x8",  "256/256 16x2", "128/128 8x4", "64/64 4x8",    "512/512 16x2", "576/512 8x4",
          "192/128 4x8",  "128/128 64x1", "40/40 64x1",  "256/256 32x2", "512/512 32x2", "96/96 16x4",
          "512/512 16x4", "576/512 16x4", "72/72 8x8",   "192/128 8x8",  "256/256 8x8",  "512/512 8x8"}) {
        EXPECT_GT(reached[s], 0) << s;
    }
}

// -- (b) the 32-column maps and walks -------------------------------------------------------------

// The kernel's shared-memory map of the 32-column records: Q at 0 (under the K/V area when Q
// leaves for registers), K then V (two stages) or one K/V buffer, the mask tile behind them.
TEST(CudaFattnMmaSets, ThirtyTwoColumnMaps) {
    const struct {
        const char * name;
        int d, ncols1, ncols2;
        int k_row_bytes, k_at, v_at, mask_at, q_bytes, total;   // bytes
    } rows[] = {
        {"64/64 16x2: swizzled rows, Q under K", 64, 16, 2, 128, 0, 8192, 16384, 4608, 18688},
        {"40/40 8x4: padded rows of 112 bytes", 40, 8, 4, 112, 0, 7168, 14336, 3584, 15488},
        {"512/512 16x2: K/V buffer behind Q", 512, 16, 2, 512, 33280, 33280, 49664, 33280, 67584},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        const nabla_cuda_fattn_mma_launch l =
            nabla_cuda_fattn_mma_launch_of_in(r.d, r.d, r.ncols1, r.ncols2, 890, 32, k_full);
        const fattn_mma_smem m = fattn_mma_smem_of(r.d, r.d, r.ncols1, r.ncols2, l.cfg, l.stages, l.nwarps);
        EXPECT_EQ(m.k_stride * 4, r.k_row_bytes);
        EXPECT_EQ(m.q_off, 0);
        EXPECT_EQ(m.k_off * 4, r.k_at);
        EXPECT_EQ(m.v_off * 4, r.v_at);
        EXPECT_EQ(m.mask_off * 4, r.mask_at);
        EXPECT_EQ(m.q_words * 4, r.q_bytes);
        EXPECT_EQ(m.total_words * 4, r.total);
    }
    // every 32-column member on both device forms: the areas inside the case's budget, the Q
    // area apart from K/V and mask unless Q leaves for registers, and every padded row an odd
    // number of 16-byte chunks
    int maps = 0;
    for (int i = 0; i < nabla_cuda_fattn_mma_case_count(); ++i) {
        const nabla_cuda_fattn_mma_shape s = nabla_cuda_fattn_mma_case_shape(i);
        if (s.ncols1 * s.ncols2 != 32 || s.ncols2 == 1) {
            continue;
        }
        for (int cc : {750, 890}) {
            SCOPED_TRACE(mma_shape_name(s) + " on " + std::to_string(cc));
            const nabla_cuda_fattn_mma_launch l =
                nabla_cuda_fattn_mma_launch_of_in(s.dkq, s.dv, s.ncols1, s.ncols2, cc, 32, k_full);
            const fattn_mma_smem m = fattn_mma_smem_of(s.dkq, s.dv, s.ncols1, s.ncols2, l.cfg, l.stages, l.nwarps);
            EXPECT_EQ((size_t) m.total_words * 4, l.nbytes_shared_total);
            EXPECT_LE(m.k_off + m.kv_words, m.mask_off);
            EXPECT_LE(m.mask_off + m.mask_words, m.total_words);
            EXPECT_LE(m.q_off + m.q_words, m.total_words);
            EXPECT_LE(m.combine_off + m.combine_words, m.total_words);
            if (!l.cfg.q_in_registers) {
                EXPECT_GE(m.k_off, m.q_off + m.q_words);
            }
            EXPECT_EQ(m.q_stride % 4, 0);
            EXPECT_EQ((m.q_stride / 4) % 2, 1);
            EXPECT_EQ((m.mask_stride / 8) % 2, 1);
            EXPECT_EQ(m.mask_stride % 8, 0);
            if (!m.swizzled) {
                EXPECT_EQ((m.k_stride / 4) % 2, 1);
                EXPECT_EQ((m.v_stride / 4) % 2, 1);
            }
            ++maps;
        }
    }
    // the 29 of the three packed-head sets, and 576/512 2x16 and 1x32, 320/256 1x32, 192/128 2x16
    EXPECT_EQ(maps, 2 * (29 + 4));
}

// The rotated walk of two ranges and the plain walk, and that the blocks sharing a tile together
// run each step below the bound once.
TEST(CudaFattnMmaSets, RotatedAndPlainWalks) {
    const struct {
        const char * name;
        int first, len, kv_iters, limit;
        std::vector<int> steps;
    } rows[] = {
        {"piece [3, 8) from 5, bound 8", 5, 5, 8, 8, {5, 6, 7, 0, 1}},
        {"piece [3, 8) from 5, bound 6", 5, 5, 8, 6, {5, 0, 1}},
        {"two steps from 6, bound 5: only 6", 6, 2, 8, 5, {6}},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        const fattn_mma_sk_steps st = fattn_mma_sk_steps_of(r.first, r.len, r.kv_iters, r.limit);
        std::vector<int> got;
        for (int n = 0, k = st.first; n < st.count; ++n, k = fattn_mma_sk_step_after(k, r.limit)) {
            got.push_back(k);
        }
        EXPECT_EQ(got, r.steps);
    }
    // the plain walk: the steps below the bound, at least the first
    EXPECT_EQ(fattn_mma_sk_plain_count(3, 8, 8), 5);
    EXPECT_EQ(fattn_mma_sk_plain_count(3, 8, 6), 3);
    EXPECT_EQ(fattn_mma_sk_plain_count(3, 8, 3), 1);
    EXPECT_EQ(fattn_mma_sk_plain_count(0, 4, 0), 1);
    // property: over every split of a few tiles among G blocks and every bound, the pieces of a
    // tile cover each step below the bound once, plainly and rotated alike
    for (int kv = 1; kv <= 9; ++kv) {
        for (int tiles = 1; tiles <= 3; ++tiles) {
            for (int G = 1; G <= 3 * tiles * kv + 2; ++G) {
                for (int limit = 0; limit <= kv; ++limit) {
                    const int U = tiles * kv;
                    std::vector<int> rot(U, 0), plain(U, 0);
                    for (int b = 0; b < G; ++b) {
                        int u = nabla_cuda_fattn_sk_start(U, b, G);
                        const int u_end = nabla_cuda_fattn_sk_start(U, b + 1, G);
                        while (u < u_end) {
                            const fattn_mma_sk_piece p = fattn_mma_sk_piece_at(u, u_end, kv);
                            const fattn_mma_sk_steps st = fattn_mma_sk_steps_of(fattn_mma_sk_rotation(u, U, G, kv),
                                                                                p.step_end - p.step_first, kv, limit);
                            ASSERT_GE(st.count, 1);
                            for (int n = 0, k = st.first; n < st.count; ++n, k = fattn_mma_sk_step_after(k, limit)) {
                                ASSERT_GE(k, 0);
                                ASSERT_LT(k, kv);
                                rot[p.tile * kv + k] += k < limit;
                            }
                            const int pc = fattn_mma_sk_plain_count(p.step_first, p.step_end, limit);
                            ASSERT_GE(pc, 1);
                            for (int k = p.step_first; k < p.step_first + pc; ++k) {
                                plain[p.tile * kv + k] += k < limit;
                            }
                            u = fattn_mma_sk_next(p, kv);
                        }
                    }
                    for (int w = 0; w < U; ++w) {
                        const int want = w % kv < limit ? 1 : 0;
                        ASSERT_EQ(rot[w], want) << kv << " " << tiles << " " << G << " " << limit << " " << w;
                        ASSERT_EQ(plain[w], want) << kv << " " << tiles << " " << G << " " << limit << " " << w;
                    }
                }
            }
        }
    }
}

// The fix-ups read what the kernel's pieces write: every block walks its share with the kernel's
// piece rule and writes as the kernel does (whole tiles final, finishing pieces unnormalised with
// their statistics, starting pieces statistics and partial rows); then each fix-up block runs.
// Block b's piece carries the value 2^b with weight 1, so a tile's result tells whose pieces met.
TEST(CudaFattnMmaSets, FixupsMergeTheWritersPieces) {
    constexpr int DV = 4;
    const struct {
        const char * name;
        int kv_iters, tiles, G;
        std::vector<int> writer;   // per tile: the general fix-up block that writes it, -1 none
        std::vector<float> value;
    } rows[] = {
        {"4 steps, 2 tiles, 3 blocks: [0, 2) [2, 5) [5, 8)", 4, 2, 3, {1, 2}, {(1.0f + 2.0f) / 2, (2.0f + 4.0f) / 2}},
        {"4 steps, 4 tiles, 8 blocks: two a tile",
         4,
         4,
         8,
         {1, 3, 5, 7},
         {(1.0f + 2.0f) / 2, (4.0f + 8.0f) / 2, (16.0f + 32.0f) / 2, (64.0f + 128.0f) / 2}},
        {"1 step: whole tiles only", 1, 3, 3, {-1, -1, -1}, {1.0f, 2.0f, 4.0f}},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        const int U = r.tiles * r.kv_iters;
        const int G = r.G;
        std::vector<float> dst((size_t) r.tiles * DV, -1.0f);
        std::vector<float2> meta((size_t) 2 * G + (size_t) G * DV / 2, make_float2(NAN, NAN));
        for (int b = 0; b < G; ++b) {
            int u = nabla_cuda_fattn_sk_start(U, b, G);
            const int u_end = nabla_cuda_fattn_sk_start(U, b + 1, G);
            while (u < u_end) {
                const fattn_mma_sk_piece p = fattn_mma_sk_piece_at(u, u_end, r.kv_iters);
                const float v = (float) (1 << b);
                for (int d = 0; d < DV; ++d) {
                    if (p.mode == FATTN_MMA_SK_STARTING) {
                        ((float *) meta.data())[fattn_mma_meta_partial(b, 0, 1, G, DV) + d] = v;
                    } else {
                        dst[(size_t) p.tile * DV + d] = v;   // whole: v / 1; finishing: unnormalised
                    }
                }
                if (p.mode == FATTN_MMA_SK_FINISHING) {
                    meta[fattn_mma_meta_finishing(b, 0, 1)] = make_float2(0.0f, 1.0f);
                } else if (p.mode == FATTN_MMA_SK_STARTING) {
                    meta[fattn_mma_meta_starting(b, 0, 1, G)] = make_float2(0.0f, 1.0f);
                }
                u = fattn_mma_sk_next(p, r.kv_iters);
            }
        }
        // one query row a tile, one head: tile t is row t
        const uint3 fd_seq = nabla_cuda_fastdiv_init((uint64_t) r.kv_iters * r.tiles);
        const uint3 fd_tile = nabla_cuda_fastdiv_init((uint64_t) r.kv_iters);
        std::vector<float> general = dst;
        std::vector<int> wrote(r.tiles, -1);
        for (int b = 0; b < G; ++b) {
            const std::vector<float> before = general;
            for (int d = 0; d < DV; ++d) {
                nabla_cuda_fattn_fixup_general_elem(general.data(), meta.data(), r.tiles, 1, 1, U, fd_seq, fd_seq,
                                                    fd_seq, fd_tile, 1, 1, DV, b, G, 0, 0, d);
            }
            for (int t = 0; t < r.tiles; ++t) {
                if (general[(size_t) t * DV] != before[(size_t) t * DV]) {
                    EXPECT_EQ(wrote[t], -1) << "tile " << t << " written twice";
                    wrote[t] = b;
                }
            }
        }
        EXPECT_EQ(wrote, r.writer);
        for (int t = 0; t < r.tiles; ++t) {
            for (int d = 0; d < DV; ++d) {
                EXPECT_EQ(general[(size_t) t * DV + d], r.value[t]) << "tile " << t;
            }
        }
        if (G % r.tiles == 0 && G > r.tiles) {
            // whole blocks a tile: the uniform fix-up, one run a tile, gives the same
            std::vector<float> uniform = dst;
            const uint3 fd_rows = nabla_cuda_fastdiv_init((uint64_t) r.tiles);
            for (int t = 0; t < r.tiles; ++t) {
                for (int d = 0; d < DV; ++d) {
                    nabla_cuda_fattn_fixup_uniform_elem(uniform.data(), meta.data(), r.tiles, 1, G, 1, G / r.tiles,
                                                        fd_rows, fd_rows, fd_rows, 1, 1, DV, (uint32_t) t, 0, 0, d);
                }
            }
            EXPECT_EQ(uniform, general);
        }
    }
}

// The ALiBi slopes of one-head tiles: heads below head_pow2 take powers of m0, the rest odd
// powers of m1.
TEST(CudaFattnMmaSets, AlibiSlopes) {
    const float m0 = 0.5f, m1 = 0.75f;
    EXPECT_NEAR(fattn_mma_alibi_slope(3, 8.0f, m0, m1, 4), powf(m0, 4.0f), 1e-6f);
    EXPECT_NEAR(fattn_mma_alibi_slope(5, 8.0f, m0, m1, 4), powf(m1, 3.0f), 1e-6f);
    EXPECT_EQ(fattn_mma_alibi_slope(5, 0.0f, m0, m1, 4), 1.0f);
}

// -- (b) the sparse kernels' addressing -----------------------------------------------------------

// The kernels read the list and the length of a query row where the launcher's compaction writes
// them: list (s mod ne33) ne01 + r of the plan's capacity, the lengths behind all lists.
TEST(CudaFattnMmaSets, SparseListsWhereTheCompactionWritesThem) {
    for (int mask_seqs : {1, 2}) {
        SCOPED_TRACE(mask_seqs);
        tarn_test::ctx_ptr c = tarn_test::make_ctx(16, true);
        nabla_context * x = c.get();
        const int ne01 = 3, seqs = 2;
        nabla_tensor * q = nabla_new_tensor_4d(x, NABLA_TYPE_F32, 256, ne01, 8, seqs);
        nabla_tensor * k = nabla_new_tensor_4d(x, NABLA_TYPE_F16, 256, 8192, 1, seqs);
        nabla_tensor * v = nabla_new_tensor_4d(x, NABLA_TYPE_F16, 256, 8192, 1, seqs);
        nabla_tensor * mask = nabla_new_tensor_4d(x, NABLA_TYPE_F16, 8192, ne01, 1, mask_seqs);
        nabla_tensor * dst = nabla_flash_attn_ext_kv_rows(x, q, k, v, mask, nullptr, 0.0625f, 0.0f, 0.0f);
        nabla_flash_attn_ext_set_kv_max(dst, 100);
        const nabla_cuda_fattn_mma_launch l = nabla_cuda_fattn_mma_launch_of_in(256, 256, 1, 8, 890, 32, k_full);
        nabla_cuda_fattn_launch_needs needs;
        needs.nwarps = l.nwarps;
        needs.nbytes_shared = l.nbytes_shared_total;
        needs.nbatch_fa = l.cfg.kv_tile;
        needs.need_f16_K = needs.need_f16_V = true;
        needs.stream_k = true;
        needs.use_sparse = true;
        needs.warp_size = 32;
        const nabla_cuda_fattn_plan p = nabla_cuda_fattn_plan_of(dst, needs, {256, 1, 8}, 80, 1, 890);
        ASSERT_EQ(p.mask_pass, nabla_cuda_fattn_mask_pass::sparse);
        const int n_kv = (int) p.ne11;   // the kernel's key count on this path: the list capacity
        ASSERT_EQ(n_kv, p.sparse_D);
        for (int s = 0; s < seqs; ++s) {
            for (int r = 0; r < ne01; ++r) {
                // the compaction's row of query sequence s: mask sequence s mod ne33
                const int64_t out_row = (int64_t) (s % mask_seqs) * ne01 + r;
                EXPECT_EQ(fattn_mma_sparse_list_at(s, mask_seqs, ne01, r, n_kv), out_row * p.sparse_D);
                EXPECT_EQ(fattn_mma_sparse_count_at(s, mask_seqs, ne01, r, n_kv),
                          p.sparse_lists * p.sparse_D + out_row);
                EXPECT_LT((size_t) fattn_mma_sparse_count_at(s, mask_seqs, ne01, r, n_kv), p.mask_ints);
            }
        }
    }
    // 8 rows of 8 heads: one list per query tile of 8 rows and mask sequence, where the compaction
    // of 8 rows writes it (its checking form when the rows are not a multiple of 8)
    for (const int ne01 : {16, 20}) {
        for (const int mask_seqs : {1, 2}) {
            SCOPED_TRACE(std::to_string(ne01) + " rows, mask sequences " + std::to_string(mask_seqs));
            tarn_test::ctx_ptr c = tarn_test::make_ctx(16, true);
            nabla_context * x = c.get();
            const int seqs = 2;
            nabla_tensor * q = nabla_new_tensor_4d(x, NABLA_TYPE_F32, 256, ne01, 8, seqs);
            nabla_tensor * k = nabla_new_tensor_4d(x, NABLA_TYPE_F16, 256, 16384, 1, seqs);
            nabla_tensor * v = nabla_new_tensor_4d(x, NABLA_TYPE_F16, 256, 16384, 1, seqs);
            nabla_tensor * mask = nabla_new_tensor_4d(x, NABLA_TYPE_F16, 16384, ne01, 1, mask_seqs);
            nabla_tensor * dst = nabla_flash_attn_ext_kv_rows(x, q, k, v, mask, nullptr, 0.0625f, 0.0f, 0.0f);
            nabla_flash_attn_ext_set_kv_max(dst, 101);
            const nabla_cuda_fattn_mma_case_choice ch =
                nabla_cuda_fattn_mma_case_choice_in({256, 256, 8, 8}, dst, 890, 32, true, k_full);
            ASSERT_EQ(ch.variant, nabla_cuda_fattn_mma_variant::sparse);
            const nabla_cuda_fattn_plan p = nabla_cuda_fattn_plan_of(dst, ch.needs, {256, 8, 8}, 80, 1, 890);
            ASSERT_EQ(p.mask_pass, nabla_cuda_fattn_mask_pass::sparse);
            // lists of L = 8 * 101 = 808 slots, walked in steps of 32: 26 steps, 832 slots
            ASSERT_EQ(p.sparse_D, 808);
            ASSERT_EQ(p.ne11, 808);
            EXPECT_EQ(p.ntiles_KQ, 26);
            const nabla_cuda_fattn_compact_plan cp = nabla_cuda_fattn_compact_plan_of(mask, ne01, 8);
            EXPECT_EQ(cp.need_check, ne01 % 8 != 0);
            ASSERT_EQ((int) cp.grid.x, p.ntiles_x);
            ASSERT_EQ((int64_t) cp.grid.y, (int64_t) mask_seqs);
            EXPECT_EQ(p.sparse_lists, (int64_t) cp.grid.x * cp.grid.y);
            const fattn_mma_sk_dims d = fattn_mma_sk_dims_of(808, 32, ne01, 8, 8, 8, 1, seqs);
            ASSERT_EQ(d.q_tiles, p.ntiles_x);
            for (int sq = 0; sq < seqs; ++sq) {
                for (int jt = 0; jt < d.q_tiles; ++jt) {
                    // the compaction's list l = blockIdx.y * gridDim.x + blockIdx.x, counts after all lists
                    const int64_t l = (int64_t) (sq % mask_seqs) * cp.grid.x + jt;
                    EXPECT_EQ(fattn_mma_sparse_list_at(sq, mask_seqs, d.q_tiles, jt, 808), l * p.sparse_D);
                    EXPECT_EQ(fattn_mma_sparse_count_at(sq, mask_seqs, d.q_tiles, jt, 808),
                              p.sparse_lists * p.sparse_D + l);
                    EXPECT_LT((size_t) fattn_mma_sparse_count_at(sq, mask_seqs, d.q_tiles, jt, 808), p.mask_ints);
                }
            }
        }
    }
    {
        // a full list of 808 keys followed by the next list's: the last step's slots 808 to 831
        // are padding, not the next list's keys
        std::vector<int> buf(2 * 808 + 2);
        for (int i = 0; i < 2 * 808; ++i) {
            buf[i] = 3 * i;
        }
        buf[2 * 808] = 808;
        buf[2 * 808 + 1] = 808;
        const int * list = buf.data() + fattn_mma_sparse_list_at(0, 1, 2, 0, 808);
        const int n = buf[fattn_mma_sparse_count_at(0, 1, 2, 0, 808)];
        EXPECT_EQ(fattn_mma_sparse_steps(n, 32, 26), 26);
        for (int k = 0; k < 26 * 32; ++k) {
            EXPECT_EQ(fattn_mma_sparse_key(list, n, k), k < 808 ? 3 * k : -1) << k;
        }
    }
    // padding: slots at or beyond the length and negative entries
    const int list[] = {5, -1, 7, 12345};
    EXPECT_EQ(fattn_mma_sparse_key(list, 3, 0), 5);
    EXPECT_EQ(fattn_mma_sparse_key(list, 3, 1), -1);
    EXPECT_EQ(fattn_mma_sparse_key(list, 3, 2), 7);
    EXPECT_EQ(fattn_mma_sparse_key(list, 3, 3), -1);
    EXPECT_EQ(fattn_mma_sparse_key(list, 0, 0), -1);
    // the step bound: none for an empty list (the block still runs its first step), then ceil(n/64)
    EXPECT_EQ(fattn_mma_sparse_steps(0, 64, 2), 0);
    EXPECT_EQ(fattn_mma_sparse_steps(10, 64, 2), 1);
    EXPECT_EQ(fattn_mma_sparse_steps(65, 64, 2), 2);
    EXPECT_EQ(fattn_mma_sparse_steps(100, 64, 2), 2);
}

// -- (c) what the compiler made of the units ------------------------------------------------------

// The launch bounds of the 8 x 2 kernels follow each architecture's record: 256 threads for 256
// and 512 from 8.0, 64 threads for 512 on 7.5.
TEST(CudaFattnMmaSets, LaunchBoundsInThePtx) {
    ASSERT_EQ(::access(NABLA_TEST_NVCC, X_OK), 0) << "nvcc is not installed at " << NABLA_TEST_NVCC;
    const int archs[] = {750, 800};
    const std::array<std::string, 2> ptx = tarn_test::ptx_750_800(
        {"template-instances/fattn-mma-8x2-d256.cu", "template-instances/fattn-mma-8x2-d512.cu"}, "mma-8x2");
    const std::regex entry(
        R"(\.entry _Z18flash_attn_ext_f16ILi(\d+)ELi(\d+)ELi(\d+)ELi(\d+)ELb([01])ELb([01])ELb([01])E[^\n]*)");
    const std::regex bounds(R"(\)\s*\.maxntid (\d+), 1, 1\s*\.minnctapersm (\d+))");
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(archs[i]);
        ASSERT_FALSE(ptx[i].empty()) << "nvcc made no PTX";
        int kernels = 0;
        for (auto it = std::sregex_iterator(ptx[i].begin(), ptx[i].end(), entry); it != std::sregex_iterator(); ++it) {
            const int dkq = std::stoi((*it)[1]);
            const std::string rest = ptx[i].substr(it->position() + it->length(), 16000);
            std::smatch b;
            ASSERT_TRUE(std::regex_search(rest, b, bounds)) << (*it)[0];
            const int want = archs[i] >= 800 ? 256 : dkq == 512 ? 64 : 128;
            EXPECT_EQ(std::stoi(b[1]), want) << (*it)[0];
            const fattn_mma_params cfg =
                archs[i] >= 800 ? fattn_mma_table_cc800(dkq, dkq, 16) : fattn_mma_table_turing(dkq, dkq, 16);
            EXPECT_EQ(std::stoi(b[1]), cfg.threads) << (*it)[0];
            EXPECT_EQ(std::stoi(b[2]), cfg.blocks_per_sm) << (*it)[0];
            ++kernels;
        }
        EXPECT_EQ(kernels, 4);   // plain and soft cap of 256 and 512
    }
}

// The 64-column kernels as compiled: on 7.5 stubs that trap without a tensor-core product, from
// 8.0 bodies with the bounds of their record (128 threads for 128, 256 for 512).
TEST(CudaFattnMmaSets, SixtyFourColumnKernelsInThePtx) {
    ASSERT_EQ(::access(NABLA_TEST_NVCC, X_OK), 0) << "nvcc is not installed at " << NABLA_TEST_NVCC;
    const int archs[] = {750, 800};
    const std::array<std::string, 2> ptx = tarn_test::ptx_750_800(
        {"template-instances/fattn-mma-64x1-d128.cu", "template-instances/fattn-mma-16x4-d512.cu"}, "mma-64");
    const std::regex entry(
        R"(\.entry _Z18flash_attn_ext_f16ILi(\d+)ELi(\d+)ELi(\d+)ELi(\d+)ELb([01])ELb([01])ELb([01])E)");
    const std::string trap = "trap;", mma = "mma.sync", t128 = ".maxntid 128, 1, 1", t256 = ".maxntid 256, 1, 1";
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(archs[i]);
        ASSERT_FALSE(ptx[i].empty()) << "nvcc made no PTX";
        const std::vector<tarn_test::ptx_kernel> ks = tarn_test::ptx_kernels(ptx[i], entry, {trap, mma, t128, t256});
        ASSERT_EQ(ks.size(), 4u);   // plain and soft cap of 128 at 64 x 1 and of 512 at 16 x 4
        for (const tarn_test::ptx_kernel & k : ks) {
            SCOPED_TRACE(k.entry[0]);
            const int dkq = std::stoi(k.entry[1]);
            EXPECT_EQ(std::stoi(k.entry[3]) * std::stoi(k.entry[4]), 64);
            if (archs[i] < 800) {
                EXPECT_GT(k.of(trap), 0);
                EXPECT_EQ(k.of(mma), 0);
            } else {
                EXPECT_GT(k.of(mma), 0);
                EXPECT_EQ(k.of(dkq == 512 ? t256 : t128), 1);
            }
        }
    }
}

}   // namespace
