// The operation switch without a GPU: which op codes and sub-operations reach an entry in this
// build's table (the no-work rows and the families built so far), the rows' argument shapes over
// recording entries (DUP and CONT share one entry, CPY writes its second source, CUSTOM nodes by
// the first accepting test, the element-wise family's rows by op and sub-operation), and the fatal
// report of a pending CUDA error naming the operation.
#include "backend/cuda-op-switch.h"
#include "nabla-custom.h"
#include "nabla-test-util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One recorded entry call. For entries that take just the node, a is the node and b is null; for
// the copy entry, a is the source and b the destination. The tensors belong to the nabla_context
// of the test's graph_nodes, so a record may be compared only while that object lives.
struct call {
    std::string entry;
    const nabla_tensor * a;
    const nabla_tensor * b;
};
// Shared by the recording entries, which are plain functions passed as template arguments or
// function pointers and so have nowhere else to put their results. Nothing empties it between
// tests: a test that reads it clears it before the dispatch it checks.
std::vector<call> calls;

void fake_dup(nabla_backend_cuda_context &, nabla_tensor * node) { calls.push_back({"dup", node, nullptr}); }
void fake_cpy(nabla_backend_cuda_context &, const nabla_tensor * src, nabla_tensor * dst) {
    calls.push_back({"cpy", src, dst});
}
void fake_soft_max(nabla_backend_cuda_context &, nabla_tensor * node) { calls.push_back({"soft_max", node, nullptr}); }
void fake_silu(nabla_backend_cuda_context &, nabla_tensor * node) { calls.push_back({"silu", node, nullptr}); }
void fake_swiglu(nabla_backend_cuda_context &, nabla_tensor * node) { calls.push_back({"swiglu", node, nullptr}); }
void fake_depth_mix(nabla_backend_cuda_context &, nabla_tensor * node) {
    calls.push_back({"depth_mix", node, nullptr});
}
// Both extra nodes must be null for the name "norm unfused"; a single non-null one already gives
// "norm fused". The name therefore shows what the row passed without the record needing more
// fields.
void fake_norm(nabla_backend_cuda_context &, nabla_tensor * node, nabla_tensor * mul, nabla_tensor * add) {
    calls.push_back({mul == nullptr && add == nullptr ? "norm unfused" : "norm fused", node, nullptr});
}

// The depth-mix kernel's form: the depth-mix function, one to four queries.
bool accepts_depth_mix(const nabla_tensor * node) {
    // The query count is read from ne[1]. A node from depth_mix(3) passes, while depth_mix(5)
    // fails on the upper bound although its function matches, and then ends up without an entry in
    // these tables.
    return nabla_get_custom_params(node).fun == nabla_depth_mix_compute && node->ne[1] >= 1 && node->ne[1] <= 4;
}

// Stands in for the table's last_error query, so the outcome of a dispatch does not depend on the
// state of the CUDA runtime on the machine that runs the test.
cudaError_t no_error() { return cudaSuccess; }
cudaError_t launch_failed() { return cudaErrorLaunchFailure; }

// Starts from the base table and adds a few rows on purpose: ADD, unary GELU and the GLU
// operations other than SWIGLU stay without one, which gives the tests supported and unsupported
// nodes from the same table. Adding a row here can turn an expected false into true.
nabla_cuda_op_table recording_table() {
    nabla_cuda_op_table t = nabla_cuda_op_table_base();
    nabla_cuda_op_rows_copy<fake_dup, fake_cpy>(t);
    t.ops[NABLA_OP_SOFT_MAX] = fake_soft_max;
    // fake_norm takes two more tensors than a table row does. The wrapper gives it the row's
    // signature and passes null for both, which the "norm unfused" check at the end of
    // RowsCallTheirEntryWithItsArguments relies on.
    t.ops[NABLA_OP_NORM] = nabla_cuda_row_unfused<fake_norm>;
    t.unary[NABLA_UNARY_OP_SILU] = fake_silu;
    t.glu[NABLA_GLU_OP_SWIGLU] = fake_swiglu;
    t.custom.push_back({accepts_depth_mix, fake_depth_mix});
    t.last_error = no_error;
    return t;
}

// Owns the context in which a test builds its nodes. a and b are plain pointers into it and must
// not be used after this object is gone. The recording entries look only at a node's address, so
// the tensors need no contents.
struct graph_nodes {
    tarn_test::ctx_ptr ctx;
    nabla_tensor * a;
    nabla_tensor * b;

