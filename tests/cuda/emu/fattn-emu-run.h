#pragma once
// The run of an emulated flash-attention table row: the node on the emulator under every schedule
// (each into a poisoned output), then the CPU backend's FLASH_ATTN_EXT into the node, and each
// run's output within the row's tolerance of the CPU's.
#include "family-test.h"
#include "fattn-emu-test.h"

#include <gtest/gtest.h>

namespace fattn_emu {

using runner = std::function<nabla_cuda_fattn_plan(nabla_tensor *, const run_env &)>;

// check sees the plan of the first run.
inline void expect_row(const attn_case & a, const runner & run,
                       const std::function<void(const nabla_cuda_fattn_plan &)> & check = nullptr,
                       const std::vector<nabla_emu::schedule> & schedules = emu_test::all_schedules()) {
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
    EXPECT_TRUE(seen) << "no plan was made";
}

}   // namespace fattn_emu
