// The operation switch without a GPU: which op codes and sub-operations reach an entry in this
// build's table (only the no-work rows until the families are built), the rows' argument shapes
// over recording entries (DUP and CONT share one entry, CPY writes its second source, CUSTOM nodes
// by the first accepting test), and the fatal report of a pending CUDA error naming the operation.
#include "nabla-cuda-op-switch.h"
#include "nabla-custom.h"
#include "nabla-test-util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Sends hand-made nodes through nabla_cuda_compute_forward_with and checks its result and the
// entry it reached. The fake entries append a call to the shared list, with b null unless the
// entry takes two tensors, and a test clears the list before a dispatch and inspects it
// afterwards. One test uses this build's own table, while the others fill a base table with the
// fakes. Each test also sets last_error, so the error seen by the switch is chosen by the test and
// not by a CUDA runtime. The nodes come from graph_nodes and carry no data, which is enough
// because no kernel is launched.
struct call {
    std::string entry;
    const nabla_tensor * a;
    const nabla_tensor * b;
};
// Table entries are plain functions that cannot carry state of their own, so they record here.
// Clear it before any dispatch whose calls are counted, or earlier records are counted too.
std::vector<call> calls;

void fake_dup(nabla_backend_cuda_context &, nabla_tensor * node) { calls.push_back({"dup", node, nullptr}); }
// Unlike the other fakes, this one receives the source and destination in place of the node, so a
// test can tell which tensors the row picked.
void fake_cpy(nabla_backend_cuda_context &, const nabla_tensor * src, nabla_tensor * dst) {
    calls.push_back({"cpy", src, dst});
}
void fake_soft_max(nabla_backend_cuda_context &, nabla_tensor * node) { calls.push_back({"soft_max", node, nullptr}); }
void fake_silu(nabla_backend_cuda_context &, nabla_tensor * node) { calls.push_back({"silu", node, nullptr}); }
void fake_swiglu(nabla_backend_cuda_context &, nabla_tensor * node) { calls.push_back({"swiglu", node, nullptr}); }
void fake_depth_mix(nabla_backend_cuda_context &, nabla_tensor * node) {
    calls.push_back({"depth_mix", node, nullptr});
}
// The name records whether the row passed any fused node: "norm unfused" needs both mul and add to
// be null.
void fake_norm(nabla_backend_cuda_context &, nabla_tensor * node, nabla_tensor * mul, nabla_tensor * add) {
    calls.push_back({mul == nullptr && add == nullptr ? "norm unfused" : "norm fused", node, nullptr});
}

// The depth-mix kernel's form: the depth-mix function, one to four queries.
bool accepts_depth_mix(const nabla_tensor * node) {
    // The function pointer is compared first, so custom nodes of other functions are turned down
    // whatever their shape. ne[1] is the query count: 3 is accepted, while 5 fails the test and
    // the dispatch returns false.
    return nabla_get_custom_params(node).fun == nabla_depth_mix_compute && node->ne[1] >= 1 && node->ne[1] <= 4;
}

cudaError_t no_error() { return cudaSuccess; }
cudaError_t launch_failed() { return cudaErrorLaunchFailure; }

// Starts from the base table, which supplies the no-work rows, and adds only a few fakes. ADD and
// GELU are left without an entry on purpose of the tests below, which expect them to be refused.
nabla_cuda_op_table recording_table() {
    nabla_cuda_op_table t = nabla_cuda_op_table_base();
    nabla_cuda_op_rows_copy<fake_dup, fake_cpy>(t);
    t.ops[NABLA_OP_SOFT_MAX] = fake_soft_max;
    // fake_norm takes two more tensors than a table row does, so this wrapper gives it the row
    // signature and passes null for both.
    t.ops[NABLA_OP_NORM] = nabla_cuda_row_unfused<fake_norm>;
    t.unary[NABLA_UNARY_OP_SILU] = fake_silu;
    t.glu[NABLA_GLU_OP_SWIGLU] = fake_swiglu;
    t.custom.push_back({accepts_depth_mix, fake_depth_mix});
    t.last_error = no_error;
    return t;
}

struct graph_nodes {
    tarn_test::ctx_ptr ctx;
    nabla_tensor * a;
    nabla_tensor * b;

