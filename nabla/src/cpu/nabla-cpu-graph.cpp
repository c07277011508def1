// Graph planning (threads per node, one shared work buffer) and parallel graph compute on a team
// of OpenMP threads: the node loop and its phases, the team barrier, the shared chunk counter and
// abort polling.
#include "cpu/vec/nabla-cpu-impl.h"
#include "cpu/vec/nabla-cpu-tables.h"
#include "cpu/quant-dot/nabla-cpu-traits.h"
#include "base/nabla-impl.h"
#include "cpu/ops/ops.h"
#include "cpu/phase-rescue.h"
#include "cpu/phase-warm.h"

#include <linux/futex.h>
#include <omp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

//
// NUMA: no node discovery is made on this platform
//

static int g_numa_n_nodes = 0;

void nabla_numa_init(enum nabla_numa_strategy numa) {
    NABLA_UNUSED(numa);
    if (g_numa_n_nodes != 0) {
        fprintf(stderr, "nabla_numa_init: NUMA already initialized\n");
        return;
    }
}

bool nabla_is_numa(void) { return g_numa_n_nodes > 1; }

//
// Team services used by every operation
//

// Waiting at the barrier: a thread spins (with pause instructions) for a bounded time, then sleeps
// on the phase word. The bound is long enough that waits on an idle machine end while spinning:
// waking a sleeper costs a few hundred microseconds on a virtual machine, and a sleeper that wakes
// late makes the next barrier late for everyone, so a short or shrinking bound cascades into
// sleeping at every node; a hypervisor that deschedules a virtual CPU for a few milliseconds
// must not send the rest of the team to sleep either. Sleeping remains for long waits, so a team member preempted by another
// process gets a core back; keeping team members from being preempted at all is the job of the
// team size (nabla_cpu_team_size).
static constexpr int64_t k_barrier_spin_ns = 10000000;

void nabla_cpu_relax(void) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

int64_t nabla_now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t) ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static void nabla_futex_wait(std::atomic<uint32_t> * word, uint32_t expected) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

static void nabla_futex_wake_all(std::atomic<uint32_t> * word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

// Waits until done(value of word) holds: spinning first, then asleep on the word. Whoever changes
// the word so that done may hold stores it seq_cst and then wakes all sleepers if the count says
// there are any; the sleepers register seq_cst before they read it, so one of the two sees the
// other. While spinning, tick(now) is called between rounds of loads.
template <typename Done, typename Tick, typename Spin>
static void nabla_cpu_wait_word(std::atomic<uint32_t> * word, std::atomic<int32_t> * sleepers, Done && done,
                                Tick && tick, Spin && spin) {
    const int64_t t0 = nabla_now_ns();
    for (;;) {
        for (int k = 0; k < 16; k++) {
            if (done(word->load(std::memory_order_acquire))) {
                return;
            }
            spin();
        }
        const int64_t now = nabla_now_ns();
        tick(now);
        if (now - t0 >= k_barrier_spin_ns) {
            break;
        }
    }

    sleepers->fetch_add(1, std::memory_order_seq_cst);
    for (;;) {
        const uint32_t seen = word->load(std::memory_order_seq_cst);
        if (done(seen)) {
            break;
        }
        nabla_futex_wait(word, seen);   // returns at once when the word changed since
    }
    sleepers->fetch_sub(1, std::memory_order_relaxed);
}

// Waits until the barrier's phase moves on from `phase`.
static void nabla_team_barrier_wait(struct nabla_threadpool * tp, uint32_t phase) {
    nabla_cpu_wait_word(
        &tp->barrier_phase, &tp->barrier_sleepers, [phase](uint32_t v) { return v != phase; }, [](int64_t) {},
        [] { nabla_cpu_relax(); });
}

// Barrier waits (process-wide) in which the first thread to arrive waited longer than a node's
// spread on an idle machine ever is, but shorter than a scheduler slice: a team member that lost
// its core to another process makes nearly every barrier such a wait. Read by the team size.
static constexpr int64_t k_barrier_long_wait_ns = 2000000;
static std::atomic<int64_t> g_long_barrier_waits{0};

int64_t nabla_cpu_long_barrier_waits(void) { return g_long_barrier_waits.load(std::memory_order_relaxed); }

// Counts the wait that began at t0 if it was a long one.
static void nabla_cpu_count_long_wait(int64_t t0) {
    if (nabla_now_ns() - t0 >= k_barrier_long_wait_ns) {
        g_long_barrier_waits.fetch_add(1, std::memory_order_relaxed);
    }
}

// Meeting point of n threads. The phase is read before arriving, so it can only change once
// this thread (and every other) has arrived; the last arrival opens the next phase. The
// acquire-release chain over the arrival counter and the phase orders every write made before
// the barrier before every read after it. Long waits are counted between nodes only: at the start
// of a computation they are the team waking up.
static void nabla_team_barrier(struct nabla_threadpool * tp, int n, bool count_long_wait) {
    const uint32_t phase = tp->barrier_phase.load(std::memory_order_acquire);

    const int arrived = tp->barrier_arrived.fetch_add(1, std::memory_order_acq_rel);
    if (arrived == n - 1) {
        tp->barrier_arrived.store(0, std::memory_order_relaxed);
        // seq_cst pairs with the sleepers' registration: either a sleeper is seen here, or it sees
        // the new phase and does not sleep
        tp->barrier_phase.store(phase + 1, std::memory_order_seq_cst);
        if (tp->barrier_sleepers.load(std::memory_order_seq_cst) > 0) {
            nabla_futex_wake_all(&tp->barrier_phase);
        }
        return;
    }

    if (arrived != 0 || !count_long_wait) {
        nabla_team_barrier_wait(tp, phase);
        return;
    }
    // the first to arrive waits for the whole spread of the team
    const int64_t t0 = nabla_now_ns();
    nabla_team_barrier_wait(tp, phase);
    nabla_cpu_count_long_wait(t0);
}

void nabla_barrier(struct nabla_threadpool * tp) {
    const int n_threads = tp->n_threads_cur.load(std::memory_order_seq_cst);

    // Outside a parallel region (a team of one) the thread number is 0.
    int idx = omp_get_thread_num();
    if (idx < 0 || idx >= tp->n_threads) {
        idx = 0;
    }
    tp->workers[idx].n_barriers.fetch_add(1, std::memory_order_relaxed);

    if (n_threads == 1) {
        return;
    }
    if (tp->barrier_spin) {
#pragma omp barrier
        return;
    }
    nabla_team_barrier(tp, n_threads, true);
}

// Which of the pool's chunk counters the calling thread's current node uses (the node loop moves
// it round the ring; 0 outside the node loop).
static thread_local int t_chunk_slot = 0;

int32_t nabla_threadpool_chunk_add(struct nabla_threadpool * tp, int32_t value) {
    return tp->chunks[t_chunk_slot].next.fetch_add(value, std::memory_order_seq_cst);
}

void nabla_threadpool_chunk_set(struct nabla_threadpool * tp, int32_t value) {
    tp->chunks[t_chunk_slot].next.exchange(value, std::memory_order_seq_cst);
}

// Every counter reads n: the first nodes of a computation find their counters preset.
static void nabla_threadpool_chunks_reset(struct nabla_threadpool * tp, int32_t n) {
    for (auto & c : tp->chunks) {
        c.next.store(n, std::memory_order_seq_cst);
    }
}

//
// Worker pool
//

static void nabla_threadpool_free_impl(struct nabla_threadpool * tp) {
    if (tp == nullptr) {
        return;
    }
    if (tp->workers != nullptr) {
        for (int j = 0; j < tp->n_threads; j++) {
            tp->workers[j].~nabla_compute_state();
        }
        nabla_aligned_free(tp->workers);
    }
    tp->~nabla_threadpool();
    nabla_aligned_free(tp);
}

static struct nabla_threadpool * nabla_threadpool_new_impl(const struct nabla_threadpool_params * params,
                                                           struct nabla_cgraph * cgraph,
                                                           const struct nabla_cplan * cplan) {
    NABLA_ASSERT(params);
    if (params->n_threads < 1) {
        nabla_log_internal(NABLA_LOG_LEVEL_ERROR, "%s: a thread pool needs at least one thread, got %d\n",
                           "nabla_threadpool_new", (int) params->n_threads);
        return nullptr;
    }

    void * mem = nabla_aligned_malloc(sizeof(struct nabla_threadpool));
    if (mem == nullptr) {
        return nullptr;
    }
    auto * tp = new (mem) nabla_threadpool();
    tp->cgraph = cgraph;
    tp->cplan = cplan;
    tp->n_threads_cur.store(0);
    nabla_threadpool_chunks_reset(tp, 0);
    for (auto & n : tp->slices_written) {
        n.store(0, std::memory_order_relaxed);
    }
    tp->abort.store(-1);
    tp->workers = nullptr;
    tp->n_threads = params->n_threads;
    tp->prio = (int32_t) params->prio;
    tp->poll = params->poll;
    tp->paused = params->paused;
    tp->status = 0;
    tp->barrier_arrived.store(0);
    tp->barrier_phase.store(0);
    tp->barrier_sleepers.store(0);
    tp->barrier_spin = false;
    tp->shares_done.store(0);
    tp->shares_ended.store(0);
    tp->shares_sleepers.store(0);
    tp->by_shares = false;
    tp->shares_base = 0;
    tp->ticket_base = 0;
    tp->chunk_marks = nullptr;

    void * wmem = nabla_aligned_malloc(sizeof(struct nabla_compute_state) * (size_t) params->n_threads);
    if (wmem == nullptr) {
        tp->n_threads = 0;
        nabla_threadpool_free_impl(tp);
        return nullptr;
    }
    memset(wmem, 0, sizeof(struct nabla_compute_state) * (size_t) params->n_threads);
    tp->workers = static_cast<struct nabla_compute_state *>(wmem);

    int cpumask_pos = 0;   // running position of the strict round-robin assignment
    for (int j = 0; j < params->n_threads; j++) {
        struct nabla_compute_state * w = new (&tp->workers[j]) nabla_compute_state();
        memset(w->cpumask, 0, sizeof(w->cpumask));
        w->threadpool = tp;
        w->ith = j;
        w->n_barriers.store(0);
        w->share_taken.store(0);

        if (!params->strict_cpu) {
            memcpy(w->cpumask, params->cpumask, sizeof(w->cpumask));
            continue;
        }
        for (int k = 0; k < NABLA_MAX_N_THREADS; k++) {
            const int q = (cpumask_pos + k) % NABLA_MAX_N_THREADS;
            if (params->cpumask[q]) {
                w->cpumask[q] = true;
                cpumask_pos = q + 1;
                break;
            }
        }
    }
    return tp;
}

struct nabla_threadpool * nabla_threadpool_new(struct nabla_threadpool_params * params) {
    return nabla_threadpool_new_impl(params, nullptr, nullptr);
}

void nabla_threadpool_free(struct nabla_threadpool * threadpool) { nabla_threadpool_free_impl(threadpool); }

//
// Thread settings (Linux layer: nice values, sched_setaffinity; power throttling has no
// counterpart and is left alone)
//

static bool nabla_thread_disable_power_throttling(void) { return true; }

static bool nabla_thread_set_priority(int prio) {
    int nice_value;
    switch (prio) {
        case NABLA_SCHED_PRIO_LOW: nice_value = 5; break;
        case NABLA_SCHED_PRIO_MEDIUM: nice_value = -5; break;
        case NABLA_SCHED_PRIO_HIGH: nice_value = -10; break;
        case NABLA_SCHED_PRIO_REALTIME: nice_value = -20; break;
        default: nice_value = 0; break;
    }
    const pid_t tid = (pid_t) syscall(SYS_gettid);
    return setpriority(PRIO_PROCESS, (id_t) tid, nice_value) == 0;
}

static void nabla_thread_apply_priority(int prio) {
    if (prio != NABLA_SCHED_PRIO_LOW) {
        if (!nabla_thread_disable_power_throttling()) {
            nabla_log_internal(NABLA_LOG_LEVEL_DEBUG, "failed to disable thread power throttling %d : (%d)\n", prio,
                               errno);
            return;
        }
    }
    if (prio == NABLA_SCHED_PRIO_NORMAL) {
        return;
    }
    if (!nabla_thread_set_priority(prio)) {
        // Unprivileged processes may not raise their priority: say so once, not per thread and node.
        static std::atomic<bool> warned{false};
        if (!warned.exchange(true)) {
            fprintf(stderr, "warn: failed to set thread priority %d : (%d)\n", prio, errno);
        }
    }
}

bool nabla_thread_set_affinity(const bool * cpumask) {
    // Linux takes masks of any width, so every CPU of the 512-entry mask is applied.
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = 0; i < NABLA_MAX_N_THREADS && i < CPU_SETSIZE; i++) {
        if (cpumask[i]) {
            CPU_SET(i, &set);
        }
    }
    return sched_setaffinity(0, sizeof(set), &set) == 0;
}