    graph_nodes() {
        nabla_init_params p = {16 << 20, nullptr, true};
        ctx.reset(nabla_init(p));
        a = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, 64, 4);
        b = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, 64, 4);
    }
    // n_q becomes the second dimension of the query, the value accepts_depth_mix tests: 1 to 4
    // give an accepted node, 5 a rejected one. The count 1 passed after blocks must match the
    // length of that array.
    nabla_tensor * depth_mix(int64_t n_q) {
        nabla_tensor * query = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, 64, n_q);
        nabla_tensor * blocks[] = {b};
        return nabla_depth_mix(ctx.get(), query, a, blocks, 1, 1e-6f);
    }
    // Writes the sub-operation straight into op_params[0], where the switch reads it for UNARY and
    // GLU. This also allows values outside the enum, such as NABLA_UNARY_OP_COUNT, which the
    // out-of-range checks need.
    nabla_tensor * with_sub(nabla_op op, int sub) {
        nabla_tensor * t = tarn_test::dup_node(ctx.get(), op, a);
        t->op_params[0] = sub;
        return t;
    }
};

// Op codes whose rows this build has; their entries launch kernels, so only the rows are checked.
bool has_row(int op) {
    // Must be kept in step with the build's table. An op that has a row but no case here is
    // dispatched for real by ThisBuildAnswersItsRows, which then calls the kernel entry and
    // expects false from it; an op listed here without a row fails the null check.
    switch (op) {
        case NABLA_OP_DUP:
        case NABLA_OP_CONT:
        case NABLA_OP_CPY:
        case NABLA_OP_ADD:
        case NABLA_OP_SUB:
        case NABLA_OP_MUL:
        case NABLA_OP_DIV:
        case NABLA_OP_REPEAT:
        case NABLA_OP_REPEAT_BACK:
        case NABLA_OP_SOFT_MAX:
        case NABLA_OP_SOFT_MAX_BACK:
        case NABLA_OP_SCALE:
        case NABLA_OP_GET_ROWS:
        case NABLA_OP_SET_ROWS:
        case NABLA_OP_NORM:
        case NABLA_OP_RMS_NORM:
        case NABLA_OP_RMS_NORM_BACK:
        case NABLA_OP_GROUP_NORM:
        case NABLA_OP_L2_NORM:
        case NABLA_OP_ROPE:
        case NABLA_OP_ROPE_BACK:
        case NABLA_OP_MUL_MAT:
        case NABLA_OP_MUL_MAT_ID:
        case NABLA_OP_SSM_CONV:
        case NABLA_OP_SSM_SCAN:
        case NABLA_OP_SQR:
        case NABLA_OP_SQRT:
        case NABLA_OP_SIN:
        case NABLA_OP_COS:
        case NABLA_OP_LOG:
        case NABLA_OP_LEAKY_RELU:
        case NABLA_OP_SILU_BACK:
        case NABLA_OP_CLAMP:
        case NABLA_OP_CONCAT:
        case NABLA_OP_SET:
        case NABLA_OP_ARGSORT:
        case NABLA_OP_ARGMAX:
        case NABLA_OP_COUNT_EQUAL:
        case NABLA_OP_SUM:
        case NABLA_OP_SUM_ROWS:
        case NABLA_OP_MEAN:
        case NABLA_OP_TOP_K:
        case NABLA_OP_SOLVE_TRI:
        case NABLA_OP_TRI:
        case NABLA_OP_FILL:
        case NABLA_OP_LIGHTNING_INDEXER:
        case NABLA_OP_TOP_K_MASK:
        case NABLA_OP_GATED_DELTA_NET:
        case NABLA_OP_RWKV_WKV6:
        case NABLA_OP_GATED_LINEAR_ATTN:
        case NABLA_OP_RWKV_WKV7:
        case NABLA_OP_FLASH_ATTN_EXT:
        case NABLA_OP_FLASH_ATTN_EXT_BANDED:
        case NABLA_OP_DSV4_HC_COMB:
        case NABLA_OP_DSV4_HC_PRE:
        case NABLA_OP_DSV4_HC_POST:
        case NABLA_OP_CUMSUM:
        case NABLA_OP_ACC:
        case NABLA_OP_ADD_ID:
        case NABLA_OP_ARANGE:
        case NABLA_OP_DIAG:
        case NABLA_OP_CONV_2D:
        case NABLA_OP_CONV_3D:
        case NABLA_OP_UPSCALE:
        case NABLA_OP_PAD_REFLECT_1D:
        case NABLA_OP_ROLL:
        case NABLA_OP_TIMESTEP_EMBEDDING:
        case NABLA_OP_SLEEP:
        case NABLA_OP_CONV_2D_DW:
        case NABLA_OP_CONV_TRANSPOSE_2D:
        case NABLA_OP_CONV_TRANSPOSE_1D:
        case NABLA_OP_COL2IM_1D:
        case NABLA_OP_IM2COL:
        case NABLA_OP_IM2COL_3D:
        case NABLA_OP_POOL_2D:
        case NABLA_OP_POOL_1D:
        case NABLA_OP_PAD:
        case NABLA_OP_OUT_PROD:
        case NABLA_OP_CROSS_ENTROPY_LOSS:
        case NABLA_OP_CROSS_ENTROPY_LOSS_BACK:
        case NABLA_OP_OPT_STEP_ADAMW:
        case NABLA_OP_OPT_STEP_SGD:
        case NABLA_OP_GET_ROWS_BACK: return true;
        // Also covers the no-work ops, UNARY, GLU and CUSTOM, as well as NABLA_OP_COUNT. False
        // therefore means only that the caller has to decide by other means, not that the switch
        // rejects the op.
        default: return false;
    }
}

