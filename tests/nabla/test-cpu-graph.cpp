// CPU graph planning and parallel compute: task counts and work sizes of the planner, the node
// loop's barriers, views and skipped nodes, the chunk counter, abort polling, worker pools and
// the RMS_NORM + MUL fusion decision, and groups of small nodes one thread computes.
#include "nabla.h"
#include "nabla-cpu.h"
#include "cpu/ops/ops.h"
#include "cpu/quant-dot/nabla-cpu-traits.h"
#include "cpu/vec/nabla-cpu-impl.h"
#include "cpu/vec/nabla-cpu-tables.h"
#include "base/nabla-impl.h"

#include "abort-capture.h"
#include "cpu-test-util.h"
#include "nabla-test-util.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

namespace {

using tarn_test::ctx_ptr;
using tarn_test::make_node;

// With no_alloc true the callers look only at shapes, types and plans; with false they read and
// write t->data directly. The default of 16 MiB serves the probe graphs, while the bit-comparison
// tests at the end ask for 64 MiB because a single 2048 x 2048 f16 weight already takes 8 MiB.
ctx_ptr make_ctx(bool no_alloc, size_t mem = 16 * 1024 * 1024) {
    nabla_init_params p = { mem, nullptr, no_alloc };
    return ctx_ptr(nabla_init(p));
}

struct pool_deleter {
    void operator()(nabla_threadpool * tp) const { nabla_threadpool_free(tp); }
};
using pool_ptr = std::unique_ptr<nabla_threadpool, pool_deleter>;

// Ownership passes to the returned pointer, so the pool ends with the scope that made it. A plan
// stores only the raw pointer, so the pool must outlive each nabla_graph_compute call that uses
// it.
pool_ptr make_pool(int n_threads) {
    nabla_threadpool_params p = nabla_threadpool_params_default(n_threads);
    return pool_ptr(nabla_threadpool_new(&p));
}

// Outputs are expanded in the order given, and each expansion pulls in the nodes its output
// depends on. The order of outs therefore decides where independent nodes land, which the fusion
// and grouping tests rely on when they expect certain nodes to be neighbours.
nabla_cgraph * graph_of(nabla_context * ctx, std::vector<nabla_tensor *> outs) {
    nabla_cgraph * g = nabla_new_graph(ctx);
    for (nabla_tensor * t : outs) {
        nabla_graph_expand(g, t);
    }
    return g;
}

//
// Probe operation: a CUSTOM node that records every call and, when asked, runs the chunk
// protocol over a counter shared by the team.
//

struct probe_call {
    // node is the id of the probe, ith the thread's index in the team and nth the team size that
    // thread was told.
    int node, ith, nth;
};

// Calls are appended under the mutex, so their order in the vector is the order in which threads
// entered the probes. The tests use it as a timeline and read it without the lock, after
// nabla_graph_compute has returned.
struct probe_log {
    std::mutex              m;
    std::vector<probe_call> calls;
};

// The graph node keeps a raw pointer to this record in its op_params, so a probe_node must stay at
// its address until the last computation of the graph. n_chunks has to be set before make_probe,
// which allocates hits from it; at 0 the chunk protocol is skipped and tp may stay null.
struct probe_node {
    probe_log *        log      = nullptr;
    int                id       = 0;
    nabla_threadpool * tp       = nullptr;   // needed for the chunk protocol
    int                n_chunks = 0;
    std::unique_ptr<std::atomic<int>[]> hits;
};

// Each thread logs its call, then optionally runs the chunk protocol, then writes its share of
// dst. In the protocol thread i starts with chunk i without touching the counter, and later chunks
// come from the counter, which starts at nth. With 3 threads and 14 chunks, 0, 1 and 2 are taken
// by index and 3 to 13 are handed out; a thread leaves when it draws 14 or more.
void probe_fn(nabla_tensor * dst, int ith, int nth, void * userdata) {
    auto * p = static_cast<probe_node *>(userdata);
    {
        std::lock_guard<std::mutex> lock(p->log->m);
        p->log->calls.push_back({ p->id, ith, nth });
    }
    if (p->n_chunks > 0) {
        if (ith == 0) {
            nabla_threadpool_chunk_set(p->tp, nth);
        }
        // Nobody may draw from the counter before thread 0 has set it. Without this barrier a fast
        // thread could take a number left by an earlier use, and chunks would then be computed
        // twice or not at all. It also adds one to each worker's barrier count, which the tests
        // allow for.
        nabla_barrier(p->tp);
        int chunk = ith;
        while (chunk < p->n_chunks) {
            // An atomic increment keeps both hits if two threads take the same chunk, so the error
            // shows up as a count of 2.
            p->hits[chunk].fetch_add(1);
            chunk = nabla_threadpool_chunk_add(p->tp, 1);
        }
    }
    // rows split by thread: each element records which node wrote it
    float * data = (float *) dst->data;
    const int64_t n = nabla_nelements(dst);
    // Elements are dealt out in turn: with nth = 3, thread 1 writes 1, 4, 7 and so on. A thread
    // that never ran leaves gaps in the whole tensor. The value is id + 1 so that node 0's output
    // differs from the zeros the buffers start with.
    for (int64_t i = ith; i < n; i += nth) {
        data[i] = (float) (p->id + 1);
    }
}

// The result is a flat f32 tensor with as many elements as src, whatever the shape of src. The
// op_params slots are 32 bits wide: the function pointer starts at slot 0, the task count is in
// slot 2 and the userdata pointer starts at slot 4. The default of -1 lets the planner give the
// node the whole team; 2 asks for two tasks.
nabla_tensor * make_probe(nabla_context * ctx, nabla_tensor * src, probe_node * p, int n_tasks = -1) {
    nabla_tensor * t = nabla_new_tensor_1d(ctx, NABLA_TYPE_F32, src->ne[0] * src->ne[1] * src->ne[2] * src->ne[3]);
    t->op     = NABLA_OP_CUSTOM;
    t->src[0] = src;
    nabla_set_op_params_ptr(t, 0, (const void *) &probe_fn);
    t->op_params[2] = n_tasks;
    nabla_set_op_params_ptr(t, 4, p);
    if (p->n_chunks > 0) {
        // new[] does not promise zeroed atomics before C++20, so the loop below sets each counter
        // before the graph can run.
        p->hits.reset(new std::atomic<int>[p->n_chunks]);
        for (int i = 0; i < p->n_chunks; i++) {
            p->hits[i] = 0;
        }
    }
    return t;
}

// The counters keep growing over the life of the pool, so a single reading means little. Tests
// take one before and one after a computation and compare the differences. There is an entry for
// each worker of the pool, including those a smaller team leaves out.
std::vector<int64_t> barrier_counts(nabla_threadpool * tp) {
    std::vector<int64_t> v;
    for (int j = 0; j < tp->n_threads; j++) {
        v.push_back(tp->workers[j].n_barriers.load());
    }
    return v;
}

// These tests count what every thread of the team asked for did, so the team is not fitted to the
// machine's load (NABLA_CPU_FIT_TEAM=0) while they run.
class CpuGraph : public ::testing::Test {
  protected:
    // The fusion switch and the environment variable belong to the whole process. They are set up
    // before each test and put back in TearDown so that a test that turns fusion off does not
    // change the next one.
    void SetUp() override {
        nabla_cpu_init();
        saved_fusion_ = nabla_cpu_disable_fusion;
        setenv("NABLA_CPU_FIT_TEAM", "0", 1);
    }
    void TearDown() override {
        nabla_cpu_disable_fusion = saved_fusion_;
        unsetenv("NABLA_CPU_FIT_TEAM");
    }