    graph_nodes() {
        // Reserves 16 MiB (16 << 20 bytes) for tensor headers only; the last field keeps tensor
        // data from being allocated.
        nabla_init_params p = {16 << 20, nullptr, true};
        ctx.reset(nabla_init(p));
        a = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, 64, 4);
        b = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, 64, 4);
    }
    // Builds a depth mix with n_q queries of width 64, so a test can choose a count inside or
    // outside the range accepts_depth_mix allows.
    nabla_tensor * depth_mix(int64_t n_q) {
        nabla_tensor * query = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, 64, n_q);
        nabla_tensor * blocks[] = {b};
        return nabla_depth_mix(ctx.get(), query, a, blocks, 1, 1e-6f);
    }
    // Writes the sub-operation code straight into op_params[0], where the switch looks for it, so
    // codes without a valid operation can be tried as well.
    nabla_tensor * with_sub(nabla_op op, int sub) {
        nabla_tensor * t = tarn_test::dup_node(ctx.get(), op, a);
        t->op_params[0] = sub;
        return t;
    }
};

TEST(CudaOpSwitch, ThisBuildAnswersTheNoWorkAndCopyRows) {
    // This is a local copy, so replacing last_error below does not change the build's own table.
    nabla_cuda_op_table t = nabla_cuda_op_table_get();
    t.last_error = no_error;
    graph_nodes g;
    nabla_backend_cuda_context ctx(0);
    for (int op = 0; op <= NABLA_OP_COUNT; ++op) {
        SCOPED_TRACE(op);
        // The node is created as NONE and its code overwritten afterwards, because the loop also
        // visits NABLA_OP_COUNT, which is no operation a node could be built with.
        nabla_tensor * node = tarn_test::dup_node(g.ctx.get(), NABLA_OP_NONE, g.a);
        node->op = (nabla_op) op;   // 101 is past the last op code
        const bool no_work = op == NABLA_OP_NONE || op == NABLA_OP_RESHAPE || op == NABLA_OP_VIEW ||
                             op == NABLA_OP_PERMUTE || op == NABLA_OP_TRANSPOSE;
        const bool copy = op == NABLA_OP_DUP || op == NABLA_OP_CONT || op == NABLA_OP_CPY;
        const bool broadcast = op == NABLA_OP_ADD || op == NABLA_OP_SUB || op == NABLA_OP_MUL || op == NABLA_OP_DIV ||
                               op == NABLA_OP_REPEAT || op == NABLA_OP_REPEAT_BACK;
        const bool soft_max_scale = op == NABLA_OP_SOFT_MAX || op == NABLA_OP_SOFT_MAX_BACK || op == NABLA_OP_SCALE;
        const bool rows = op == NABLA_OP_GET_ROWS || op == NABLA_OP_SET_ROWS || op == NABLA_OP_NORM ||
                          op == NABLA_OP_RMS_NORM || op == NABLA_OP_RMS_NORM_BACK || op == NABLA_OP_GROUP_NORM ||
                          op == NABLA_OP_L2_NORM || op == NABLA_OP_ROPE || op == NABLA_OP_ROPE_BACK;
        // NABLA_OP_COUNT belongs to none of these groups, so ops is indexed here only with real
        // operation codes.
        if (copy || broadcast || soft_max_scale || rows) {
            // These rows launch a kernel: without a device only the row itself is checked.
            EXPECT_NE(t.ops[op], nullptr);
            continue;
        }
        // no_work doubles as the expected result: RESHAPE must return true without doing anything,
        // while UNARY, which is in none of the groups, must return false.
        EXPECT_EQ(nabla_cuda_compute_forward_with(t, ctx, node), no_work);
    }
    EXPECT_EQ(t.ops[NABLA_OP_DUP], t.ops[NABLA_OP_CONT]);
    EXPECT_NE(t.ops[NABLA_OP_CPY], t.ops[NABLA_OP_DUP]);
    const nabla_op broadcast[] = {NABLA_OP_ADD, NABLA_OP_SUB,    NABLA_OP_MUL,
                                  NABLA_OP_DIV, NABLA_OP_REPEAT, NABLA_OP_REPEAT_BACK};
    for (nabla_op a : broadcast) {
        for (nabla_op b : broadcast) {
            // Compares all ordered pairs of the six rows and lets a row equal only itself, so an
            // entry placed under two operations by mistake is reported with both names.
            EXPECT_TRUE(a == b || t.ops[a] != t.ops[b]) << nabla_op_name(a) << " " << nabla_op_name(b);
        }
    }
    EXPECT_NE(t.ops[NABLA_OP_SOFT_MAX], t.ops[NABLA_OP_SOFT_MAX_BACK]);
    EXPECT_NE(t.ops[NABLA_OP_SOFT_MAX], t.ops[NABLA_OP_SCALE]);
    EXPECT_NE(t.ops[NABLA_OP_GET_ROWS], t.ops[NABLA_OP_SET_ROWS]);
    // The upper bound is inclusive, so the code just past the last sub-operation is tried too. It
    // must be refused like the others.
    for (int sub = 0; sub <= NABLA_UNARY_OP_COUNT; ++sub) {
        EXPECT_FALSE(nabla_cuda_compute_forward_with(t, ctx, g.with_sub(NABLA_OP_UNARY, sub))) << sub;
    }
    for (int sub = 0; sub <= NABLA_GLU_OP_COUNT; ++sub) {
        EXPECT_FALSE(nabla_cuda_compute_forward_with(t, ctx, g.with_sub(NABLA_OP_GLU, sub))) << sub;
    }
}

