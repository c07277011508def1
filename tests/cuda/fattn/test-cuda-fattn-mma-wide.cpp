// The tensor-core flash-attention cases of the wide head pairs over 16 and 32 packed heads
// (576/512 with 1 x 16, 2 x 16, 4 x 16, 1 x 32 and 2 x 32 columns, 320/256 with 1 x 32 and 2 x 32):
// what each case launches with on 7.5 and 8.6, which variant it picks (the sparse kernel of one
// query row of 16 heads on long contexts, a host stop for the soft cap), the once-per-device
// raise, the launcher plans of their instances, the stream-k walk and fix-ups over small grids,
// the key bound of the mask scan, the sparse padding slots, that every node the dispatch gives
// these head sizes finds a linked case, and the launch bounds the compiler gave their kernels.
#include "cuda-test-ptx.h"
#include "core/cuda-fastdiv.h"
#include "cuda-test-support.h"
#include "fattn-mma-test-cases.h"
#include "fattn-test-scan.h"
#include "fattn-test-nodes.h"
#include "fattn/cuda-fattn-elem.h"
#include "fattn/cuda-fattn-mma-cases.h"
#include "fattn/cuda-fattn-mma-config.h"
#include "fattn/cuda-fattn-mma-layout.h"
#include "fattn/cuda-fattn-mma-pick.h"
#include "fattn/cuda-fattn-mma-softmax.h"
#include "fattn/cuda-fattn-plan.h"
#include "fattn/cuda-fattn-select.h"

#include "base/nabla-impl.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using tarn_test::k_full;

float h16(float x) { return nabla_fp16_to_fp32(nabla_fp32_to_fp16(x)); }

using tarn_test::mma_shape_name;

tarn_test::attn wide_node(nabla_cuda_fattn_mma_shape s) {
    tarn_test::attn a;
    a.dkq = s.dkq;
    a.dv = s.dv;
    a.ncols = s.ncols1;
    a.gqa = s.ncols2;
    a.n_kv = 512;
    a.mask = tarn_test::mask_kind::shared;
    return a;
}

// The seven members.
const nabla_cuda_fattn_mma_shape k_members[] = {{576, 512, 1, 16}, {576, 512, 2, 16}, {576, 512, 4, 16},
                                                {576, 512, 1, 32}, {576, 512, 2, 32}, {320, 256, 1, 32},
                                                {320, 256, 2, 32}};

// -- (a) what the cases launch with --------------------------------------------------------------

