// Waiting of the CPU thread team at the node barrier: a team member that is late (asleep inside a
// node) or a team that was idle for a long time must not change results, the number of barriers
// each thread passes, or where an abort stops the team; the barrier itself must order every write
// before it against every read after it, whether the waiters spun or slept.
#include "nabla.h"
#include "nabla-cpu.h"
#include "nabla-custom.h"
#include "nabla-alloc.h"
#include "nabla-backend.h"
#include "cpu/gemm/repack.h"
#include "cpu/phase-rescue.h"
#include "cpu/quant-dot/nabla-cpu-traits.h"
#include "cpu/team-fit.h"
#include "cpu/vec/nabla-cpu-impl.h"
#include "cpu/vec/nabla-cpu-tables.h"
#include "base/nabla-impl.h"

#include "cpu-test-util.h"
#include "op-harness.h"
#include "nabla-test-util.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using tarn_test::ctx_ptr;

struct pool_deleter {
    void operator()(nabla_threadpool * tp) const { nabla_threadpool_free(tp); }
};
using pool_ptr = std::unique_ptr<nabla_threadpool, pool_deleter>;

constexpr int kPoolThreads = 16;

pool_ptr make_pool(int n) {
    nabla_threadpool_params p = nabla_threadpool_params_default(n);
    return pool_ptr(nabla_threadpool_new(&p));
}

// Restores NABLA_CPU_SPIN_BARRIER as it was.
class spin_barrier_env {
public:
    explicit spin_barrier_env(bool on) {
        const char * v = getenv("NABLA_CPU_SPIN_BARRIER");
        had_ = v != nullptr;
        if (had_)
            old_ = v;
        setenv("NABLA_CPU_SPIN_BARRIER", on ? "1" : "0", 1);
    }
    ~spin_barrier_env() {
        if (had_)
            setenv("NABLA_CPU_SPIN_BARRIER", old_.c_str(), 1);
        else
            unsetenv("NABLA_CPU_SPIN_BARRIER");
    }

private:
    bool had_ = false;
    std::string old_;
};

//
// A graph: matrix product -> probe (may sleep) -> soft-max -> three probes. Every probe copies its
// source and records, per thread, that the thread ran it.
//

struct visit_log {
    std::mutex m;
    std::vector<std::vector<int>> by_thread = std::vector<std::vector<int>>(kPoolThreads);
};

struct probe_cfg {
    int id = 0;
    visit_log * log = nullptr;
    int sleeper = -1;   // thread that sleeps 5 ms in this node (-1: none)
};

void probe_fn(nabla_tensor * dst, int ith, int nth, void * userdata) {
    auto * p = static_cast<probe_cfg *>(userdata);
    if (ith == p->sleeper) {
        usleep(5000);
    }
    {
        std::lock_guard<std::mutex> lock(p->log->m);
        p->log->by_thread[ith].push_back(p->id);
    }
    const float * src = (const float *) dst->src[0]->data;
    float * out = (float *) dst->data;
    for (int64_t i = ith; i < nabla_nelements(dst); i += nth) {
        out[i] = src[i];
    }
}

struct wait_graph {
    ctx_ptr ctx;
    nabla_cgraph * gf = nullptr;
    nabla_tensor *mm = nullptr, *sm = nullptr, *last = nullptr;
    visit_log log;
    std::vector<probe_cfg> probes = std::vector<probe_cfg>(4);
    std::vector<int> probe_node;   // graph node index of each probe

    wait_graph() {
        ctx.reset(nabla_init({8u << 20, nullptr, false}));
        nabla_context * c = ctx.get();
        std::mt19937 g(11);
        std::uniform_real_distribution<float> ud(-1.0f, 1.0f);

        // q4_0 weights 256 x 64 (random codes, sane scales), 24 activation columns
        nabla_tensor * w = nabla_new_tensor_2d(c, NABLA_TYPE_Q4_0, 256, 64);
        uint8_t * wb = (uint8_t *) w->data;
        for (size_t i = 0; i < nabla_nbytes(w); ++i)
            wb[i] = (uint8_t) g();
        for (size_t off = 0; off < nabla_nbytes(w); off += nabla_type_size(NABLA_TYPE_Q4_0)) {
            for (int o : tarn_test::half_offsets(NABLA_TYPE_Q4_0)) {
                const nabla_fp16_t h = nabla_fp32_to_fp16(0.01f + 0.001f * (float) (off % 7));
                memcpy(wb + off + o, &h, 2);
            }
        }
        nabla_tensor * x = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 256, 24);
        for (int64_t i = 0; i < nabla_nelements(x); ++i)
            ((float *) x->data)[i] = ud(g);

        for (int p = 0; p < (int) probes.size(); ++p) {
            probes[p].id = p;
            probes[p].log = &log;
        }
        mm = nabla_mul_mat(c, w, x);
        nabla_tensor * t = custom(mm, 0);
        sm = nabla_soft_max(c, t);
        last = custom(custom(custom(sm, 1), 2), 3);
        gf = nabla_new_graph(c);
        nabla_graph_expand(gf, last);

        for (int p = 0; p < (int) probes.size(); ++p) {
            for (int i = 0; i < gf->n_nodes; ++i) {
                if (nabla_get_custom_params(gf->nodes[i]).userdata == &probes[p])
                    probe_node.push_back(i);
            }
        }
    }

    nabla_tensor * custom(nabla_tensor * src, int p) {
        return nabla_custom_4d(ctx.get(), NABLA_TYPE_F32, src->ne[0], src->ne[1], 1, 1, &src, 1, probe_fn, -1,
                               &probes[p]);
    }

    std::vector<uint8_t> bytes(const nabla_tensor * t) const {
        return std::vector<uint8_t>((const uint8_t *) t->data, (const uint8_t *) t->data + nabla_nbytes(t));
    }

    void clear_log() {
        for (auto & v : log.by_thread)
            v.clear();
    }
};

struct run_result {
    int status = -1;
    std::vector<int64_t> barriers;   // barrier calls per worker record during the run
};

run_result compute(wait_graph & wg, nabla_threadpool * pool, int n_threads, nabla_abort_callback abort_cb = nullptr,
                   void * abort_data = nullptr) {
    nabla_cplan plan = nabla_graph_plan(wg.gf, n_threads, pool);
    std::vector<uint8_t> work(plan.work_size + 64);
    plan.work_data = plan.work_size > 0 ? work.data() : nullptr;
    plan.abort_callback = abort_cb;
    plan.abort_callback_data = abort_data;

    run_result r;
    std::vector<int64_t> before;
    for (int j = 0; j < pool->n_threads; ++j)
        before.push_back(pool->workers[j].n_barriers.load());
    r.status = nabla_graph_compute(wg.gf, &plan);
    for (int j = 0; j < pool->n_threads; ++j)
        r.barriers.push_back(pool->workers[j].n_barriers.load() - before[j]);
    return r;
}

// Every thread of a team of n passed the same positive number of barriers; the others none.
void expect_even_barriers(const run_result & r, int n) {
    for (int j = 0; j < kPoolThreads; ++j) {
        if (j < n) {
            EXPECT_GT(r.barriers[j], 0) << "worker " << j;
            EXPECT_EQ(r.barriers[j], r.barriers[0]) << "worker " << j << " of " << n;
        } else {
            EXPECT_EQ(r.barriers[j], 0) << "worker " << j << " outside the team of " << n;
        }
    }
}

// These tests count what every thread of the team asked for did, so the team is not fitted to the
// machine's load (NABLA_CPU_FIT_TEAM=0) while they run.
class CpuBarrier : public ::testing::Test {
protected:
    void SetUp() override {
        nabla_cpu_init();
        omp_set_dynamic(0);
        setenv("NABLA_CPU_FIT_TEAM", "0", 1);
    }
    void TearDown() override { unsetenv("NABLA_CPU_FIT_TEAM"); }
};

struct team_case {
    int n_threads;
    int sleeper;   // -1: nobody sleeps; otherwise the thread that sleeps 5 ms in the probe node
    bool spin;     // the OpenMP run time's own barrier
};

TEST_F(CpuBarrier, SameBytesAndBarriersForEveryTeamAndLateMember) {
    const team_case cases[] = {
        {1, -1, false}, {3, -1, false}, {16, -1, false}, {1, 0, false}, {3, 0, false},  {3, 2, false},
        {16, 0, false}, {16, 7, false}, {16, 15, false}, {3, 1, true},  {16, 15, true},
    };
    wait_graph wg;
    pool_ptr pool = make_pool(kPoolThreads);
    ASSERT_NE(pool, nullptr);

    std::vector<uint8_t> mm_ref, sm_ref;
    for (const team_case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.n_threads << " threads, sleeper " << c.sleeper
                                        << (c.spin ? ", spinning barrier" : ""));
        spin_barrier_env env(c.spin);
        wg.probes[0].sleeper = c.sleeper;
        wg.clear_log();
        memset(wg.mm->data, 0, nabla_nbytes(wg.mm));
        memset(wg.sm->data, 0, nabla_nbytes(wg.sm));

        const run_result r = compute(wg, pool.get(), c.n_threads);
        ASSERT_EQ(r.status, 0);
        expect_even_barriers(r, c.n_threads);
        for (int j = 0; j < c.n_threads; ++j) {
            EXPECT_EQ(wg.log.by_thread[j], (std::vector<int>{0, 1, 2, 3})) << "thread " << j;
        }

        if (mm_ref.empty()) {
            mm_ref = wg.bytes(wg.mm);
            sm_ref = wg.bytes(wg.sm);
            continue;
        }
        EXPECT_TRUE(wg.bytes(wg.mm) == mm_ref) << "matrix product differs";
        EXPECT_TRUE(wg.bytes(wg.sm) == sm_ref) << "soft-max differs";
        EXPECT_TRUE(wg.bytes(wg.last) == sm_ref) << "probes must pass the soft-max through";
    }
}

