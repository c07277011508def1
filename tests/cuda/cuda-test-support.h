#pragma once
// Helpers the CUDA backend's host-side test programs share: owned contexts, a node run on the CPU
// backend as the reference, the fatal-report checks and tensor records at fake device addresses.
#include "abort-capture.h"
#include "nabla-cpu.h"
#include "nabla-test-util.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tarn_test {

// A context of mib MiB; with no_alloc the tensors get records only (planners never read data).
inline ctx_ptr make_ctx(size_t mib, bool no_alloc = false) {
    return ctx_ptr(nabla_init({mib << 20, nullptr, no_alloc}));
}

// Computes node (and what it depends on) on the CPU backend with one thread: the reference the
// host-run kernel threads are checked against.
inline void cpu_compute(nabla_context * c, nabla_tensor * node) {
    nabla_cgraph * g = nabla_new_graph(c);
    nabla_graph_expand(g, node);
    nabla_cplan plan = nabla_graph_plan(g, 1, nullptr);
    std::vector<uint8_t> work(plan.work_size + 1);
    plan.work_data = work.data();
    ASSERT_EQ(nabla_graph_compute(g, &plan), 0);
}

// Expects fn to abort with exactly the fatal report "<path>:<line>: <message>".
inline void expect_fatal(const std::function<void()> & fn, const std::string & message) {
    const auto res = run_expect_abort(fn);
    EXPECT_TRUE(res.aborted) << message;
    EXPECT_TRUE(is_fatal_report(res.err, message)) << res.err;
}

// The message a failed NABLA_ASSERT(expr) reports.
inline std::string assert_text(const std::string & expr) { return "NABLA_ASSERT(" + expr + ") failed"; }

// A tensor record at an aligned fake address (never read).
inline nabla_tensor * fake_data(nabla_tensor * t, uintptr_t at = 0x100000) {
    t->data = (void *) at;
    return t;
}

}   // namespace tarn_test