    bool saved_fusion_ = false;
};

//
// Planner
//

struct plan_case {
    const char * what;
    // A value of 0 stands for no request, in which case the planner takes the size of the pool, or
    // 4 when there is no pool either.
    int          n_threads_req;
    int          pool_threads;   // 0: no pool
    int          expect_threads;
    // Scratch bytes of the graph's node plus 64 bytes for each planned thread, or exactly 0 when
    // no scratch is needed. The formulas in the table keep the two parts apart: the scratch first,
    // then the 64 * n term.
    size_t       expect_work;
    std::function<nabla_tensor *(nabla_context *)> build;
};

// Each row builds a tiny graph and compares the whole plan with hand-computed numbers. The thread
// count of a plan follows its most parallel node and never exceeds the request, so a graph of
// single-task nodes gets one thread even when 8 are asked for.
TEST_F(CpuGraph, PlannerTable) {
    std::vector<plan_case> cases = {
        {"single-task nodes run on one thread, no scratch", 8, 0, 1, 0,
         [](nabla_context * c) {
             nabla_tensor * x = nabla_new_tensor_1d(c, NABLA_TYPE_F32, 64);
             nabla_tensor * s = make_node(c, NABLA_OP_SCALE, NABLA_TYPE_F32, {64}, {x});
             return make_node(c, NABLA_OP_SUM, NABLA_TYPE_F32, {1}, {s});
         }},
        {"no thread count and no pool: 4", 0, 0, 4, 0,
         [](nabla_context * c) {
             nabla_tensor * x = nabla_new_tensor_1d(c, NABLA_TYPE_F32, 64);
             return make_node(c, NABLA_OP_ADD, NABLA_TYPE_F32, {64}, {x, x});
         }},
        {"no thread count: the pool's size", 0, 6, 6, 0,
         [](nabla_context * c) {
             nabla_tensor * x = nabla_new_tensor_1d(c, NABLA_TYPE_F32, 64);
             return make_node(c, NABLA_OP_ADD, NABLA_TYPE_F32, {64}, {x, x});
         }},
        {"ROPE ne0=128 on 8 threads", 8, 0, 8, 4 * 128 * 8 + 64 * 8,
         [](nabla_context * c) {
             // Each thread needs one float row of ne[0] elements: 4 * 128 = 512 bytes, times 8
             // threads is 4096, plus 512 bytes of slack gives 4608.
             nabla_tensor * x = nabla_new_tensor_3d(c, NABLA_TYPE_F32, 128, 4, 2);
             nabla_tensor * p = nabla_new_tensor_1d(c, NABLA_TYPE_I32, 2);
             return make_node(c, NABLA_OP_ROPE, NABLA_TYPE_F32, {128, 4, 2}, {x, p});
         }},
        // few activations: every thread converts them into a slice of its own
        {"MUL_MAT q4_0 x f32 converts src1 to q8_0", 4, 0, 4, NABLA_PAD(768 / 32 * 34, 64) * 4 + 64 * 4,
         [](nabla_context * c) {
             // Here 256 * 3 = 768 floats become 24 q8_0 blocks of 34 bytes, 816 bytes in all,
             // padded to 832. Four private slices take 3328 bytes, and 256 bytes of slack bring
             // the plan to 3584.
             nabla_tensor * w = nabla_new_tensor_2d(c, NABLA_TYPE_Q4_0, 256, 16);
             nabla_tensor * x = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 256, 3);
             return make_node(c, NABLA_OP_MUL_MAT, NABLA_TYPE_F32, {16, 3}, {w, x});
         }},
        {"MUL_MAT q4_0 x f32 converts many activations once", 4, 0, 4, NABLA_PAD(20480 / 32 * 34, 64) + 64 * 4,
         [](nabla_context * c) {
             // With 80 rows a single converted copy is shared by the team: 20480 floats are 640
             // blocks of 34 bytes, 21760 bytes, already a multiple of 64. With the slack that is
             // 22016 bytes, where a slice for each of the four threads would need about four times
             // as much.
             nabla_tensor * w = nabla_new_tensor_2d(c, NABLA_TYPE_Q4_0, 256, 16);
             nabla_tensor * x = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 256, 80);
             return make_node(c, NABLA_OP_MUL_MAT, NABLA_TYPE_F32, {16, 80}, {w, x});
         }},
        {"MUL_MAT whose src1 already has the vec_dot type", 4, 0, 4, 0,
         [](nabla_context * c) {
             // The q8_0 activations can go straight into the dot product with q4_0 weights, so
             // there is nothing to convert and neither scratch nor slack is reserved.
             nabla_tensor * w = nabla_new_tensor_2d(c, NABLA_TYPE_Q4_0, 256, 16);
             nabla_tensor * x = nabla_new_tensor_2d(c, NABLA_TYPE_Q8_0, 256, 3);
             return make_node(c, NABLA_OP_MUL_MAT, NABLA_TYPE_F32, {16, 3}, {w, x});
         }},
        {"MUL_MAT f16 weights take f32 activations as they are", 4, 0, 4, 0,
         [](nabla_context * c) {
             nabla_tensor * w = nabla_new_tensor_2d(c, NABLA_TYPE_F16, 256, 16);
             nabla_tensor * x = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 256, 3);
             return make_node(c, NABLA_OP_MUL_MAT, NABLA_TYPE_F32, {16, 3}, {w, x});
         }},
        // the shared layout, or the per-thread copies of few activations when they are larger
        {"MUL_MAT_ID layout", 4, 0, 4,
         std::max(((2720 + 8 + 8 * 4 * 11 + 64 * 5 + 79) & ~(size_t) 63), (size_t) NABLA_PAD(2720, 64) * 4) + 64 * 4,
         [](nabla_context * c) {
             // The 2560 activations take 80 blocks, 2720 bytes. The shared layout comes to 3479
             // before it is rounded down to 3456, while four copies of 2752 bytes make 11008. The
             // copies win here, and with 256 bytes of slack the plan is 11264 bytes.
             nabla_tensor * w = nabla_new_tensor_3d(c, NABLA_TYPE_Q4_0, 256, 16, 4);
             nabla_tensor * x = nabla_new_tensor_3d(c, NABLA_TYPE_F32, 256, 2, 5);
             nabla_tensor * ids = nabla_new_tensor_2d(c, NABLA_TYPE_I32, 2, 5);
             return make_node(c, NABLA_OP_MUL_MAT_ID, NABLA_TYPE_F32, {16, 2, 5}, {w, x, ids});
         }},
        {"CPY into q8_0 needs a float row per task", 3, 0, 3, 4 * 64 * 3 + 64 * 3,
         [](nabla_context * c) {
             nabla_tensor * x = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 64, 4);
             nabla_tensor * y = nabla_new_tensor_2d(c, NABLA_TYPE_Q8_0, 64, 4);
             return make_node(c, NABLA_OP_CPY, NABLA_TYPE_Q8_0, {64, 4}, {x, y});
         }},
        {"SOFT_MAX uses at most one thread per row; slack is per requested thread", 8, 0, 2, 4 * 10 * 2 + 64 * 8,
         [](nabla_context * c) {
             // Two rows give at most two tasks, so the scratch is two float rows of 10, 80 bytes.
             // The slack still counts all 8 requested threads, 512 bytes, for a total of 592.
             nabla_tensor * x = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 10, 2);
             return make_node(c, NABLA_OP_SOFT_MAX, NABLA_TYPE_F32, {10, 2}, {x});
         }},
        {"small GET_ROWS runs on one thread", 8, 0, 1, 0,
         [](nabla_context * c) {
             // Only 64 * 10 floats, 2560 bytes, are copied here. Together with the next two cases
             // this pins down that the decision depends on the amount of data and not on the
             // number of rows.
             nabla_tensor * a = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 64, 100);
             nabla_tensor * i = nabla_new_tensor_1d(c, NABLA_TYPE_I32, 10);
             return make_node(c, NABLA_OP_GET_ROWS, NABLA_TYPE_F32, {64, 10}, {a, i});
         }},
        {"large GET_ROWS uses every thread", 8, 0, 8, 0,
         [](nabla_context * c) {
             // 1024 * 256 floats are 1 MiB of output, enough for the whole team.
             nabla_tensor * a = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 1024, 300);
             nabla_tensor * i = nabla_new_tensor_1d(c, NABLA_TYPE_I32, 256);
             return make_node(c, NABLA_OP_GET_ROWS, NABLA_TYPE_F32, {1024, 256}, {a, i});
         }},
        {"one long GET_ROWS row (a 512 KB state) uses every thread", 8, 0, 8, 0,
         [](nabla_context * c) {
             // One row of 131072 floats is 512 KB. Splitting by rows would leave seven of the
             // eight threads idle, so a task count limited by the number of rows would fail this
             // case.
             nabla_tensor * a = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 131072, 2);
             nabla_tensor * i = nabla_new_tensor_1d(c, NABLA_TYPE_I32, 1);
             return make_node(c, NABLA_OP_GET_ROWS, NABLA_TYPE_F32, {131072, 1}, {a, i});
         }},
        {"CUSTOM asking for 2 tasks", 8, 0, 2, 0,
         [](nabla_context * c) {
             nabla_tensor * x = nabla_new_tensor_1d(c, NABLA_TYPE_F32, 64);
             nabla_tensor * t = make_node(c, NABLA_OP_CUSTOM, NABLA_TYPE_F32, {64}, {x});
             // Slot 2 is where the planner finds a CUSTOM node's own task count, the same slot
             // make_probe fills.
             t->op_params[2] = 2;
             return t;
         }},
        {"UNARY GELU is threaded", 5, 0, 5, 0,
         [](nabla_context * c) {
             nabla_tensor * x = nabla_new_tensor_1d(c, NABLA_TYPE_F32, 64);
             nabla_tensor * t = make_node(c, NABLA_OP_UNARY, NABLA_TYPE_F32, {64}, {x});
             // The kind of UNARY is held in op_params[0], and the planner has to look at it: GELU
             // gets all five threads, ABS in the next case gets one, although both nodes have the
             // same shape.
             t->op_params[0] = NABLA_UNARY_OP_GELU;
             return t;
         }},
        {"UNARY ABS is not", 5, 0, 1, 0,
         [](nabla_context * c) {
             nabla_tensor * x = nabla_new_tensor_1d(c, NABLA_TYPE_F32, 64);
             nabla_tensor * t = make_node(c, NABLA_OP_UNARY, NABLA_TYPE_F32, {64}, {x});
             t->op_params[0] = NABLA_UNARY_OP_ABS;
             return t;
         }},
        {"CONV_2D reserves a fixed 16 MiB", 2, 0, 2, 0x1000000 + 64 * 2,
         [](nabla_context * c) {
             // The output is 14 x 14 because a 3 x 3 kernel fits 16 - 3 + 1 = 14 times along each
             // side. The expected scratch does not follow from these shapes; only the 128 bytes of
             // slack depend on the thread count.
             nabla_tensor * k = nabla_new_tensor_4d(c, NABLA_TYPE_F32, 3, 3, 4, 8);
             nabla_tensor * x = nabla_new_tensor_4d(c, NABLA_TYPE_F32, 16, 16, 4, 1);
             return make_node(c, NABLA_OP_CONV_2D, NABLA_TYPE_F32, {14, 14, 8, 1}, {k, x});
         }},
        {"FLASH_ATTN_EXT takes the larger of its two needs", 4, 0, 4, 512 * 4 * (64 + 64 + 64) + 64 * 4,
         [](nabla_context * c) {
             // The winning need is 512 * 4 * 192 = 393216 bytes, and the slack adds 256. The
             // result has heads and query positions swapped against q: 7 positions and 4 heads go
             // in, and ne[1] = 4, ne[2] = 7 come out.
             nabla_tensor * q = nabla_new_tensor_4d(c, NABLA_TYPE_F32, 64, 7, 4, 1);
             nabla_tensor * k = nabla_new_tensor_4d(c, NABLA_TYPE_F16, 64, 32, 4, 1);
             nabla_tensor * v = nabla_new_tensor_4d(c, NABLA_TYPE_F16, 64, 32, 4, 1);
             return make_node(c, NABLA_OP_FLASH_ATTN_EXT, NABLA_TYPE_F32, {64, 4, 7, 1}, {q, k, v});
         }},
        {"an empty node needs one task", 8, 0, 1, 0,
         [](nabla_context * c) {
             // A tensor of zero rows has no elements, so a threaded op such as ADD drops to one
             // task, where a 64-element ADD takes every thread it is offered.
             nabla_tensor * x = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 64, 0);
             return make_node(c, NABLA_OP_ADD, NABLA_TYPE_F32, {64, 0}, {x, x});
         }},
    };

    for (const plan_case & pc : cases) {
        SCOPED_TRACE(pc.what);
        // Planning needs no tensor data, so the contexts are made without it. A new context and
        // graph for each row keep one row's nodes from adding to the next row's plan.
        ctx_ptr ctx = make_ctx(true);
        nabla_cgraph * g = graph_of(ctx.get(), { pc.build(ctx.get()) });
        pool_ptr pool = pc.pool_threads > 0 ? make_pool(pc.pool_threads) : pool_ptr();

        nabla_cplan plan = nabla_graph_plan(g, pc.n_threads_req, pool.get());
        EXPECT_EQ(plan.n_threads, pc.expect_threads);
        EXPECT_EQ(plan.work_size, pc.expect_work);
        // The planner reports the size and leaves the buffer to the caller, who must supply
        // work_data before computing whenever work_size is above 0.
        EXPECT_EQ(plan.work_data, nullptr);
        EXPECT_EQ(plan.threadpool, pool.get());
        EXPECT_EQ(plan.abort_callback, nullptr);
        EXPECT_FALSE(plan.use_ref);
    }
}