TEST(CudaFattnMmaWide, CasePlanOfTheSevenMembers) {
    const struct {
        nabla_cuda_fattn_mma_shape s;
        int cc;
        int nwarps, k_chunk, v_chunk, stages;
        size_t total;
        int staging_at, mask_at;   // bytes: where the kernel's map puts the K/V rows and the mask tile
    } rows[] = {
        {{576, 512, 1, 16}, 860, 2, 288, 256, 1, 55632, 18688, 55552},
        {{576, 512, 1, 16}, 750, 2, 96, 64, 0, 31056, 18688, 30976},
        {{576, 512, 2, 16}, 860, 4, 160, 128, 1, 58016, 32 * 1168, 32 * 1168 + 20480},
        {{576, 512, 2, 16}, 750, 4, 160, 128, 0, 58016, 32 * 1168, 32 * 1168 + 20480},
        {{576, 512, 4, 16}, 860, 8, 160, 128, 1, 95552, 64 * 1168, 64 * 1168 + 20480},
        {{576, 512, 1, 32}, 860, 4, 160, 128, 1, 57936, 32 * 1168, 32 * 1168 + 20480},
        {{576, 512, 1, 32}, 750, 4, 160, 128, 0, 57936, 32 * 1168, 32 * 1168 + 20480},
        {{576, 512, 2, 32}, 860, 8, 160, 128, 1, 95392, 64 * 1168, 64 * 1168 + 20480},
        {{320, 256, 1, 32}, 860, 4, 128, 128, 1, 37456, 32 * 656, 32 * 656 + 16384},
        {{320, 256, 1, 32}, 750, 4, 128, 128, 0, 37456, 32 * 656, 32 * 656 + 16384},
        // the combine rows (16 x 132 x 8 half2) outgrow Q, K/V and mask together (58528 bytes)
        {{320, 256, 2, 32}, 860, 8, 128, 128, 1, 67584, 64 * 656, 64 * 656 + 16384},
    };
    tarn_test::ctx_ptr c = tarn_test::make_ctx(16, true);
    for (const auto & r : rows) {
        SCOPED_TRACE(mma_shape_name(r.s) + " on " + std::to_string(r.cc));
        const nabla_cuda_fattn_mma_launch l =
            nabla_cuda_fattn_mma_launch_of_in(r.s.dkq, r.s.dv, r.s.ncols1, r.s.ncols2, r.cc, 32, k_full);
        EXPECT_EQ(l.nwarps, r.nwarps);
        EXPECT_EQ(l.cfg.threads, 32 * r.nwarps);
        EXPECT_EQ(l.cfg.blocks_per_sm, r.nwarps == 2 ? 4 : r.nwarps == 4 ? 2 : 1);
        EXPECT_EQ(l.cfg.kv_tile, 32);
        EXPECT_EQ(l.cfg.k_chunk, r.k_chunk);
        EXPECT_EQ(l.cfg.v_chunk, r.v_chunk);
        EXPECT_EQ(l.cfg.combine_chunk, 128);
        EXPECT_FALSE(l.cfg.q_in_registers);
        EXPECT_EQ(l.stages, r.stages);
        EXPECT_EQ(l.pad, 0);
        EXPECT_EQ(l.mask, (int64_t) r.s.ncols1 * 20);
        EXPECT_EQ(l.q, (int64_t) r.s.ncols1 * r.s.ncols2 * (r.s.dkq / 2 + 4));
        EXPECT_EQ(l.nbytes_shared_total, r.total);
        EXPECT_FALSE(l.two_stage);
        // what the case hands the launcher: whole tiles are never allowed with one stage
        const nabla_cuda_fattn_mma_case_choice ch = nabla_cuda_fattn_mma_case_choice_in(
            r.s, tarn_test::build(c.get(), wide_node(r.s)), r.cc, 32, false, k_full);
        EXPECT_EQ(ch.variant, nabla_cuda_fattn_mma_variant::plain);
        EXPECT_EQ(ch.needs.nwarps, r.nwarps);
        EXPECT_EQ(ch.needs.nbytes_shared, r.total);
        EXPECT_EQ(ch.needs.nbatch_fa, 32);
        EXPECT_TRUE(ch.needs.need_f16_K);
        EXPECT_TRUE(ch.needs.need_f16_V);
        EXPECT_TRUE(ch.needs.stream_k);
        EXPECT_FALSE(ch.needs.use_sparse);
        EXPECT_FALSE(ch.needs.two_stage);
        EXPECT_EQ(ch.needs.warp_size, 32);
        // the kernel's constexpr map of its device form fits the case's bytes
        const fattn_mma_params cfg = r.cc >= 800 ? fattn_mma_table_cc800(r.s.dkq, r.s.dv, r.s.ncols1 * r.s.ncols2)
                                                 : fattn_mma_table_turing(r.s.dkq, r.s.dv, r.s.ncols1 * r.s.ncols2);
        const fattn_mma_smem m =
            fattn_mma_smem_of(r.s.dkq, r.s.dv, r.s.ncols1, r.s.ncols2, cfg, r.cc >= 800 ? 1 : 0, r.nwarps);
        EXPECT_LE((size_t) m.total_words * 4, r.total);
        EXPECT_TRUE(m.swizzled);
        EXPECT_EQ(m.k_off * 4, r.staging_at);
        EXPECT_EQ(m.v_off, m.k_off);
        EXPECT_EQ(m.mask_off * 4, r.mask_at);
        EXPECT_LE(m.mask_off + m.mask_words, m.total_words);
        EXPECT_LE(m.combine_off + m.combine_words, m.total_words);
        const fattn_mma_warps w = fattn_mma_warps_of(r.s.ncols1 * r.s.ncols2, r.nwarps, 32);
        EXPECT_TRUE(fattn_mma_warps_fit(w, r.s.ncols1 * r.s.ncols2, r.nwarps, 32));
        EXPECT_EQ(w.along_kv, 2);   // two warps share each 16 columns and split the 32 keys
        EXPECT_EQ(w.cols_per_warp, 16);
    }
    // a device of 64-thread warps keeps the thread counts: half the warps
    for (const nabla_cuda_fattn_mma_shape & s : k_members) {
        SCOPED_TRACE(mma_shape_name(s));
        const nabla_cuda_fattn_mma_launch l32 =
            nabla_cuda_fattn_mma_launch_of_in(s.dkq, s.dv, s.ncols1, s.ncols2, 860, 32, k_full);
        const nabla_cuda_fattn_mma_launch l64 =
            nabla_cuda_fattn_mma_launch_of_in(s.dkq, s.dv, s.ncols1, s.ncols2, 860, 64, k_full);
        EXPECT_EQ(l64.nwarps, l32.nwarps / 2);
        EXPECT_EQ(l64.cfg.threads, l32.cfg.threads);
    }
}

// The long-KV test the sparse choice asks, counted, answering as told.
int long_kv_calls = 0;
bool long_kv_answer = false;
bool told_long_kv(int, nabla_cuda_arch_list, const nabla_tensor *, int ncols1, int ncols2) {
    ++long_kv_calls;
    EXPECT_EQ(ncols1, 1);
    EXPECT_EQ(ncols2, 16);
    return long_kv_answer;
}