struct abort_state {
    std::atomic<int> calls{0};
    int stop_after = 0;
};

bool abort_after(void * data) {
    auto * a = static_cast<abort_state *>(data);
    return ++a->calls >= a->stop_after;
}

TEST_F(CpuBarrier, AbortStopsEveryThreadAtTheSameNodeWithALateMember) {
    wait_graph wg;
    pool_ptr pool = make_pool(kPoolThreads);
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(wg.probe_node.size(), 4u);

    // stop after the sleeping probe, after the soft-max, and after the first plain probe
    for (int n_threads : {3, 16}) {
        for (int sleeper : {0, n_threads - 1}) {
            for (int stop_after : {wg.probe_node[0] + 1, wg.probe_node[1], wg.probe_node[1] + 1}) {
                SCOPED_TRACE(testing::Message() << n_threads << " threads, sleeper " << sleeper << ", stop after "
                                                << stop_after << " nodes");
                wg.probes[0].sleeper = sleeper;
                wg.clear_log();
                abort_state ab;
                ab.stop_after = stop_after;

                const run_result r = compute(wg, pool.get(), n_threads, abort_after, &ab);
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(ab.calls.load(), stop_after);
                expect_even_barriers(r, n_threads);

                std::vector<int> expect;
                for (int p = 0; p < 4; ++p) {
                    if (wg.probe_node[p] < stop_after)
                        expect.push_back(p);
                }
                for (int j = 0; j < n_threads; ++j) {
                    EXPECT_EQ(wg.log.by_thread[j], expect) << "thread " << j;
                }
            }
        }
    }
}

TEST_F(CpuBarrier, ComputesAfterIdlePausesShortAndLong) {
    constexpr int kTeam = 8;   // light enough for a busy test machine
    wait_graph wg;
    pool_ptr pool = make_pool(kPoolThreads);
    ASSERT_NE(pool, nullptr);

    wg.probes[0].sleeper = -1;
    ASSERT_EQ(compute(wg, pool.get(), 1).status, 0);
    const std::vector<uint8_t> ref = wg.bytes(wg.last);

    // mostly pauses below a millisecond, some of milliseconds (past any spinning), three of a
    // second (every team thread has gone to sleep)
    std::mt19937 g(5);
    std::vector<int> pause_us(200);
    for (int & p : pause_us) {
        const int r = (int) (g() % 100);
        p = r < 85 ? (int) (g() % 1000) : 2000 + (int) (g() % 18000);
    }
    for (int i : {40, 120, 199})
        pause_us[i] = 1000000;

    for (int i = 0; i < (int) pause_us.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "computation " << i << " after " << pause_us[i] << " us");
        usleep((useconds_t) pause_us[i]);
        wg.probes[0].sleeper = g() % 10 == 0 ? (int) (g() % kTeam) : -1;
        wg.clear_log();
        memset(wg.last->data, 0, nabla_nbytes(wg.last));

        const run_result r = compute(wg, pool.get(), kTeam);
        ASSERT_EQ(r.status, 0);
        expect_even_barriers(r, kTeam);
        ASSERT_TRUE(wg.bytes(wg.last) == ref);
    }
}

// A member that is late by more than a scheduler slice is what the team size reacts to: the first
// thread to arrive at that barrier counts a long wait; the spinning barrier of the run time is not
// watched.
TEST_F(CpuBarrier, LateMemberCountsLongWaits) {
    wait_graph wg;
    pool_ptr pool = make_pool(kPoolThreads);
    ASSERT_NE(pool, nullptr);
    for (int n_threads : {3, 16}) {
        SCOPED_TRACE(testing::Message() << n_threads << " threads");
        wg.probes[0].sleeper = n_threads - 1;
        const int64_t before = nabla_cpu_long_barrier_waits();
        constexpr int kRuns = 4;
        for (int i = 0; i < kRuns; ++i)
            ASSERT_EQ(compute(wg, pool.get(), n_threads).status, 0);
        EXPECT_GE(nabla_cpu_long_barrier_waits() - before, kRuns);
    }
    wg.probes[0].sleeper = -1;
}

// The barrier alone: each phase every thread publishes a value with relaxed stores, passes the
// barrier and must see every other thread's value of that phase; some phases have a thread that is
// late by far more than any spinning, so the others sleep.
TEST_F(CpuBarrier, OrdersWritesAcrossSpinningAndSleepingWaits) {
    constexpr int n = 8;
    for (bool spin : {false, true}) {
        const int phases = spin ? 200 : 1500;   // the run time's barrier is only checked for order
        SCOPED_TRACE(spin ? "spinning barrier" : "adaptive barrier");
        pool_ptr pool = make_pool(n);
        ASSERT_NE(pool, nullptr);
        pool->n_threads_cur.store(n);
        pool->barrier_spin = spin;

        std::vector<std::atomic<int>> slot(n);
        for (auto & s : slot)
            s.store(-1);
        std::atomic<int> errors{0}, team{0};

#pragma omp parallel num_threads(n)
        {
            const int ith = omp_get_thread_num();
#pragma omp single
            team = omp_get_num_threads();
            for (int ph = 0; ph < phases && team == n; ++ph) {
                if (ph % 100 == 37 && ith == ph % n) {
                    usleep(12000);   // past the spinning bound: the waiters sleep
                }
                slot[ith].store(ph, std::memory_order_relaxed);
                nabla_barrier(pool.get());
                for (int j = 0; j < n; ++j) {
                    if (slot[j].load(std::memory_order_relaxed) != ph)
                        errors++;
                }
                nabla_barrier(pool.get());   // nobody writes the next phase before all have read
            }
        }
        ASSERT_EQ(team.load(), n);
        EXPECT_EQ(errors.load(), 0);
        for (int j = 0; j < n; ++j)
            EXPECT_EQ(pool->workers[j].n_barriers.load(), 2 * phases);
    }
}

// q8_0 weights of random codes and a small scale.
nabla_tensor * q8_0_weights(nabla_context * c, std::mt19937 & g, int64_t k, int64_t rows, int64_t n_as = 1) {
    nabla_tensor * w = nabla_new_tensor_3d(c, NABLA_TYPE_Q8_0, k, rows, n_as);
    uint8_t * b = (uint8_t *) w->data;
    for (size_t i = 0; i < nabla_nbytes(w); ++i)
        b[i] = (uint8_t) g();
    const nabla_fp16_t h = nabla_fp32_to_fp16(0.01f);
    for (size_t off = 0; off < nabla_nbytes(w); off += nabla_type_size(NABLA_TYPE_Q8_0))
        memcpy(b + off, &h, 2);
    return w;
}

// The graph of out in the slot compute() reads (the rest of wait_graph is not used).
void set_graph(wait_graph & wg, nabla_context * c, nabla_tensor * out) {
    wg.gf = nabla_new_graph(c);
    nabla_graph_expand(wg.gf, out);
}

// A decode step's key/value cache for a row of 512: 8 query heads of 64 on 2 key/value heads, over
// 256 cached f16 keys, enough for the team to split the keys among itself.
struct decode_cache {
    nabla_tensor *k = nullptr, *v = nullptr;
};

decode_cache random_cache(nabla_context * c, uint64_t seed) {
    decode_cache kv;
    kv.k = nabla_new_tensor_3d(c, NABLA_TYPE_F16, 64, 256, 2);
    kv.v = nabla_new_tensor_3d(c, NABLA_TYPE_F16, 64, 256, 2);
    tarn_test::fill_random(kv.k, seed);
    tarn_test::fill_random(kv.v, seed + 1);
    return kv;
}

// n decode-like layers over the row t (a residual add after each product, and after attention
// over the cache when there is one), then a soft-max of a last product: the graphs of the tests of
// members kept off their cores.
nabla_tensor * layers_and_head(nabla_context * c, nabla_tensor * t, nabla_tensor * bias, nabla_tensor * w1,
                               nabla_tensor * w2, int n, const decode_cache * kv = nullptr) {
    for (int layer = 0; layer < n; ++layer) {
        nabla_tensor * h = nabla_rms_norm(c, nabla_add(c, t, bias), 1e-5f);
        h = nabla_mul_mat(c, w1, nabla_scale(c, nabla_mul(c, h, bias), 0.5f));
        t = nabla_add(c, t, h);
        if (kv != nullptr) {
            nabla_tensor * q = nabla_reshape_3d(c, nabla_rms_norm(c, t, 1e-5f), 64, 1, 8);
            nabla_tensor * a = nabla_flash_attn_ext(c, q, kv->k, kv->v, nullptr, 0.125f, 0.0f, 0.0f);
            t = nabla_add(c, t, nabla_reshape_1d(c, a, nabla_nelements(a)));
        }
    }
    return nabla_soft_max(c, nabla_mul_mat(c, w2, t));
}