static bool nabla_cpumask_any(const bool * cpumask) {
    for (int i = 0; i < NABLA_MAX_N_THREADS; i++) {
        if (cpumask[i]) {
            return true;
        }
    }
    return false;
}

//
// Planning
//

int32_t nabla_get_n_tasks(const struct nabla_tensor * node, int32_t n_threads) {
    if (nabla_is_empty(node)) {
        return 1;
    }

    switch (node->op) {
        case NABLA_OP_NONE:
        case NABLA_OP_SUB:
        case NABLA_OP_SQR:
        case NABLA_OP_SQRT:
        case NABLA_OP_LOG:
        case NABLA_OP_SIN:
        case NABLA_OP_COS:
        case NABLA_OP_SUM:
        case NABLA_OP_SUM_ROWS:
        case NABLA_OP_MEAN:
        case NABLA_OP_ARGMAX:
        case NABLA_OP_REPEAT:
        case NABLA_OP_REPEAT_BACK:
        case NABLA_OP_SCALE:
        case NABLA_OP_SET:
        case NABLA_OP_RESHAPE:
        case NABLA_OP_VIEW:
        case NABLA_OP_PERMUTE:
        case NABLA_OP_TRANSPOSE:
        case NABLA_OP_GET_ROWS_BACK:
        case NABLA_OP_DIAG:
        case NABLA_OP_CLAMP:
        case NABLA_OP_POOL_1D:
        case NABLA_OP_POOL_2D:
        case NABLA_OP_POOL_2D_BACK:
        case NABLA_OP_LEAKY_RELU:
        case NABLA_OP_WIN_PART:
        case NABLA_OP_WIN_UNPART:
        case NABLA_OP_GET_REL_POS:
        case NABLA_OP_SLEEP: return 1;

        case NABLA_OP_DUP:
        case NABLA_OP_ADD:
        case NABLA_OP_ADD_ID:
        case NABLA_OP_ACC:
        case NABLA_OP_MUL:
        case NABLA_OP_DIV:
        case NABLA_OP_CUMSUM:
        case NABLA_OP_COUNT_EQUAL:
        case NABLA_OP_CONCAT:
        case NABLA_OP_SILU_BACK:
        case NABLA_OP_NORM:
        case NABLA_OP_RMS_NORM:
        case NABLA_OP_RMS_NORM_BACK:
        case NABLA_OP_GROUP_NORM:
        case NABLA_OP_L2_NORM:
        case NABLA_OP_MUL_MAT:
        case NABLA_OP_MUL_MAT_ID:
        case NABLA_OP_OUT_PROD:
        case NABLA_OP_CPY:
        case NABLA_OP_CONT:
        case NABLA_OP_SET_ROWS:
        case NABLA_OP_SOFT_MAX_BACK:
        case NABLA_OP_ROPE:
        case NABLA_OP_ROPE_BACK:
        case NABLA_OP_CONV_TRANSPOSE_1D:
        case NABLA_OP_IM2COL:
        case NABLA_OP_IM2COL_BACK:
        case NABLA_OP_IM2COL_3D:
        case NABLA_OP_COL2IM_1D:
        case NABLA_OP_CONV_2D:
        case NABLA_OP_CONV_3D:
        case NABLA_OP_CONV_2D_DW:
        case NABLA_OP_CONV_TRANSPOSE_2D:
        case NABLA_OP_UPSCALE:
        case NABLA_OP_PAD:
        case NABLA_OP_PAD_REFLECT_1D:
        case NABLA_OP_ROLL:
        case NABLA_OP_ARANGE:
        case NABLA_OP_TIMESTEP_EMBEDDING:
        case NABLA_OP_ARGSORT:
        case NABLA_OP_TOP_K:
        case NABLA_OP_TRI:
        case NABLA_OP_FILL:
        case NABLA_OP_FLASH_ATTN_EXT:
        case NABLA_OP_FLASH_ATTN_EXT_BANDED:
        case NABLA_OP_FLASH_ATTN_BACK:
        case NABLA_OP_SSM_CONV:
        case NABLA_OP_SSM_SCAN:
        case NABLA_OP_ADD_REL_POS:
        case NABLA_OP_SOLVE_TRI:
        case NABLA_OP_GATED_DELTA_NET:
        case NABLA_OP_LIGHTNING_INDEXER:
        case NABLA_OP_DSV4_HC_COMB:
        case NABLA_OP_DSV4_HC_PRE:
        case NABLA_OP_DSV4_HC_POST:
        case NABLA_OP_TOP_K_MASK:
        case NABLA_OP_CROSS_ENTROPY_LOSS:
        case NABLA_OP_CROSS_ENTROPY_LOSS_BACK:
        case NABLA_OP_OPT_STEP_ADAMW:
        case NABLA_OP_OPT_STEP_SGD: return n_threads;

        case NABLA_OP_GET_ROWS:
            // a thread per 32 KB gathered: small gathers stay on one thread
            return (int32_t) std::min<int64_t>(n_threads, std::max<int64_t>(1, (int64_t) nabla_nbytes(node) / 0x8000));

        case NABLA_OP_SOFT_MAX: return (int32_t) std::min<int64_t>(n_threads, nabla_nrows(node->src[0]));

        case NABLA_OP_RWKV_WKV6:
        case NABLA_OP_GATED_LINEAR_ATTN:
        case NABLA_OP_RWKV_WKV7: return (int32_t) std::min<int64_t>(n_threads, node->src[1]->ne[1]);

        case NABLA_OP_UNARY:
            switch (nabla_get_unary_op(node)) {
                case NABLA_UNARY_OP_GELU:
                case NABLA_UNARY_OP_GELU_QUICK:
                case NABLA_UNARY_OP_SILU:
                case NABLA_UNARY_OP_GELU_ERF:
                case NABLA_UNARY_OP_XIELU: return n_threads;
                default:
                    if ((int) nabla_get_unary_op(node) < 0 ||
                        (int) nabla_get_unary_op(node) > (int) NABLA_UNARY_OP_TRUNC) {
                        NABLA_ABORT("fatal error");
                    }
                    return 1;
            }

        case NABLA_OP_GLU: {
            const int g = (int) nabla_get_glu_op(node);
            if (g < (int) NABLA_GLU_OP_REGLU || g > (int) NABLA_GLU_OP_SWIGLU_CLAMP) {
                NABLA_ABORT("fatal error");
            }
            return n_threads;
        }

        case NABLA_OP_MAP_CUSTOM1:
        case NABLA_OP_MAP_CUSTOM2:
        case NABLA_OP_MAP_CUSTOM3:
        case NABLA_OP_CUSTOM: {
            const int32_t wanted = node->op_params[2];
            return wanted == -1 ? n_threads : std::min(wanted, n_threads);
        }

        case NABLA_OP_COUNT: NABLA_ABORT("fatal error");

        default:
            fprintf(stderr, "%s: op not implemented: ", "nabla_get_n_tasks");
            fprintf(stderr, "%d\n", (int) node->op);
            NABLA_ABORT("fatal error");
    }
}