TEST(CudaFattnMmaWide, VariantOfEachMember) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char * name;
        float softcap;
        bool long_kv;
        nabla_cuda_fattn_mma_variant one_row;   // the 1 x 16 case
        int calls;                              // its questions to the long-KV test
    } rows[] = {
        {"soft cap 0.0: plain", 0.0f, false, nabla_cuda_fattn_mma_variant::plain, 1},
        {"soft cap -0.0: plain", -0.0f, false, nabla_cuda_fattn_mma_variant::plain, 1},
        {"soft cap 0 on a long context: sparse", 0.0f, true, nabla_cuda_fattn_mma_variant::sparse, 1},
        {"soft cap 30: the soft cap, not asked", 30.0f, true, nabla_cuda_fattn_mma_variant::softcap, 0},
        {"soft cap NaN: the soft cap, not asked", nan, true, nabla_cuda_fattn_mma_variant::softcap, 0},
    };
    const nabla_cuda_fattn_long_kv_fn before = nabla_cuda_fattn_mma_set_long_kv_hook(told_long_kv);
    tarn_test::ctx_ptr c = tarn_test::make_ctx(16, true);
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        long_kv_answer = r.long_kv;
        for (const nabla_cuda_fattn_mma_shape & s : k_members) {
            SCOPED_TRACE(mma_shape_name(s));
            tarn_test::attn a = wide_node(s);
            a.softcap = r.softcap;
            nabla_tensor * dst = tarn_test::build(c.get(), a);
            const bool owns = nabla_cuda_fattn_mma_owns_sparse(s.dkq, s.dv, s.ncols1, s.ncols2);
            EXPECT_EQ(owns, s.dkq == 576 && s.ncols1 == 1 && s.ncols2 == 16);
            long_kv_calls = 0;
            const nabla_cuda_fattn_mma_case_choice ch =
                nabla_cuda_fattn_mma_case_choice_in(s, dst, 890, 32, owns, k_full);
            const nabla_cuda_fattn_mma_variant want = owns ? r.one_row
                                                           : (r.softcap != 0.0f ? nabla_cuda_fattn_mma_variant::softcap
                                                                                : nabla_cuda_fattn_mma_variant::plain);
            EXPECT_EQ(ch.variant, want);
            EXPECT_EQ(long_kv_calls, owns ? r.calls : 0);
            EXPECT_EQ(ch.needs.use_sparse, want == nabla_cuda_fattn_mma_variant::sparse);
            EXPECT_FALSE(ch.needs.two_stage);
            // the soft-cap kernels of these pairs have no body: a node that gets here stops on the host
            if (want == nabla_cuda_fattn_mma_variant::softcap) {
                const auto res = tarn_test::run_expect_abort([&] { nabla_cuda_fattn_mma_require_body(s, ch.variant); });
                EXPECT_TRUE(res.aborted);
                EXPECT_NE(
                    res.err.find("no soft-capped kernel for " + std::to_string(s.dkq) + "/" + std::to_string(s.dv)),
                    std::string::npos)
                    << res.err;
            } else {
                nabla_cuda_fattn_mma_require_body(s, ch.variant);
            }
        }
    }
    nabla_cuda_fattn_mma_set_long_kv_hook(before);
    // the real test on a long masked context with short lists, as the 1 x 16 case asks it
    tarn_test::attn a = wide_node({576, 512, 1, 16});
    a.n_kv = 8192;
    a.n_kv_max = 100;
    nabla_tensor * dst = tarn_test::build(c.get(), a);
    EXPECT_TRUE(nabla_cuda_fattn_long_kv_applies_in(860, k_full, dst, 1, 16));
    const nabla_cuda_fattn_mma_case_choice ch =
        nabla_cuda_fattn_mma_case_choice_in({576, 512, 1, 16}, dst, 860, 32, true, k_full);
    EXPECT_EQ(ch.variant, nabla_cuda_fattn_mma_variant::sparse);
    EXPECT_TRUE(ch.needs.use_sparse);
}

int raises = 0;
cudaError_t counting_raise(nabla_cuda_fattn_kernel_t, int) {
    ++raises;
    return cudaSuccess;
}
cudaError_t failing_raise(nabla_cuda_fattn_kernel_t, int) { return cudaErrorInvalidValue; }

TEST(CudaFattnMmaWide, RaiseOncePerDeviceAndVariant) {
    const nabla_cuda_fattn_smem_raise_fn before = nabla_cuda_fattn_mma_set_raise_hook(counting_raise);
    tarn_test::ctx_ptr c = tarn_test::make_ctx(16, true);
    for (const nabla_cuda_fattn_mma_shape & s : k_members) {
        SCOPED_TRACE(mma_shape_name(s));
        // each member's own slots, fresh
        std::vector<nabla_cuda_fattn_mma_kernel_slot> slots(2);
        nabla_cuda_fattn_mma_kernel_slot & plain = slots[0];
        nabla_cuda_fattn_mma_kernel_slot & softcap = slots[1];
        const size_t bytes =
            nabla_cuda_fattn_mma_case_choice_in(s, tarn_test::build(c.get(), wide_node(s)), 860, 32, false, k_full)
                .needs.nbytes_shared;
        raises = 0;
        for (int i = 0; i < 100; ++i) {
            nabla_cuda_fattn_mma_raise_once(plain, 0, bytes, false);
        }
        EXPECT_EQ(raises, 1);
        nabla_cuda_fattn_mma_raise_once(plain, 1, bytes, false);
        EXPECT_EQ(raises, 2);
        nabla_cuda_fattn_mma_raise_once(softcap, 1, bytes, true);
        EXPECT_EQ(raises, 3);
        for (int i = 0; i < 100; ++i) {
            nabla_cuda_fattn_mma_raise_once(plain, i % 2, bytes, false);
            nabla_cuda_fattn_mma_raise_once(softcap, 1, bytes, true);
        }
        EXPECT_EQ(raises, 3);
    }
    nabla_cuda_fattn_mma_set_raise_hook(failing_raise);
    for (bool soft : {false, true}) {
        static nabla_cuda_fattn_mma_kernel_slot fresh[2] = {};
        const auto res =
            tarn_test::run_expect_abort([soft] { nabla_cuda_fattn_mma_raise_once(fresh[soft], 3, 95552, soft); });
        EXPECT_TRUE(res.aborted);
        EXPECT_TRUE(tarn_test::is_fatal_report(res.err, "CUDA error")) << res.err;
        EXPECT_FALSE(fresh[soft].raised[3].load());
    }
    nabla_cuda_fattn_mma_set_raise_hook(before);
}