TEST(CudaOpSwitch, RowsCallTheirEntryWithItsArguments) {
    const nabla_cuda_op_table t = recording_table();
    graph_nodes g;
    nabla_backend_cuda_context ctx(0);
    // These nodes are created ahead of the table because their addresses also appear in its
    // expected calls.
    nabla_tensor * cpy = nabla_cpy(g.ctx.get(), g.a, g.b);
    nabla_tensor * dup = nabla_dup(g.ctx.get(), g.a);
    nabla_tensor * cont = nabla_cont(g.ctx.get(), nabla_transpose(g.ctx.get(), g.a));
    nabla_tensor * mix3 = g.depth_mix(3);
    nabla_tensor * custom_other = tarn_test::dup_node(g.ctx.get(), NABLA_OP_CUSTOM, g.a);
    const struct {
        const char * name;
        nabla_tensor * node;
        bool result;
        // An empty list means that the entry's name and tensors are not compared, and only the
        // number of calls is checked.
        std::vector<call> expect;
    } rows[] = {
        {"DUP", dup, true, {{"dup", dup, nullptr}}},
        {"CONT: the same entry as DUP", cont, true, {{"dup", cont, nullptr}}},
        {"CPY: src[0] into src[1], not into the node", cpy, true, {{"cpy", g.a, g.b}}},
        {"NORM: no fused nodes", nabla_norm(g.ctx.get(), g.a, 1e-5f), true, {}},
        {"SOFT_MAX", nabla_soft_max(g.ctx.get(), g.a), true, {}},
        {"UNARY SILU", nabla_silu(g.ctx.get(), g.a), true, {}},
        {"UNARY without a row (GELU)", nabla_unary(g.ctx.get(), g.a, NABLA_UNARY_OP_GELU), false, {}},
        {"UNARY 22", g.with_sub(NABLA_OP_UNARY, 22), false, {}},
        {"GLU SWIGLU", nabla_swiglu_split(g.ctx.get(), g.a, g.b), true, {}},
        {"GLU 7", g.with_sub(NABLA_OP_GLU, 7), false, {}},
        {"CUSTOM depth mix of 3 queries", mix3, true, {{"depth_mix", mix3, nullptr}}},
        {"CUSTOM depth mix of 5 queries", g.depth_mix(5), false, {}},
        {"CUSTOM of another function", custom_other, false, {}},
        {"RESHAPE", nabla_reshape_1d(g.ctx.get(), g.a, 256), true, {}},
        {"ADD without a row", nabla_add(g.ctx.get(), g.a, g.b), false, {}},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        calls.clear();
        EXPECT_EQ(nabla_cuda_compute_forward_with(t, ctx, r.node), r.result);
        if (!r.expect.empty()) {
            // Fatal, since calls[0] is read next and does not exist if nothing was recorded.
            ASSERT_EQ(calls.size(), r.expect.size());
            EXPECT_EQ(calls[0].entry, r.expect[0].entry);
            EXPECT_EQ(calls[0].a, r.expect[0].a);
            EXPECT_EQ(calls[0].b, r.expect[0].b);
        } else {
            // An accepted node must have made one call, except RESHAPE, which is accepted without
            // an entry. So SILU expects 1, the refused GELU 0 and RESHAPE 0.
            EXPECT_EQ(calls.size(), r.result && r.node->op != NABLA_OP_RESHAPE ? 1u : 0u);
        }
    }
    // The NORM row above checks only the call count, so this second dispatch confirms that the
    // entry got no fused nodes.
    calls.clear();
    nabla_tensor * norm = nabla_norm(g.ctx.get(), g.a, 1e-5f);
    ASSERT_TRUE(nabla_cuda_compute_forward_with(t, ctx, norm));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].entry, "norm unfused");
}