// A row of 512, a bias row and two q8_0 weights (512 x 512 and 512 x 96), in a context of their own.
struct held_inputs {
    static constexpr int64_t k = 512;
    ctx_ptr ctx;
    nabla_context * c;
    nabla_tensor *x, *bias, *w1, *w2;
    explicit held_inputs(unsigned seed) : ctx(nabla_init({16u << 20, nullptr, false})), c(ctx.get()) {
        std::mt19937 g(seed);
        x = nabla_new_tensor_1d(c, NABLA_TYPE_F32, k);
        bias = nabla_new_tensor_1d(c, NABLA_TYPE_F32, k);
        tarn_test::fill_random(x, seed);
        tarn_test::fill_random(bias, seed + 1);
        w1 = q8_0_weights(c, g, k, k);
        w2 = q8_0_weights(c, g, k, 96);
    }
};

// q8_0 weights of k x rows, as q8_0_weights makes them, in the repacked buffer type, whose products
// of a step's few rows the node loop runs in chunks like those of one row.
struct repacked_q8_0 {
    ctx_ptr ctx;
    nabla_backend_buffer_t buf = nullptr;
    nabla_tensor * w = nullptr;
    repacked_q8_0(std::mt19937 & g, int64_t k, int64_t rows) : ctx(nabla_init({1u << 20, nullptr, true})) {
        w = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_Q8_0, k, rows);
        buf = nabla_backend_alloc_ctx_tensors_from_buft(ctx.get(), nabla_repack_buffer_type());
        ctx_ptr plain(nabla_init({nabla_row_size(NABLA_TYPE_Q8_0, k) * (size_t) rows + 4096, nullptr, false}));
        const nabla_tensor * src = q8_0_weights(plain.get(), g, k, rows);
        nabla_backend_tensor_set(w, src->data, 0, nabla_nbytes(src));
    }
    ~repacked_q8_0() { nabla_backend_buffer_free(buf); }
};

// Whether out comes to hold `want` within 30 s while the team computes: a team that waited for a
// member held off its core never would.
bool completes_while_held(const wait_graph & wg, const nabla_tensor * out, const std::vector<uint8_t> & want) {
    for (int i = 0; i < 30000; ++i) {
        if (wg.bytes(out) == want)
            return true;
        usleep(1000);
    }
    return false;
}

// Products over a decode step's few activations (one column; one token's expert slots) convert
// them on every thread and take chunks from the counter the node loop preset, so they pass no
// barrier of their own; a product of many columns shares one conversion and keeps the barrier that
// orders it. The bytes equal those of one thread either way.
TEST_F(CpuBarrier, FewActivationsPassOnlyTheNodeBarriers) {
    ctx_ptr ctx(nabla_init({32u << 20, nullptr, false}));
    nabla_context * c = ctx.get();
    std::mt19937 g(5);
    std::uniform_real_distribution<float> ud(-1.0f, 1.0f);
    constexpr int64_t k = 256;
    nabla_tensor * w1 = q8_0_weights(c, g, k, k);
    nabla_tensor * w2 = q8_0_weights(c, g, k, k);
    nabla_tensor * experts = q8_0_weights(c, g, k, k, 8);
    nabla_tensor * ids = nabla_new_tensor_2d(c, NABLA_TYPE_I32, 2, 1);
    ((int32_t *) ids->data)[0] = 5;
    ((int32_t *) ids->data)[1] = 2;
    nabla_tensor * x = nabla_new_tensor_2d(c, NABLA_TYPE_F32, k, 1);
    nabla_tensor * xs = nabla_new_tensor_2d(c, NABLA_TYPE_F32, k, 80);   // past the per-thread copies
    for (nabla_tensor * t : {x, xs})
        for (int64_t i = 0; i < nabla_nelements(t); ++i)
            ((float *) t->data)[i] = ud(g);

    // four nodes: product, product, expert product (two slots), product of both slots
    nabla_tensor * y2 = nabla_mul_mat(c, w2, nabla_mul_mat(c, w1, x));
    nabla_tensor * y3 = nabla_mul_mat_id(c, experts, nabla_reshape_3d(c, y2, k, 1, 1), ids);
    nabla_tensor * y4 = nabla_mul_mat(c, w1, y3);
    nabla_tensor * many = nabla_mul_mat(c, w2, xs);

    struct graph_case {
        const char * name;
        nabla_tensor * out;
        int64_t barriers;   // per team member, the final one included
    } cases[] = {{"decode chain", y4, 4}, {"many columns", many, 2}};

    pool_ptr pool = make_pool(kPoolThreads);
    ASSERT_NE(pool, nullptr);
    for (const graph_case & gc : cases) {
        SCOPED_TRACE(gc.name);
        wait_graph wg;   // only its graph slot is used: compute() reads wg.gf
        wg.gf = nabla_new_graph(c);
        nabla_graph_expand(wg.gf, gc.out);
        std::vector<uint8_t> one;
        for (int n_threads : {1, kPoolThreads}) {
            memset(gc.out->data, 0xFF, nabla_nbytes(gc.out));
            const run_result r = compute(wg, pool.get(), n_threads);
            ASSERT_EQ(r.status, 0);
            std::vector<uint8_t> got((const uint8_t *) gc.out->data,
                                     (const uint8_t *) gc.out->data + nabla_nbytes(gc.out));
            if (n_threads == 1) {
                one = got;
                continue;
            }
            EXPECT_TRUE(got == one) << "differs from one thread";
            for (int j = 0; j < n_threads; ++j)
                EXPECT_EQ(r.barriers[j], gc.barriers) << "worker " << j;
        }
    }
}

// A team member that the hypervisor or the scheduler keeps off its core between two nodes: held
// here by a signal whose handler blocks, after it finished its share of the first node (a probe
// whose other threads wait until it is held). Every later node splits its work by share alone (a
// decode step's attention in two phases of such shares), so the others compute its shares too and
// the graph's result is complete while it is still held; the bytes equal those of the team unheld,
// and every thread passes the same number of phase ends.
struct held_member {
    static int fd[2];
    static std::atomic<int> in_handler;
    static void handler(int) {
        in_handler.store(1);
        char ch;
        while (read(fd[0], &ch, 1) < 0 && errno == EINTR) {
        }
    }
};
int held_member::fd[2] = {-1, -1};
std::atomic<int> held_member::in_handler{0};

struct held_probe {
    int held = -1;
    std::atomic<pthread_t> held_tid{};
    std::atomic<int> held_done{0};
    std::atomic<int> go{0};
};

void held_probe_fn(nabla_tensor * dst, int ith, int nth, void * userdata) {
    auto * p = static_cast<held_probe *>(userdata);
    const float * src = (const float *) dst->src[0]->data;
    float * out = (float *) dst->data;
    for (int64_t i = ith; i < nabla_nelements(dst); i += nth) {
        out[i] = src[i];
    }
    if (ith == p->held) {
        p->held_tid.store(pthread_self());
        p->held_done.store(1);
        return;
    }
    while (p->go.load() == 0) {
        usleep(100);
    }
}

TEST_F(CpuBarrier, MemberHeldBetweenNodesHoldsNobodyUp) {
    constexpr int kTeam = 4;
    struct graph_case {
        const char * name;
        bool attention;   // a decode step's attention in each layer, its keys split among the team
    };
    for (const graph_case & gc : {graph_case{"products and adds", false}, graph_case{"with attention", true}}) {
        SCOPED_TRACE(gc.name);
        held_inputs in(9);
        nabla_context * c = in.c;
        const decode_cache kv = random_cache(c, 10);

        held_probe probe;
        nabla_tensor * src = in.x;
        nabla_tensor * t = nabla_custom_4d(c, NABLA_TYPE_F32, in.k, 1, 1, 1, &src, 1, held_probe_fn, -1, &probe);
        nabla_tensor * out = layers_and_head(c, t, in.bias, in.w1, in.w2, 6, gc.attention ? &kv : nullptr);
        wait_graph wg;
        set_graph(wg, c, out);

        pool_ptr pool = make_pool(kPoolThreads);
        ASSERT_NE(pool, nullptr);
        probe.held = -1;
        probe.go.store(1);
        // the key slices follow the team size, so attention's bytes are those of the same team
        // unheld; the rest gives one thread's bytes on any team
        ASSERT_EQ(compute(wg, pool.get(), gc.attention ? kTeam : 1).status, 0);
        const std::vector<uint8_t> want = wg.bytes(out);

        ASSERT_EQ(pipe(held_member::fd), 0);
        struct sigaction sa = {}, old = {};
        sa.sa_handler = held_member::handler;
        sigemptyset(&sa.sa_mask);
        ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

        for (int held : {0, kTeam - 1}) {
            SCOPED_TRACE(testing::Message() << "held thread " << held);
            probe.held = held;
            probe.held_done.store(0);
            probe.go.store(0);
            held_member::in_handler.store(0);
            memset(out->data, 0xFF, nabla_nbytes(out));

            run_result r;
            std::thread team([&] { r = compute(wg, pool.get(), kTeam); });
            while (probe.held_done.load() == 0) {
                usleep(100);
            }
            usleep(100000);   // it has left the probe and waits for the others
            ASSERT_EQ(pthread_kill(probe.held_tid.load(), SIGUSR1), 0);
            while (held_member::in_handler.load() == 0) {
                usleep(100);
            }
            probe.go.store(1);

            EXPECT_TRUE(completes_while_held(wg, out, want)) << "the team waited for its held member";
            EXPECT_EQ(held_member::in_handler.load(), 1);
            ASSERT_EQ(write(held_member::fd[1], "x", 1), 1);
            team.join();

            ASSERT_EQ(r.status, 0);
            expect_even_barriers(r, kTeam);
            EXPECT_TRUE(wg.bytes(out) == want) << "differs from the unheld run";
        }
        sigaction(SIGUSR1, &old, nullptr);
        close(held_member::fd[0]);
        close(held_member::fd[1]);
    }
}