// Work-buffer bytes of one node on n_tasks threads (the extra buffer types asked first).
static size_t nabla_graph_node_work_size(const struct nabla_tensor * node, int n_tasks) {
    const struct nabla_tensor * src0 = node->src[0];
    const struct nabla_tensor * src1 = node->src[1];
    const struct nabla_tensor * src2 = node->src[2];

    switch (node->op) {
        case NABLA_OP_DUP:
        case NABLA_OP_CPY: {
            const bool convert =
                nabla_is_quantized(node->type) || (src0 != nullptr && src1 != nullptr &&
                                                   ((src0->type == NABLA_TYPE_F16 && src1->type == NABLA_TYPE_BF16) ||
                                                    (src0->type == NABLA_TYPE_BF16 && src1->type == NABLA_TYPE_F16) ||
                                                    (src0->type == NABLA_TYPE_F32 && src1->type == NABLA_TYPE_I32) ||
                                                    (src0->type == NABLA_TYPE_I32 && src1->type == NABLA_TYPE_F32)));
            const size_t cur = convert ? sizeof(float) * (size_t) node->ne[0] * (size_t) n_tasks : 0;
            // the copy also converts through float rows sized by the source (f16/bf16 into i32
            // and into block types with long source rows): reserve what it asks for
            return std::max(cur, nabla_cpu_dup_work_size(node, n_tasks));
        }
        case NABLA_OP_CONT: return nabla_cpu_dup_work_size(node, n_tasks);
        case NABLA_OP_ADD:
        case NABLA_OP_ADD_ID:
            if (nabla_is_quantized(src0->type) || src0->type == NABLA_TYPE_F8_E4M3) {
                return sizeof(float) * (size_t) src0->ne[0] * (size_t) n_tasks;
            }
            return 0;
        case NABLA_OP_ACC:
            if (nabla_is_quantized(src0->type)) {
                return sizeof(float) * (size_t) src1->ne[0] * (size_t) n_tasks;
            }
            return 0;
        case NABLA_OP_COUNT_EQUAL: return nabla_type_size(node->type) * (size_t) n_tasks;
        case NABLA_OP_MUL_MAT: {
            const enum nabla_type vec_dot_type = nabla_get_type_traits_cpu(src0->type)->vec_dot_type;
            size_t cur = 0;
            if (src1->type != vec_dot_type) {
                cur = nabla_row_size(vec_dot_type, nabla_nelements(src1));
            }
            if (nabla_cpu_mul_mat_own_src1(src1, vec_dot_type)) {
                cur = nabla_cpu_mul_mat_own_src1_stride(src1, vec_dot_type) * (size_t) n_tasks;
            }
            return NABLA_PAD(cur, (size_t) 64) + nabla_cpu_tiled_work_size(n_tasks, node);
        }
        case NABLA_OP_MUL_MAT_ID: {
            const enum nabla_type vec_dot_type = nabla_get_type_traits_cpu(src0->type)->vec_dot_type;
            const struct nabla_tensor * ids = src2;
            const size_t n_as = (size_t) src0->ne[2];
            size_t cur = 0;
            if (src1->type != vec_dot_type) {
                cur = nabla_row_size(vec_dot_type, nabla_nelements(src1)) + sizeof(int64_t);
            }
            cur += sizeof(int64_t) * n_as * ((size_t) (ids->ne[0] * ids->ne[1]) + 1);   // row counts and row lists
            cur += 64 * (n_as + 1) + 79;                                                // per-expert chunk counters
            cur &= ~(size_t) 63;
            if (nabla_cpu_mul_mat_own_src1(src1, vec_dot_type)) {   // few routed rows: a copy per thread
                cur = std::max(cur, nabla_cpu_mul_mat_own_src1_stride(src1, vec_dot_type) * (size_t) n_tasks);
            }
            return cur + nabla_cpu_tiled_work_size(n_tasks, node);
        }
        case NABLA_OP_OUT_PROD:
            if (nabla_is_quantized(src0->type) || src0->type == NABLA_TYPE_F8_E4M3 || src0->type == NABLA_TYPE_F16) {
                return sizeof(float) * (size_t) src0->ne[0] * (size_t) n_tasks;
            }
            return 0;
        case NABLA_OP_SET_ROWS:
            if ((src0->type == NABLA_TYPE_F16 && node->type != NABLA_TYPE_F16) ||
                (src0->type == NABLA_TYPE_BF16 && node->type != NABLA_TYPE_BF16)) {
                return sizeof(float) * (size_t) src0->ne[0] * (size_t) n_tasks;
            }
            return 0;
        case NABLA_OP_SOFT_MAX:
        case NABLA_OP_ROPE:
        case NABLA_OP_ROPE_BACK: return sizeof(float) * (size_t) node->ne[0] * (size_t) n_tasks;
        case NABLA_OP_CONV_TRANSPOSE_1D: {
            NABLA_ASSERT(node->src[0]->ne[3] == 1);
            NABLA_ASSERT(node->src[1]->ne[2] == 1);
            NABLA_ASSERT(node->src[1]->ne[3] == 1);
            const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
            const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1];
            if ((src0->type == NABLA_TYPE_F16 || src0->type == NABLA_TYPE_BF16) && src1->type == NABLA_TYPE_F32) {
                return sizeof(nabla_fp16_t) * (size_t) (ne00 * ne01 * ne02 + 2 * ne10 * ne11);
            }
            if (src0->type == NABLA_TYPE_F32 && src1->type == NABLA_TYPE_F32) {
                return sizeof(float) * (size_t) (ne00 * ne01 * ne02 + ne10 * ne11);
            }
            NABLA_ABORT("fatal error");
        }
        case NABLA_OP_CONV_2D:
        case NABLA_OP_CONV_3D: return 0x1000000;
        case NABLA_OP_CONV_TRANSPOSE_2D: {
            NABLA_ASSERT(node->src[0]->type == NABLA_TYPE_F16 || node->src[0]->type == NABLA_TYPE_F32);
            NABLA_ASSERT(node->src[1]->type == NABLA_TYPE_F32);
            const size_t n1 = (size_t) (src1->ne[0] * src1->ne[1] * src1->ne[2] * src1->ne[3]);
            const size_t n0 = (size_t) (src0->ne[0] * src0->ne[1] * src0->ne[2] * src0->ne[3]);
            return sizeof(float) * n1 + nabla_type_size(src0->type) * n0;
        }
        case NABLA_OP_TOP_K: return sizeof(float) * (size_t) src0->ne[0] * (size_t) n_tasks;
        case NABLA_OP_FLASH_ATTN_EXT:
        case NABLA_OP_FLASH_ATTN_EXT_BANDED: {
            const size_t DK = (size_t) src1->ne[0];
            const size_t DV = (size_t) src2->ne[0];
            const size_t a = (size_t) n_tasks * nabla_flash_attn_ext_tile_bytes((int64_t) DK, (int64_t) DV);
            const size_t b = sizeof(float) * (size_t) n_tasks * (DK + (DV + 2) * (size_t) src0->ne[2] + 2 * DV);
            // the split rows of a decode step of several streams: their slices' records
            const size_t rows = nabla_flash_attn_ext_split_rows_bytes(src0->ne[1], src0->ne[3], src0->ne[2],
                                                                      src1->ne[1], (int64_t) DV, n_tasks);
            return std::max(a, b + rows);
        }
        case NABLA_OP_FLASH_ATTN_BACK: {
            if (src1->type == NABLA_TYPE_F32 || src1->type == NABLA_TYPE_F16 || src1->type == NABLA_TYPE_BF16) {
                const int64_t D = std::max<int64_t>(NABLA_PAD(src1->ne[1], (int64_t) 4), src0->ne[0]);
                return 4 * sizeof(float) * (size_t) D * (size_t) n_tasks;
            }
            return 0;
        }
        case NABLA_OP_GATED_DELTA_NET: {
            const size_t S = (size_t) src2->ne[0];
            if (node->op_params[0] < 2) {
                return sizeof(float) * S * (size_t) n_tasks;
            }
            return sizeof(float) * (S + S * S) * (size_t) n_tasks;
        }
        case NABLA_OP_LIGHTNING_INDEXER: return sizeof(float) * (size_t) src1->ne[0] * (size_t) n_tasks;
        case NABLA_OP_CROSS_ENTROPY_LOSS:
            return nabla_type_size(node->type) * (size_t) (src0->ne[0] + 1) * (size_t) n_tasks;
        case NABLA_OP_COUNT: NABLA_ABORT("fatal error");
        default: return 0;
    }
}