// An op, a unary kind or a type combination the planner does not handle must end the process with
// a message and not yield a plan. Each lambda runs in a child process, whose stderr comes back in
// r.err, so the abort does not end the test program.
TEST_F(CpuGraph, PlannerRefusesUnknownOps) {
    auto r = tarn_test::run_expect_abort([] {
        ctx_ptr ctx = make_ctx(true);
        nabla_tensor * x = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, 4);
        // The number is cast in directly because no builder function would make such a node. It
        // has to appear in the message, which lets the check tell this abort from another.
        x->op = (nabla_op) 120;
        nabla_get_n_tasks(x, 4);
    });
    EXPECT_TRUE(r.aborted);
    EXPECT_NE(r.err.find("nabla_get_n_tasks: op not implemented: 120\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("fatal error"), std::string::npos);

    r = tarn_test::run_expect_abort([] {
        ctx_ptr ctx = make_ctx(true);
        nabla_tensor * x = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, 4);
        x->op = NABLA_OP_UNARY;
        x->op_params[0] = NABLA_UNARY_OP_TRUNC + 1;
        nabla_get_n_tasks(x, 4);
    });
    EXPECT_TRUE(r.aborted);
    EXPECT_NE(r.err.find("fatal error"), std::string::npos) << r.err;

    r = tarn_test::run_expect_abort([] {
        ctx_ptr ctx = make_ctx(true);
        // Here planning is entered through nabla_graph_plan and not through the task count alone.
        // The q8_0 kernel makes the whole planning call abort.
        nabla_tensor * w = nabla_new_tensor_3d(ctx.get(), NABLA_TYPE_Q8_0, 32, 4, 1);
        nabla_tensor * x = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, 8, 4);
        nabla_tensor * t = make_node(ctx.get(), NABLA_OP_CONV_TRANSPOSE_1D, NABLA_TYPE_F32, { 8, 4 }, { w, x });
        nabla_graph_plan(graph_of(ctx.get(), { t }), 2, nullptr);
    });
    EXPECT_TRUE(r.aborted);
    EXPECT_NE(r.err.find("fatal error"), std::string::npos) << r.err;
}

//
// Node loop
//

struct probe_graph {
    // The nodes point at the probes and the probes point at log, so everything the graph needs at
    // run time is kept in one object. The mutex inside log makes the struct neither copyable nor
    // movable, which is why build_probe_graph fills one in place.
    ctx_ptr                                  ctx;
    nabla_cgraph *                           graph = nullptr;
    // Each probe has an allocation of its own because op_params hold raw pointers: growing the
    // vector moves the unique_ptrs but not the probes.
    std::vector<std::unique_ptr<probe_node>> probes;
    probe_log                                log;
    std::vector<nabla_tensor *>              outs;
};

// x -> P0 -> view -> P1 (2 tasks) -> reshape -> P2 (chunk protocol over n_chunks) -> P3
void build_probe_graph(probe_graph & pg, nabla_threadpool * tp, int n_chunks) {
    pg.ctx = make_ctx(false);
    nabla_context * c = pg.ctx.get();
    for (int i = 0; i < 4; i++) {
        pg.probes.push_back(std::make_unique<probe_node>());
        pg.probes[i]->log = &pg.log;
        pg.probes[i]->id  = i;
        // A null pool is fine as long as n_chunks is 0, since probe_fn touches tp only inside the
        // chunk protocol. With chunks, tp must be the same pool the plan is computed on.
        pg.probes[i]->tp  = tp;
    }
    // Has to come before make_probe for P2, which sizes and zeroes the hit counters from n_chunks.
    pg.probes[2]->n_chunks = n_chunks;

    nabla_tensor * x  = nabla_new_tensor_1d(c, NABLA_TYPE_F32, 48);
    nabla_tensor * p0 = make_probe(c, x, pg.probes[0].get());
    // The view and the reshape are nodes of the graph with nothing to compute. Placed between
    // probes they show whether the loop spends a barrier on them.
    nabla_tensor * v  = nabla_view_1d(c, p0, 48, 0);
    nabla_tensor * p1 = make_probe(c, v, pg.probes[1].get(), 2);
    nabla_tensor * r  = nabla_reshape_2d(c, p1, 12, 4);
    nabla_tensor * p2 = make_probe(c, r, pg.probes[2].get());
    nabla_tensor * p3 = make_probe(c, p2, pg.probes[3].get());
    pg.outs  = { p0, p1, p2, p3 };
    for (nabla_tensor * t : pg.outs) {
        // Probes write values of 1 and up, so a zero after the computation means the node did not
        // run there. The abort test reads P1's output for that reason.
        memset(t->data, 0, nabla_nbytes(t));
    }
    // Expanding P3 alone is enough: the chain of sources brings in the other five nodes in order.
    pg.graph = graph_of(c, { p3 });
}

class CpuGraphThreads : public CpuGraph, public ::testing::WithParamInterface<int> {};

// One run checks four things about the node loop: each thread calls each probe once, nodes do not
// overlap in time, the number of barriers passed is exact, and the chunk counter hands out each
// chunk once. The team sizes are 1, 3 and 16.
TEST_P(CpuGraphThreads, ProbeCallsBarriersAndChunks) {
    const int n_threads = GetParam();
    pool_ptr pool = make_pool(n_threads);
    // There are always more chunks than threads, so the counter is really used after the first
    // chunk by index: 8 chunks for one thread, 14 for three and 53 for sixteen.
    const int n_chunks = 3 * n_threads + 5;

    probe_graph pg;
    build_probe_graph(pg, pool.get(), n_chunks);
    ASSERT_EQ(pg.graph->n_nodes, 6);   // four probes, a view and a reshape

    nabla_cplan plan = nabla_graph_plan(pg.graph, n_threads, pool.get());
    ASSERT_EQ(plan.n_threads, n_threads);
    // The probes need no scratch, so the plan can be computed with work_data left null.
    ASSERT_EQ(plan.work_size, 0u);

    const std::vector<int64_t> before = barrier_counts(pool.get());
    ASSERT_EQ(nabla_graph_compute(pg.graph, &plan), 0);
    const std::vector<int64_t> after = barrier_counts(pool.get());

    // every probe ran once on every thread of one team, whatever its task count
    std::vector<std::vector<int>> seen(4, std::vector<int>(n_threads, 0));
    for (const probe_call & call : pg.log.calls) {
        // These are ASSERTs because ith is used as an index into seen right below; a wrong value
        // has to end the test before that.
        ASSERT_EQ(call.nth, n_threads);
        ASSERT_GE(call.ith, 0);
        ASSERT_LT(call.ith, n_threads);
        seen[call.node][call.ith]++;
    }
    for (int node = 0; node < 4; node++) {
        for (int ith = 0; ith < n_threads; ith++) {
            EXPECT_EQ(seen[node][ith], 1) << "node " << node << " thread " << ith;
        }
    }
    // calls of one node all happen before any call of the next (a barrier separates them)
    for (size_t k = 1; k < pg.log.calls.size(); k++) {
        // Equal ids may follow each other in whatever thread order, but an id may not go down. A
        // single call of node 2 logged before the last call of node 1 would break the order.
        EXPECT_LE(pg.log.calls[k - 1].node, pg.log.calls[k].node);
    }

    // one barrier per computed node (the last node's is the final one), none for the view and
    // the reshape, plus the probe's own barrier of the chunk protocol
    for (int j = 0; j < n_threads; j++) {
        EXPECT_EQ(after[j] - before[j], 4 + 1) << "worker " << j;
    }

    for (int k = 0; k < n_chunks; k++) {
        EXPECT_EQ(pg.probes[2]->hits[k].load(), 1) << "chunk " << k;
    }

    for (size_t k = 0; k < pg.outs.size(); k++) {
        const float * d = (const float *) pg.outs[k]->data;
        for (int64_t i = 0; i < nabla_nelements(pg.outs[k]); i++) {
            // Output k belongs to the probe with id k, which writes id + 1 to its elements. One
            // element not written, or written by another node, fails here.
            ASSERT_EQ(d[i], (float) (k + 1));
        }
    }
}