// A team member kept off its core in the middle of a product's chunk (held by the chunk hook until
// the test lets it go): the others compute that chunk again, so the graph's result completes while
// it is held, and the chunk it finishes late is not written: the product's output, added to in
// place by the node after it, keeps the bytes one thread gives. Held in its own first chunk, or in
// the first one it takes after that; thread 0 also resets the counters of the phase after. For one
// activation row, and for three (a step of three sequences, repacked weights computing every row
// of a chunk at once).
struct chunk_hold {
    static std::atomic<int> held;      // thread to hold (-1: none)
    static std::atomic<int> taken;     // 0: its first chunk; 1: the first it takes after it
    static std::atomic<int> holding;   // 1 while held
    static std::atomic<int> release;
    static void probe(int ith, int node, int64_t chunk) {
        if (ith != held.load() || node != 0 || (taken.load() == 0) != (chunk == ith)) {
            return;
        }
        int expected = ith;
        if (!held.compare_exchange_strong(expected, -1)) {
            return;
        }
        holding.store(1);
        while (release.load() == 0) {
            usleep(100);
        }
        holding.store(0);
    }
};
std::atomic<int> chunk_hold::held{-1};
std::atomic<int> chunk_hold::taken{0};
std::atomic<int> chunk_hold::holding{0};
std::atomic<int> chunk_hold::release{0};

TEST_F(CpuBarrier, MemberHeldInsideAProductChunkHoldsNobodyUp) {
    constexpr int kTeam = 4;
    struct graph_case {
        const char * what;
        bool glu;
        int64_t rows;   // activation rows
    };
    const graph_case cases[] = {
        {"a product", false, 1},
        {"gate and up with their GLU", true, 1},
        {"a product of three rows", false, 3},
        {"gate and up of three rows with their GLU", true, 3},
    };
    for (const graph_case & gc : cases) {
        SCOPED_TRACE(gc.what);
        held_inputs in(13);
        nabla_context * c = in.c;
        std::mt19937 g(29);
        // several rows: repacked weights, whose products of a step's rows run in chunks (a plain
        // product of several rows keeps share j on thread j, which the held thread never reaches)
        nabla_tensor * x = in.x;
        std::unique_ptr<repacked_q8_0> wa, wb, w1, w2;
        if (gc.rows > 1) {
            x = nabla_new_tensor_2d(c, NABLA_TYPE_F32, in.k, gc.rows);
            tarn_test::fill_random(x, 17);
            wa.reset(new repacked_q8_0(g, in.k, in.k));
            wb.reset(new repacked_q8_0(g, in.k, in.k));
            w1.reset(new repacked_q8_0(g, in.k, in.k));
            w2.reset(new repacked_q8_0(g, in.k, 96));
        }

        // the held product's output, then the same bytes added to in place; with the GLU the held
        // product is the gate, which the GLU computed in the gate and up phase reads before the add
        nabla_tensor * held_product = nabla_mul_mat(c, wa ? wa->w : in.w1, x);
        nabla_tensor * glu =
            gc.glu ? nabla_swiglu_split(c, held_product, nabla_mul_mat(c, wb ? wb->w : q8_0_weights(c, g, 512, 512), x))
                   : nullptr;
        nabla_tensor * first = nabla_add_inplace(c, held_product, x);
        nabla_tensor * out = layers_and_head(c, gc.glu ? nabla_add(c, glu, first) : first, in.bias, w1 ? w1->w : in.w1,
                                             w2 ? w2->w : in.w2, 4);
        wait_graph wg;
        set_graph(wg, c, out);

        pool_ptr pool = make_pool(kPoolThreads);
        ASSERT_NE(pool, nullptr);
        ASSERT_EQ(compute(wg, pool.get(), 1).status, 0);
        const std::vector<uint8_t> one = wg.bytes(out);
        const std::vector<uint8_t> one_first = wg.bytes(first);
        const std::vector<uint8_t> one_glu = gc.glu ? wg.bytes(glu) : std::vector<uint8_t>();

        nabla_cpu_rescue_probe.store(chunk_hold::probe);
        for (int held : {0, kTeam - 1}) {
            for (int taken : {0, 1}) {
                SCOPED_TRACE(testing::Message()
                             << "held thread " << held << (taken ? ", in a chunk it took" : ", in its first chunk"));
                // on a crowded machine the thread may come to the product after the others took its
                // chunks (nothing to hold then): run again until it is held
                bool was_held = false;
                for (int attempt = 0; attempt < 50 && !was_held; ++attempt) {
                    chunk_hold::release.store(0);
                    chunk_hold::taken.store(taken);
                    chunk_hold::held.store(held);
                    memset(out->data, 0xFF, nabla_nbytes(out));
                    if (gc.glu) {   // a GLU left from the run before would hide rows it did not compute
                        memset(glu->data, 0xFF, nabla_nbytes(glu));
                    }

                    run_result r;
                    std::atomic<int> finished{0};
                    std::thread team([&] {
                        r = compute(wg, pool.get(), kTeam);
                        finished.store(1);
                    });
                    while (chunk_hold::holding.load() == 0 && finished.load() == 0)
                        usleep(100);
                    was_held = chunk_hold::holding.load() == 1;
                    if (!was_held) {
                        chunk_hold::held.store(-1);
                        team.join();
                        ASSERT_EQ(r.status, 0);
                        EXPECT_TRUE(wg.bytes(out) == one) << "differs from one thread";
                        continue;
                    }

                    EXPECT_TRUE(completes_while_held(wg, out, one)) << "the team waited for its held member";
                    EXPECT_EQ(chunk_hold::holding.load(), 1);
                    chunk_hold::release.store(1);
                    team.join();

                    ASSERT_EQ(r.status, 0);
                    expect_even_barriers(r, kTeam);
                    EXPECT_TRUE(wg.bytes(out) == one) << "differs from one thread";
                    EXPECT_TRUE(wg.bytes(first) == one_first) << "the late chunk was written over the node after it";
                    if (gc.glu) {
                        EXPECT_TRUE(wg.bytes(glu) == one_glu) << "the late chunk's GLU was written";
                    }
                }
                EXPECT_TRUE(was_held) << "the hook never held the thread";
            }
        }
        chunk_hold::held.store(-1);
        nabla_cpu_rescue_probe.store(nullptr);

        // and the graph computes as before on the same pool
        ASSERT_EQ(compute(wg, pool.get(), kTeam).status, 0);
        EXPECT_TRUE(wg.bytes(out) == one);
    }
}

// The team fitted to the cores other processes leave free.
TEST(CpuTeamFit, RuleTable) {
    struct fit_case {
        int n_req, n_cpus;
        double others;
        int expect;
    } cases[] = {
        {16, 16, 0.0, 16}, {16, 16, 0.74, 16}, {16, 16, 0.75, 15}, {16, 16, 2.0, 14}, {16, 16, 1.9, 14},
        {8, 16, 2.0, 8},   {15, 16, 2.0, 14},  {16, 16, 16.0, 1},  {16, 16, 40.0, 1}, {1, 16, 15.0, 1},
        {4, 4, -1.0, 4},   {16, 16, NAN, 16},  {32, 16, 0.0, 32},  {32, 16, 1.0, 15},
    };
    for (const fit_case & c : cases) {
        EXPECT_EQ(nabla_cpu_fit_team(c.n_req, c.n_cpus, c.others), c.expect)
            << c.n_req << " asked, " << c.n_cpus << " cores, others " << c.others;
    }
}

// The team fitted to the graph's work: n_req threads only when they save more than the phases'
// meetings cost (1 us each).
TEST(CpuTeamFit, WorkRuleTable) {
    struct work_case {
        int n_req;
        double work_ns;
        int n_phases;
        int expect;
    } cases[] = {
        {4, 1e6, 100, 4},                      // 750 us saved against 100 us of meetings
        {4, 100e3, 100, 1},                    // 75 us saved against 100 us
        {2, 200e3, 100, 1},                    // even: one thread
        {2, 201e3, 100, 2}, {16, 0.0, 0, 1},   // nothing to compute
        {1, 1e9, 10, 1},    {8, 1e9, 0, 8},
    };
    for (const work_case & c : cases) {
        EXPECT_EQ(nabla_cpu_fit_team_to_work(c.n_req, c.work_ns, c.n_phases), c.expect)
            << c.n_req << " asked, " << c.work_ns << " ns over " << c.n_phases << " phases";
    }
}