// Each operation of a family has an entry of its own.
void expect_distinct_entries(const nabla_cuda_op_table & t, std::initializer_list<nabla_op> ops) {
    // Compares each op with each other one and skips only the pairing with itself: six ops give 36
    // comparisons, six of them trivially true. Two missing rows would both be null and compare
    // equal, so the check also fails when more than one op of the list has no entry.
    for (nabla_op a : ops) {
        for (nabla_op b : ops) {
            EXPECT_TRUE(a == b || t.ops[a] != t.ops[b]) << nabla_op_name(a) << " " << nabla_op_name(b);
        }
    }
}

TEST(CudaOpSwitch, ThisBuildAnswersItsRows) {
    // t is a local copy, so replacing last_error below changes nothing for other users of the
    // build's table.
    nabla_cuda_op_table t = nabla_cuda_op_table_get();
    t.last_error = no_error;
    graph_nodes g;
    nabla_backend_cuda_context ctx(0);
    // The bound includes NABLA_OP_COUNT itself. has_row and no_work are both false for it, so the
    // last round checks that the switch answers false for a code past the enum.
    for (int op = 0; op <= NABLA_OP_COUNT; ++op) {
        SCOPED_TRACE(op);
        nabla_tensor * node = tarn_test::dup_node(g.ctx.get(), NABLA_OP_NONE, g.a);
        node->op = (nabla_op) op;   // 101 is past the last op code
        // The five ops that succeed without any kernel. For the ops that reach the dispatch below,
        // the expected result is exactly this flag: true for these, false for the rest.
        const bool no_work = op == NABLA_OP_NONE || op == NABLA_OP_RESHAPE || op == NABLA_OP_VIEW ||
                             op == NABLA_OP_PERMUTE || op == NABLA_OP_TRANSPOSE;
        if (has_row(op)) {
            // A row that launches a kernel: without a device only the row itself is checked.
            EXPECT_NE(t.ops[op], nullptr);
            continue;
        }
        // The answer for these two depends on op_params[0], which this loop does not set, so the
        // op code alone gives nothing to expect.
        if (op == NABLA_OP_UNARY || op == NABLA_OP_GLU) {
            continue;   // by sub-operation, below
        }
        EXPECT_EQ(nabla_cuda_compute_forward_with(t, ctx, node), no_work);
    }
    EXPECT_EQ(t.ops[NABLA_OP_DUP], t.ops[NABLA_OP_CONT]);
    EXPECT_NE(t.ops[NABLA_OP_CPY], t.ops[NABLA_OP_DUP]);
    expect_distinct_entries(
        t, {NABLA_OP_ADD, NABLA_OP_SUB, NABLA_OP_MUL, NABLA_OP_DIV, NABLA_OP_REPEAT, NABLA_OP_REPEAT_BACK});
    EXPECT_NE(t.ops[NABLA_OP_SOFT_MAX], t.ops[NABLA_OP_SOFT_MAX_BACK]);
    EXPECT_NE(t.ops[NABLA_OP_SOFT_MAX], t.ops[NABLA_OP_SCALE]);
    EXPECT_NE(t.ops[NABLA_OP_GET_ROWS], t.ops[NABLA_OP_SET_ROWS]);
    // GET_ROWS is repeated here beside GET_ROWS_BACK so that the forward and backward entries are
    // compared with each other. The 16 ops of this list are checked as one group, not per family.
    expect_distinct_entries(t, {NABLA_OP_CONV_2D_DW, NABLA_OP_CONV_TRANSPOSE_2D, NABLA_OP_CONV_TRANSPOSE_1D,
                                NABLA_OP_COL2IM_1D, NABLA_OP_IM2COL, NABLA_OP_IM2COL_3D, NABLA_OP_POOL_2D,
                                NABLA_OP_POOL_1D, NABLA_OP_PAD, NABLA_OP_OUT_PROD, NABLA_OP_CROSS_ENTROPY_LOSS,
                                NABLA_OP_CROSS_ENTROPY_LOSS_BACK, NABLA_OP_OPT_STEP_ADAMW, NABLA_OP_OPT_STEP_SGD,
                                NABLA_OP_GET_ROWS_BACK, NABLA_OP_GET_ROWS});
    EXPECT_NE(t.ops[NABLA_OP_MUL_MAT], t.ops[NABLA_OP_MUL_MAT_ID]);
    expect_distinct_entries(
        t, {NABLA_OP_SOLVE_TRI, NABLA_OP_TRI, NABLA_OP_FILL, NABLA_OP_LIGHTNING_INDEXER, NABLA_OP_TOP_K_MASK});
    expect_distinct_entries(
        t, {NABLA_OP_GATED_DELTA_NET, NABLA_OP_RWKV_WKV6, NABLA_OP_GATED_LINEAR_ATTN, NABLA_OP_RWKV_WKV7});
    expect_distinct_entries(t, {NABLA_OP_CUMSUM, NABLA_OP_ACC, NABLA_OP_ADD_ID, NABLA_OP_ARANGE, NABLA_OP_DIAG,
                                NABLA_OP_CONV_2D, NABLA_OP_CONV_3D});
    expect_distinct_entries(
        t, {NABLA_OP_UPSCALE, NABLA_OP_PAD_REFLECT_1D, NABLA_OP_ROLL, NABLA_OP_TIMESTEP_EMBEDDING, NABLA_OP_SLEEP});
    // every sub-operation has its own entry; one past the last has none
    for (int sub = 0; sub < NABLA_UNARY_OP_COUNT; ++sub) {
        EXPECT_NE(t.unary[sub], nullptr) << sub;
        // Running only up to sub compares each pair once: 22 sub-operations give 231 comparisons.
        // A row copied from another sub-operation and left unchanged is reported with both
        // numbers.
        for (int other = 0; other < sub; ++other) {
            EXPECT_NE(t.unary[sub], t.unary[other]) << sub << " " << other;
        }
    }
    // Only the presence of an entry is checked here. Which entry a GLU sub-operation gets is
    // checked by name, over recording entries, in ElementwiseRowsByOpAndSubOperation.
    for (int sub = 0; sub < NABLA_GLU_OP_COUNT; ++sub) {
        EXPECT_NE(t.glu[sub], nullptr) << sub;
    }
    // The count is the first value past the enum, so these two calls test the upper bound of the
    // sub-operation lookup. They can run with the build's real table because no entry is reached.
    EXPECT_FALSE(nabla_cuda_compute_forward_with(t, ctx, g.with_sub(NABLA_OP_UNARY, NABLA_UNARY_OP_COUNT)));
    EXPECT_FALSE(nabla_cuda_compute_forward_with(t, ctx, g.with_sub(NABLA_OP_GLU, NABLA_GLU_OP_COUNT)));
}