// The callback is polled after a computed node. When it returns true the whole team must leave
// together with status 1, so node 0 has one call from each thread and the other nodes have none.
// Two rounds on one pool show that a stop leaves no flag or counter behind that would spoil the
// next computation.
TEST_P(CpuGraphThreads, AbortStopsAfterTheNodeThatAskedAndThePoolIsReusable) {
    const int n_threads = GetParam();
    pool_ptr pool = make_pool(n_threads);

    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        probe_graph pg;
        build_probe_graph(pg, pool.get(), 0);

        int polls = 0;
        // The lambda captures nothing so that it converts to a plain function pointer; the counter
        // travels through abort_callback_data. A plain int is enough because a single thread does
        // the polling.
        auto stop_now = [](void * data) {
            ++*(int *) data;
            return true;
        };
        nabla_cplan plan = nabla_graph_plan(pg.graph, n_threads, pool.get());
        plan.abort_callback      = stop_now;
        plan.abort_callback_data = &polls;

        EXPECT_EQ(nabla_graph_compute(pg.graph, &plan), 1);
        EXPECT_EQ(polls, 1);
        for (const probe_call & call : pg.log.calls) {
            EXPECT_EQ(call.node, 0);
        }
        EXPECT_EQ((int) pg.log.calls.size(), n_threads);
        EXPECT_EQ(((const float *) pg.outs[1]->data)[0], 0.0f);   // untouched

        // the same pool with a callback that never stops: status back to 0, everything computed
        auto go_on = [](void * data) {
            ++*(int *) data;
            return false;
        };
        probe_graph pg2;
        build_probe_graph(pg2, pool.get(), 0);
        // The counter still holds the 1 from the stopped run and is shared by both plans.
        polls = 0;
        nabla_cplan plan2 = nabla_graph_plan(pg2.graph, n_threads, pool.get());
        plan2.abort_callback      = go_on;
        plan2.abort_callback_data = &polls;
        EXPECT_EQ(nabla_graph_compute(pg2.graph, &plan2), 0);
        EXPECT_EQ(polls, 4);   // once per computed node, by thread 0 only
        EXPECT_EQ((int) pg2.log.calls.size(), 4 * n_threads);
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, CpuGraphThreads, ::testing::Values(1, 3, 16));

TEST_F(CpuGraph, AbortOnTheLastPossibleNodeOfAThreeNodeGraph) {
    // the callback stops after the first node: nodes 1 and 2 never run
    probe_log log;
    probe_node p[3];
    ctx_ptr ctx = make_ctx(false);
    nabla_tensor * x = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, 8);
    nabla_tensor * t = x;
    for (int i = 0; i < 3; i++) {
        p[i].log = &log;
        p[i].id  = i;
        t = make_probe(ctx.get(), t, &p[i]);
    }
    nabla_cgraph * g = graph_of(ctx.get(), { t });
    ASSERT_EQ(g->n_nodes, 3);

    // The null pool also checks the stop on a pool that lives only for one call.
    nabla_cplan plan = nabla_graph_plan(g, 3, nullptr);   // a pool made for this call
    plan.abort_callback = [](void *) { return true; };
    EXPECT_EQ(nabla_graph_compute(g, &plan), 1);
    // Three calls are the three threads in node 0; a full run would have logged nine.
    ASSERT_EQ(log.calls.size(), 3u);
    for (const probe_call & call : log.calls) {
        EXPECT_EQ(call.node, 0);
        EXPECT_EQ(call.nth, 3);
    }
}

// A node without the compute flag must not be called and must not cost a barrier. Both probes read
// x and not each other, so leaving out b takes no input away from a. The cost is measured against
// a second graph that holds only a.
TEST_F(CpuGraph, NodesWithoutTheComputeFlagAreSkippedWithoutABarrier) {
    pool_ptr pool = make_pool(3);
    probe_log log;
    probe_node p0, p1;
    p0.log = p1.log = &log;
    p0.id = 0;
    p1.id = 1;

    ctx_ptr ctx = make_ctx(false);
    nabla_tensor * x = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, 8);
    nabla_tensor * a = make_probe(ctx.get(), x, &p0);
    nabla_tensor * b = make_probe(ctx.get(), x, &p1);
    nabla_cgraph * g = nabla_new_graph(ctx.get());
    nabla_graph_expand(g, a);
    nabla_graph_expand_no_compute(g, b);
    ASSERT_EQ(g->n_nodes, 2);
    ASSERT_TRUE(a->flags & NABLA_TENSOR_FLAG_COMPUTE);
    ASSERT_FALSE(b->flags & NABLA_TENSOR_FLAG_COMPUTE);

    // The node a is now in two graphs. Both may compute it, one after the other, and both log it
    // under id 0.
    nabla_cgraph * alone = nabla_new_graph(ctx.get());
    nabla_graph_expand(alone, a);

    // with an abort callback every node ends at a barrier; without, phases end on their work
    for (bool with_abort : {true, false}) {
        SCOPED_TRACE(with_abort ? "abort callback" : "no abort callback");
        // Index 0 holds the differences of the graph with the skipped node, index 1 those of a
        // alone.
        std::vector<int64_t> passed[2];
        int k = 0;
        for (nabla_cgraph * graph : {g, alone}) {
            nabla_cplan plan = nabla_graph_plan(graph, 3, pool.get());
            if (with_abort) {
                plan.abort_callback = [](void *) { return false; };
            }
            const std::vector<int64_t> before = barrier_counts(pool.get());
            // Clearing between runs keeps each check to the calls of its own graph; the log is
            // shared by all four computations.
            log.calls.clear();
            ASSERT_EQ(nabla_graph_compute(graph, &plan), 0);
            const std::vector<int64_t> after = barrier_counts(pool.get());
            for (int j = 0; j < 3; j++) {
                passed[k].push_back(after[j] - before[j]);
            }
            for (const probe_call & call : log.calls) {
                EXPECT_EQ(call.node, 0);
            }
            k++;
        }
        if (with_abort) {
            // node 0 is followed by a node, so it has its barrier; the skipped node adds none;
            // the final one
            EXPECT_EQ(passed[0], std::vector<int64_t>(3, 2));
        } else {
            // one phase, that of node 0: the same as node 0 alone
            EXPECT_EQ(passed[0], passed[1]);
            EXPECT_EQ(passed[0], std::vector<int64_t>(3, 1));
        }
    }
}

// The plan keeps its 8 threads, and the clamp happens when the graph is computed. The probes must
// then be told nth = 2 and not 8. With 8, the chunk counter would start at 8 while only chunks 0
// and 1 were taken by index, and chunks 2 to 7 would have no hit.
TEST_F(CpuGraph, PoolSmallerThanThePlanClampsTheTeam) {
    // the plan asks for 8 threads but the caller's pool has records for 2 workers only
    pool_ptr pool = make_pool(2);
    probe_graph pg;
    build_probe_graph(pg, pool.get(), 11);

    nabla_cplan plan = nabla_graph_plan(pg.graph, 8, pool.get());
    ASSERT_EQ(plan.n_threads, 8);
    ASSERT_EQ(nabla_graph_compute(pg.graph, &plan), 0);

    // Four probes on two threads give 8 calls.
    ASSERT_EQ(pg.log.calls.size(), 4u * 2u);
    for (const probe_call & call : pg.log.calls) {
        EXPECT_EQ(call.nth, 2);
        EXPECT_LT(call.ith, 2);
    }
    for (int k = 0; k < 11; k++) {
        EXPECT_EQ(pg.probes[2]->hits[k].load(), 1);
    }
}

// With no pool in the plan, the computation has to bring its own of the planned size: four probes
// on three threads make 12 calls, each with nth = 3.
TEST_F(CpuGraph, TemporaryPoolServesOneCall) {
    probe_graph pg;
    build_probe_graph(pg, nullptr, 0);
    nabla_cplan plan = nabla_graph_plan(pg.graph, 3, nullptr);
    ASSERT_EQ(nabla_graph_compute(pg.graph, &plan), 0);
    EXPECT_EQ(pg.log.calls.size(), 12u);
    for (const probe_call & call : pg.log.calls) {
        EXPECT_EQ(call.nth, 3);
    }
}