// Restores NABLA_CPU_FIT_TEAM as it was.
class fit_team_env {
public:
    explicit fit_team_env(const char * value) {
        const char * v = getenv("NABLA_CPU_FIT_TEAM");
        had_ = v != nullptr;
        old_ = had_ ? v : "";
        setenv("NABLA_CPU_FIT_TEAM", value, 1);
    }
    ~fit_team_env() {
        if (had_) {
            setenv("NABLA_CPU_FIT_TEAM", old_.c_str(), 1);
        } else {
            unsetenv("NABLA_CPU_FIT_TEAM");
        }
    }

private:
    bool had_ = false;
    std::string old_;
};

// The threads the last graph computation was given.
int last_team(const std::function<void()> & compute) {
    int64_t s0 = 0, t0 = 0, s1 = 0, t1 = 0;
    nabla_cpu_team_totals(&s0, &t0);
    compute();
    nabla_cpu_team_totals(&s1, &t1);
    EXPECT_EQ(s1 - s0, 1);
    return (int) (t1 - t0);
}

// A chain of small additions runs on one thread when the team is fitted, on the team asked for
// when it is not; a large product's estimate is its multiply-adds, a view costs nothing.
TEST(CpuTeamFit, SmallGraphRunsOnOneThread) {
    ctx_ptr ctx(nabla_init({64u << 20, nullptr, false}));
    nabla_tensor * x = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, 64);
    memset(x->data, 0, nabla_nbytes(x));
    nabla_tensor * y = x;
    for (int i = 0; i < 20; i++) {
        y = nabla_add(ctx.get(), y, x);
    }
    nabla_cgraph * small = nabla_new_graph(ctx.get());
    nabla_graph_expand(small, y);

    nabla_tensor * w = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, 1024, 1024);
    nabla_tensor * a = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, 1024, 64);
    nabla_cgraph * large = nabla_new_graph(ctx.get());
    nabla_graph_expand(large, nabla_mul_mat(ctx.get(), w, nabla_view_2d(ctx.get(), a, 1024, 64, a->nb[1], 0)));

    double ns = 0.0;
    int phases = 0;
    nabla_cpu_graph_work(small, &ns, &phases);
    EXPECT_EQ(phases, 20);
    EXPECT_DOUBLE_EQ(ns, 20 * 64 * 0.5);
    nabla_cpu_graph_work(large, &ns, &phases);
    EXPECT_EQ(phases, 1);
    EXPECT_DOUBLE_EQ(ns, 1024.0 * 64 * 1024 / 25.0);

    pool_ptr pool = make_pool(4);
    const auto run = [&](nabla_cgraph * gf) {
        nabla_cplan plan = nabla_graph_plan(gf, 4, pool.get());
        std::vector<uint8_t> work(plan.work_size + 64);
        plan.work_data = plan.work_size > 0 ? work.data() : nullptr;
        ASSERT_EQ(nabla_graph_compute(gf, &plan), NABLA_STATUS_SUCCESS);
    };
    {
        const fit_team_env fitted("1");
        EXPECT_EQ(last_team([&] { run(small); }), 1);
    }
    {
        const fit_team_env kept("0");
        EXPECT_EQ(last_team([&] { run(small); }), 4);
        EXPECT_EQ(last_team([&] { run(large); }), 4);
    }
}

// The walk that stops once the team is decided decides as the whole walk does, for every team,
// and stops early only on a graph whose first nodes already pay for every meeting.
TEST(CpuTeamFit, WorkWalkStopsOnlyWhenDecided) {
    ctx_ptr ctx(nabla_init({64u << 20, nullptr, false}));
    // a product of a k x m f32 weight and one column, then n_adds small additions
    const auto product_then_adds = [&](int64_t k, int64_t m, int n_adds) {
        nabla_tensor * w = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, k, m);
        nabla_tensor * a = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, k);
        nabla_tensor * y = nabla_mul_mat(ctx.get(), w, a);
        for (int i = 0; i < n_adds; i++) {
            y = nabla_add(ctx.get(), y, y);
        }
        nabla_cgraph * g = nabla_new_graph(ctx.get());
        nabla_graph_expand(g, y);
        return g;
    };
    struct walk_case {
        const char * what;
        nabla_cgraph * graph;
        bool stops;
    } cases[] = {
        {"a large product first", product_then_adds(1024, 1024, 20), true},
        {"a product that pays for one meeting, not for the additions after it", product_then_adds(128, 64, 20), false},
        {"a product that pays for half the meetings", product_then_adds(128, 640, 20), false},
        {"small additions only", product_then_adds(8, 8, 30), false},
    };
    for (const walk_case & c : cases) {
        SCOPED_TRACE(c.what);
        double whole_ns = 0.0, short_ns = 0.0;
        int whole_phases = 0, short_phases = 0;
        nabla_cpu_graph_work(c.graph, &whole_ns, &whole_phases);
        nabla_cpu_graph_work(c.graph, &short_ns, &short_phases, true);
        EXPECT_EQ(short_ns < whole_ns, c.stops);
        EXPECT_GE(short_phases, whole_phases);
        for (int n : {1, 2, 3, 4, 16}) {
            EXPECT_EQ(nabla_cpu_fit_team_to_work(n, short_ns, short_phases),
                      nabla_cpu_fit_team_to_work(n, whole_ns, whole_phases))
                << n << " threads";
        }
    }
}

// The margin the team leaves free: steps of (time, long barrier waits in the sample period,
// others' busy cores) and the margin after each.
TEST(CpuTeamFit, MarginFollowsLongWaits) {
    constexpr int64_t ms = 1000 * 1000;
    constexpr int64_t hold = NABLA_CPU_TEAM_MARGIN_HOLD_NS;
    struct step {
        int64_t t;
        int64_t long_waits;
        double others;
        int expect;
    };
    struct margin_case {
        const char * what;
        std::vector<step> steps;
    } cases[] = {
        {"a few long waits are a hiccup", {{20 * ms, 1, 0.0, 0}, {40 * ms, 2, 0.0, 0}, {60 * ms, 0, 0.0, 0}}},
        {"crowding raises it up to the most", {{20 * ms, 3, 2.0, 1}, {40 * ms, 5, 2.0, 2}, {60 * ms, 9, 2.0, 2}}},
        {"much crowding raises it at once", {{20 * ms, 6, 2.0, 2}}},
        {"very much crowding stops at the most", {{20 * ms, 400, 2.0, 2}}},
        {"it stays while the load stays",
         {{20 * ms, 5, 2.0, 1}, {40 * ms, 0, 2.0, 1}, {20 * ms + hold - ms, 0, 1.5, 1}}},
        {"the load falling by most of a core gives it all back",
         {{20 * ms, 5, 3.0, 1}, {40 * ms, 5, 3.0, 2}, {60 * ms, 0, 2.5, 2}, {80 * ms, 0, 2.2, 0}}},
        {"a long quiet time gives back one core at a time",
         {{20 * ms, 5, 2.0, 1},
          {40 * ms, 5, 2.0, 2},
          {40 * ms + hold, 0, 2.0, 1},
          {40 * ms + hold + 20 * ms, 0, 2.0, 1},
          {40 * ms + 2 * hold, 0, 2.0, 0}}},
        {"crowding again after giving back", {{20 * ms, 4, 2.0, 1}, {40 * ms, 0, 1.0, 0}, {60 * ms, 3, 1.0, 1}}},
        {"long waits with nobody else busy are the hypervisor's",
         {{20 * ms, 400, 0.0, 0}, {40 * ms, 9, 0.3, 0}, {60 * ms, 6, 0.74, 0}}},
        {"others leaving give it all back", {{20 * ms, 6, 0.8, 2}, {40 * ms, 0, 0.7, 0}, {60 * ms, 30, 0.1, 0}}},
    };
    for (const margin_case & c : cases) {
        nabla_cpu_team_margin m;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const step & s = c.steps[i];
            nabla_cpu_team_margin_update(&m, s.t, s.long_waits, s.others);
            EXPECT_EQ(m.margin, s.expect) << c.what << ", step " << i;
        }
    }
}

// The whole decision over two readings of /proc/stat's first line 100 ms apart on 16 cores (160
// ticks), this process's CPU time between them and the long barrier waits of the period: the team
// for 16 threads asked for.
TEST(CpuTeamFit, DecisionOverReadings) {
    constexpr int64_t ms = 1000 * 1000;
    constexpr int64_t wall = 100 * ms;
    const char * start = "cpu  1000 0 500 100000 10 0 5 20 0 0\n";
    struct reading_case {
        const char * what;
        const char * after;
        double own_cores;   // our CPU time over the wall time
        int64_t long_waits;
        int expect;
    } cases[] = {
        {"idle, our team resting", "cpu  1001 0 501 100158 10 0 5 20 0 0", 0.0, 0, 16},
        {"idle, our team computing", "cpu  1156 0 504 100000 10 0 5 20 0 0", 16.0, 0, 16},
        {"idle with steal", "cpu  1110 0 502 100000 10 0 5 68 0 0", 11.2, 0, 16},
        {"steal counted in our own time", "cpu  1110 0 502 100000 10 0 5 68 0 0", 16.0, 0, 16},
        {"idle with long waits", "cpu  1156 0 504 100000 10 0 5 20 0 0", 16.0, 400, 16},
        {"idle with steal and long waits", "cpu  1100 0 500 100000 10 0 5 80 0 0", 10.0, 12, 16},
        {"noise and long waits", "cpu  1153 0 507 100000 10 0 5 20 0 0", 15.7, 9, 16},
        {"iowait is no load", "cpu  1080 0 500 100000 90 0 5 20 0 0", 8.0, 0, 16},
        {"our own other threads busy", "cpu  1150 0 510 100000 10 0 5 20 0 0", 16.0, 0, 16},
        {"one busy other", "cpu  1150 0 510 100000 10 0 5 20 0 0", 15.0, 0, 15},
        {"two busy others", "cpu  1150 0 510 100000 10 0 5 20 0 0", 14.0, 0, 14},
        {"two busy others, a member losing its core", "cpu  1150 0 510 100000 10 0 5 20 0 0", 14.0, 6, 12},
        {"two busy others on a resting machine", "cpu  1018 0 502 100140 10 0 5 20 0 0", 0.0, 0, 14},
        {"a busy other and steal", "cpu  1130 0 500 100000 10 0 5 50 0 0", 12.0, 0, 15},
    };
    nabla_cpu_times a;
    ASSERT_TRUE(nabla_cpu_parse_times(start, &a));
    for (const reading_case & c : cases) {
        nabla_cpu_times b;
        ASSERT_TRUE(nabla_cpu_parse_times(c.after, &b)) << c.what;
        ASSERT_EQ(b.total - a.total, 160u) << c.what;
        const double others = nabla_cpu_others_between(a, b, (int64_t) (c.own_cores * wall), wall, 16.0);
        nabla_cpu_team_margin m;
        nabla_cpu_team_margin_update(&m, 20 * ms, c.long_waits, others);
        EXPECT_EQ(nabla_cpu_fit_team(16, 16, others + m.margin), c.expect) << c.what << ": others " << others;
    }
}

