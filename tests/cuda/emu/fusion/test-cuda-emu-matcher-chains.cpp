// The fusion matcher's broadcast chains on the emulator: ADDs or MULs of rows of one shape in a row
// (a bias and residual sums, scale products), through the matcher's whole match step on the
// emulated device; the chain's record the match holds goes to the launcher the fused selection
// names, against the CPU's unfused nodes. A chain longer than the kernels take ends at its eighth
// node.
#include "base/nabla-impl.h"
#include "emu-matcher.h"
#include "ops/elementwise/cuda-binbcast-launch.h"
#include "ops/elementwise/cuda-binbcast.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using tarn_test::ctx_ptr;
using tarn_test::make_ctx;
using kind = nabla_cuda_fusion_kind;

struct chain_case {
    const char * name;
    bool add;
    int n;          // nodes in the graph's chain
    int n_fused;    // nodes after the first the run takes
    int64_t rows;   // rows of each second operand (1: broadcast over x's rows)
};

TEST(CudaEmuMatcherChains, MatchedAndRunFromTheRecord) {
    const chain_case cases[] = {
        {"three ADDs of bias rows", true, 3, 2, 1},
        {"two MULs by scale rows", false, 2, 1, 1},
        {"four ADDs of whole operands", true, 4, 3, 3},
        {"nine ADDs: the run takes eight", true, 9, 7, 1},
    };
    int n = 0;
    for (const chain_case & r : cases) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(16);
        nabla_context * c = ctx.get();
        std::mt19937 rng(71 + n);
        nabla_tensor * x = nabla_new_tensor_3d(c, NABLA_TYPE_F32, 300, 3, 2);
        tarn_test::fill_uniform(x, rng);
        std::vector<nabla_tensor *> nodes;
        for (int k = 0; k < r.n; ++k) {
            nabla_tensor * b = nabla_new_tensor_3d(c, NABLA_TYPE_F32, 300, r.rows, 1);
            tarn_test::fill_uniform(b, rng);
            x = r.add ? nabla_add(c, x, b) : nabla_mul(c, x, b);
            nodes.push_back(x);
        }
        nabla_cgraph * g = emu_test::graph_of(c, {nodes.back()});
        const nabla_cuda_fusion_match m = emu_test::match_on_emulated_device(g, nodes[0]);
        ASSERT_EQ(m.kind, r.add ? kind::binbcast_add : kind::binbcast_mul);
        ASSERT_EQ(m.n_fused, r.n_fused);
        ASSERT_EQ(m.chain_length, r.n_fused + 1);
        nabla_tensor * out = nodes[(size_t) r.n_fused];
        const nabla_tensor & rec = m.chain;
        EXPECT_EQ(rec.data, out->data);
        const nabla_cuda_bcast_launch_fn fn =
            nabla_cuda_fused_bin_bcast_select(r.add ? nabla_cuda_bcast::op_code::add : nabla_cuda_bcast::op_code::mul,
                                              m.chain_length, rec.src[0], rec.src[1], &rec);
        ASSERT_NE(fn, nullptr);
        // the kernel sums in the chain's order, as the CPU does
        emu_test::expect_emulated_equals_cpu(
            c, out, [&] { fn(rec.src[0], rec.src[1], &rec, rec.src[0]->data, rec.src[1]->data, rec.data, nullptr); },
            0.0f, {emu_test::all_schedules()[(size_t) n++ % 3]});
    }
}

}   // namespace