// Two preconditions of nabla_graph_compute are asserted at its start: at least one thread, and a
// buffer whenever the plan asks for scratch. The probe plan is valid as it comes from the planner,
// so each child breaks exactly one field.
TEST_F(CpuGraph, ComputeChecksThePlan) {
    auto r = tarn_test::run_expect_abort([] {
        probe_graph pg;
        build_probe_graph(pg, nullptr, 0);
        nabla_cplan plan = nabla_graph_plan(pg.graph, 1, nullptr);
        plan.n_threads = 0;
        nabla_graph_compute(pg.graph, &plan);
    });
    EXPECT_TRUE(r.aborted);
    EXPECT_NE(r.err.find("NABLA_ASSERT(cplan->n_threads > 0) failed"), std::string::npos) << r.err;

    r = tarn_test::run_expect_abort([] {
        probe_graph pg;
        build_probe_graph(pg, nullptr, 0);
        nabla_cplan plan = nabla_graph_plan(pg.graph, 1, nullptr);
        // work_data is still null from the planner, so a non-zero size alone makes the plan
        // invalid.
        plan.work_size = 64;
        nabla_graph_compute(pg.graph, &plan);
    });
    EXPECT_TRUE(r.aborted);
    EXPECT_NE(r.err.find("NABLA_ASSERT(cplan->work_size == 0 || cplan->work_data != NULL) failed"), std::string::npos)
        << r.err;
}

// Only the calling thread exists in a child after fork, while the OpenMP run time there may still
// believe it has the parent's workers. Waiting for them would never end. The child must compute on
// its one thread, even though its plan asks for three.
TEST_F(CpuGraph, ForkedChildComputesOnItsOwnThread) {
    // a team in the parent first, so the OpenMP run time has idle workers that a child lacks
    {
        probe_graph pg;
        build_probe_graph(pg, nullptr, 0);
        nabla_cplan plan = nabla_graph_plan(pg.graph, 3, nullptr);
        ASSERT_EQ(nabla_graph_compute(pg.graph, &plan), 0);
    }
    auto r = tarn_test::run_expect_abort([] {
        // SIGALRM ends the child by default, so r.exited is false after a hang and the expectation
        // below fails.
        alarm(30);   // a hang becomes a failure, not a stuck test
        probe_graph pg;
        build_probe_graph(pg, nullptr, 0);
        nabla_cplan plan = nabla_graph_plan(pg.graph, 3, nullptr);
        const int status = nabla_graph_compute(pg.graph, &plan);
        // The child cannot hand its objects back, so it prints the numbers for the parent to
        // search in stderr. Four calls with nth=1 mean one call for each probe. at(0) throws on an
        // empty log instead of reading past its end.
        fprintf(stderr, "status=%d calls=%zu nth=%d\n", status, pg.log.calls.size(), pg.log.calls.at(0).nth);
    });
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_NE(r.err.find("status=0 calls=4 nth=1"), std::string::npos) << r.err;
}

//
// Worker pools, NUMA stubs, affinity
//

TEST_F(CpuGraph, StrictCpuPoolHandsOutCpusRoundRobin) {
    // With strict_cpu each worker is given a single CPU of the mask, taken in turn and starting
    // over at the end: CPUs 2 and 5 for three workers give 2, 5, 2. Without it each worker gets a
    // copy of the whole mask.
    nabla_threadpool_params p = nabla_threadpool_params_default(3);
    p.cpumask[2]  = true;
    p.cpumask[5]  = true;
    p.strict_cpu  = true;
    pool_ptr pool(nabla_threadpool_new(&p));
    ASSERT_NE(pool, nullptr);
    const int expect[3] = { 2, 5, 2 };
    for (int j = 0; j < 3; j++) {
        for (int cpu = 0; cpu < NABLA_MAX_N_THREADS; cpu++) {
            EXPECT_EQ(pool->workers[j].cpumask[cpu], cpu == expect[j]) << "worker " << j << " cpu " << cpu;
        }
        EXPECT_EQ(pool->workers[j].ith, j);
        EXPECT_EQ(pool->workers[j].threadpool, pool.get());
    }

    p.strict_cpu = false;
    pool_ptr shared(nabla_threadpool_new(&p));
    for (int j = 0; j < 3; j++) {
        EXPECT_EQ(memcmp(shared->workers[j].cpumask, p.cpumask, sizeof(p.cpumask)), 0);
    }

    nabla_threadpool_free(nullptr);   // ignored

    // A pool of zero workers is refused with a null pointer, not with an abort.
    nabla_threadpool_params none = nabla_threadpool_params_default(0);
    EXPECT_EQ(nabla_threadpool_new(&none), nullptr);
}

// Even after a request to distribute, NUMA is reported as off and nothing is printed. Stderr is
// captured only around the init call, since the capture has to be closed before another one can
// start.
TEST_F(CpuGraph, NumaIsOffAndSilent) {
    testing::internal::CaptureStderr();
    nabla_numa_init(NABLA_NUMA_STRATEGY_DISTRIBUTE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(nabla_is_numa());
}

TEST_F(CpuGraph, AffinityMaskIsApplied) {
    cpu_set_t old_set;
    ASSERT_EQ(sched_getaffinity(0, sizeof(old_set), &old_set), 0);
    int first = -1;
    // The process may be allowed on only some CPUs, for example in a container, and CPU 0 need not
    // be among them. Taking the first allowed CPU gives the kernel a mask it can accept.
    for (int i = 0; i < CPU_SETSIZE && first < 0; i++) {
        if (CPU_ISSET(i, &old_set)) {
            first = i;
        }
    }
    ASSERT_GE(first, 0);

    bool mask[NABLA_MAX_N_THREADS] = {};
    mask[first] = true;
    EXPECT_TRUE(nabla_thread_set_affinity(mask));
    cpu_set_t now;
    ASSERT_EQ(sched_getaffinity(0, sizeof(now), &now), 0);
    EXPECT_EQ(CPU_COUNT(&now), 1);
    EXPECT_TRUE(CPU_ISSET(first, &now));

    // Pid 0 means the calling thread, and threads created later inherit its mask. Without this
    // line the tests that follow would run their teams on one CPU.
    ASSERT_EQ(sched_setaffinity(0, sizeof(old_set), &old_set), 0);
}

//
// Fusion of RMS_NORM followed by MUL
//

struct fusion_graph {
    ctx_ptr        ctx;
    nabla_cgraph * graph = nullptr;
    // Position of the RMS_NORM in graph->nodes; -1 until the search in build_fusion_graph finds
    // it.
    int            norm_index = -1;
};

enum fusion_variant {
    FUSE_PLAIN,
    FUSE_SECOND_READER,   // the norm's result is read by another node too
    FUSE_NORM_IS_OUTPUT,  // the norm's result is a graph output
    FUSE_BROADCAST_COL,   // the other MUL operand has a different ne[0]
    FUSE_F16_OTHER,       // the other MUL operand is not f32
    FUSE_NORM_IS_SECOND,  // MUL reads the norm through src[1]
    FUSE_NORM_RESHAPES,   // the norm node's shape is not its input's
};

// Each variant differs from the plain pair in one respect, so a refusal can be traced to one
// condition. The graph is only inspected, never computed, hence the context without data.
void build_fusion_graph(fusion_graph & fg, fusion_variant v) {
    fg.ctx = make_ctx(true);
    nabla_context * c = fg.ctx.get();
    nabla_tensor * x    = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 64, 3);
    nabla_tensor * norm = nullptr;
    if (v == FUSE_NORM_RESHAPES) {
        // The norm gets a 64 x 3 result from a 64 x 6 input, a mismatch nabla_rms_norm is not
        // asked to build, so the node is made by hand.
        nabla_tensor * tall = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 64, 6);
        norm = make_node(c, NABLA_OP_RMS_NORM, NABLA_TYPE_F32, { 64, 3 }, { tall });
    } else {
        norm = nabla_rms_norm(c, x, 1e-6f);
    }
    nabla_tensor * w    = nullptr;
    switch (v) {
        // With ne[0] = 1 this operand has a single value for each row, which MUL would have to
        // repeat across 64 columns.
        case FUSE_BROADCAST_COL: w = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 1, 3); break;
        case FUSE_F16_OTHER:     w = nabla_new_tensor_1d(c, NABLA_TYPE_F16, 64); break;
        default:                 w = nabla_new_tensor_1d(c, NABLA_TYPE_F32, 64); break;
    }
    nabla_tensor * mul = nullptr;
    if (v == FUSE_F16_OTHER) {
        // built by hand: the type mix is what the fusion must refuse
        mul = make_node(c, NABLA_OP_MUL, NABLA_TYPE_F32, { 64, 3 }, { norm, w });
    } else if (v == FUSE_NORM_IS_SECOND) {
        nabla_tensor * full = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 64, 3);
        mul = nabla_mul(c, full, norm);
    } else {
        mul = nabla_mul(c, norm, w);
    }
    if (v == FUSE_NORM_IS_OUTPUT) {
        nabla_set_output(norm);
    }
    std::vector<nabla_tensor *> outs = { mul };
    if (v == FUSE_SECOND_READER) {
        // The ADD is expanded after the MUL, so the nodes are still RMS_NORM, MUL, ADD. The pair
        // stays adjacent, and only the second reader of the norm's result can stop the fusion.
        outs.push_back(nabla_add(c, norm, x));
    }
    fg.graph = graph_of(c, outs);
    for (int i = 0; i < fg.graph->n_nodes; i++) {
        if (fg.graph->nodes[i] == norm) {
            fg.norm_index = i;
        }
    }
}