// Per-CPU lines read like the machine-wide one; nothing else does.
TEST(CpuTeamFit, PerCpuLines) {
    struct line_case {
        const char * line;
        bool ok;
        uint64_t busy, total;
    } cases[] = {
        {"cpu0 10 1 5 100 4 0 2 3 0 0", true, 18, 125},
        {"cpu15 10 1 5 100", true, 16, 116},
        {"cpu  10 1 5 100 4 0 2 3 0 0", false, 0, 0},
        {"cpu 10 1 5 100", false, 0, 0},
        {"cpu7", false, 0, 0},
        {"cpu7 1 2", false, 0, 0},
        // lines are read in place in the whole text: one ends at its newline
        {"cpu3 10 1 5 100\ncpu4 1 1 1 1", true, 16, 116},
        {"cpu3 10 1 5 100 4\n0 2 3", true, 16, 120},
        {"cpu7 1 2 3\n4 5 6", false, 0, 0},
        {"cpu7 1\t2  3 4", true, 6, 10},
        {"cpux 1 2 3 4", false, 0, 0},
        {"intr 1 2 3 4", false, 0, 0},
    };
    for (const line_case & c : cases) {
        nabla_cpu_times t;
        ASSERT_EQ(nabla_cpu_parse_one_cpu_times(c.line, &t), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(t.busy, c.busy) << c.line;
            EXPECT_EQ(t.total, c.total) << c.line;
        }
    }
}

// The system probe's reading of /proc/stat holds the machine-wide line and one line for every
// CPU online, however many reads the text takes.
TEST(CpuTeamFit, SystemProbeReadsEveryOnlineCpu) {
    const nabla_cpu_load_probe p = nabla_cpu_system_load_probe();
    std::string text = "left over from an earlier reading";
    ASSERT_TRUE(p.read_stat(text));
    nabla_cpu_times all;
    ASSERT_TRUE(nabla_cpu_parse_times(text.c_str(), &all)) << text.substr(0, 80);
    int n = 0;
    for (size_t at = text.find('\n'); at != std::string::npos && at + 1 < text.size(); at = text.find('\n', at + 1)) {
        nabla_cpu_times one;
        if (!nabla_cpu_parse_one_cpu_times(text.c_str() + at + 1, &one)) {
            break;
        }
        EXPECT_LE(one.busy, one.total);
        n++;
    }
    EXPECT_EQ(n, p.n_cpus);
    EXPECT_GT(all.total, 0u);
}

// Per-CPU readings over T ticks each with busy[i] of them busy.
std::vector<nabla_cpu_times> cpu_span(uint64_t ticks, const std::vector<uint64_t> & busy) {
    std::vector<nabla_cpu_times> v(busy.size());
    for (size_t i = 0; i < busy.size(); ++i) {
        v[i].busy = busy[i];
        v[i].total = ticks;
    }
    return v;
}