// The model-specific family's rows over recording entries: CUSTOM nodes by their tests in order,
// the hyper-connection post with two null chain nodes.
void rec_depth_mix(nabla_backend_cuda_context &, nabla_tensor * node) { calls.push_back({"depth_mix", node, nullptr}); }
void rec_rel_bias(nabla_backend_cuda_context &, nabla_tensor * node) { calls.push_back({"rel_bias", node, nullptr}); }
void rec_comb(nabla_backend_cuda_context &, nabla_tensor * node) { calls.push_back({"hc_comb", node, nullptr}); }
void rec_pre(nabla_backend_cuda_context &, nabla_tensor * node) { calls.push_back({"hc_pre", node, nullptr}); }
// As with fake_norm, the name records whether both extra nodes were null, so the "hc_post plain"
// expectation also proves that the row passes no chain nodes.
void rec_post(nabla_backend_cuda_context &, nabla_tensor * node, const nabla_tensor * s1, const nabla_tensor * s2) {
    calls.push_back({s1 == nullptr && s2 == nullptr ? "hc_post plain" : "hc_post fused", node, nullptr});
}
// Tests the function alone, with no limit on shape, unlike accepts_depth_mix.
bool is_rel_bias(const nabla_tensor * node) {
    return nabla_get_custom_params(node).fun == nabla_kq_mask_rel_pos_compute;
}