// -- (a) the launcher plans of their instances -----------------------------------------------------

nabla_cuda_fattn_launch_needs wide_needs(bool stream_k) {
    nabla_cuda_fattn_launch_needs n;
    n.nwarps = 2;
    n.nbatch_fa = 32;
    n.need_f16_K = true;
    n.need_f16_V = true;
    n.stream_k = stream_k;
    n.warp_size = 32;
    return n;
}

TEST(CudaFattnMmaWide, LauncherPlansOnEightyFourMultiprocessors) {
    const struct {
        const char * name;
        int cc;
        int rows, n_kv;
        bool stream_k;
        int nblocks;   // stream-k blocks, or the parallel blocks
        nabla_cuda_fattn_merge merge;
        int blocks_per_tile;
    } rows[] = {
        {"860, 96 tiles of 16 steps: efficiency 57, 168 blocks, general fix-up", 860, 96, 512, true, 168,
         nabla_cuda_fattn_merge::fixup_general, 0},
        {"860, 160 tiles: efficiency 95, whole tiles", 860, 160, 512, true, 160, nabla_cuda_fattn_merge::none, 0},
        {"890, 160 tiles of 8 steps: remainder 8 (4 percent) dropped, no fix-up", 890, 160, 256, true, 160,
         nabla_cuda_fattn_merge::none, 0},
        {"890, 8 tiles of 64 steps: 168 blocks, uniform fix-up of 21 a tile", 890, 8, 2048, true, 168,
         nabla_cuda_fattn_merge::fixup_uniform, 21},
        {"parallel blocks, 10 tiles of 32 steps: 16", 890, 10, 1024, false, 16, nabla_cuda_fattn_merge::combine, 0},
    };
    tarn_test::ctx_ptr c = tarn_test::make_ctx(16, true);
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        tarn_test::attn a = wide_node({576, 512, 1, 16});
        a.ncols = r.rows;
        a.n_kv = r.n_kv;
        nabla_tensor * dst = tarn_test::fake_data(tarn_test::build(c.get(), a));
        const nabla_cuda_fattn_plan p =
            nabla_cuda_fattn_plan_of(dst, wide_needs(r.stream_k), {512, 1, 16}, 84, 2, r.cc);
        EXPECT_EQ(p.ntiles_total, r.rows);
        EXPECT_EQ(p.use_stream_k, r.stream_k);
        EXPECT_EQ(p.merge, r.merge);
        if (r.stream_k) {
            EXPECT_EQ(p.nblocks, r.nblocks);
            EXPECT_EQ(p.grid.x, (unsigned) r.nblocks);
            EXPECT_EQ(p.dst_tmp_meta_float2s,
                      r.merge == nabla_cuda_fattn_merge::none ? 0u : (size_t) r.nblocks * 16 * (2 + 512 / 2));
        } else {
            EXPECT_EQ(p.parallel_blocks, r.nblocks);
            EXPECT_EQ(p.grid.y, (unsigned) r.nblocks);
        }
        if (r.merge == nabla_cuda_fattn_merge::fixup_uniform) {
            EXPECT_EQ(p.blocks_per_tile, r.blocks_per_tile);
        }
        if (r.merge != nabla_cuda_fattn_merge::none) {
            EXPECT_EQ(p.merge_block.x, 512u);
        }
    }
    // the fix-up records of one stream-k block of each instance: ncols (2 + DV / 2) float2
    const struct {
        nabla_cuda_fattn_mma_shape s;
        size_t bytes;
    } metas[] = {{{576, 512, 1, 16}, 33024}, {{576, 512, 2, 16}, 66048}, {{576, 512, 4, 16}, 132096},
                 {{320, 256, 1, 32}, 33280}, {{576, 512, 1, 32}, 66048}, {{320, 256, 2, 32}, 66560},
                 {{576, 512, 2, 32}, 132096}};
    for (const auto & m : metas) {
        SCOPED_TRACE(mma_shape_name(m.s));
        tarn_test::attn a = wide_node(m.s);
        a.ncols = 96 * m.s.ncols1;
        nabla_tensor * dst = tarn_test::fake_data(tarn_test::build(c.get(), a));
        const nabla_cuda_fattn_plan p =
            nabla_cuda_fattn_plan_of(dst, wide_needs(true), {(int) m.s.dv, m.s.ncols1, m.s.ncols2}, 84, 2, 860);
        ASSERT_EQ(p.merge, nabla_cuda_fattn_merge::fixup_general);
        EXPECT_EQ(p.dst_tmp_meta_float2s * 8 / p.nblocks, m.bytes);
        EXPECT_EQ(p.merge_block.x, (unsigned) m.s.dv);
        EXPECT_EQ(p.merge_grid.y, (unsigned) m.s.ncols1);
        EXPECT_EQ(p.merge_grid.z, (unsigned) m.s.ncols2);
    }
}