// Fusing leaves no separate step for the norm's own result, so it must be refused when something
// else needs that result. The remaining refusals cover the global switch, reference kernels and
// operands whose shape or type differs from the plain pair.
TEST_F(CpuGraph, FusionSwitchAndBlockingConditions) {
    struct fcase {
        const char *   what;
        fusion_variant v;
        bool           disabled;
        bool           use_ref;
        bool           expect;
    };
    const fcase cases[] = {
        { "plain pair fuses", FUSE_PLAIN, false, false, true },
        { "MUL reading the norm as src1 fuses", FUSE_NORM_IS_SECOND, false, false, true },
        { "switch off", FUSE_PLAIN, true, false, false },
        { "reference kernels", FUSE_PLAIN, false, true, false },
        { "norm read twice", FUSE_SECOND_READER, false, false, false },
        { "norm is an output", FUSE_NORM_IS_OUTPUT, false, false, false },
        { "other operand of another width", FUSE_BROADCAST_COL, false, false, false },
        { "other operand not f32", FUSE_F16_OTHER, false, false, false },
        { "norm of another shape than its input", FUSE_NORM_RESHAPES, false, false, false },
    };
    for (const fcase & fc : cases) {
        SCOPED_TRACE(fc.what);
        fusion_graph fg;
        build_fusion_graph(fg, fc.v);
        ASSERT_GE(fg.norm_index, 0);
        // The pair needs a node after the norm. Without one, a refusal would only mean the end of
        // the graph and prove nothing about the condition under test.
        ASSERT_LT(fg.norm_index + 1, fg.graph->n_nodes);
        nabla_cpu_disable_fusion = fc.disabled;
        EXPECT_EQ(nabla_cpu_rms_norm_mul_fusable(fg.graph, fg.norm_index, fc.use_ref), fc.expect);
    }
}

// The same small graph is computed with fusion on and then off, each time with its own pool and
// context. The fused run must show one barrier for each worker where the separate nodes show two,
// and the MUL output must agree to the last bit.
TEST_F(CpuGraph, FusedPairRunsAsOneNodeWithOneBarrierLess) {
    // the node loop's side of the fusion: one call, one barrier fewer, the same MUL result
    std::vector<float> results[2];
    for (int disabled = 0; disabled < 2; disabled++) {
        SCOPED_TRACE(disabled ? "fusion off" : "fusion on");
        nabla_cpu_disable_fusion = disabled != 0;
        pool_ptr pool = make_pool(3);
        ctx_ptr ctx = make_ctx(false);
        nabla_tensor * x = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, 64, 5);
        nabla_tensor * w = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, 64);
        for (int i = 0; i < 64 * 5; i++) {
            ((float *) x->data)[i] = (float) ((i * 37) % 23) - 11.0f;
        }
        for (int i = 0; i < 64; i++) {
            ((float *) w->data)[i] = 0.25f * (float) (i % 7) - 0.5f;
        }
        nabla_tensor * norm = nabla_rms_norm(ctx.get(), x, 1e-5f);
        nabla_tensor * mul  = nabla_mul(ctx.get(), norm, w);
        nabla_cgraph * g = graph_of(ctx.get(), { mul });
        ASSERT_EQ(g->n_nodes, 2);
        ASSERT_EQ(nabla_cpu_rms_norm_mul_fusable(g, 0, false), disabled == 0);

        nabla_cplan plan = nabla_graph_plan(g, 3, pool.get());
        // The 64 extra bytes keep the vector non-empty, so data() gives a real buffer even for a
        // plan without scratch.
        std::vector<uint8_t> work(plan.work_size + 64);
        plan.work_data = work.data();
        const std::vector<int64_t> before = barrier_counts(pool.get());
        ASSERT_EQ(nabla_graph_compute(g, &plan), 0);
        const std::vector<int64_t> after = barrier_counts(pool.get());
        for (int j = 0; j < plan.n_threads; j++) {
            EXPECT_EQ(after[j] - before[j], disabled ? 2 : 1);
        }
        // The context is destroyed at the end of the iteration, so the result is copied out before
        // its memory goes.
        results[disabled].assign((float *) mul->data, (float *) mul->data + 64 * 5);
    }
    EXPECT_EQ(memcmp(results[0].data(), results[1].data(), results[0].size() * sizeof(float)), 0);
}

// nabla_can_fuse is the general check below the RMS_NORM + MUL decision. It has to reject a wrong
// op sequence, a sequence longer than the rest of the graph and a pair that is not linked by data.
TEST_F(CpuGraph, CanFuseChecksOpsOrderAndRange) {
    fusion_graph fg;
    build_fusion_graph(fg, FUSE_PLAIN);
    const int i = fg.norm_index;
    const nabla_op good[2]  = { NABLA_OP_RMS_NORM, NABLA_OP_MUL };
    const nabla_op wrong[2] = { NABLA_OP_RMS_NORM, NABLA_OP_ADD };
    EXPECT_TRUE(nabla_can_fuse(fg.graph, i, good, 2));
    EXPECT_FALSE(nabla_can_fuse(fg.graph, i, wrong, 2));
    // From the last node a sequence of two would need an index equal to n_nodes, so the range has
    // to be checked before the ops are read.
    EXPECT_FALSE(nabla_can_fuse(fg.graph, fg.graph->n_nodes - 1, good, 2));   // runs past the end

    // a view of a graph shares the parent's use counts
    nabla_cgraph view = nabla_graph_view(fg.graph, i, i + 2);
    // Index 0 of the view is node i of the graph. Without the parent's use counts the view could
    // not tell that the norm has a single reader.
    EXPECT_TRUE(nabla_can_fuse(&view, 0, good, 2));

    // the second node must consume the first
    nabla_tensor * mul = fg.graph->nodes[i + 1];
    nabla_tensor * saved = mul->src[0];
    // MUL now reads w through both sources. The ops and their order still match, so only the link
    // between the two nodes can make the check fail.
    mul->src[0] = mul->src[1];
    EXPECT_FALSE(nabla_can_fuse(fg.graph, i, good, 2));
    mul->src[0] = saved;
}

//
// Groups of small nodes: a run of small nodes is one phase that one thread computes in graph
// order; every result is the bits of the same nodes computed a phase a node, or on one thread.
//

struct small_graph {
    ctx_ptr ctx;
    nabla_cgraph * graph = nullptr;
    // The same list is what the graph is expanded from, and its buffers are overwritten before
    // each run. Norm results that a fusion may absorb are left out by the builders.
    std::vector<nabla_tensor *> outs;   // compared bit for bit
};

// Values depend only on index and seed, so each build gives the same bits. The unsigned product
// wraps around, and h % 2001 maps to -1 to 1 in steps of 0.001: for i = 0 and seed 1, h is
// 2654476264, the remainder 1690 and the value 0.69. Data is written as float, so t has to be F32.
nabla_tensor * filled(nabla_context * c, nabla_type t, std::vector<int64_t> ne, uint32_t seed) {
    nabla_tensor * x = nabla_new_tensor(c, t, (int) ne.size(), ne.data());
    for (int64_t i = 0; i < nabla_nelements(x); i++) {
        const uint32_t h = (uint32_t) (i + 1) * 2654435761u + seed * 40503u;
        ((float *) x->data)[i] = (float) (h % 2001) / 1000.0f - 1.0f;
    }
    return x;
}

struct small_case {
    const char * what;
    int phases_one_a_node;   // phases of the graph with every node a phase (fusions as the loop has them)
    int phases_grouped;
    std::function<void(small_graph &)> build;
};

// An FFN of a row of 512 with f16 weights: gate and up products of 1000, their GLU, the down product.
std::function<void(small_graph &)> ffn_with(nabla_tensor * (*glu)(nabla_context *, nabla_tensor *, nabla_tensor *) ) {
    // Only the GLU builder differs between the FFN cases, so it is captured by value and the rest
    // is shared. Without grouping there are three phases: gate with up, the GLU, the down product.
    // With grouping the GLU joins the first phase and two remain.
    return [glu](small_graph & g) {
        nabla_context * c = g.ctx.get();
        nabla_tensor * x = filled(c, NABLA_TYPE_F32, {512}, 22);
        nabla_tensor * w[3];
        for (int k = 0; k < 3; k++) {
            // ne[0] of a weight is the input width and ne[1] the output width: gate and up go from
            // 512 to 1000, and down goes back from 1000 to 512.
            w[k] = nabla_new_tensor_2d(c, NABLA_TYPE_F16, k < 2 ? 512 : 1000, k < 2 ? 1000 : 512);
            for (int64_t i = 0; i < nabla_nelements(w[k]); i++) {
                ((nabla_fp16_t *) w[k]->data)[i] =
                    nabla_fp32_to_fp16((float) ((i * (7919 + 2 * k)) % 61 - 30) / 256.0f);
            }
        }
        nabla_tensor * gate = nabla_mul_mat(c, w[0], x);
        nabla_tensor * up = nabla_mul_mat(c, w[1], x);
        nabla_tensor * act = glu(c, gate, up);
        g.outs = {gate, up, act, nabla_mul_mat(c, w[2], act)};
    };
}