// Recording entries of the row, normalization and rope families.
template <int id> void fake_node_entry(nabla_backend_cuda_context &, nabla_tensor * node) {
    // The template argument indexes this list, so id must be 0 to 7 and the order must agree with
    // the numbers used in the test below. Each id yields a separate function that can fill its own
    // row.
    static const char * const names[] = {"get_rows",   "set_rows", "rms_norm", "rms_norm_back",
                                         "group_norm", "l2_norm",  "rope",     "rope_back"};
    calls.push_back({names[id], node, nullptr});
}

TEST(CudaOpSwitch, RowNormAndRopeFamiliesPlaceTheirEntries) {
    nabla_cuda_op_table t = nabla_cuda_op_table_base();
    t.last_error = no_error;
    // The helpers assign rows by the position of their arguments. Two swapped arguments would
    // still compile, and show up below as the wrong entry name.
    nabla_cuda_op_rows_gather_scatter<fake_node_entry<0>, fake_node_entry<1>>(t);
    // fake_norm is passed with its full four-parameter signature, and the helper itself has to
    // wrap it for the table. The expected "norm unfused" checks that.
    nabla_cuda_op_rows_norm<fake_norm, fake_node_entry<2>, fake_node_entry<3>, fake_node_entry<4>, fake_node_entry<5>>(
        t);
    nabla_cuda_op_rows_rope<fake_node_entry<6>, fake_node_entry<7>>(t);
    graph_nodes g;
    nabla_backend_cuda_context ctx(0);
    const struct {
        nabla_op op;
        const char * entry;
    } rows[] = {
        {NABLA_OP_GET_ROWS, "get_rows"},
        {NABLA_OP_SET_ROWS, "set_rows"},
        {NABLA_OP_NORM, "norm unfused"},
        {NABLA_OP_RMS_NORM, "rms_norm"},
        {NABLA_OP_RMS_NORM_BACK, "rms_norm_back"},
        {NABLA_OP_GROUP_NORM, "group_norm"},
        {NABLA_OP_L2_NORM, "l2_norm"},
        {NABLA_OP_ROPE, "rope"},
        {NABLA_OP_ROPE_BACK, "rope_back"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.entry);
        calls.clear();
        // A bare node with the right code is enough, because the fakes store its address and never
        // look at its sources or parameters.
        nabla_tensor * node = tarn_test::dup_node(g.ctx.get(), r.op, g.a);
        EXPECT_TRUE(nabla_cuda_compute_forward_with(t, ctx, node));
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].entry, r.entry);
        EXPECT_EQ(calls[0].a, node);
    }
}

TEST(CudaOpSwitch, PendingErrorIsFatalWithTheOperationName) {
    nabla_cuda_op_table t = recording_table();
    // Every check of the pending error now reports a failed launch, so a dispatch that reaches the
    // check aborts.
    t.last_error = launch_failed;
    graph_nodes g;
    nabla_backend_cuda_context ctx(0);
    nabla_tensor * soft_max = nabla_soft_max(g.ctx.get(), g.a);
    nabla_tensor * silu = nabla_silu(g.ctx.get(), g.a);
    nabla_tensor * view = nabla_view_1d(g.ctx.get(), g.a, 8, 0);
    // The dispatch runs in a child process, so its abort leaves this test running. The pattern's
    // (.|\n)* skips over the lines between the two messages.
    EXPECT_DEATH(nabla_cuda_compute_forward_with(t, ctx, soft_max),
                 "nabla_cuda_compute_forward: SOFT_MAX failed\n(.|\n)*CUDA error");
    // For a unary node the report has to name the sub-operation, SILU, and not the general UNARY
    // code.
    EXPECT_DEATH(nabla_cuda_compute_forward_with(t, ctx, silu),
                 "nabla_cuda_compute_forward: SILU failed\n(.|\n)*  err\n");
    // a no-work node still checks; an unsupported one does not
    EXPECT_DEATH(nabla_cuda_compute_forward_with(t, ctx, view), "nabla_cuda_compute_forward: VIEW failed");
    // recording_table has no ADD row, so this returns false in the test process itself even though
    // launch_failed is still set.
    EXPECT_FALSE(nabla_cuda_compute_forward_with(t, ctx, nabla_add(g.ctx.get(), g.a, g.b)));
}

}   // namespace