// -- (b) the walk and the fix-ups ----------------------------------------------------------------

// Every tile of one column split by the stream-k walk into the blocks' pieces, each piece's part
// computed exactly (one score and value per key step), and the finished tiles merged by the
// fix-up the launcher picks: each output equals the tile's one-pass softmax. Tiles 1 to 30, key
// steps 1 to 20, every block count up to min(200, work).
TEST(CudaFattnMmaWide, WalkAndFixupsOverSmallGrids) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-4.0f, 4.0f);
    int grids = 0;
    for (int tiles = 1; tiles <= 30; ++tiles) {
        for (int steps = 1; steps <= 20; ++steps) {
            const int U = tiles * steps;
            std::vector<float> x(U), v(U), want(tiles);
            // a fifth of the steps masked, so some parts see no key (weight 0), and tile 0 of
            // every second grid masked whole (written as zeros)
            for (int i = 0; i < U; ++i) {
                x[i] = (rng() % 5 == 0 || (steps % 2 == 0 && i < steps)) ? -INFINITY : u(rng);
                v[i] = u(rng);
            }
            for (int t = 0; t < tiles; ++t) {
                double M = -INFINITY, S = 0.0, A = 0.0;
                for (int k = 0; k < steps; ++k) {
                    M = std::max(M, (double) x[t * steps + k]);
                }
                for (int k = 0; M > -INFINITY && k < steps; ++k) {
                    const double e = std::exp(x[t * steps + k] - M);
                    S += e;
                    A += e * v[t * steps + k];
                }
                want[t] = S > 0.0 ? (float) (A / S) : 0.0f;
            }
            const uint3 fd_seq = nabla_cuda_fastdiv_init((uint64_t) steps * tiles);
            const uint3 fd_head = nabla_cuda_fastdiv_init((uint64_t) steps * tiles);
            const uint3 fd_group = nabla_cuda_fastdiv_init((uint64_t) steps * tiles);
            const uint3 fd_tile = nabla_cuda_fastdiv_init((uint64_t) steps);
            for (int G = 1; G <= std::min(200, U); ++G) {
                std::vector<float> dst(tiles, NAN);
                std::vector<float2> meta((size_t) 4 * G + 1, make_float2(NAN, NAN));
                std::vector<int> covered(U, 0);
                for (int b = 0; b < G; ++b) {
                    int w = nabla_cuda_fattn_sk_start(U, b, G);
                    const int w_end = nabla_cuda_fattn_sk_start(U, b + 1, G);
                    while (w < w_end) {
                        const fattn_mma_sk_piece p = fattn_mma_sk_piece_at(w, w_end, steps);
                        // two-stage pieces start at the block that holds the tile's first step
                        const int t0 = p.tile * steps;
                        const int bstar = (int) (((int64_t) (t0 + 1) * G - 1) / U);
                        ASSERT_LE(nabla_cuda_fattn_sk_start(U, bstar, G), t0);
                        ASSERT_GT(nabla_cuda_fattn_sk_start(U, bstar + 1, G), t0);
                        float m = k_fattn_mma_max_start, s = 0.0f, acc = 0.0f;
                        for (int k = p.step_first; k < p.step_end; ++k) {
                            ++covered[t0 + k];
                            const float xi = x[t0 + k];
                            const float m2 = std::max(m, xi);
                            const float f = std::exp(m - m2), e = std::exp(xi - m2);
                            s = s * f + e;
                            acc = acc * f + e * v[t0 + k];
                            m = m2;
                        }
                        if (p.mode == FATTN_MMA_SK_WHOLE) {
                            dst[p.tile] = nabla_cuda_fattn_finish(acc, s);
                        } else if (p.mode == FATTN_MMA_SK_FINISHING) {
                            dst[p.tile] = acc;
                            meta[fattn_mma_meta_finishing(b, 0, 1)] = make_float2(m, s);
                        } else {
                            meta[fattn_mma_meta_starting(b, 0, 1, G)] = make_float2(m, s);
                            ((float *) meta.data())[fattn_mma_meta_partial(b, 0, 1, G, 1)] = acc;
                        }
                        w = fattn_mma_sk_next(p, steps);
                    }
                }
                for (int i = 0; i < U; ++i) {
                    ASSERT_EQ(covered[i], 1) << tiles << " tiles, " << steps << " steps, " << G << " blocks";
                }
                if (G % tiles == 0 && G > tiles) {
                    for (int t = 0; t < tiles; ++t) {
                        nabla_cuda_fattn_fixup_uniform_elem(dst.data(), meta.data(), tiles, 1, G, 1, G / tiles, fd_seq,
                                                            fd_head, nabla_cuda_fastdiv_init(tiles), 1, 1, 1,
                                                            (uint32_t) t, 0, 0, 0);
                    }
                } else if (tiles % G != 0) {
                    for (int b = 0; b < G; ++b) {
                        nabla_cuda_fattn_fixup_general_elem(dst.data(), meta.data(), tiles, 1, 1, U, fd_seq, fd_head,
                                                            fd_group, fd_tile, 1, 1, 1, b, G, 0, 0, 0);
                    }
                }
                for (int t = 0; t < tiles; ++t) {
                    ASSERT_NEAR(dst[t], want[t], 2e-4f * (1.0f + fabsf(want[t])))
                        << tiles << " tiles, " << steps << " steps, " << G << " blocks, tile " << t;
                }
                ++grids;
            }
        }
    }
    EXPECT_GT(grids, 20000);
}