TEST(CudaOpSwitch, ModelSpecificRows) {
    nabla_cuda_op_table t = nabla_cuda_op_table_base();
    // The arguments come as test and entry pairs for the CUSTOM nodes, followed by the three
    // entries with op codes of their own. The relative-bias node is refused by the first test and
    // taken by the second, so it shows that the search goes on after a refusal.
    nabla_cuda_op_rows_model_specific<accepts_depth_mix, rec_depth_mix, is_rel_bias, rec_rel_bias, rec_comb, rec_pre,
                                      rec_post>(t);
    t.last_error = no_error;
    graph_nodes g;
    nabla_backend_cuda_context ctx(0);
    nabla_context * c = g.ctx.get();
    nabla_tensor * rel = nabla_kq_mask_rel_pos(
        c, nabla_new_tensor_2d(c, NABLA_TYPE_F32, 8, 4), nabla_new_tensor_3d(c, NABLA_TYPE_F32, 8, 2, 3),
        nabla_new_tensor_2d(c, NABLA_TYPE_F32, 2, 3), nabla_new_tensor_2d(c, NABLA_TYPE_I32, 16, 3),
        nabla_new_tensor_4d(c, NABLA_TYPE_F16, 16, 3, 1, 1));
    nabla_tensor * mix2 = g.depth_mix(2);
    nabla_tensor * comb = tarn_test::dup_node(c, NABLA_OP_DSV4_HC_COMB, g.a);
    nabla_tensor * pre = tarn_test::dup_node(c, NABLA_OP_DSV4_HC_PRE, g.a);
    nabla_tensor * post = tarn_test::dup_node(c, NABLA_OP_DSV4_HC_POST, g.a);
    // entry is null exactly when taken is false. It may be read only behind a check of taken,
    // since comparing a std::string with a null char pointer is undefined.
    struct row {
        const char * name;
        nabla_tensor * node;
        bool taken;
        const char * entry;
    };
    const row rows[] = {
        {"depth mix", mix2, true, "depth_mix"},
        {"a depth mix the test rejects", g.depth_mix(5), false, nullptr},
        {"relative-bias mask", rel, true, "rel_bias"},
        {"CUSTOM of another function", tarn_test::dup_node(c, NABLA_OP_CUSTOM, g.a), false, nullptr},
        {"DSV4_HC_COMB", comb, true, "hc_comb"},
        {"DSV4_HC_PRE", pre, true, "hc_pre"},
        {"DSV4_HC_POST", post, true, "hc_post plain"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        calls.clear();
        // The query and the dispatch must agree on each node, including CUSTOM nodes, where the
        // answer depends on the acceptance test and not on the op code alone.
        EXPECT_EQ(nabla_cuda_op_table_has_row(t, r.node), r.taken);
        EXPECT_EQ(nabla_cuda_compute_forward_with(t, ctx, r.node), r.taken);
        // Exactly one record after both calls above also shows that nabla_cuda_op_table_has_row
        // runs no entry. ASSERT stops the test here, before calls[0] could be read from an empty
        // vector.
        ASSERT_EQ(calls.size(), r.taken ? 1u : 0u);
        if (r.taken) {
            EXPECT_EQ(calls[0].entry, r.entry);
            EXPECT_EQ(calls[0].a, r.node);
        }
    }
}

// The element-wise family's rows over recording entries: each op and sub-operation reaches the
// entry of its own name with the node.
std::string last_entry;
const nabla_tensor * last_node = nullptr;
// Each Name makes a separate function, so one body serves all entries and each still has its own
// address. Name must point to an object with static storage, because a string literal cannot be a
// template argument. Only the latest call is kept.
template <const char * Name> void record(nabla_backend_cuda_context &, nabla_tensor * node) {
    last_entry = Name;
    last_node = node;
}
// For sqr this declares sqr_text holding "sqr" and a constant sqr that points to record<sqr_text>.
// The text has to be a static member to serve as the template argument.
#define NAMED_ENTRY(name)                        \
    static constexpr char name##_text[] = #name; \
    static constexpr auto name = record<name##_text>;
// Passed as a type to nabla_cuda_op_rows_elementwise, which picks the entries by member name. If
// the family starts to use another member, it must be added here or the test will not compile.
// Names such as sin or abs are scoped to the struct and do not clash with the math functions.
struct recording_elementwise {
    // clang-format off
    NAMED_ENTRY(abs) NAMED_ENTRY(sgn) NAMED_ENTRY(neg) NAMED_ENTRY(step) NAMED_ENTRY(tanh) NAMED_ENTRY(elu)
    NAMED_ENTRY(relu) NAMED_ENTRY(sigmoid) NAMED_ENTRY(gelu) NAMED_ENTRY(gelu_quick) NAMED_ENTRY(silu) NAMED_ENTRY(hardswish)
    NAMED_ENTRY(hardsigmoid) NAMED_ENTRY(exp) NAMED_ENTRY(expm1) NAMED_ENTRY(softplus) NAMED_ENTRY(gelu_erf) NAMED_ENTRY(xielu)
    NAMED_ENTRY(floor) NAMED_ENTRY(ceil) NAMED_ENTRY(round) NAMED_ENTRY(trunc) NAMED_ENTRY(sqr) NAMED_ENTRY(sqrt)
    NAMED_ENTRY(sin) NAMED_ENTRY(cos) NAMED_ENTRY(log) NAMED_ENTRY(leaky_relu) NAMED_ENTRY(reglu) NAMED_ENTRY(geglu)
    NAMED_ENTRY(swiglu) NAMED_ENTRY(swiglu_oai) NAMED_ENTRY(geglu_erf) NAMED_ENTRY(geglu_quick) NAMED_ENTRY(swiglu_clamp) NAMED_ENTRY(silu_back)
    NAMED_ENTRY(clamp) NAMED_ENTRY(concat) NAMED_ENTRY(set) NAMED_ENTRY(argsort) NAMED_ENTRY(argmax) NAMED_ENTRY(count_equal)
    // clang-format on
};
#undef NAMED_ENTRY

TEST(CudaOpSwitch, ElementwiseRowsByOpAndSubOperation) {
    nabla_cuda_op_table t = nabla_cuda_op_table_base();
    nabla_cuda_op_rows_elementwise<recording_elementwise>(t);
    t.last_error = no_error;
    graph_nodes g;
    nabla_backend_cuda_context ctx(0);
    // Indexed by the sub-operation's number, so the order must follow the enum.
    const char * unary_names[] = {"abs",         "sgn",     "neg",   "step",       "tanh",     "elu",
                                  "relu",        "sigmoid", "gelu",  "gelu_quick", "silu",     "hardswish",
                                  "hardsigmoid", "exp",     "expm1", "softplus",   "gelu_erf", "xielu",
                                  "floor",       "ceil",    "round", "trunc"};
    // Catches a sub-operation added to the enum without a name here. It sees only the length; a
    // wrong order shows up as a name mismatch in the loop.
    static_assert(sizeof(unary_names) / sizeof(unary_names[0]) == NABLA_UNARY_OP_COUNT, "one name per sub-op");
    for (int sub = 0; sub < NABLA_UNARY_OP_COUNT; ++sub) {
        nabla_tensor * node = g.with_sub(NABLA_OP_UNARY, sub);
        // last_entry and last_node are not reset between rounds. ASSERT ends the test on a refused
        // node, so the lines below do not compare what an earlier round left behind.
        ASSERT_TRUE(nabla_cuda_compute_forward_with(t, ctx, node));
        EXPECT_EQ(last_entry, unary_names[sub]);
        EXPECT_EQ(last_node, node);
    }
    const char * glu_names[] = {"reglu", "geglu", "swiglu", "swiglu_oai", "geglu_erf", "geglu_quick", "swiglu_clamp"};
    static_assert(sizeof(glu_names) / sizeof(glu_names[0]) == NABLA_GLU_OP_COUNT, "one name per sub-op");
    for (int sub = 0; sub < NABLA_GLU_OP_COUNT; ++sub) {
        ASSERT_TRUE(nabla_cuda_compute_forward_with(t, ctx, g.with_sub(NABLA_OP_GLU, sub)));
        EXPECT_EQ(last_entry, glu_names[sub]);
    }
    // Element-wise operations with an op code of their own, which are looked up by op and not by
    // op_params[0].
    const struct {
        nabla_op op;
        const char * name;
    } ops[] = {{NABLA_OP_SQR, "sqr"},
               {NABLA_OP_SQRT, "sqrt"},
               {NABLA_OP_SIN, "sin"},
               {NABLA_OP_COS, "cos"},
               {NABLA_OP_LOG, "log"},
               {NABLA_OP_LEAKY_RELU, "leaky_relu"},
               {NABLA_OP_SILU_BACK, "silu_back"},
               {NABLA_OP_CLAMP, "clamp"},
               {NABLA_OP_CONCAT, "concat"},
               {NABLA_OP_SET, "set"},
               {NABLA_OP_ARGSORT, "argsort"},
               {NABLA_OP_ARGMAX, "argmax"},
               {NABLA_OP_COUNT_EQUAL, "count_equal"}};
    for (const auto & o : ops) {
        // A copy of g.a with the op set is enough even for ops that normally take more operands,
        // because the recording entry does not look at the sources.
        nabla_tensor * node = tarn_test::dup_node(g.ctx.get(), o.op, g.a);
        ASSERT_TRUE(nabla_cuda_compute_forward_with(t, ctx, node)) << o.name;
        EXPECT_EQ(last_entry, o.name);
        EXPECT_EQ(last_node, node);
    }
    // the family adds no rows of other ops
    EXPECT_FALSE(nabla_cuda_compute_forward_with(t, ctx, tarn_test::dup_node(g.ctx.get(), NABLA_OP_ADD, g.a)));
}

TEST(CudaOpSwitch, RowsCallTheirEntryWithItsArguments) {
    const nabla_cuda_op_table t = recording_table();
    graph_nodes g;
    nabla_backend_cuda_context ctx(0);
    // The copy's source is g.a and its target g.b, and the expected record names those two. An
    // entry called with the node itself as the destination would fail the comparison of b.
    nabla_tensor * cpy = nabla_cpy(g.ctx.get(), g.a, g.b);
    nabla_tensor * dup = nabla_dup(g.ctx.get(), g.a);
    nabla_tensor * cont = nabla_cont(g.ctx.get(), nabla_transpose(g.ctx.get(), g.a));
    nabla_tensor * mix3 = g.depth_mix(3);
    nabla_tensor * custom_other = tarn_test::dup_node(g.ctx.get(), NABLA_OP_CUSTOM, g.a);
    // expect holds the full record where the arguments matter. An empty list does not mean that no
    // call is expected: the loop then derives the number of calls from result. Nodes that appear
    // in their own expectation are built beforehand so that both places hold the same pointer.
    const struct {
        const char * name;
        nabla_tensor * node;
        bool result;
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
        // The comparison reads only the first record, which is enough because the size check
        // before it allows no more than the single one listed.
        if (!r.expect.empty()) {
            ASSERT_EQ(calls.size(), r.expect.size());
            EXPECT_EQ(calls[0].entry, r.expect[0].entry);
            EXPECT_EQ(calls[0].a, r.expect[0].a);
            EXPECT_EQ(calls[0].b, r.expect[0].b);
        } else {
            // A node that was taken must have made one call, a refused one none. RESHAPE is the
            // exception, as it succeeds without an entry. So NORM expects 1, ADD expects 0, and
            // RESHAPE expects 0 although its result is true.
            EXPECT_EQ(calls.size(), r.result && r.node->op != NABLA_OP_RESHAPE ? 1u : 0u);
        }
    }
    // The NORM row in the loop only counted its call. This repeats it to check the name, which
    // shows that the wrapper passed null for both fused nodes.
    calls.clear();
    nabla_tensor * norm = nabla_norm(g.ctx.get(), g.a, 1e-5f);
    ASSERT_TRUE(nabla_cuda_compute_forward_with(t, ctx, norm));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].entry, "norm unfused");
}