// The spread against a simulation of tick sampling: each tick of CPU i lands on busy time with
// probability p_i; the standard deviation of the machine's busy cores over many trials.
TEST(CpuTeamFit, SamplingSpreadMatchesSimulatedTicks) {
    struct spread_case {
        const char * what;
        uint64_t ticks;
        std::vector<uint64_t> busy;
    } cases[] = {
        {"every CPU half busy", 10, std::vector<uint64_t>(16, 5)},
        {"a team resting now and then", 25, {20, 20, 22, 18, 20, 21, 19, 20, 24, 16, 20, 20, 23, 17, 20, 20}},
        {"two busy, the rest idle", 10, {10, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"two busy, the rest partly", 10, {10, 10, 3, 7, 5, 5, 2, 8, 4, 6, 5, 5, 1, 9, 5, 5}},
        {"a short sample", 2, std::vector<uint64_t>(16, 1)},
    };
    const nabla_cpu_times zero = {};
    for (const spread_case & c : cases) {
        const int n = (int) c.busy.size();
        const std::vector<nabla_cpu_times> a(c.busy.size(), zero);
        const std::vector<nabla_cpu_times> b = cpu_span(c.ticks, c.busy);
        const double spread = nabla_cpu_sampling_spread(a.data(), b.data(), n);
        std::mt19937_64 rng(7);
        constexpr int kTrials = 20000;
        double sum = 0.0, sum2 = 0.0;
        for (int trial = 0; trial < kTrials; ++trial) {
            uint64_t hits = 0;
            for (int i = 0; i < n; ++i) {
                std::binomial_distribution<uint64_t> ticks(c.ticks, (double) c.busy[i] / (double) c.ticks);
                hits += ticks(rng);
            }
            const double cores = (double) n * (double) hits / (double) (c.ticks * n);
            sum += cores;
            sum2 += cores * cores;
        }
        const double mean = sum / kTrials;
        const double sd = std::sqrt(std::max(0.0, sum2 / kTrials - mean * mean));
        EXPECT_NEAR(spread, sd, 0.03 * sd + 1e-9) << c.what;
    }
    // CPUs fully busy or fully idle are read exactly; readings that span no time say nothing
    const std::vector<nabla_cpu_times> a(4, zero);
    const std::vector<nabla_cpu_times> exact = cpu_span(10, {10, 0, 10, 0});
    EXPECT_EQ(nabla_cpu_sampling_spread(a.data(), exact.data(), 4), 0.0);
    EXPECT_EQ(nabla_cpu_sampling_spread(a.data(), a.data(), 4), 0.0);
    EXPECT_EQ(nabla_cpu_sampling_spread(a.data(), exact.data(), 0), 0.0);
}

// Two readings 100 ms apart on 16 cores (10 ticks each) and the team for 16 threads, with the
// others' cores counted as the sampler counts them.
TEST(CpuTeamFit, DecisionOverPerCpuReadings) {
    constexpr int64_t ms = 1000 * 1000;
    constexpr int64_t wall = 100 * ms;
    struct reading_case {
        const char * what;
        std::vector<uint64_t> busy;   // per CPU, of 10 ticks
        double own_cores;
        int expect;
    } cases[] = {
        // 92 busy ticks read as 9.2 cores, 1.2 more than our own 8.0: the ticks' luck
        {"idle, our team resting half the time", {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 8, 8, 8, 8}, 8.0, 16},
        {"idle, our team resting now and then", {9, 9, 9, 9, 10, 10, 10, 10, 9, 9, 9, 9, 10, 10, 10, 10}, 14.0, 16},
        {"idle, our team computing", std::vector<uint64_t>(16, 10), 16.0, 16},
        {"two busy others, our team computing", std::vector<uint64_t>(16, 10), 14.0, 14},
        {"two busy others on a resting machine", {10, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0.0, 14},
        {"three busy others, our team resting now and then",
         {10, 10, 10, 10, 10, 10, 10, 9, 9, 10, 10, 10, 10, 10, 9, 10},
         12.7,
         13},
        {"two busy others, our team resting half the time",
         {10, 10, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5},
         7.0,
         14},
    };
    const nabla_cpu_times zero = {};
    for (const reading_case & c : cases) {
        const std::vector<nabla_cpu_times> a(16, zero);
        const std::vector<nabla_cpu_times> b = cpu_span(10, c.busy);
        nabla_cpu_times wa, wb;
        for (const nabla_cpu_times & t : b) {
            wb.busy += t.busy;
            wb.total += t.total;
        }
        const double others = nabla_cpu_others_between(wa, wb, (int64_t) (c.own_cores * wall), wall, 16.0);
        ASSERT_GE(others, 0.0) << c.what;
        const double taken = nabla_cpu_others_counted(others, nabla_cpu_sampling_spread(a.data(), b.data(), 16));
        EXPECT_EQ(nabla_cpu_fit_team(16, 16, taken), c.expect)
            << c.what << ": others " << others << ", taken " << taken;
    }
}

// Others' cores as counted, given the sampling spread.
TEST(CpuTeamFit, OthersCountedAgainstTheSpread) {
    struct counted_case {
        double others, spread, expect;
    } cases[] = {
        {2.0, 0.0, 2.0}, {2.0, 0.6, 2.0}, {1.2, 0.6, 0.0},   {1.2, 0.2, 1.2}, {0.9, 0.1, 0.7}, {0.95, 0.1, 0.95},
        {0.5, 0.0, 0.5}, {0.0, 1.0, 0.0}, {-1.0, 0.5, -1.0}, {3.0, 1.2, 0.6}, {3.0, 1.1, 3.0},
    };
    for (const counted_case & c : cases) {
        EXPECT_NEAR(nabla_cpu_others_counted(c.others, c.spread), c.expect, 1e-12)
            << "others " << c.others << ", spread " << c.spread;
    }
}

// Lines that are not the machine-wide line, or readings that span no time, give no estimate.
TEST(CpuTeamFit, ReadingsThatSayNothing) {
    nabla_cpu_times t;
    EXPECT_FALSE(nabla_cpu_parse_times("cpu0 1 2 3 4 5 6 7 8 0 0", &t));
    EXPECT_FALSE(nabla_cpu_parse_times("intr 12345", &t));
    EXPECT_FALSE(nabla_cpu_parse_times("cpu  1 2 3", &t));
    EXPECT_FALSE(nabla_cpu_parse_times("cpu  1 2 3\n4", &t));
    ASSERT_TRUE(nabla_cpu_parse_times("cpu  1 2 3 4", &t));   // an old kernel's four fields
    EXPECT_EQ(t.busy, 6u);
    EXPECT_EQ(t.total, 10u);
    EXPECT_LT(nabla_cpu_others_between(t, t, 0, 100, 16.0), 0.0);
    nabla_cpu_times later = t;
    later.total += 16;
    later.busy += 16;
    EXPECT_LT(nabla_cpu_others_between(t, later, 0, 0, 16.0), 0.0);
    EXPECT_DOUBLE_EQ(nabla_cpu_others_between(t, later, 0, 100, 16.0), 16.0);
}

// A made-up machine of 16 CPUs read by a load sampler of its own: every 20 ms step each CPU spends
// its two 10 ms ticks as the pattern of the step says, one letter per CPU.
//   o ours, x another process's, i idle, s stolen by the hypervisor,
//   h one tick ours and one idle, S one tick ours and one stolen,
//   r ours 90% of the step, each tick landing on our time or on the rest at random
struct fake_machine {
    static constexpr int kCpus = 16;
    uint64_t user[kCpus] = {}, idle[kCpus] = {}, steal[kCpus] = {};
    int64_t t_ns = 0, self_ns = 0, waits = 0;
    bool self_has_steal = false;   // a kernel whose process clocks count stolen time as run time
    std::mt19937_64 rng{11};

    void step(const char * pattern, int64_t long_waits) {
        constexpr int64_t tick = 10 * 1000 * 1000;
        for (int c = 0; c < kCpus; ++c) {
            int ours = 0, other = 0, idl = 0, st = 0;
            switch (pattern[c]) {
                case 'o': ours = 2; break;
                case 'x': other = 2; break;
                case 'i': idl = 2; break;
                case 's': st = 2; break;
                case 'h': ours = idl = 1; break;
                case 'S': ours = st = 1; break;
                case 'r': {
                    const int busy = (int) std::binomial_distribution<int>(2, 0.9)(rng);
                    user[c] += (uint64_t) busy;
                    idle[c] += (uint64_t) (2 - busy);
                    self_ns += 18 * tick / 10;   // our clock reads the time itself, not the ticks
                    continue;
                }
                default: FAIL() << "pattern letter " << pattern[c];
            }
            user[c] += (uint64_t) (ours + other);
            idle[c] += (uint64_t) idl;
            steal[c] += (uint64_t) st;
            self_ns += (ours + (self_has_steal ? st : 0)) * tick;
        }
        t_ns += 2 * tick;
        waits += long_waits;
    }

    std::string stat() const {
        uint64_t u = 0, i = 0, st = 0;
        std::string per_cpu;
        for (int c = 0; c < kCpus; ++c) {
            u += user[c];
            i += idle[c];
            st += steal[c];
            per_cpu += "cpu" + std::to_string(c) + " " + std::to_string(user[c]) + " 0 0 " + std::to_string(idle[c]) +
                       " 0 0 0 " + std::to_string(steal[c]) + " 0 0\n";
        }
        return "cpu  " + std::to_string(u) + " 0 0 " + std::to_string(i) + " 0 0 0 " + std::to_string(st) + " 0 0\n" +
               per_cpu + "intr 1 2 3\n";
    }
};

fake_machine g_machine;
int g_stat_reads = 0;

nabla_cpu_load_probe fake_probe() {
    nabla_cpu_load_probe p;
    p.read_stat = [](std::string & text) {
        text = g_machine.stat();
        g_stat_reads++;
        return true;
    };
    p.now_ns = [] { return g_machine.t_ns; };
    p.self_cpu_ns = [] { return g_machine.self_ns; };
    p.long_waits = [] { return g_machine.waits; };
    p.n_cpus = fake_machine::kCpus;
    return p;
}

// The whole sampler over the made-up machine: phases of steps, and the team for 16 threads asked
// for after every step of the last phase once its first `settle` steps are past (the estimate
// spans 100 ms).
TEST(CpuTeamFit, SamplerOverMadeUpMachine) {
    struct phase {
        const char * pattern;
        int steps;
        int64_t long_waits;   // per step
    };
    struct sampler_case {
        const char * what;
        std::vector<phase> phases;
        bool self_has_steal;
        int settle;
        int expect;
    } cases[] = {
        {"idle, our team computing", {{"oooooooooooooooo", 30, 0}}, false, 0, 16},
        {"idle, half the time stolen", {{"SSSSSSSSSSSSSSSS", 30, 0}}, false, 0, 16},
        {"idle, half the time stolen and counted as ours", {{"SSSSSSSSSSSSSSSS", 30, 3}}, true, 0, 16},
        {"idle, the hypervisor stalling every CPU with long waits",
         {{"oooooooooooooooo", 2, 0},
          {"ssssssssssssssss", 1, 9},
          {"oooooooooooooooo", 3, 400},
          {"ssssssssoooooooo", 2, 6},
          {"oooooooooooooooo", 20, 5}},
         false,
         0,
         16},
        {"idle, some CPUs stolen for long", {{"sssssooooooooooo", 30, 6}}, false, 0, 16},
        {"idle, our team resting and stolen", {{"hShShShShShShShS", 30, 4}}, false, 0, 16},
        // a 20 ms reading of a team busy 90% of the time has all its 32 ticks busy once in 30
        {"idle, our team busy 90% of the time, ticks landing at random", {{"rrrrrrrrrrrrrrrr", 3000, 0}}, false, 0, 16},
        // the members it takes the cores of make a long wait at once
        {"a process of eight busy threads starts",
         {{"oooooooooooooooo", 10, 0}, {"xxxxxxxxoooooooo", 1, 1}, {"xxxxxxxxoooooooo", 10, 0}},
         false,
         0,
         8},
        // without one, a quiet machine's next reading is a window after the last
        {"a process of eight busy threads starts, no member losing its core",
         {{"oooooooooooooooo", 10, 0}, {"xxxxxxxxoooooooo", 10, 0}},
         false,
         5,
         8},
        {"two busy others", {{"xxoooooooooooooo", 30, 0}}, false, 6, 14},
        {"two busy others and steal", {{"xxSSSSSSSSSSSSSS", 30, 0}}, false, 6, 14},
        {"two busy others, a member losing its core", {{"xxoooooooooooooo", 30, 6}}, false, 6, 12},
        {"two busy others on a resting machine", {{"xxiiiiiiiiiiiiii", 30, 0}}, false, 6, 14},
        {"the others leave", {{"xxoooooooooooooo", 20, 6}, {"oooooooooooooooo", 30, 0}}, false, 8, 16},
    };
    for (const sampler_case & c : cases) {
        g_machine = fake_machine();
        g_machine.self_has_steal = c.self_has_steal;
        nabla_cpu_load_sampler sampler(fake_probe());
        sampler.team_size(16);   // the first reading
        for (size_t p = 0; p < c.phases.size(); ++p) {
            const phase & ph = c.phases[p];
            for (int i = 0; i < ph.steps; ++i) {
                g_machine.step(ph.pattern, ph.long_waits);
                const int team = sampler.team_size(16);
                if (p + 1 == c.phases.size() && i >= c.settle) {
                    EXPECT_EQ(team, c.expect) << c.what << ", phase " << p << ", step " << i;
                }
            }
        }
        // asking for fewer threads than are free keeps them all
        EXPECT_EQ(sampler.team_size(8), 8) << c.what;
    }
}

// Readings of a machine where nobody else runs come a window (five 20 ms steps) apart once five in
// a row saw it so; every 20 ms again from the first call after a long barrier wait, and while
// someone else is seen.
TEST(CpuTeamFit, QuietMachineIsReadEveryWindow) {
    struct row {
        const char * what;
        const char * pattern;
        int steps;
        int wait_at;   // the step whose call follows a long wait (-1: none)
        int reads;     // readings over the steps (after the first call's)
    } rows[] = {
        {"nobody else: five readings, then one a window", "oooooooooooooooo", 30, -1, 5 + 5},
        {"a long wait brings a reading at once", "oooooooooooooooo", 12, 11, 5 + 1 + 1},
        {"someone else: every step", "xxoooooooooooooo", 30, -1, 30},
    };
    for (const row & r : rows) {
        g_machine = fake_machine();
        nabla_cpu_load_sampler sampler(fake_probe());
        sampler.team_size(16);
        g_stat_reads = 0;
        for (int i = 0; i < r.steps; ++i) {
            g_machine.step(r.pattern, i == r.wait_at ? 1 : 0);
            sampler.team_size(16);
        }
        EXPECT_EQ(g_stat_reads, r.reads) << r.what;
    }
}

// The first readings of a process span less than the window: a team busy 90% of the time keeps
// all its threads there too, however the ticks land.
TEST(CpuTeamFit, FirstReadingsOfABusyTeam) {
    int shrunk = 0;
    for (uint64_t seed = 1; seed <= 300; ++seed) {
        g_machine = fake_machine();
        g_machine.rng.seed(seed);
        nabla_cpu_load_sampler sampler(fake_probe());
        sampler.team_size(16);
        for (int i = 0; i < 6; ++i) {
            g_machine.step("rrrrrrrrrrrrrrrr", 0);
            shrunk += sampler.team_size(16) != 16;
        }
    }
    EXPECT_EQ(shrunk, 0);
}

// Two processes that spin until killed must show as (about) two cores taken, whatever else the
// test machine runs: they only add to what others keep busy.
TEST(CpuTeamFit, SeesOtherProcessesBusy) {
    std::vector<pid_t> kids;
    for (int i = 0; i < 2; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);   // never outlive a test that died
            volatile uint64_t x = 0;
            for (;;)
                x = x + 1;
        }
        ASSERT_GT(pid, 0);
        kids.push_back(pid);
    }
    double most = 0.0;
    for (int i = 0; i < 30; ++i) {
        usleep(25000);
        most = std::max(most, nabla_cpu_others_busy_cores());
    }
    for (pid_t p : kids)
        kill(p, SIGKILL);
    for (pid_t p : kids)
        waitpid(p, nullptr, 0);
    EXPECT_GE(most, 1.5);
    EXPECT_LE(most, (double) sysconf(_SC_NPROCESSORS_ONLN) + 0.5);
}