// Two layers of: an FFN (gate and up with their SWIGLU, the down product), the residual ADD as the
// down product's tail, then a plain product of the sum. The loop forms each phase while the one
// before it ends, in one of two slots taken in turn, so every slot holds a phase with a GLU, one
// with a tail and one with neither in turn: nothing of one may be left in the next.
void ffn_layers(small_graph & g) {
    // A layer is five phases without grouping: gate with up, GLU, down, ADD, product. Grouped it
    // is three, so two layers count 10 and 6. With two slots A and B, layer one uses A, B, A and
    // layer two B, A, B: slot A holds a GLU phase, a plain product and a phase with a tail, and
    // slot B a tail, a GLU and a plain product.
    nabla_context * c = g.ctx.get();
    nabla_tensor * h = filled(c, NABLA_TYPE_F32, {512}, 30);
    for (int layer = 0; layer < 2; layer++) {
        nabla_tensor * w[4];
        for (int k = 0; k < 4; k++) {
            const int64_t in = k == 2 ? 1000 : 512;
            const int64_t out = k < 2 ? 1000 : 512;
            w[k] = nabla_new_tensor_2d(c, NABLA_TYPE_F16, in, out);
            for (int64_t i = 0; i < nabla_nelements(w[k]); i++) {
                ((nabla_fp16_t *) w[k]->data)[i] =
                    nabla_fp32_to_fp16((float) ((i * (7919 + 2 * k + 17 * layer)) % 61 - 30) / 512.0f);
            }
        }
        nabla_tensor * gate = nabla_mul_mat(c, w[0], h);
        nabla_tensor * up = nabla_mul_mat(c, w[1], h);
        nabla_tensor * act = nabla_swiglu_split(c, gate, up);
        nabla_tensor * down = nabla_mul_mat(c, w[2], act);
        nabla_tensor * sum = nabla_add(c, down, h);
        // The product becomes the input of the next layer, so a wrong bit in layer one also
        // spreads into all outputs of layer two.
        h = nabla_mul_mat(c, w[3], sum);
        g.outs.insert(g.outs.end(), {gate, up, act, down, sum, h});
    }
}