// Recording entries of the row, normalization and rope families.
template <int id> void fake_node_entry(nabla_backend_cuda_context &, nabla_tensor * node) {
    // The template number is the index into this list, so the ids 0 to 7 used in the test below
    // must keep this order; a new entry needs a name here before its id is used. A static array
    // inside the template keeps each instance a plain function that fits a table row.
    static const char * const names[] = {"get_rows",   "set_rows", "rms_norm", "rms_norm_back",
                                         "group_norm", "l2_norm",  "rope",     "rope_back"};
    calls.push_back({names[id], node, nullptr});
}

TEST(CudaOpSwitch, RowNormAndRopeFamiliesPlaceTheirEntries) {
    nabla_cuda_op_table t = nabla_cuda_op_table_base();
    t.last_error = no_error;
    // The position of each argument decides which op it serves, and the compiler cannot catch a
    // swap because these entries share one signature. With 0 and 1 exchanged, GET_ROWS would
    // record "set_rows" and fail below.
    nabla_cuda_op_rows_gather_scatter<fake_node_entry<0>, fake_node_entry<1>>(t);
    // The first argument has the four-parameter form of fake_norm, and the family wraps it itself:
    // the NORM row below expects "norm unfused", as in recording_table.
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
        nabla_tensor * node = tarn_test::dup_node(g.ctx.get(), r.op, g.a);
        EXPECT_TRUE(nabla_cuda_compute_forward_with(t, ctx, node));
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].entry, r.entry);
        EXPECT_EQ(calls[0].a, node);
    }
}