struct nabla_cplan nabla_graph_plan(const struct nabla_cgraph * cgraph, int n_threads,
                                    struct nabla_threadpool * threadpool) {
    if (n_threads < 1) {
        n_threads = threadpool != nullptr ? threadpool->n_threads : 4;
    }

    int max_tasks = 1;
    size_t work_size = 0;

    for (int i = 0; i < cgraph->n_nodes; i++) {
        const struct nabla_tensor * node = cgraph->nodes[i];

        const int n_tasks = nabla_get_n_tasks(node, n_threads);
        max_tasks = std::max(max_tasks, n_tasks);

        size_t cur = 0;
        if (!nabla_cpu_extra_work_size(n_threads, node, &cur)) {
            cur = nabla_graph_node_work_size(node, n_tasks);
        }
        work_size = std::max(work_size, cur);
    }

    if (work_size > 0) {
        work_size += 64 * (size_t) n_threads;   // a cache line of slack per thread
    }

    struct nabla_cplan cplan;
    memset(&cplan, 0, sizeof(cplan));
    cplan.work_size = work_size;
    cplan.work_data = nullptr;
    cplan.n_threads = std::min(n_threads, max_tasks);
    cplan.threadpool = threadpool;
    cplan.abort_callback = nullptr;
    cplan.abort_callback_data = nullptr;
    cplan.use_ref = false;
    return cplan;
}

//
// Fusion
//

bool nabla_cpu_rms_norm_mul_fusable(const struct nabla_cgraph * cgraph, int i, bool use_ref) {
    if (nabla_cpu_disable_fusion || use_ref) {
        return false;
    }
    const struct nabla_tensor * norm = cgraph->nodes[i];
    if (norm->op != NABLA_OP_RMS_NORM) {
        return false;
    }
    static const enum nabla_op ops[2] = {NABLA_OP_RMS_NORM, NABLA_OP_MUL};
    if (!nabla_can_fuse(cgraph, i, ops, 2)) {
        return false;
    }
    const struct nabla_tensor * mul = cgraph->nodes[i + 1];
    const struct nabla_tensor * other = mul->src[0] == norm ? mul->src[1] : mul->src[0];
    if (other == nullptr || norm->src[0] == nullptr) {
        return false;
    }
    // the fused pass writes MUL's rows from the normalised input's rows
    return norm->src[0]->type == NABLA_TYPE_F32 && mul->type == NABLA_TYPE_F32 && other->type == NABLA_TYPE_F32 &&
           other->ne[0] == norm->ne[0] && other->nb[0] == sizeof(float) && nabla_are_same_shape(mul, norm->src[0]);
}

bool nabla_cpu_norm_mul_add_fusable(const struct nabla_cgraph * cgraph, int i, bool use_ref) {
    if (nabla_cpu_disable_fusion || use_ref) {
        return false;
    }
    static const enum nabla_op ops[3] = {NABLA_OP_NORM, NABLA_OP_MUL, NABLA_OP_ADD};
    if (cgraph->nodes[i]->op != NABLA_OP_NORM || !nabla_can_fuse(cgraph, i, ops, 3)) {
        return false;
    }
    const struct nabla_tensor * norm = cgraph->nodes[i];
    const struct nabla_tensor * mul = cgraph->nodes[i + 1];
    const struct nabla_tensor * add = cgraph->nodes[i + 2];
    if (norm->src[0] == nullptr || (mul->src[0] != norm && mul->src[1] != norm) ||
        (add->src[0] != mul && add->src[1] != mul)) {
        return false;
    }
    const struct nabla_tensor * w = mul->src[0] == norm ? mul->src[1] : mul->src[0];
    const struct nabla_tensor * b = add->src[0] == mul ? add->src[1] : add->src[0];
    if (w == nullptr || b == nullptr || w == norm || b == mul) {
        return false;
    }
    // the fused pass writes ADD's rows from the input's packed rows, with a weight and a bias row
    // broadcast over them
    const auto row_operand = [&](const struct nabla_tensor * r) {
        return r->type == NABLA_TYPE_F32 && r->ne[0] == norm->ne[0] && r->nb[0] == sizeof(float) &&
               nabla_can_repeat(r, norm);
    };
    return norm->src[0]->type == NABLA_TYPE_F32 && norm->src[0]->nb[0] == sizeof(float) &&
           mul->type == NABLA_TYPE_F32 && add->type == NABLA_TYPE_F32 && add->nb[0] == sizeof(float) &&
           nabla_are_same_shape(mul, norm) && nabla_are_same_shape(add, norm) && row_operand(w) && row_operand(b);
}

bool nabla_cpu_row_op_add_fusable(const struct nabla_cgraph * cgraph, int i, bool use_ref) {
    if (nabla_cpu_disable_fusion || use_ref) {
        return false;
    }
    const struct nabla_tensor * first = cgraph->nodes[i];
    if (first->op != NABLA_OP_MUL && first->op != NABLA_OP_ADD) {
        return false;
    }
    const enum nabla_op ops[2] = {first->op, NABLA_OP_ADD};
    if (!nabla_can_fuse(cgraph, i, ops, 2)) {
        return false;
    }
    const struct nabla_tensor * add = cgraph->nodes[i + 1];
    const struct nabla_tensor * a = first->src[0];
    const struct nabla_tensor * r = first->src[1];
    if (a == nullptr || r == nullptr || (add->src[0] != first && add->src[1] != first)) {
        return false;
    }
    const struct nabla_tensor * x = add->src[0] == first ? add->src[1] : add->src[0];
    if (x == nullptr || x == first) {
        return false;
    }
    // the fused pass reads packed f32 rows of a, x and the row operand, and writes the ADD's
    const auto packed = [](const struct nabla_tensor * t) {
        return t->type == NABLA_TYPE_F32 && t->nb[0] == sizeof(float);
    };
    return packed(a) && packed(r) && packed(x) && packed(first) && packed(add) && nabla_are_same_shape(a, first) &&
           nabla_are_same_shape(x, add) && r->ne[0] == a->ne[0] && nabla_can_repeat(r, a);
}

// The five nodes of the snake activation (see nabla_compute_forward_snake_fused) from node i on.
static bool nabla_cpu_snake_fusable(const struct nabla_cgraph * cgraph, int i, bool use_ref,
                                    struct nabla_snake_operands * ops) {
    if (nabla_cpu_disable_fusion || use_ref || cgraph->nodes[i]->op != NABLA_OP_MUL) {
        return false;
    }
    static const enum nabla_op chain[5] = {NABLA_OP_MUL, NABLA_OP_SIN, NABLA_OP_SQR, NABLA_OP_MUL, NABLA_OP_ADD};
    if (!nabla_can_fuse(cgraph, i, chain, 5)) {
        return false;
    }
    const struct nabla_tensor * mul0 = cgraph->nodes[i];
    return cgraph->nodes[i + 1]->src[0] == mul0 && cgraph->nodes[i + 2]->src[0] == cgraph->nodes[i + 1] &&
           nabla_cpu_snake_operands(mul0, cgraph->nodes[i + 3], cgraph->nodes[i + 4], ops);
}

// Whether node's only reader is one node of the graph and it is no output.
static bool nabla_cpu_one_reader(const struct nabla_cgraph * cgraph, const struct nabla_tensor * node) {
    const struct nabla_hash_set * visited = &cgraph->visited_hash_set;
    if (visited->size == 0 || cgraph->use_counts == nullptr || (node->flags & NABLA_TENSOR_FLAG_OUTPUT) != 0) {
        return false;
    }
    const size_t pos = nabla_hash_find(visited, node);
    return pos != NABLA_HASHSET_FULL && nabla_bitset_get(visited->used, pos) && visited->keys[pos] == node &&
           cgraph->use_counts[pos] == 1;
}

// After the snake chain ending at graph node `add`: the next computed node, when it only reads
// the chain's result through a transpose and writes it channel-major (a CONT, or a PAD with zeros
// before and after along time only). Returns its graph index and the zero rows before, else -1.
static int nabla_cpu_snake_transposed_reader(const struct nabla_cgraph * cgraph, int add, int64_t * lead) {
    const struct nabla_tensor * y = cgraph->nodes[add];
    int j = add + 1;
    while (j < cgraph->n_nodes && nabla_node_skipped(cgraph->nodes[j])) {
        j++;
    }
    if (j >= cgraph->n_nodes || !nabla_cpu_one_reader(cgraph, y)) {
        return -1;
    }
    const struct nabla_tensor * r = cgraph->nodes[j];
    const struct nabla_tensor * t = r->src[0];
    if (t == nullptr || t->op != NABLA_OP_TRANSPOSE || t->src[0] != y || t->view_src != y ||
        !nabla_cpu_one_reader(cgraph, t) || r->type != NABLA_TYPE_F32 || !nabla_is_contiguous(r) ||
        r->ne[0] != y->ne[1] || r->ne[2] != 1 || r->ne[3] != 1 || y->ne[2] != 1 || y->ne[3] != 1) {
        return -1;
    }
    if (r->op == NABLA_OP_CONT && r->ne[1] == y->ne[0]) {
        *lead = 0;
        return j;
    }
    if (r->op == NABLA_OP_PAD) {
        const int32_t * o = (const int32_t *) r->op_params;
        if (o[0] == 0 && o[1] == 0 && o[2] >= 0 && o[3] >= 0 && o[4] == 0 && o[5] == 0 && o[6] == 0 && o[7] == 0 &&
            o[8] == 0 && r->ne[1] == y->ne[0] + o[2] + o[3]) {
            *lead = o[2];
            return j;
        }
    }
    return -1;
}

//
// Computing
//

// Operations that only describe another tensor's data: nothing to compute.
static bool nabla_op_is_view_like(enum nabla_op op) {
    return op == NABLA_OP_NONE || op == NABLA_OP_RESHAPE || op == NABLA_OP_VIEW || op == NABLA_OP_PERMUTE ||
           op == NABLA_OP_TRANSPOSE;
}

