// CUMSUM's warp-scan kernel on the emulator against the CPU backend: the rows the planner sends to
// it (one warp to 256 threads, partial warps, several rows, planes and source rows apart in every
// dimension of the grid), and a row longer than one tile so that the carry between tiles runs.
// The block-scan kernel over the rows the planner sends to it (one tile, partial and several
// tiles carried, rows and planes), its block-wide sum the emulator's stand-in for CUB's (emu-cub.h).
// CUB's device-wide scan cannot run on the host.
#include "base/nabla-impl.h"
#include "core/cuda-context.h"
#include "core/cuda-device-info.h"
#include "family-test.h"
#include "mm-test.h"
#include "ops/reduce/cuda-cumsum.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using tarn_test::ctx_ptr;
using tarn_test::make_ctx;

struct cumsum_case {
    const char * name;
    int64_t ne[4];
    int64_t pad_cols;   // source rows this many floats wider than ne[0]
    unsigned block;     // what the planner must pick
    int64_t wide;       // when nonzero: the plan's row length replaced by this (see below)
};

TEST(CudaEmuCumsum, WarpScanRows) {
    const cumsum_case cases[] = {
        {"one element", {1, 1, 1, 1}, 0, 32, 0},
        {"a partial warp", {5, 3, 1, 1}, 0, 32, 0},
        {"one full warp", {32, 2, 1, 1}, 0, 32, 0},
        {"a warp and one: two warps", {33, 3, 1, 1}, 0, 64, 0},
        {"255 columns, planes and batches", {255, 3, 2, 2}, 0, 256, 0},
        {"the longest row it takes: 1023", {1023, 2, 1, 1}, 0, 256, 0},
        {"source rows apart", {100, 4, 3, 1}, 7, 128, 0},
        // No plan sends a packed row of more than 1023 columns here (the block scan takes them), but
        // the kernel's loop over tiles of 4B elements carries a row of any length: the plan of a
        // 1023-column row run over 3000 columns checks that carry.
        {"three tiles through the carry", {3000, 2, 1, 1}, 0, 256, 1023},
    };
    for (const cumsum_case & r : cases) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(16);
        nabla_context * c = ctx.get();
        std::mt19937 rng(41);
        const int64_t w = r.ne[0] + r.pad_cols;
        nabla_tensor * xs = nabla_new_tensor_4d(c, NABLA_TYPE_F32, w, r.ne[1], r.ne[2], r.ne[3]);
        tarn_test::fill_uniform(xs, rng);
        nabla_tensor * x = r.pad_cols == 0 ? xs
                                           : nabla_view_4d(c, xs, r.ne[0], r.ne[1], r.ne[2], r.ne[3], xs->nb[1],
                                                           xs->nb[2], xs->nb[3], 0);
        nabla_tensor * node = nabla_cumsum(c, x);
        nabla_cuda_cumsum_plan p;
        if (r.wide == 0) {
            p = nabla_cuda_plan_cumsum(node, nabla_emu_device());
        } else {
            nabla_tensor * narrow =
                nabla_cumsum(c, nabla_new_tensor_4d(c, NABLA_TYPE_F32, r.wide, r.ne[1], r.ne[2], r.ne[3]));
            p = nabla_cuda_plan_cumsum(narrow, nabla_emu_device());
            const nabla_cuda_cumsum_plan full = nabla_cuda_plan_cumsum(node, nabla_emu_device());
            EXPECT_NE(full.method, NABLA_CUDA_CUMSUM_WARP_SCAN);
            for (int d = 0; d < 4; ++d) {
                p.ne[d] = full.ne[d];
                p.s0[d] = full.s0[d];
                p.s[d] = full.s[d];
            }
        }
        ASSERT_EQ(p.method, NABLA_CUDA_CUMSUM_WARP_SCAN);
        EXPECT_EQ(p.block.x, r.block);
        emu_test::expect_emulated_equals_cpu(
            c, node, [=] { cumsum_f32_warp_scan_launch((const float *) x->data, (float *) node->data, p, nullptr); },
            // the CPU adds each row in order, the kernel in a tree: the rounding grows with the
            // row's length (2e-5 over 3000 values of [-2, 2]), a lost or doubled element is >= 1e-2
            1e-4f);
    }
}

struct block_scan_case {
    const char * name;
    int64_t ne[4];
};

TEST(CudaEmuCumsum, BlockScanRows) {
    const block_scan_case cases[] = {
        {"one tile exactly: 1024 columns", {1024, 1, 1, 1}},
        {"a tile and a partial one, two rows", {1500, 2, 1, 1}},
        {"three tiles, the last partial, rows and planes", {3000, 3, 2, 1}},
        {"two full tiles, batches", {2048, 2, 1, 2}},
    };
    for (const block_scan_case & r : cases) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(16);
        nabla_context * c = ctx.get();
        std::mt19937 rng(43);
        nabla_tensor * x = nabla_new_tensor_4d(c, NABLA_TYPE_F32, r.ne[0], r.ne[1], r.ne[2], r.ne[3]);
        tarn_test::fill_uniform(x, rng);
        nabla_tensor * node = nabla_cumsum(c, x);
        const nabla_cuda_cumsum_plan p = nabla_cuda_plan_cumsum(node, nabla_emu_device());
        ASSERT_EQ(p.method, NABLA_CUDA_CUMSUM_BLOCK_SCAN);
        EXPECT_EQ(p.block.x, (unsigned) NABLA_CUDA_CUMSUM_CUB_THREADS);
        nabla_backend_cuda_context cuda(0);
        cuda.pools[0][0].reset(new emu_mm::host_pool);
        emu_test::expect_emulated_equals_cpu(
            c, node,
            [&] {
                cumsum_f32_launch(cuda, (const float *) x->data, (float *) node->data, p, x->nb, node->nb, nullptr);
            },
            // as the warp scan: the kernel adds each thread's run, then the block's runs and the carry
            1e-4f);
    }
}

}   // namespace