// A thread held after it found a product phase open and before it copies the phase's row. The
// nodes after the phase write over that row (in place, as the graph allocator may place a later
// output there): the phase must not close while the thread copies, so the copy it makes is the
// row the phase read, and the team moves on only after it.
struct row_hold {
    static std::atomic<const nabla_tensor *> product;   // the phase whose row is held at
    static std::atomic<int> holding;                    // 0: nobody held yet; 1 held; 2 released
    static std::atomic<int> release;
    static std::atomic<int> moved_on;   // a thread computed a node after the row was written over
    static std::atomic<int> held;       // the held thread's share
    static std::atomic<int> held_copied, wrong_copies;
    static std::vector<uint8_t> row;   // the row's bytes when the phase starts
    static void probe(int ith, const nabla_tensor * node, const char * copy, size_t bytes) {
        if (node != product.load()) {
            return;
        }
        if (copy != nullptr) {
            if (ith == held.load()) {
                held_copied.fetch_add(1);
            }
            if (bytes != row.size() || memcmp(copy, row.data(), bytes) != 0) {
                wrong_copies.fetch_add(1);
            }
            return;
        }
        int expected = 0;   // the first thread there: it cannot have come late
        if (holding.compare_exchange_strong(expected, 1)) {
            held.store(ith);
            while (release.load() == 0) {
                usleep(100);
            }
            holding.store(2);
        }
    }
    static void copy_and_mark(nabla_tensor * dst, int ith, int nth, void *) {
        moved_on.store(1);
        const float * src = (const float *) dst->src[0]->data;
        for (int64_t i = ith; i < nabla_nelements(dst); i += nth) {
            ((float *) dst->data)[i] = src[i];
        }
    }
};
std::atomic<const nabla_tensor *> row_hold::product{nullptr};
std::atomic<int> row_hold::holding{0};
std::atomic<int> row_hold::release{0};
std::atomic<int> row_hold::moved_on{0};
std::atomic<int> row_hold::held{-1};
std::atomic<int> row_hold::held_copied{0};
std::atomic<int> row_hold::wrong_copies{0};
std::vector<uint8_t> row_hold::row;

TEST_F(CpuBarrier, ThreadLateToAProductRowCopiesTheRowThePhaseRead) {
    struct row_case {
        const char * what;
        nabla_type weights;
        int64_t k, m;   // the row's values; the first product's outputs
    };
    const row_case cases[] = {
        // f32 weights read the row as it is: the copy is the row's bytes
        {"f32 weights read the row as it is", NABLA_TYPE_F32, 512, 512},
        // a long row the team converts a part a thread: the held thread's part is the others' to
        // convert, and its own copy is still the whole row's conversion
        {"q8_0 weights of a long row converted a part a thread", NABLA_TYPE_Q8_0, 8192, 64},
    };
    constexpr int kTeam = 4;
    fit_team_env whole_team("0");
    for (const row_case & rc : cases) {
        SCOPED_TRACE(rc.what);
        const int64_t k = rc.k;
        ctx_ptr ctx(nabla_init({16u << 20, nullptr, false}));
        nabla_context * c = ctx.get();
        nabla_tensor * x = nabla_new_tensor_1d(c, NABLA_TYPE_F32, k);
        nabla_tensor * w1 = nabla_new_tensor_2d(c, rc.weights, k, rc.m);
        nabla_tensor * w2 = nabla_new_tensor_2d(c, rc.weights, rc.m, k);
        for (nabla_tensor * w : {w1, w2}) {   // quantized weights from random values
            std::vector<float> v((size_t) nabla_nelements(w));
            std::mt19937 gen(w == w1 ? 31 : 33);
            std::uniform_real_distribution<float> d(-1.0f, 1.0f);
            for (float & f : v)
                f = d(gen);
            nabla_get_type_traits_cpu(rc.weights)->from_float(v.data(), w->data, (int64_t) v.size());
        }
        std::vector<uint8_t> x0(nabla_nbytes(x));
        tarn_test::fill_random(x, 32);
        memcpy(x0.data(), x->data, x0.size());

        nabla_tensor * p = nabla_mul_mat(c, w1, x);
        nabla_tensor * q = nabla_mul_mat(c, w2, nabla_scale(c, p, 0.5f));
        // the second product's result written over the first one's row
        nabla_tensor * over = nabla_cpy(c, q, x);
        nabla_tensor * out = nabla_soft_max(
            c, nabla_custom_4d(c, NABLA_TYPE_F32, k, 1, 1, 1, &over, 1, row_hold::copy_and_mark, -1, nullptr));
        wait_graph wg;
        set_graph(wg, c, out);
        pool_ptr pool = make_pool(kPoolThreads);
        ASSERT_NE(pool, nullptr);

        memcpy(x->data, x0.data(), x0.size());
        ASSERT_EQ(compute(wg, pool.get(), 1).status, 0);
        const std::vector<uint8_t> one = wg.bytes(out);
        const std::vector<uint8_t> one_p = wg.bytes(p);

        if (rc.weights == NABLA_TYPE_F32) {
            row_hold::row = x0;
        } else {   // the row as the products read it
            row_hold::row.assign(nabla_row_size(rc.weights, k), 0);
            nabla_get_type_traits_cpu(rc.weights)->from_float((const float *) x0.data(), row_hold::row.data(), k);
        }
        row_hold::product.store(p);
        nabla_cpu_rescue_row_probe.store(row_hold::probe);
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(testing::Message() << "round " << round);
            memcpy(x->data, x0.data(), x0.size());
            row_hold::holding.store(0);
            row_hold::release.store(0);
            row_hold::moved_on.store(0);
            row_hold::held.store(-1);
            row_hold::held_copied.store(0);
            row_hold::wrong_copies.store(0);
            run_result r;
            std::thread team([&] { r = compute(wg, pool.get(), kTeam); });
            while (row_hold::holding.load() == 0) {
                usleep(100);
            }
            // a team that does not wait for the held copy is past the write over the row in well
            // under a millisecond (its members take the held chunks after 50 us)
            for (int i = 0; i < 200 && row_hold::moved_on.load() == 0; ++i) {
                usleep(1000);
            }
            EXPECT_EQ(row_hold::moved_on.load(), 0) << "the team moved on while a thread copied the row";
            row_hold::release.store(1);
            team.join();
            ASSERT_EQ(r.status, 0);
            EXPECT_EQ(row_hold::holding.load(), 2);
            // the others may find the phase closed (every chunk written) while it waits for the copy
            EXPECT_EQ(row_hold::held_copied.load(), 1) << "the held thread found the phase open";
            EXPECT_EQ(row_hold::wrong_copies.load(), 0) << "a copy was made from the row written over";
            EXPECT_TRUE(wg.bytes(p) == one_p) << "the first product differs from one thread";
            EXPECT_TRUE(wg.bytes(out) == one) << "differs from one thread";
        }
        nabla_cpu_rescue_row_probe.store(nullptr);
        row_hold::product.store(nullptr);
    }
}

}   // namespace