// Each graph is computed at five team sizes, first one phase a node and then grouped. The first
// run of all, on one thread without groups, is the reference, and the other nine must match it bit
// for bit. The barrier counts show that groups were really formed, which the bytes alone could not
// tell.
TEST_F(CpuGraph, SmallNodeGroupsGiveTheBitsOfAPhaseANode) {
    const std::vector<small_case> cases = {
        {"residual add, norm and its weight, then a product", 3, 2,
         [](small_graph & g) {
             // The norm and its MUL are fused in both modes, so the ungrouped count is three: ADD,
             // the fused pair, the product. Grouping puts the ADD and the pair into one phase.
             nabla_context * c = g.ctx.get();
             nabla_tensor * add =
                 nabla_add(c, filled(c, NABLA_TYPE_F32, {2048}, 1), filled(c, NABLA_TYPE_F32, {2048}, 2));
             nabla_tensor * mul = nabla_mul(c, nabla_rms_norm(c, add, 1e-5f), filled(c, NABLA_TYPE_F32, {2048}, 3));
             nabla_tensor * p = nabla_mul_mat(c, filled(c, NABLA_TYPE_F32, {2048, 64}, 4), mul);
             g.outs = {add, mul, p};
         }},
        {"the small nodes after products are the products' tail", 5, 2,
         [](small_graph & g) {
             // Ungrouped there are five phases: product, ADD, fused norm and MUL, product, SCALE.
             // Grouped, the small nodes behind each product are computed within its phase, so only
             // the two products count.
             nabla_context * c = g.ctx.get();
             nabla_tensor * x = filled(c, NABLA_TYPE_F32, {2048}, 20);
             nabla_tensor * w = nabla_new_tensor_2d(c, NABLA_TYPE_F16, 2048, 2048);
             for (int64_t i = 0; i < nabla_nelements(w); i++) {
                 ((nabla_fp16_t *) w->data)[i] = nabla_fp32_to_fp16((float) ((i * 7919) % 61 - 30) / 512.0f);
             }
             nabla_tensor * p = nabla_mul_mat(c, w, x);
             nabla_tensor * add = nabla_add(c, p, x);
             nabla_tensor * mul = nabla_mul(c, nabla_rms_norm(c, add, 1e-5f), filled(c, NABLA_TYPE_F32, {2048}, 21));
             nabla_tensor * q = nabla_mul_mat(c, w, mul);
             nabla_tensor * s = nabla_scale(c, q, 0.5f);
             g.outs = {p, add, mul, q, s};
         }},
        // gate and up share a phase; the GLU of the two is computed chunk by chunk inside it
        {"an FFN's SWIGLU of its gate and up products", 3, 2, ffn_with(nabla_swiglu_split)},
        {"an FFN's quick GEGLU of its gate and up products", 3, 2, ffn_with(nabla_geglu_quick_split)},
        {"layers of FFN, residual and product: phases of every kind in each slot", 10, 6, ffn_layers},
        {"a long row the team converts a part a thread for its q8_0 products", 2, 1,
         [](small_graph & g) {
             nabla_context * c = g.ctx.get();
             nabla_tensor * x = filled(c, NABLA_TYPE_F32, {8192}, 40);
             nabla_tensor * w[2];
             for (int k = 0; k < 2; k++) {
                 w[k] = nabla_new_tensor_2d(c, NABLA_TYPE_Q8_0, 8192, 96 + 32 * k);
                 std::vector<float> v((size_t) nabla_nelements(w[k]));
                 for (size_t i = 0; i < v.size(); i++) {
                     // The remainder is cast to a signed type before 30 is subtracted; in size_t a
                     // remainder below 30 would wrap to a huge number.
                     v[i] = (float) ((int64_t) ((i * (size_t) (7919 + k)) % 61) - 30) / 64.0f;
                 }
                 // The weights are quantized in one call over all rows, which works because a row
                 // of 8192 is a whole number of 32-element blocks.
                 nabla_get_type_traits_cpu(NABLA_TYPE_Q8_0)->from_float(v.data(), w[k]->data, (int64_t) v.size());
             }
             // two products of the row in one phase, then one of a short row
             nabla_tensor * a = nabla_mul_mat(c, w[0], x);
             // Both products read the same long row and share a phase in either mode. The SCALE of
             // b has only 128 elements: alone it is the second phase, grouped it becomes the tail
             // of the products.
             nabla_tensor * b = nabla_mul_mat(c, w[1], x);
             g.outs = {a, b, nabla_scale(c, b, 0.5f)};
         }},
        {"rope of queries and keys, their rows into caches", 4, 1,
         [](small_graph & g) {
             nabla_context * c = g.ctx.get();
             nabla_tensor * pos = nabla_new_tensor_1d(c, NABLA_TYPE_I32, 1);
             ((int32_t *) pos->data)[0] = 37;
             nabla_tensor * rows = nabla_new_tensor_1d(c, NABLA_TYPE_I64, 1);
             ((int64_t *) rows->data)[0] = 5;
             nabla_tensor * q = nabla_rope_ext(c, filled(c, NABLA_TYPE_F32, {64, 32, 1}, 5), pos, nullptr, 64, 0, 4096,
                                               10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
             nabla_tensor * k = nabla_rope_ext(c, filled(c, NABLA_TYPE_F32, {64, 8, 1}, 6), pos, nullptr, 64, 0, 4096,
                                               10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
             // The rotated keys, 64 x 8, are reshaped to one row of 512 to fit the cache. The
             // reshape computes nothing and is not counted, so two ropes and two row writes make
             // four phases, and all four fit one group.
             nabla_tensor * ck =
                 nabla_set_rows(c, filled(c, NABLA_TYPE_F32, {512, 16}, 7), nabla_reshape_2d(c, k, 512, 1), rows);
             nabla_tensor * cv = nabla_set_rows(c, filled(c, NABLA_TYPE_F32, {512, 16}, 8),
                                                filled(c, NABLA_TYPE_F32, {512, 1}, 9), rows);
             g.outs = {q, k, ck, cv};
         }},
        {"a chain where every node reads the one before", 5, 1,
         [](small_graph & g) {
             nabla_context * c = g.ctx.get();
             nabla_tensor * x = filled(c, NABLA_TYPE_F32, {1000, 2}, 10);
             // Each result is the next node's input, so a group that ran its nodes out of graph
             // order, or on different threads without a barrier, would read the 0xff bytes left in
             // the buffers.
             nabla_tensor * a = nabla_scale(c, x, 0.75f);
             nabla_tensor * b = nabla_sub(c, a, filled(c, NABLA_TYPE_F32, {1000, 2}, 11));
             nabla_tensor * d = nabla_div(c, b, filled(c, NABLA_TYPE_F32, {1000, 2}, 12));
             nabla_tensor * e = nabla_norm(c, d, 1e-5f);
             nabla_tensor * f = nabla_cpy(c, e, nabla_new_tensor_2d(c, NABLA_TYPE_F16, 1000, 2));
             g.outs = {a, b, d, e, f};
         }},
        {"a node too large for one thread keeps its own phase", 3, 3,
         [](small_graph & g) {
             nabla_context * c = g.ctx.get();
             nabla_tensor * a =
                 nabla_add(c, filled(c, NABLA_TYPE_F32, {2048}, 13), filled(c, NABLA_TYPE_F32, {2048}, 14));
             // The 8192 elements put this SCALE over what one thread is given. It sits between the
             // two small ADDs in graph order, so they cannot share a group across it and the count
             // stays at three.
             nabla_tensor * big = nabla_scale(c, filled(c, NABLA_TYPE_F32, {8192}, 15), 2.0f);
             nabla_tensor * d = nabla_add(c, a, a);
             g.outs = {a, big, d};
         }},
        {"a group holds a bounded number of elements", 4, 2,
         [](small_graph & g) {
             nabla_context * c = g.ctx.get();
             // three of these fill a group
             nabla_tensor * x = filled(c, NABLA_TYPE_F32, {2048, 2}, 16);
             nabla_tensor * y = filled(c, NABLA_TYPE_F32, {2048, 2}, 17);
             // Each MUL has 4096 elements. The first three reach 12288 and close the group, and
             // the fourth starts a new one, hence four phases ungrouped and two grouped.
             nabla_tensor * a = nabla_mul(c, x, y);
             nabla_tensor * b = nabla_mul(c, a, y);
             nabla_tensor * d = nabla_mul(c, b, y);
             nabla_tensor * e = nabla_mul(c, d, y);
             g.outs = {a, b, d, e};
         }},
    };
    // The order matters: a team of 1 comes first because its ungrouped run supplies the reference
    // for the larger teams. One pool of 16 serves them all.
    const int teams[] = {1, 2, 3, 7, 16};
    pool_ptr pool = make_pool(16);
    for (const small_case & sc : cases) {
        SCOPED_TRACE(sc.what);
        small_graph g;
        g.ctx = make_ctx(false, 64 * 1024 * 1024);
        sc.build(g);
        g.graph = graph_of(g.ctx.get(), g.outs);
        std::vector<std::vector<uint8_t>> want;
        for (int team : teams) {
            for (int grouped = 0; grouped < 2; grouped++) {
                SCOPED_TRACE(testing::Message() << team << " threads" << (grouped ? ", grouped" : ", a phase a node"));
                // Set before planning and computing, so that both see the same mode.
                nabla_cpu_disable_small_groups = grouped == 0;
                nabla_cplan plan = nabla_graph_plan(g.graph, team, pool.get());
                ASSERT_EQ(plan.n_threads, team);
                std::vector<uint8_t> work(plan.work_size + 64);
                plan.work_data = work.data();
                for (nabla_tensor * t : g.outs) {   // nothing left from the computation before
                    // A node left out by the loop would otherwise show the correct bytes of the
                    // run before and pass.
                    memset(t->data, 0xff, nabla_nbytes(t));
                }
                const std::vector<int64_t> before = barrier_counts(pool.get());
                ASSERT_EQ(nabla_graph_compute(g.graph, &plan), 0);
                const std::vector<int64_t> after = barrier_counts(pool.get());
                if (team > 1) {   // a team's every thread passes the end of every phase
                    for (int j = 0; j < team; j++) {
                        // A lone thread is not held to a barrier count, so only teams of two and
                        // more are checked. Only the first team entries matter; the pool has 16.
                        EXPECT_EQ(after[j] - before[j], grouped ? sc.phases_grouped : sc.phases_one_a_node);
                    }
                }
                for (size_t k = 0; k < g.outs.size(); k++) {
                    const uint8_t * d = (const uint8_t *) g.outs[k]->data;
                    std::vector<uint8_t> got(d, d + nabla_nbytes(g.outs[k]));
                    // True only during the first run of each graph, when want is filled one output
                    // at a time.
                    if (want.size() <= k) {
                        want.push_back(got);   // one thread, nothing grouped
                    } else {
                        EXPECT_TRUE(got == want[k]) << "output " << k;
                    }
                }
            }
        }
    }
    nabla_cpu_disable_small_groups = false;
}

// A decode step's attention with its keys split among the team, as the node loop runs it: one
// phase, the writer of each head group's last key slice merging the group. Its bytes are those of
// the op's two halves (every share's slices, then every share's merge) run share by share on one
// thread with the same team size, at each team size; a wrong count of slices written, or a merge
// before the group's last slice, changes them.
TEST_F(CpuGraph, SplitAttentionMergedByItsLastSliceGivesTheBitsOfTwoHalves) {
    struct attention_case {
        const char * what;
        // heads over kv_heads gives the query heads that share one key head, which is the group
        // that gets merged: 32 over 8 is four in a group, and 4 over 1 puts all of them in a
        // single group.
        int64_t d, heads, kv_heads, streams, keys;
        int64_t live;   // keys the mask leaves (keys: no mask)
    };
    const attention_case cases[] = {
        {"grouped-query row over 256 keys", 64, 32, 8, 1, 256, 256},
        {"a short context: fewer slices than threads, heads in groups", 64, 32, 8, 1, 256, 70},
        {"a short context with a last block of fewer than 8 keys", 64, 32, 8, 1, 256, 131},
        {"a cache window filled to 200 keys", 64, 32, 8, 1, 256, 200},
        {"one key slice: groups merged without a count", 64, 32, 8, 1, 256, 16},
        {"one key head at a short context", 64, 16, 1, 1, 256, 100},
        {"many keys, one key head", 32, 4, 1, 1, 1500, 1500},
        {"three streams with caches of their own", 64, 8, 2, 3, 512, 300},
    };
    const int teams[] = {1, 2, 3, 7, 16};
    pool_ptr pool = make_pool(16);
    for (const attention_case & ac : cases) {
        SCOPED_TRACE(ac.what);
        ctx_ptr ctx = make_ctx(false, 64 * 1024 * 1024);
        nabla_context * c = ctx.get();
        // One query position, as in a decode step. The keys and values below have ac.keys
        // positions, and only kv_heads heads.
        nabla_tensor * q = filled(c, NABLA_TYPE_F32, {ac.d, 1, ac.heads, ac.streams}, 1);
        nabla_tensor * k = filled(c, NABLA_TYPE_F32, {ac.d, ac.keys, ac.kv_heads, ac.streams}, 2);
        nabla_tensor * v = filled(c, NABLA_TYPE_F32, {ac.d, ac.keys, ac.kv_heads, ac.streams}, 3);
        nabla_tensor * mask = nullptr;
        // A case where all keys are live is run without a mask, so both forms of the op are
        // covered.
        if (ac.live < ac.keys) {
            mask = nabla_new_tensor_4d(c, NABLA_TYPE_F16, ac.keys, 1, 1, ac.streams);
            for (int64_t s = 0; s < ac.streams; s++) {
                for (int64_t j = 0; j < ac.keys; j++) {   // each stream sees a window of its own
                    // Stream s sees the keys from 13 * s up to 13 * s + live. In the three-stream
                    // case these are 0 to 299, 13 to 312 and 26 to 325, so a stream using
                    // another's mask changes the result.
                    const bool live = j >= 13 * s && j < 13 * s + ac.live;
                    ((nabla_fp16_t *) mask->data)[s * ac.keys + j] = nabla_fp32_to_fp16(live ? 0.0f : -INFINITY);
                }
            }
        }
        nabla_tensor * out = nabla_flash_attn_ext(c, q, k, v, mask, 0.125f, 0.0f, 0.0f);
        nabla_cgraph * graph = graph_of(c, {out});
        for (int team : teams) {
            SCOPED_TRACE(testing::Message() << team << " threads");
            nabla_cplan plan = nabla_graph_plan(graph, team, pool.get());
            ASSERT_EQ(plan.n_threads, team);
            std::vector<uint8_t> work(plan.work_size + 64);
            plan.work_data = work.data();

            // the reference: both halves, share by share, from a counter preset to the team size
            nabla_compute_params p = {};
            p.nth = team;
            p.wsize = plan.work_size;
            p.wdata = plan.work_data;
            p.threadpool = pool.get();
            // Tells the op that the chunk counter has been set already. The shares run one after
            // another on this thread, so there is no team that could meet at a barrier around the
            // setting.
            p.chunk_preset = true;
            // The two checks make sure the case takes the path under test: the node loop sees a
            // single pass, and the op merges by its last slice.
            ASSERT_EQ(nabla_flash_attn_ext_passes(&p, out), 1);
            ASSERT_TRUE(nabla_flash_attn_ext_slices_merge(&p, out));
            memset(out->data, 0xff, nabla_nbytes(out));
            nabla_threadpool_chunk_set(pool.get(), team);
            // The pass is the outer loop, so all shares have written their slices before the first
            // share merges. On one thread this order does the work of a barrier between the
            // halves.
            for (int pass = 0; pass < 2; pass++) {
                for (p.ith = 0; p.ith < team; p.ith++) {
                    p.pass = pass;
                    nabla_flash_attn_ext_forward(&p, out);
                }
            }
            const uint8_t * d = (const uint8_t *) out->data;
            // A copy, because the rounds below write into the same tensor.
            const std::vector<uint8_t> want(d, d + nabla_nbytes(out));

            // Repeating on the same buffers catches a slice count that is not back at zero: the
            // next round would then merge a group too early or not at all.
            for (int round = 0; round < 3; round++) {   // the counts are zero again after each
                memset(out->data, 0xff, nabla_nbytes(out));
                memset(work.data(), 0xff, work.size());   // no records left from the reference
                const std::vector<int64_t> before = barrier_counts(pool.get());
                ASSERT_EQ(nabla_graph_compute(graph, &plan), 0);
                const std::vector<int64_t> after = barrier_counts(pool.get());
                if (team > 1) {   // one phase: no end between the slices and their merge
                    for (int j = 0; j < team; j++) {
                        EXPECT_EQ(after[j] - before[j], 1) << "thread " << j;
                    }
                }
                // d still points at the tensor's data, which each round filled with 0xff first, so
                // matching bytes must come from this computation.
                EXPECT_TRUE(std::vector<uint8_t>(d, d + nabla_nbytes(out)) == want) << "round " << round;
            }
        }
    }
}
}  // namespace