// One column's online update over 32-key steps with the kernel's functions (the maximum lifted by
// 2.0793, the carried sum and accumulator dropped when the maximum jumps by more than 20, the
// sink folded in last) against a double-precision softmax with the sink in the denominator.
TEST(CudaFattnMmaWide, ColumnUpdateAgainstADoubleSoftmax) {
    std::mt19937 rng(3);
    for (int trial = 0; trial < 300; ++trial) {
        const int n = 32 * (1 + trial % 6);
        const float spread = trial % 3 == 0 ? 40.0f : 6.0f;   // wide spreads cross the -20 cut
        std::uniform_real_distribution<float> u(-spread, spread);
        std::vector<float> x(n), v(n);
        for (int i = 0; i < n; ++i) {
            x[i] = rng() % 7 == 0 ? -INFINITY : u(rng);
            v[i] = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
        }
        const bool all_masked = trial % 10 == 0;
        if (all_masked) {
            std::fill(x.begin(), x.end(), -INFINITY);
        }
        const bool with_sink = trial % 2 == 0;
        const float sink = u(rng);
        float m = k_fattn_mma_max_start, sum = 0.0f, acc = 0.0f;
        for (int k0 = 0; k0 < n; k0 += 32) {
            float mx = m;
            for (int i = k0; i < k0 + 32; ++i) {
                mx = std::max(mx, fattn_mma_max_term(x[i]));
            }
            const float m_new = std::max(m, mx);
            const float f = fattn_mma_rescale(m, m_new);
            if (m - m_new < -20.0f) {
                EXPECT_EQ(f, 0.0f);
            }
            m = m_new;
            sum *= f;
            acc *= f;
            for (int i = k0; i < k0 + 32; ++i) {
                const float p = fattn_mma_prob(x[i], m);
                EXPECT_LE(p, 0.1251f);   // the lift keeps every probability at or below e^-2.0793
                sum += p;
                acc += h16(p) * v[i];
            }
        }
        if (with_sink) {
            acc *= fattn_mma_fold_sink(m, sum, sink);
        }
        const float got = nabla_cuda_fattn_finish(acc, sum);
        double M = with_sink ? sink : -INFINITY;
        for (float xi : x) {
            M = std::max(M, (double) xi);
        }
        double S = with_sink ? std::exp(sink - M) : 0.0, A = 0.0;
        for (int i = 0; M > -INFINITY && i < n; ++i) {
            S += std::exp(x[i] - M);
            A += std::exp(x[i] - M) * v[i];
        }
        const double want = S > 0.0 ? A / S : 0.0;
        EXPECT_NEAR(got, want, 2e-3) << "trial " << trial;
        if (all_masked) {
            EXPECT_EQ(got, 0.0f) << "trial " << trial;   // with or without the sink: zeros
        }
    }
}

// -- (b) the key bound of the mask scan and the sparse padding -----------------------------------

TEST(CudaFattnMmaWide, KeyBoundOfRandomMasks) {
    std::mt19937 rng(5);
    const uint16_t values[] = {0xFC00, 0x7C00, 0x7E00, 0x0000, 0x3C00, 0xFBFF};   // -inf, +inf, NaN, 0, 1, lowest
    int open_tiles = 0;
    for (int trial = 0; trial < 200; ++trial) {
        const int n_kv = 256 * (1 + trial % 5);
        const int ne01 = 1 + trial % 7;
        const int rows = ne01 + 3;   // rows past the queries hold values that must not count
        std::vector<uint16_t> mask((size_t) rows * n_kv, 0xFC00);
        // a few values not infinite, mostly in the first keys
        const int n_open = (int) (rng() % 4);
        for (int i = 0; i < n_open; ++i) {
            mask[(size_t) (rng() % rows) * n_kv + rng() % n_kv] = values[2 + rng() % 4];
        }
        mask[(size_t) (rng() % rows) * n_kv + rng() % n_kv] = values[rng() % 2];
        for (int ncols1 : {1, 2, 4}) {
            for (int jt = 0; jt * ncols1 < ne01; ++jt) {
                int want = 0;
                for (int j = jt * ncols1; j < std::min(ne01, (jt + 1) * ncols1); ++j) {
                    for (int k = 0; k < n_kv; ++k) {
                        const uint16_t h = mask[(size_t) j * n_kv + k];
                        const bool infinite = (h & 0x7FFF) == 0x7C00;
                        if (!infinite) {
                            want = std::max(want, (k / 256 + 1) * 256);
                        }
                    }
                }
                EXPECT_EQ(tarn_test::fattn_scan_tile(mask, n_kv / 2, 0, ncols1, jt, 0, ne01, 1, n_kv / 256), want)
                    << "trial " << trial << ", ncols1 " << ncols1 << ", tile " << jt;
                open_tiles += want > 0;
            }
        }
    }
    EXPECT_GT(open_tiles, 100);
}