// Nodes the node loop passes over: views compute nothing, and nodes without the compute flag are
// left to others.
bool nabla_node_skipped(const struct nabla_tensor * node) {
    return nabla_op_is_view_like(node->op) || (node->flags & NABLA_TENSOR_FLAG_COMPUTE) == 0;
}

// A rough single-thread time of a node's work in nanoseconds: products and attention by their
// multiply-adds (about 25 a nanosecond) or the bytes of their first operand (about 10 a nanosecond),
// whichever takes longer, other nodes by their elements (about two a nanosecond, custom ones
// eight times slower). It only has to tell a graph of microseconds from one of milliseconds.
static double nabla_cpu_node_work_ns(const struct nabla_tensor * node) {
    const double n_out = (double) nabla_nelements(node);
    const struct nabla_tensor * a = node->src[0];
    switch (node->op) {
        case NABLA_OP_MUL_MAT:
        case NABLA_OP_MUL_MAT_ID:
        case NABLA_OP_OUT_PROD: {
            const double macs = n_out * (double) a->ne[0];
            return std::max(macs / 25.0, (double) nabla_nbytes(a) / 10.0);
        }
        case NABLA_OP_FLASH_ATTN_EXT:
        case NABLA_OP_FLASH_ATTN_EXT_BANDED: {
            const struct nabla_tensor * k = node->src[1];
            const struct nabla_tensor * v = node->src[2];
            const double rows = (double) a->ne[1] * (double) a->ne[2] * (double) a->ne[3];
            const double macs = rows * (double) k->ne[1] * (double) (k->ne[0] + v->ne[0]);
            return std::max(macs / 25.0, (double) (nabla_nbytes(k) + nabla_nbytes(v)) / 10.0);
        }
        case NABLA_OP_CUSTOM: return n_out * 4.0;
        default: {
            const double n_in = a != nullptr ? (double) nabla_nelements(a) : 0.0;
            return std::max(n_out, n_in) * 0.5;
        }
    }
}

void nabla_cpu_graph_work(const struct nabla_cgraph * cgraph, double * work_ns, int * n_phases, bool until_decided) {
    double ns = 0.0;
    int n = 0;
    for (int i = 0; i < cgraph->n_nodes; i++) {
        const struct nabla_tensor * node = cgraph->nodes[i];
        if (nabla_node_skipped(node) || nabla_is_empty(node)) {
            continue;
        }
        ns += nabla_cpu_node_work_ns(node);
        n++;
        const int left = cgraph->n_nodes - 1 - i;
        if (until_decided && 0.5 * ns > (double) (n + left) * NABLA_CPU_PHASE_MEET_NS) {
            *work_ns = ns;
            *n_phases = n + left;
            return;
        }
    }
    *work_ns = ns;
    *n_phases = n;
}

bool nabla_tensor_bytes_overlap(const struct nabla_tensor * a, const struct nabla_tensor * b) {
    if (a == nullptr || b == nullptr || a->data == nullptr || b->data == nullptr) {
        return false;
    }
    const char * a0 = (const char *) a->data;
    const char * b0 = (const char *) b->data;
    return a0 < b0 + nabla_nbytes(b) && b0 < a0 + nabla_nbytes(a);
}

// Whether node b may start right after the n nodes of the running phase, with no barrier between:
// all are products of the same activation row that need no barrier and no part of the work buffer
// but each thread's own slice, which holds the row converted the same way (so a thread converts it
// once, for the first of them), and none reads or writes bytes another one writes.
static bool nabla_cpu_joins_phase(struct nabla_tensor * const * phase, int n, const struct nabla_tensor * b,
                                  const struct nabla_compute_params * params) {
    if (n >= NABLA_CPU_PHASE_MAX || b->op != NABLA_OP_MUL_MAT || phase[0]->op != NABLA_OP_MUL_MAT ||
        b->src[1] != phase[0]->src[1]) {
        return false;
    }
    enum nabla_type first_type = NABLA_TYPE_COUNT;
    enum nabla_type b_type = NABLA_TYPE_COUNT;
    if (!nabla_cpu_mul_mat_alone(phase[0], params->nth, params->wsize, params->use_ref, &first_type) ||
        !nabla_cpu_mul_mat_alone(b, params->nth, params->wsize, params->use_ref, &b_type) || b_type != first_type) {
        return false;
    }
    for (int k = 0; k < n; k++) {
        const struct nabla_tensor * m = phase[k];
        if (nabla_tensor_bytes_overlap(b, m) || nabla_tensor_bytes_overlap(b, m->src[0]) ||
            nabla_tensor_bytes_overlap(b, m->src[1]) || nabla_tensor_bytes_overlap(b->src[0], m) ||
            nabla_tensor_bytes_overlap(b->src[1], m)) {
            return false;
        }
    }
    return true;
}

// How nodes[0] of a phase is computed together with the nodes after it up to `last`.
enum class nabla_cpu_fusion {
    none,
    rms_norm_mul,   // RMS_NORM and its MUL
    norm_mul_add,   // NORM, its MUL and its ADD
    snake,          // the snake activation's chain
    row_op_add,     // a MUL or ADD by a row and its residual ADD
};

// One step of a group of small nodes: the node at graph index first, or the fused chain from it
// to last, as the loop would have run it in a phase of its own.
struct nabla_cpu_small_step {
    int first = 0;
    int last = 0;
    nabla_cpu_fusion fusion = nabla_cpu_fusion::none;
};

// At most this many steps, and elements of their operands and results together, go into one
// group of small nodes: one thread computes them in a few microseconds, about what the phase
// ends they replace cost a team.
#define NABLA_CPU_SMALL_STEPS_MAX 8
static constexpr int64_t k_small_node_elements = 4096;
static constexpr int64_t k_small_group_elements = 12288;

// A run of nodes the node loop computes with no barrier between them (see nabla_cpu_joins_phase).
struct nabla_cpu_phase {
    struct nabla_tensor * nodes[NABLA_CPU_PHASE_MAX];
    int n = 0;   // 0: the graph has no node left
    nabla_cpu_fusion fusion = nabla_cpu_fusion::none;
    struct nabla_snake_operands snake_ops = {};
    int64_t snake_lead = -1;   // >= 0: the chain is written channel-major into `last`'s data
    int first = 0;             // graph index of nodes[0]
    int last = 0;              // graph index of the phase's last node (the fused MUL included)
    int pass = -1;             // 0, 1: the phase is that half of nodes[0] (see nabla_cpu_node_passes)
    // > 0: the phase is a group of small nodes that share 0 computes alone, step after step, in
    // graph order (see nabla_cpu_group_small); the other shares are empty
    int n_small = 0;
    nabla_cpu_small_step small[NABLA_CPU_SMALL_STEPS_MAX];
};

// A decode row's split-key attention is one phase of shares any thread may compute, the writer of
// each head group's last key slice merging the group's records. Where its head groups outnumber
// the pool's counts of slices written, it runs as two such phases: the key slices' records, then
// their merge, with the phase end between them for the barrier the merge needs. Inside one phase
// that barrier would wait for every team member, one the hypervisor keeps off its core included.
static int nabla_cpu_node_passes(const struct nabla_tensor * node, const struct nabla_compute_params * params) {
    if (node->op != NABLA_OP_FLASH_ATTN_EXT || nabla_is_empty(node) ||
        nabla_cpu_extra_any(node, [](nabla::cpu::tensor_traits *) { return true; })) {
        return 1;
    }
    return nabla_flash_attn_ext_passes(params, node);
}

// Where the loop goes on after phase ph: the second half of a node of two passes, or the node
// after the phase.
static int nabla_cpu_after_phase(const struct nabla_cpu_phase & ph, int * pass) {
    *pass = ph.pass == 0 ? 1 : -1;
    return ph.pass == 0 ? ph.last : ph.last + 1;
}

// The first node from i on that the loop does not pass over (n_nodes: none).
static int nabla_cpu_next_computed(const struct nabla_cgraph * cgraph, int i) {
    while (i < cgraph->n_nodes && nabla_node_skipped(cgraph->nodes[i])) {
        i++;
    }
    return i;
}

// The phase that starts at the first node from i on that the loop does not pass over (its second
// half when pass is 1).
static nabla_cpu_phase nabla_cpu_form_one_phase(const struct nabla_cgraph * cgraph, int i,
                                                const struct nabla_compute_params * params, int pass) {
    nabla_cpu_phase ph;
    i = nabla_cpu_next_computed(cgraph, i);
    if (i >= cgraph->n_nodes) {
        return ph;
    }
    ph.nodes[0] = cgraph->nodes[i];
    ph.n = 1;
    ph.first = i;
    ph.last = i;
    if (pass == 1 || nabla_cpu_node_passes(ph.nodes[0], params) == 2) {
        ph.pass = pass == 1 ? 1 : 0;
        return ph;
    }
    if (nabla_cpu_rms_norm_mul_fusable(cgraph, i, params->use_ref)) {
        ph.fusion = nabla_cpu_fusion::rms_norm_mul;
        ph.last = i + 1;
        return ph;
    }
    if (nabla_cpu_norm_mul_add_fusable(cgraph, i, params->use_ref)) {
        ph.fusion = nabla_cpu_fusion::norm_mul_add;
        ph.last = i + 2;
        return ph;
    }
    if (nabla_cpu_snake_fusable(cgraph, i, params->use_ref, &ph.snake_ops)) {
        ph.fusion = nabla_cpu_fusion::snake;
        ph.last = i + 4;
        int64_t lead = 0;
        const int reader = ph.snake_ops.channel_major ? -1 : nabla_cpu_snake_transposed_reader(cgraph, i + 4, &lead);
        if (reader > 0) {
            ph.last = reader;
            ph.snake_lead = lead;
        }
        return ph;
    }
    if (nabla_cpu_row_op_add_fusable(cgraph, i, params->use_ref)) {
        ph.fusion = nabla_cpu_fusion::row_op_add;
        ph.last = i + 1;
        return ph;
    }
    for (int next = i + 1;; next++) {
        while (next < cgraph->n_nodes && nabla_node_skipped(cgraph->nodes[next])) {
            next++;
        }
        if (next >= cgraph->n_nodes || !nabla_cpu_joins_phase(ph.nodes, ph.n, cgraph->nodes[next], params)) {
            return ph;
        }
        ph.nodes[ph.n++] = cgraph->nodes[next];
        ph.last = next;
    }
}