TEST(CudaOpSwitch, PendingErrorIsFatalWithTheOperationName) {
    nabla_cuda_op_table t = recording_table();
    // Reports a failure on every query, so a dispatch that gets as far as the error check ends the
    // process.
    t.last_error = launch_failed;
    graph_nodes g;
    nabla_backend_cuda_context ctx(0);
    nabla_tensor * soft_max = nabla_soft_max(g.ctx.get(), g.a);
    nabla_tensor * silu = nabla_silu(g.ctx.get(), g.a);
    nabla_tensor * view = nabla_view_1d(g.ctx.get(), g.a, 8, 0);
    // EXPECT_DEATH runs the statement in a child process and matches the pattern against its
    // stderr, so the abort does not end the test run. The (.|\n)* part lets other lines stand
    // between the operation name and the CUDA error text.
    EXPECT_DEATH(nabla_cuda_compute_forward_with(t, ctx, soft_max),
                 "nabla_cuda_compute_forward: SOFT_MAX failed\n(.|\n)*CUDA error");
    // A UNARY node is reported by its sub-operation, SILU, and not by the op code's name.
    EXPECT_DEATH(nabla_cuda_compute_forward_with(t, ctx, silu),
                 "nabla_cuda_compute_forward: SILU failed\n(.|\n)*  err\n");
    // a no-work node still checks; an unsupported one does not
    EXPECT_DEATH(nabla_cuda_compute_forward_with(t, ctx, view), "nabla_cuda_compute_forward: VIEW failed");
    // ADD has no row in this table, so the switch returns false before it asks for the pending
    // error, and the call can run in the test process itself.
    EXPECT_FALSE(nabla_cuda_compute_forward_with(t, ctx, nabla_add(g.ctx.get(), g.a, g.b)));
}