// A one-row list of the 1 x 16 case's sparse path with n_kv_max_query 1000: the compaction fills
// 1000 entries, the kernel reads whole 32-key steps, so slots 1000 to 1023 of the last step are
// read too; they are padding whatever the buffer holds there (K/V row 0, mask -inf).
TEST(CudaFattnMmaWide, SparsePaddingOfTheLastStep) {
    tarn_test::ctx_ptr c = tarn_test::make_ctx(16, true);
    tarn_test::attn a = wide_node({576, 512, 1, 16});
    a.n_kv = 8192;
    a.n_kv_max = 1000;
    nabla_tensor * dst = tarn_test::fake_data(tarn_test::build(c.get(), a));
    nabla_cuda_fattn_launch_needs n = wide_needs(true);
    n.use_sparse = true;
    const nabla_cuda_fattn_plan p = nabla_cuda_fattn_plan_of(dst, n, {512, 1, 16}, 84, 2, 890);
    ASSERT_EQ(p.mask_pass, nabla_cuda_fattn_mask_pass::sparse);
    EXPECT_EQ(p.sparse_D, 1000);
    EXPECT_EQ(p.ne11, 1000);
    EXPECT_EQ(p.ntiles_KQ, 32);        // ceil(1000 / 32): the last step covers slots 992 .. 1023
    std::vector<int> list(1024, 77);   // a full list, then what lies behind it
    for (int i = 0; i < 1000; ++i) {
        list[i] = 8 * i;
    }
    EXPECT_EQ(fattn_mma_sparse_steps(1000, 32, 32), 32);
    for (int k = 992; k < 1024; ++k) {
        EXPECT_EQ(fattn_mma_sparse_key(list.data(), 1000, k), k < 1000 ? 8 * k : -1) << k;
    }
    // a shorter count pads from there on, and the steps stop at its last
    EXPECT_EQ(fattn_mma_sparse_steps(33, 32, 32), 2);
    EXPECT_EQ(fattn_mma_sparse_key(list.data(), 33, 33), -1);
    // the lists and counts of each query row where the compaction writes them
    EXPECT_EQ(fattn_mma_sparse_list_at(0, 1, 1, 0, 1000), 0);
    EXPECT_EQ(fattn_mma_sparse_count_at(0, 1, 1, 0, 1000), 1000);
    EXPECT_EQ(p.mask_ints, (size_t) 1 * (1000 + 1));
}

// -- (c) links -------------------------------------------------------------------------------------

// Every node the selection gives the tensor cores with head sizes 320 and 576, or 192 with 16
// heads a group, gets a shape whose case is linked, with a kernel that has a body.
TEST(CudaFattnMmaWide, DispatchedShapesHaveLinkedCases) {
    std::map<std::string, int> reached;
    for (int cc : {750, 800, 860, 890, 1200}) {
        const nabla_cuda_device_entry dev = tarn_test::device(cc);
        for (const nabla_cuda_fattn_mma_shape pair : {nabla_cuda_fattn_mma_shape{576, 512, 0, 0},
                                                      {320, 256, 0, 0},
                                                      nabla_cuda_fattn_mma_shape{192, 128, 0, 0}}) {
            for (int ratio : {16, 20, 32, 48, 64}) {
                tarn_test::ctx_ptr c = tarn_test::make_ctx(16, true);
                for (int rows : {1, 2, 3, 4, 5, 9}) {
                    for (int variant = 0; variant < 3; ++variant) {
                        tarn_test::attn a;
                        a.dkq = pair.dkq;
                        a.dv = pair.dv;
                        a.ncols = rows;
                        a.gqa = ratio;
                        a.mask = tarn_test::mask_kind::shared;
                        a.n_kv = variant == 0 ? 512 : 20480;
                        if (variant == 2) {
                            a.n_kv_max = 100;   // long context, short lists: the sparse kernel
                        }
                        nabla_tensor * dst = tarn_test::build(c.get(), a);
                        if (nabla_cuda_fattn_select_kernel_on(dev, k_full, dst) != NABLA_CUDA_FATTN_KERNEL_MMA_F16) {
                            continue;
                        }
                        const nabla_cuda_fattn_mma_pick p = nabla_cuda_fattn_mma_pick_in(dst, cc, k_full);
                        ASSERT_TRUE(p.ok());
                        if (p.shape.ncols2 < 16) {
                            continue;
                        }
                        SCOPED_TRACE(mma_shape_name(p.shape) + " on " + std::to_string(cc) + ", ratio " +
                                     std::to_string(ratio) + ", rows " + std::to_string(rows));
                        ++reached[mma_shape_name(p.shape)];
                        // the 64-column shapes never run where 7.5 is the highest architecture
                        if (cc < 800) {
                            EXPECT_LE(p.shape.ncols1 * p.shape.ncols2, 32);
                        }
                        ASSERT_NE(nabla_cuda_fattn_mma_case_of(p.shape), nullptr);
                        const nabla_cuda_fattn_mma_case_choice ch =
                            tarn_test::expect_linked_case_with_body(dev, cc, dst, p.shape);
                        if (ch.variant == nabla_cuda_fattn_mma_variant::sparse) {
                            ++reached["sparse " + mma_shape_name(p.shape)];
                        }
                    }
                }
            }
        }
    }
    for (const char * s :
         {"576/512 1x16", "576/512 2x16", "576/512 4x16", "576/512 1x32", "576/512 2x32", "320/256 1x32",
          "320/256 2x32", "192/128 1x16", "192/128 2x16", "192/128 4x16", "sparse 576/512 1x16"}) {
        EXPECT_GT(reached[s], 0) << s;
    }
}