// Nodes other than products that split their work by params->ith alone, with no barrier inside,
// no chunk counter and nothing of the thread's own but its slice of the work buffer (and so give
// the same result for any team size). Nodes with extra buffer types keep share ith on thread ith.
static bool nabla_cpu_splits_by_ith(const struct nabla_tensor * node) {
    if (nabla_cpu_extra_any(node, [](nabla::cpu::tensor_traits *) { return true; })) {
        return false;
    }
    switch (node->op) {
        case NABLA_OP_DUP:
        case NABLA_OP_ADD:
        case NABLA_OP_SUB:
        case NABLA_OP_MUL:
        case NABLA_OP_DIV:
        case NABLA_OP_SCALE:
        case NABLA_OP_CPY:
        case NABLA_OP_CONT:
        case NABLA_OP_GET_ROWS:
        case NABLA_OP_SET_ROWS:
        case NABLA_OP_NORM:
        case NABLA_OP_RMS_NORM:
        case NABLA_OP_SOFT_MAX:
        case NABLA_OP_ROPE:
        case NABLA_OP_GLU:
        case NABLA_OP_UNARY: return true;
        default: return false;
    }
}

// Whether phase ph (of one node or one fused chain) is small enough for a group of small nodes,
// and then the elements its nodes read and write.
static bool nabla_cpu_phase_small(const struct nabla_cgraph * cgraph, const nabla_cpu_phase & ph, int64_t * elements) {
    if (ph.n != 1 || ph.pass >= 0 || ph.fusion == nabla_cpu_fusion::snake) {
        return false;
    }
    int64_t sum = 0;
    for (int j = ph.first; j <= ph.last; j++) {
        const struct nabla_tensor * node = cgraph->nodes[j];
        if (nabla_node_skipped(node)) {
            continue;
        }
        if (!nabla_cpu_splits_by_ith(node)) {
            return false;
        }
        // a row gather reads the rows it writes, a row scatter writes the rows it reads
        int64_t e = node->op == NABLA_OP_SET_ROWS ? nabla_nelements(node->src[0]) : nabla_nelements(node);
        for (int s = 0; node->op != NABLA_OP_GET_ROWS && node->op != NABLA_OP_SET_ROWS && s < NABLA_MAX_SRC &&
                        node->src[s] != nullptr;
             s++) {
            e = std::max(e, nabla_nelements(node->src[s]));
        }
        if (e > k_small_node_elements) {
            return false;
        }
        sum += e;
    }
    *elements = sum;
    return true;
}

// Whether the loop may compute nodes otherwise than a phase a node: small nodes as a team of one,
// a GLU inside its products' phase (the plain loop, for comparisons, does neither).
static bool nabla_cpu_merges_phases(const struct nabla_compute_params * params) {
    return params->nth >= 2 && !params->use_ref && !nabla_cpu_disable_fusion && !nabla_cpu_disable_small_groups;
}

// A team ends a phase in a microsecond or more (the last share's write has to reach every waiting
// core), which is longer than a thread alone takes for a row's norm, rope or residual add. So a run
// of such phases becomes one phase whose first share computes them all, in graph order (which keeps
// every dependency among them), while the other threads look ahead at the next product's weights.
// Each node computes as on a team of one, which gives the same result as on any team.
static nabla_cpu_phase nabla_cpu_group_small(const struct nabla_cgraph * cgraph, const nabla_cpu_phase & ph,
                                             const struct nabla_compute_params * params, int min_steps = 2) {
    int64_t elements = 0;
    if (!nabla_cpu_merges_phases(params) || !nabla_cpu_phase_small(cgraph, ph, &elements)) {
        return ph;
    }
    nabla_cpu_phase group = ph;
    group.n_small = 1;
    group.small[0] = {ph.first, ph.last, ph.fusion};
    while (group.n_small < NABLA_CPU_SMALL_STEPS_MAX) {
        const nabla_cpu_phase next = nabla_cpu_form_one_phase(cgraph, group.last + 1, params, -1);
        int64_t e = 0;
        if (next.n == 0 || !nabla_cpu_phase_small(cgraph, next, &e) || elements + e > k_small_group_elements) {
            break;
        }
        elements += e;
        group.small[group.n_small++] = {next.first, next.last, next.fusion};
        group.last = next.last;
    }
    return group.n_small >= min_steps ? group : ph;
}

// The phase from node i on, a group of small nodes when the team may compute it that way.
static nabla_cpu_phase nabla_cpu_form_phase(const struct nabla_cgraph * cgraph, int i,
                                            const struct nabla_compute_params * params, int pass, bool group) {
    const nabla_cpu_phase ph = nabla_cpu_form_one_phase(cgraph, i, params, pass);
    return group ? nabla_cpu_group_small(cgraph, ph, params) : ph;
}

// Node k of a phase, or its fused chain from nodes[0] to the graph's node `last`.
static void nabla_cpu_run_node(struct nabla_compute_params * params, const struct nabla_cgraph * cgraph,
                               const nabla_cpu_phase & ph, nabla_cpu_fusion fusion, int k, int last_i) {
    nabla_tensor * last = cgraph->nodes[last_i];
    switch (fusion) {
        case nabla_cpu_fusion::snake:
            if (ph.snake_lead >= 0) {
                nabla_compute_forward_snake_fused_transposed(params, &ph.snake_ops, last, ph.snake_lead);
            } else {
                nabla_compute_forward_snake_fused(params, &ph.snake_ops, last);
            }
            break;
        case nabla_cpu_fusion::row_op_add: nabla_compute_forward_row_op_add(params, ph.nodes[0], last); break;
        case nabla_cpu_fusion::norm_mul_add:
            nabla_compute_forward_norm_mul_add(params, ph.nodes[0], cgraph->nodes[last_i - 1], last);
            break;
        case nabla_cpu_fusion::rms_norm_mul: nabla_compute_forward_rms_norm_mul_fused(params, ph.nodes[0], last); break;
        case nabla_cpu_fusion::none: nabla_compute_forward(params, ph.nodes[k]); break;
    }
}

std::atomic<void (*)(const struct nabla_cgraph *, int, int)> nabla_cpu_phase_clock{nullptr};

// Thread 0 leaves phase ph.
static void nabla_cpu_phase_left(const struct nabla_compute_state * state, const struct nabla_cgraph * cgraph,
                                 const nabla_cpu_phase & ph) {
    if (state->ith == 0) {
        if (void (*clock)(const struct nabla_cgraph *, int, int) =
                nabla_cpu_phase_clock.load(std::memory_order_relaxed)) {
            clock(cgraph, ph.first, ph.last);
        }
    }
}

// Share params->ith of every node of the phase; node k takes chunks from counter base + k of the
// ring, and a thread converts the activation row once, for the first product. A group of small
// nodes is share 0's alone, computed as by a team of one.
static void nabla_cpu_run_phase(struct nabla_compute_params * params, const struct nabla_cgraph * cgraph,
                                const nabla_cpu_phase & ph, int base) {
    if (ph.n_small > 0) {
        if (params->ith != 0) {
            return;
        }
        struct nabla_compute_params one = *params;
        one.nth = 1;
        one.src1_converted = false;
        one.pass = -1;
        t_chunk_slot = base % NABLA_CPU_CHUNK_COUNTERS;
        for (int s = 0; s < ph.n_small; s++) {
            nabla_cpu_phase step;
            step.nodes[0] = cgraph->nodes[ph.small[s].first];
            step.n = 1;
            nabla_cpu_run_node(&one, cgraph, step, ph.small[s].fusion, 0, ph.small[s].last);
        }
        return;
    }
    for (int k = 0; k < ph.n; k++) {
        t_chunk_slot = (base + k) % NABLA_CPU_CHUNK_COUNTERS;
        params->src1_converted = k > 0;
        params->pass = ph.pass;
        nabla_cpu_run_node(params, cgraph, ph, ph.fusion, k, ph.last);
    }
}

// The next phase's counters read nth again: the last nodes that used them are in phases that
// have ended, and the next phase starts only once this one has.
void nabla_cpu_reset_next_counters(struct nabla_threadpool * tp, int base, int n, int nth) {
    for (int k = 0; k < NABLA_CPU_PHASE_MAX; k++) {
        tp->chunks[(base + n + k) % NABLA_CPU_CHUNK_COUNTERS].next.store(nth, std::memory_order_relaxed);
    }
}