// The product rows: MUL_MAT with its two operands and the node, MUL_MAT_ID with the node alone.
void fake_mul_mat(nabla_backend_cuda_context &, const nabla_tensor * src0, const nabla_tensor * src1,
                  nabla_tensor * dst) {
    // A record has room for two tensors, so the third argument goes into a second one. One MUL_MAT
    // dispatch therefore adds two records, which the count of 3 in the test below includes.
    calls.push_back({"mul_mat", src0, src1});
    calls.push_back({"mul_mat dst", dst, nullptr});
}
void fake_mul_mat_id(nabla_backend_cuda_context &, nabla_tensor * node) {
    calls.push_back({"mul_mat_id", node, nullptr});
}

TEST(CudaOpSwitch, ProductRowsPassTheirOperands) {
    nabla_cuda_op_table t = nabla_cuda_op_table_base();
    nabla_cuda_op_rows_mul_mat<fake_mul_mat, fake_mul_mat_id>(t);
    t.last_error = no_error;
    graph_nodes g;
    nabla_backend_cuda_context ctx(0);
    nabla_tensor * mm = nabla_mul_mat(g.ctx.get(), g.a, g.b);
    nabla_tensor * ids = nabla_new_tensor_2d(g.ctx.get(), NABLA_TYPE_I32, 1, 4);
    nabla_tensor * experts = nabla_new_tensor_3d(g.ctx.get(), NABLA_TYPE_F32, 64, 8, 2);
    // The reshape keeps all 256 elements of g.b, 64 x 4 becoming 64 x 1 x 4, so that its last two
    // dimensions match the 1 x 4 ids. The ids are never filled in, since the entry only records
    // the node.
    nabla_tensor * mm_id = nabla_mul_mat_id(g.ctx.get(), experts, nabla_reshape_3d(g.ctx.get(), g.b, 64, 1, 4), ids);
    // Cleared once for both dispatches, so the order of the two calls fixes the indices below: 0
    // and 1 come from MUL_MAT, 2 from MUL_MAT_ID.
    calls.clear();
    ASSERT_TRUE(nabla_cuda_compute_forward_with(t, ctx, mm));
    ASSERT_TRUE(nabla_cuda_compute_forward_with(t, ctx, mm_id));
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].entry, "mul_mat");
    EXPECT_EQ(calls[0].a, g.a);
    EXPECT_EQ(calls[0].b, g.b);
    // The destination of a product is the node itself, unlike CPY, whose destination is its second
    // source.
    EXPECT_EQ(calls[1].a, mm);
    EXPECT_EQ(calls[2].entry, "mul_mat_id");
    EXPECT_EQ(calls[2].a, mm_id);
}

}   // namespace