// -- (c) what the compiler made of the units ------------------------------------------------------

// The kernels of the 576/512 1 x 16 and 320/256 1 x 32 and 2 x 32 units for 7.5 and 8.0: launch
// bounds as the record of each architecture, the soft-cap kernels and the 64-column kernels of 7.5
// stubs that trap, the others products.
TEST(CudaFattnMmaWide, KernelsInThePtx) {
    ASSERT_EQ(::access(NABLA_TEST_NVCC, X_OK), 0) << "nvcc is not installed at " << NABLA_TEST_NVCC;
    const int archs[] = {750, 800};
    const std::array<std::string, 2> ptx = tarn_test::ptx_750_800({"template-instances/fattn-mma-576-512-1x16.cu",
                                                                   "template-instances/fattn-mma-320-256-1x32.cu",
                                                                   "template-instances/fattn-mma-320-256-2x32.cu"},
                                                                  "mma-wide");
    const std::regex entry(
        R"(\.entry _Z18flash_attn_ext_f16ILi(\d+)ELi(\d+)ELi(\d+)ELi(\d+)ELb([01])ELb([01])ELb([01])E[^\n]*)");
    const std::regex bounds(R"(\)\s*\.maxntid (\d+), 1, 1\s*\.minnctapersm (\d+))");
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(archs[i]);
        ASSERT_FALSE(ptx[i].empty()) << "nvcc made no PTX";
        std::set<std::string> seen;
        std::vector<size_t> starts;
        for (auto it = std::sregex_iterator(ptx[i].begin(), ptx[i].end(), entry); it != std::sregex_iterator(); ++it) {
            starts.push_back(it->position());
        }
        starts.push_back(ptx[i].size());
        int k = 0;
        for (auto it = std::sregex_iterator(ptx[i].begin(), ptx[i].end(), entry); it != std::sregex_iterator();
             ++it, ++k) {
            const int dkq = std::stoi((*it)[1]), dv = std::stoi((*it)[2]);
            const int ncols = std::stoi((*it)[3]) * std::stoi((*it)[4]);
            const bool softcap = (*it)[5] == "1", mla = (*it)[6] == "1", sparse = (*it)[7] == "1";
            seen.insert((*it)[1].str() + "/" + (*it)[3].str() + "x" + (*it)[4].str() + (softcap ? " soft" : "") +
                        (sparse ? " sparse" : ""));
            EXPECT_EQ(mla, dkq == 576);
            const std::string body = ptx[i].substr(starts[k], starts[k + 1] - starts[k]);
            std::smatch b;
            ASSERT_TRUE(std::regex_search(body, b, bounds)) << (*it)[0];
            const fattn_mma_params cfg =
                archs[i] >= 800 ? fattn_mma_table_cc800(dkq, dv, ncols) : fattn_mma_table_turing(dkq, dv, ncols);
            EXPECT_EQ(std::stoi(b[1]), cfg.threads) << (*it)[0];
            EXPECT_EQ(std::stoi(b[2]), cfg.blocks_per_sm) << (*it)[0];
            const bool stub = softcap || (ncols == 64 && archs[i] < 800);
            EXPECT_EQ(body.find("trap;") != std::string::npos, stub) << (*it)[0];
            EXPECT_EQ(body.find("mma.sync.aligned.m16n8k") != std::string::npos, !stub) << (*it)[0];
        }
        EXPECT_EQ(seen, (std::set<std::string>{"576/1x16", "576/1x16 soft", "576/1x16 sparse", "320/1x32",
                                               "320/1x32 soft", "320/2x32", "320/2x32 soft"}));
    }
}

}   // namespace