// Whether any thread of the team may compute a node's share ith: the node splits its work by
// params->ith alone, with no barrier inside and nothing of the thread's own but its slice of the
// work buffer. Other nodes (barriers inside, user callbacks, extra buffer types) keep share ith
// on thread ith.
static bool nabla_cpu_node_shareable(const struct nabla_tensor * node, const struct nabla_compute_params * params) {
    if (node->op == NABLA_OP_MUL_MAT) {
        enum nabla_type t;
        return nabla_cpu_mul_mat_alone(node, params->nth, params->wsize, params->use_ref, &t);
    }
    if (node->op == NABLA_OP_FLASH_ATTN_EXT) {   // a decode row's key slices, merged by their writers
        return !nabla_cpu_extra_any(node, [](nabla::cpu::tensor_traits *) { return true; }) &&
               nabla_flash_attn_ext_slices_merge(params, node);
    }
    return nabla_cpu_splits_by_ith(node);
}

static inline bool nabla_shares_reached(uint32_t done, uint32_t target) { return (int32_t) (done - target) >= 0; }

// Takes share j of the phase with this ticket, unless a thread has.
static bool nabla_cpu_take_share(struct nabla_threadpool * tp, int j, uint64_t ticket) {
    std::atomic<uint64_t> & taken = tp->workers[j].share_taken;
    uint64_t seen = taken.load(std::memory_order_relaxed);
    while (seen < ticket) {
        if (taken.compare_exchange_weak(seen, ticket, std::memory_order_acq_rel, std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

// A share finished; the one that finishes the phase ends it and wakes its sleepers. The waiters
// watch a word of its own, written once a phase, not the count that every share writes. Returns
// the count before.
uint32_t nabla_cpu_share_done(struct nabla_threadpool * tp, uint32_t target, void (*before_end)(const void *),
                              const void * arg) {
    // the chain of these adds orders every share's writes before the phase's end; seq_cst for
    // the readers of a product phase's row (see phase-rescue.cpp)
    const uint32_t before = tp->shares_done.fetch_add(1, std::memory_order_seq_cst);
    if (before + 1 == target) {
        if (before_end != nullptr) {
            before_end(arg);
        }
        // seq_cst pairs with the sleepers' registration, as at the barrier
        tp->shares_ended.store(target, std::memory_order_seq_cst);
        if (tp->shares_sleepers.load(std::memory_order_seq_cst) > 0) {
            nabla_futex_wake_all(&tp->shares_ended);
        }
    }
    return before;
}

// A thread waiting for a phase's end looks for shares nobody took after this long: longer than the
// team's spread on an idle machine, much shorter than the milliseconds a hypervisor or the
// scheduler keeps a team member off its core.
static constexpr int64_t k_share_free_after_ns = 50000;

// Waits until the phase whose last share brings shares_done to target has ended. While it spins,
// take_free() is called from time to time to compute shares that are still free, and the next
// product's first weights are asked for.
template <typename F>
static void nabla_cpu_wait_shares(struct nabla_threadpool * tp, uint32_t target, nabla_cpu_warm * warm, F && take_free,
                                  int64_t look_after_ns = k_share_free_after_ns) {
    int64_t next_look = nabla_now_ns() + look_after_ns;
    nabla_cpu_wait_word(
        &tp->shares_ended, &tp->shares_sleepers, [target](uint32_t v) { return nabla_shares_reached(v, target); },
        [&](int64_t now) {
            if (now >= next_look) {
                take_free();
                next_look = nabla_now_ns() + look_after_ns;
            }
        },
        [warm] {
            if (!nabla_cpu_warm_step(warm)) {
                nabla_cpu_relax();
            }
        });
}

void nabla_cpu_wait_phase_end(struct nabla_compute_state * state, uint32_t target, nabla_cpu_warm * warm,
                              int64_t look_after_ns, void (*look)(void *), void * arg) {
    const int64_t t0 = nabla_now_ns();
    nabla_cpu_wait_shares(
        state->threadpool, target, warm, [&] { look(arg); }, std::max(k_share_free_after_ns, look_after_ns));
    if (state->ith == 0) {   // chunks end such a phase, not threads: thread 0 counts for the team
        nabla_cpu_count_long_wait(t0);
    }
    state->n_barriers.fetch_add(1, std::memory_order_relaxed);
}

// The node loop with a barrier at the end of every phase. Thread 0 resets the next phase's
// counters before it, and asks the abort callback there.
static void nabla_graph_compute_phases_barrier(struct nabla_compute_state * state,
                                               struct nabla_compute_params & params) {
    struct nabla_threadpool * tp = state->threadpool;
    struct nabla_cgraph * cgraph = tp->cgraph;
    const struct nabla_cplan * cplan = tp->cplan;

    int base = 0;
    int pass = -1;
    for (int i = 0; i < cgraph->n_nodes;) {
        if (tp->abort.load(std::memory_order_seq_cst) == i) {
            break;
        }
        const nabla_cpu_phase ph = nabla_cpu_form_phase(cgraph, i, &params, pass, false);
        if (ph.n == 0) {
            break;
        }
        nabla_cpu_run_phase(&params, cgraph, ph, base);
        i = nabla_cpu_after_phase(ph, &pass);

        if (state->ith == 0 && cplan->abort_callback != nullptr && cplan->abort_callback(cplan->abort_callback_data)) {
            tp->abort.store(i, std::memory_order_seq_cst);
            tp->status = 1;
        }
        if (i < cgraph->n_nodes) {
            if (state->ith == 0) {
                nabla_cpu_reset_next_counters(tp, base, ph.n, params.nth);
            }
            nabla_barrier(tp);   // its release orders the resets before the next phase's chunks
            base = (base + ph.n) % NABLA_CPU_CHUNK_COUNTERS;
        }
        nabla_cpu_phase_left(state, cgraph, ph);
    }

    nabla_barrier(tp);
}

// The small nodes after a product phase are its tail: the thread that writes the phase's last chunk
// computes them before the phase ends, one phase end fewer.
struct nabla_cpu_tail_run {
    const struct nabla_compute_params * params = nullptr;
    const struct nabla_cgraph * cgraph = nullptr;
    nabla_cpu_phase ph;
    int base = 0;
    static void run(void * self) {
        const nabla_cpu_tail_run * t = static_cast<const nabla_cpu_tail_run *>(self);
        struct nabla_compute_params p = *t->params;
        p.ith = 0;
        nabla_cpu_run_phase(&p, t->cgraph, t->ph, t->base);
    }
};

// A phase of the shared loop as formed before it starts: its nodes and, for a phase of products
// of one row, the plan of its chunks with the GLU and the tail it computes inside it.
struct nabla_cpu_planned_phase {
    nabla_cpu_phase ph;      // ph.n == 0: the graph has no node left
    nabla_cpu_phase whole;   // ph with the nodes computed inside it
    bool products = false;   // rp holds the phase's plan
    nabla_cpu_rescue_phase rp;
    nabla_cpu_tail_run tail;
};

// Forms the phase from node i on (its second half when pass is 1), with the ticket, counter ring
// position and target it starts from. Forming a phase takes each thread a few microseconds (the
// GLU's chunk check above all), so the loop forms the next one while it waits for the running one
// to end: every thread but the last to finish then starts the next phase at once.
static void nabla_cpu_plan_phase(nabla_cpu_planned_phase * pl, struct nabla_threadpool * tp,
                                 const struct nabla_compute_params & params, const struct nabla_cgraph * cgraph, int i,
                                 int pass, uint64_t ticket, int base, uint32_t target) {
    pl->ph = nabla_cpu_form_phase(cgraph, i, &params, pass, true);
    pl->whole = pl->ph;
    pl->products = false;
    pl->rp = nabla_cpu_rescue_phase();   // no GLU or tail left from the phase the slot held before
    const nabla_cpu_phase & ph = pl->ph;
    if (ph.n == 0 || ph.fusion != nabla_cpu_fusion::none || ph.n_small != 0 ||
        !nabla_cpu_rescue_begin(tp, ph.nodes, ph.n, &params, ticket, base, target, &pl->rp)) {
        return;
    }
    pl->products = true;
    pl->tail = nabla_cpu_tail_run();
    pl->tail.params = &params;
    pl->tail.cgraph = cgraph;
    pl->tail.base = (base + ph.n) % NABLA_CPU_CHUNK_COUNTERS;
    if (ph.pass >= 0) {
        return;
    }
    // a GLU of the phase's products is computed chunk by chunk inside it
    const int after = nabla_cpu_next_computed(cgraph, ph.last + 1);
    if (after < cgraph->n_nodes && nabla_cpu_merges_phases(&params) &&
        nabla_cpu_rescue_glu(&pl->rp, cgraph->nodes[after])) {
        pl->whole.last = after;
    }
    pl->tail.ph =
        nabla_cpu_group_small(cgraph, nabla_cpu_form_one_phase(cgraph, pl->whole.last + 1, &params, -1), &params, 1);
    if (pl->tail.ph.n_small > 0) {
        pl->rp.tail = nabla_cpu_tail_run::run;
        pl->rp.tail_arg = &pl->tail;
        pl->rp.target++;
        pl->whole.last = pl->tail.ph.last;
    }
}

// The node loop with phases that end when their work is done, not when every thread has arrived:
// a phase is nth shares (share j: every node of the phase with ith = j), and it ends when nth
// shares have finished. Each thread takes its own share first; a share of shareable nodes that
// is still free once its phase should have ended is computed by a waiting thread. So a team member
// that the hypervisor or the scheduler keeps off its core between two nodes holds nobody up, and
// one that comes back late finds the phases it missed ended and skips them. Share 0 resets the
// next phase's counters. Tickets (ticket_base plus the phase's number) tell a free share from a
// taken one without resetting anything between phases.
static void nabla_graph_compute_phases_shared(struct nabla_compute_state * state,
                                              struct nabla_compute_params & params) {
    struct nabla_threadpool * tp = state->threadpool;
    struct nabla_cgraph * cgraph = tp->cgraph;
    const int nth = params.nth;

    int base = 0;
    uint32_t target = tp->shares_base;
    uint64_t ticket = tp->ticket_base;
    nabla_cpu_warm warm;
    // the running phase and the next one, formed while the running one ends
    nabla_cpu_planned_phase slots[2];
    int cur = 0;
    nabla_cpu_plan_phase(&slots[0], tp, params, cgraph, 0, -1, ticket + 1, base, target);
    for (;;) {
        nabla_cpu_planned_phase & pl = slots[cur];
        nabla_cpu_planned_phase & next = slots[cur ^ 1];
        const nabla_cpu_phase & ph = pl.ph;
        if (ph.n == 0) {
            break;
        }
        ticket++;
        int next_pass = -1;
        const int next_i = nabla_cpu_after_phase(pl.whole, &next_pass);
        const int next_base = (base + ph.n) % NABLA_CPU_CHUNK_COUNTERS;
        if (pl.products) {
            struct plan_next {
                nabla_cpu_planned_phase * next;
                struct nabla_threadpool * tp;
                const struct nabla_compute_params * params;
                const struct nabla_cgraph * cgraph;
                int i, pass;
                uint64_t ticket;
                int base;
                uint32_t target;
                static void run(void * self) {
                    const plan_next * n = static_cast<const plan_next *>(self);
                    nabla_cpu_plan_phase(n->next, n->tp, *n->params, n->cgraph, n->i, n->pass, n->ticket, n->base,
                                         n->target);
                }
            } pn = {&next, tp, &params, cgraph, next_i, next_pass, ticket + 1, next_base, pl.rp.target};
            nabla_cpu_rescue_phase_run(state, params, pl.rp, &warm, cgraph, pl.whole.last, plan_next::run, &pn);
            nabla_cpu_phase_left(state, cgraph, pl.whole);
            target = pl.rp.target;
            base = next_base;
            cur ^= 1;
            continue;
        }
        target += (uint32_t) nth;
        bool shareable = true;   // either half of a node of two passes is, and a group of small nodes
        for (int k = 0; k < ph.n && shareable && ph.pass < 0 && ph.n_small == 0; k++) {
            shareable = nabla_cpu_node_shareable(ph.nodes[k], &params);
        }

        // returns whether it was the phase's first share to finish
        auto run_share = [&](int j) {
            struct nabla_compute_params p = params;
            p.ith = j;
            if (j == 0) {
                nabla_cpu_reset_next_counters(tp, base, ph.n, nth);
            }
            nabla_cpu_run_phase(&p, cgraph, ph, base);
            return nabla_cpu_share_done(tp, target) == target - (uint32_t) nth;
        };
        const bool first = (!shareable || nabla_cpu_take_share(tp, state->ith, ticket)) && run_share(state->ith);
        if (warm.at <= ph.last) {
            nabla_cpu_warm_look(&warm, cgraph, ph.last + 1, &params);
        }
        nabla_cpu_plan_phase(&next, tp, params, cgraph, next_i, next_pass, ticket + 1, next_base, target);
        // the first to finish waits for the whole spread of the team: its long waits count as
        // the barrier's do
        const int64_t t0 = first ? nabla_now_ns() : 0;
        nabla_cpu_wait_shares(tp, target, &warm, [&] {
            for (int off = 1; shareable && off < nth; off++) {
                const int j = (state->ith + off) % nth;
                if (nabla_cpu_take_share(tp, j, ticket)) {
                    run_share(j);
                }
            }
        });
        if (first) {
            nabla_cpu_count_long_wait(t0);
        }
        nabla_cpu_phase_left(state, cgraph, ph);
        state->n_barriers.fetch_add(1, std::memory_order_relaxed);
        base = next_base;
        cur ^= 1;
    }
}

static void nabla_graph_compute_nodes(struct nabla_compute_state * state) {
    struct nabla_threadpool * tp = state->threadpool;
    struct nabla_compute_params params;
    params.ith = state->ith;
    params.nth = tp->n_threads_cur.load(std::memory_order_seq_cst);
    params.wsize = tp->cplan->work_size;
    params.wdata = tp->cplan->work_data;
    params.threadpool = tp;
    params.use_ref = tp->cplan->use_ref;
    params.chunk_preset = true;

    t_chunk_slot = 0;
    if (tp->by_shares) {
        nabla_graph_compute_phases_shared(state, params);
    } else {
        nabla_graph_compute_phases_barrier(state, params);
    }
    t_chunk_slot = 0;
}

static void nabla_graph_compute_thread(struct nabla_compute_state * state) {
    struct nabla_threadpool * tp = state->threadpool;

    nabla_thread_apply_priority(tp->prio);
    if (nabla_cpumask_any(state->cpumask)) {
        nabla_thread_set_affinity(state->cpumask);   // a refusal is not an error
    }

    nabla_graph_compute_nodes(state);
}

// The OpenMP run time cannot form a team in a child forked after a parallel region (its idle
// workers do not exist there and the team start waits for them forever), so such a child computes
// on its calling thread alone; operations give the same results for any thread count.
static std::atomic<bool> g_omp_team_started{false};
static bool g_forked_after_omp = false;

static void nabla_cpu_atfork_child(void) {
    if (g_omp_team_started.load()) {
        g_forked_after_omp = true;
    }
}

static void nabla_cpu_watch_fork(void) {
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(nullptr, nullptr, nabla_cpu_atfork_child); });
}

int nabla_graph_compute(struct nabla_cgraph * cgraph, struct nabla_cplan * cplan) {
    nabla_cpu_init();
    nabla_cpu_watch_fork();

    NABLA_ASSERT(cplan);
    NABLA_ASSERT(cplan->n_threads > 0);
    NABLA_ASSERT(cplan->work_size == 0 || cplan->work_data != NULL);

    int n_threads = cplan->n_threads;

    struct nabla_threadpool * tp = cplan->threadpool;
    bool disposable = false;

    if (tp == nullptr) {
        struct nabla_threadpool_params ttp = nabla_threadpool_params_default(n_threads);
        tp = nabla_threadpool_new_impl(&ttp, cgraph, cplan);
        if (tp == nullptr) {
            nabla_log_internal(NABLA_LOG_LEVEL_ERROR, "%s: failed to allocate a thread pool of %d threads\n", __func__,
                               n_threads);
            return NABLA_STATUS_ALLOC_FAILED;
        }
        disposable = true;
    } else {
        // A team larger than the pool would use worker records that do not exist.
        n_threads = std::min(n_threads, tp->n_threads);
        tp->cgraph = cgraph;
        tp->cplan = cplan;
        tp->abort.store(-1, std::memory_order_seq_cst);
        tp->status = 0;
    }

    if (g_forked_after_omp) {
        n_threads = 1;
    }

    // Read on every computation so that one process can compare both ways of waiting:
    // NABLA_CPU_SPIN_BARRIER=1 waits at the OpenMP run time's spinning barrier with the team asked
    // for, whatever else runs on the machine.
    const char * spin_env = getenv("NABLA_CPU_SPIN_BARRIER");
    tp->barrier_spin = spin_env != nullptr && atoi(spin_env) != 0;
    if (!tp->barrier_spin) {
        double work_ns = 0.0;
        int n_phases = 0;
        if (n_threads >= 2) {   // a thread alone has no team to fit
            nabla_cpu_graph_work(cgraph, &work_ns, &n_phases, true);
        }
        n_threads = nabla_cpu_graph_team_size(n_threads, work_ns, n_phases);
    }
    tp->barrier_arrived.store(0, std::memory_order_relaxed);
    // Phases end on their work unless the abort callback must be asked between them (thread 0
    // asks it, and every thread must stop at the same phase) or the run time's barrier is wanted.
    tp->by_shares = n_threads >= 2 && !tp->barrier_spin && cplan->abort_callback == nullptr;
    if (tp->by_shares) {
        // before the team starts: nobody finishes a share until every thread has passed the
        // barrier that opens the computation
        tp->shares_base = tp->shares_done.load(std::memory_order_relaxed);
        tp->ticket_base += (uint64_t) 1 << 32;
        tp->chunk_marks = nabla_cpu_chunk_marks_begin();
    }

    if (void (*clock)(const struct nabla_cgraph *, int, int) = nabla_cpu_phase_clock.load(std::memory_order_relaxed)) {
        clock(cgraph, -1, -1);
    }
    if (n_threads < 2) {
        tp->n_threads_cur.store(1, std::memory_order_seq_cst);
        nabla_threadpool_chunks_reset(tp, 1);
        nabla_graph_compute_nodes(&tp->workers[0]);
    } else {
        g_omp_team_started.store(true);
#pragma omp parallel num_threads(n_threads)
        {
            if (tp->barrier_spin) {
#pragma omp single
                {
                    // the run time may give fewer threads than asked for: use what it gave
                    tp->n_threads_cur.store(omp_get_num_threads(), std::memory_order_seq_cst);
                    nabla_threadpool_chunks_reset(tp, omp_get_num_threads());
                }
                // (the single construct ends with a barrier)
            } else {
#pragma omp single nowait
                {
                    tp->n_threads_cur.store(omp_get_num_threads(), std::memory_order_seq_cst);
                    nabla_threadpool_chunks_reset(tp, omp_get_num_threads());
                }
                nabla_team_barrier(tp, omp_get_num_threads(), false);
            }
            nabla_graph_compute_thread(&tp->workers[omp_get_thread_num()]);
        }
    }

    const int status = tp->status;
    if (disposable) {
        nabla_threadpool_free_impl(tp);
    }
    return status;
}
