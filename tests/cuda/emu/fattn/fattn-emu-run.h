#pragma once
// The run of an emulated flash-attention table row: the node on the emulator under every schedule
// (each into a poisoned output), then the CPU backend's FLASH_ATTN_EXT into the node, and each
// run's output within the row's tolerance of the CPU's.
#include "family-test.h"
#include "fattn-emu-test.h"
#include "fattn/cuda-fattn-select.h"

#include <gtest/gtest.h>

namespace fattn_emu {

using runner = std::function<nabla_cuda_fattn_plan(nabla_tensor *, const run_env &)>;

// Forward, warp by warp (a missing barrier before a collective shows) and shuffled.
inline const std::vector<nabla_emu::schedule> & schedules() {
    static const std::vector<nabla_emu::schedule> s = {
        {nabla_emu::order::forward, 1}, {nabla_emu::order::warps, 1}, {nabla_emu::order::shuffled, 0x5eed}};
    return s;
}

// check sees the plan of the first run.
inline void expect_row(const attn_case & a, const runner & run,
                       const std::function<void(const nabla_cuda_fattn_plan &)> & check = nullptr,
                       const std::vector<nabla_emu::schedule> & schedules = fattn_emu::schedules()) {
    SCOPED_TRACE(a.name);
    tarn_test::ctx_ptr ctx = tarn_test::make_ctx(64);
    node_memory mem;
    nabla_tensor * dst = build(ctx.get(), a, mem);
    run_env env;
    env.max_blocks_per_sm = a.max_blocks_per_sm;
    bool seen = false;
    env.plan_seen = [&](const nabla_cuda_fattn_plan & p) {
        if (!seen && check) {
            check(p);
        }
        seen = true;
    };
    emu_test::expect_emulated_equals_cpu(
        ctx.get(), dst, [&] { run(dst, env); }, tol_of(a), schedules);
    if (check) {
        EXPECT_TRUE(seen) << "no plan was made";
    }
}

// The tensor-core family's run of a node: the selection must name the family and the picker a
// shape; the program's emulated unit of that shape runs it (a shape without one fails the test).
inline nabla_cuda_fattn_plan run_picked(nabla_tensor * dst, const run_env & env) {
    EXPECT_EQ(nabla_cuda_fattn_select_kernel_on(nabla_emu_device(), archs(), dst),
              (int) NABLA_CUDA_FATTN_KERNEL_MMA_F16);
    const nabla_cuda_fattn_mma_pick pick = nabla_cuda_fattn_mma_pick_in(dst, nabla_emu_device().cc, archs());
    EXPECT_TRUE(pick.ok()) << (pick.stop.text ? pick.stop.text : "");
    const shape_runner run = shape_unit_of(pick.shape);
    EXPECT_NE(run, nullptr) << "no emulated unit of the shape " << pick.shape.dkq << "/" << pick.shape.dv << " "
                            << pick.shape.ncols1 << "x" << pick.shape.ncols2;
    return run != nullptr ? run(dst, env) : nabla_cuda_fattn_plan{};
}

// How a spread row's keys are walked: all its key steps by one block, or split over parallel blocks
// that each walk several, merged by the combine.
enum class walk {
    one_block,
    split
};

// A row's setup with its heads' sinks at level (on the logits' scale: a spread row's level keys
// lie at 0), so that a sinks row is the row it extends and no copy of it.
template <typename F> std::function<void(attn_case &)> with_sinks(F setup, float level) {
    return [setup, level](attn_case & a) {
        setup(a);
        a.sinks = true;
        a.sink_level = level;
    };
}

struct walk_row {
    attn_case a;
    walk w;
};

// The plan walks the row as it says; step: the keys of one step of a block.
inline void expect_walk(const nabla_cuda_fattn_plan & p, const walk_row & r, int64_t step) {
    if (r.w == walk::one_block) {
        EXPECT_EQ(p.parallel_blocks, 1);
        EXPECT_GE(p.ntiles_KQ, 3) << "the running maximum rises over several key steps of one block";
        return;
    }
    EXPECT_GT(p.parallel_blocks, 1);
    EXPECT_EQ((int) p.merge, (int) nabla_cuda_fattn_merge::combine);
    EXPECT_GE(p.ntiles_KQ, 2 * p.parallel_blocks) << "every block walks several key steps";
    if (r.a.spread != spread_kind::early) {
        // steps are dealt out to the blocks in turn: the largest logit's goes to another block
        EXPECT_NE(top_key(r.a) / step % p.parallel_blocks, 0);
    }
}

// Each row by run on the emulator, its plan walking the keys as the row says; step_of: the keys of
// one step of a block, for the row's node.
inline void expect_walk_rows(const std::vector<walk_row> & rows, const runner & run,
                             const std::function<int64_t(const nabla_tensor *)> & step_of) {
    for (const walk_row & r : rows) {
        tarn_test::ctx_ptr ctx = tarn_test::make_ctx(64);
        node_memory mem;
        const int64_t step = step_of(build(ctx.get(), r.a, mem));
        expect_row(r.a, run, [&](const nabla_cuda_fattn_plan & p) { expect_walk(p, r, step); });
    }
}

// The plan of a tensor-core node whose blocks each walk a whole tile: no fix-up, one block a tile,
// and at least four key steps a tile, so that the running maximum carries over several.
inline void expect_tile_a_block(const nabla_cuda_fattn_plan & p, const std::string & name) {
    EXPECT_EQ((int) p.merge, (int) nabla_cuda_fattn_merge::none) << name;
    EXPECT_EQ(p.nblocks, p.ntiles_total) << name;
    EXPECT_GE(p.ntiles_KQ, 4) << name << ": too few key steps";
}

// The shape the picker names for a row's node.
inline nabla_cuda_fattn_mma_shape picked_shape(const attn_case & a) {
    tarn_test::ctx_ptr ctx = tarn_test::make_ctx(64);
    node_memory mem;
    nabla_tensor * dst = build(ctx.get(), a, mem);
    return nabla_cuda_fattn_mma_pick_in(dst, nabla_emu_device().cc, archs()).shape;
}

}   // namespace fattn_emu
