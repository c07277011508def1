#pragma once
// What every CPU operation relies on: the per-thread compute parameters, the team barrier, the
// shared chunk counter, the worker pool record, and the hooks of the extra buffer types.
#include "nabla.h"
#include "nabla-cpu.h"
#include "backend/nabla-backend-impl.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One per thread and node; every operation gets it as its first argument.
struct nabla_compute_params {
    int32_t ith;   // this thread's share, 0 <= ith < nth (the node loop may hand a share of a node
                   // without barriers inside to another thread of the team)
    int32_t nth;   // threads of the running team

    size_t wsize;   // shared work buffer (null when wsize is 0); operations divide it themselves
    void * wdata;

    struct nabla_threadpool * threadpool;   // for nabla_barrier and the chunk counter

    bool use_ref;   // skip optimised fast paths

    // The node loop set the chunk counter to nth before this node started: an operation that takes
    // chunks once, from its start, may skip nabla_threadpool_chunk_set and the barrier after it.
    // False for calls made from inside another operation.
    bool chunk_preset = false;

    // This thread's own slice of the work buffer already holds src1 converted for this product: a
    // product before it, in the same run of nodes without a barrier between them, read the same
    // activation row (see nabla_cpu_mul_mat_alone).
    bool src1_converted = false;

    // -1: the whole node; 0 or 1: only that half of a node the node loop computes as two phases,
    // the phase end between them standing for a barrier inside (see nabla_flash_attn_ext_passes).
    int pass = -1;
};

// Waits until every thread of the team arrives; returns at once for a team of one. Every thread
// must call it the same number of times.
void nabla_barrier(struct nabla_threadpool * tp);
// Chunk protocol: thread 0 sets the counter to nth, all threads pass a barrier, each thread takes
// chunk ith first and then further chunks from nabla_threadpool_chunk_add(tp, 1) until the
// number reaches the chunk count. Inside the node loop a node has a counter of its own (from a
// ring, reset while the phase before it runs), already reading nth when the node starts.
int32_t nabla_threadpool_chunk_add(struct nabla_threadpool * tp, int32_t value);   // previous value
void nabla_threadpool_chunk_set(struct nabla_threadpool * tp, int32_t value);

// Activations of a matrix product that are few (a decode step's rows) and need converting are
// converted whole by every thread into a slice of its own: that costs less than the barrier a
// shared conversion needs. The planner (or an extra buffer type's work size) gives each thread
// its slice of the work buffer.
#define NABLA_CPU_MUL_MAT_OWN_SRC1_MAX 16384
static inline bool nabla_cpu_mul_mat_own_src1(const struct nabla_tensor * src1, enum nabla_type vec_dot_type) {
    return src1->type != vec_dot_type && nabla_nelements(src1) <= NABLA_CPU_MUL_MAT_OWN_SRC1_MAX;
}
// Bytes of one thread's slice: all of src1 in vec_dot_type, padded to a cache line.
static inline size_t nabla_cpu_mul_mat_own_src1_stride(const struct nabla_tensor * src1, enum nabla_type vec_dot_type) {
    return NABLA_PAD(nabla_row_size(vec_dot_type, nabla_nelements(src1)), (size_t) 64);
}
// Whether a team of nth, with wsize bytes of work buffer, converts src1 that way.
static inline bool nabla_cpu_mul_mat_own_fits(int nth, size_t wsize, const struct nabla_tensor * src1,
                                              enum nabla_type vec_dot_type) {
    return nth > 1 && nabla_cpu_mul_mat_own_src1(src1, vec_dot_type) &&
           wsize >= nabla_cpu_mul_mat_own_src1_stride(src1, vec_dot_type) * (size_t) nth;
}
// Whether this thread converts its own copy, with `own` the parameters it then computes with (its
// slice of the work buffer); otherwise `own` is a copy of `params`.
static inline bool nabla_cpu_mul_mat_own_params(const struct nabla_compute_params * params,
                                                const struct nabla_tensor * src1, enum nabla_type vec_dot_type,
                                                struct nabla_compute_params * own) {
    const bool mine = nabla_cpu_mul_mat_own_fits(params->nth, params->wsize, src1, vec_dot_type);
    *own = *params;
    if (mine) {
        const size_t stride = nabla_cpu_mul_mat_own_src1_stride(src1, vec_dot_type);
        own->wdata = (char *) params->wdata + stride * (size_t) params->ith;
        own->wsize = stride;
    }
    return mine;
}

// A product of one activation row (or of a few, a step of several sequences) cut into chunks of
// output elements that any thread of the team can compute into a buffer of its own, so the node
// loop can compute a chunk again when the thread that took it is kept off its core. A chunk covers
// its output elements of every row, computed in one pass over its weights.
namespace nabla {
namespace cpu {
class tensor_traits;
}
}   // namespace nabla
struct nabla_cpu_row_chunks {
    int64_t n = 0;          // chunks
    int64_t n_wide = 0;     // the first chunks, before narrower ones that even out the threads' ends
    int64_t max_len = 0;    // output elements of the longest one in a row, or more
    int64_t n_rows = 1;     // activation rows: a chunk's buffer holds each row's elements max_len apart
    size_t row_bytes = 0;   // bytes of the activation rows as the chunks read them (each thread its own copy)
    // the type the row is converted to for them, NABLA_TYPE_COUNT when they read it as it is
    enum nabla_type row_type = NABLA_TYPE_COUNT;
    nabla::cpu::tensor_traits * extra = nullptr;   // the traits that compute them, if not the plain product's
    // where they lie: n_wide chunks of `wide` elements, then chunks of `narrow`, their ends rounded
    // up to multiples of `align` (see nabla_cpu_chunk_range); kept in the plan, since the node loop
    // asks for every chunk's range while it forms a phase
    int64_t rows = 0;
    int64_t wide = 0;
    int64_t narrow = 0;
    int64_t align = 1;
};

// Output elements [*e0, *e1) of chunk j of n_wide chunks of `wide` elements followed by chunks of
// `narrow`, both ends rounded up to a multiple of `align` and kept within `rows`; empty past the
// end. The one formula both the products' chunk loops and the node loop's plans read.
static inline void nabla_cpu_chunk_range(int64_t j, int64_t n_wide, int64_t wide, int64_t narrow, int64_t rows,
                                         int64_t align, int64_t * e0, int64_t * e1) {
    int64_t c0 = j < n_wide ? j * wide : n_wide * wide + (j - n_wide) * narrow;
    int64_t c1 = std::min(c0 + (j < n_wide ? wide : narrow), rows);
    c0 = std::min((c0 + align - 1) / align * align, rows);
    c1 = std::min((c1 + align - 1) / align * align, rows);
    *e0 = c0;
    *e1 = std::max(c0, c1);
}

struct nabla_compute_state {
    bool cpumask[NABLA_MAX_N_THREADS];
    struct nabla_threadpool * threadpool;
    int32_t ith;

    // Barrier calls this worker made, and ends of the node loop's phases it passed, for
    // diagnostics and tests; never reset by the library.
    std::atomic<int64_t> n_barriers;

    // Ticket of the last phase whose share ith some thread took (see the node loop); tickets only
    // grow, so a share is free while this is below its phase's ticket.
    std::atomic<uint64_t> share_taken;
};

// A node takes chunks from a counter of its own; up to NABLA_CPU_PHASE_MAX nodes in a row may run
// without a barrier between them, and the counters of the next such run are reset while one runs.
#define NABLA_CPU_PHASE_MAX      4
#define NABLA_CPU_CHUNK_COUNTERS (2 * NABLA_CPU_PHASE_MAX)
// Head groups of a split attention node whose slices the last writer merges (more: a phase more)
#define NABLA_CPU_SLICE_GROUPS 1024

struct alignas(64) nabla_threadpool {
    struct nabla_cgraph * cgraph;
    const struct nabla_cplan * cplan;

    std::atomic<int32_t> n_threads_cur;

    // Chunk counters, each on its own cache line (hammered by fetch-add): consecutive nodes use
    // consecutive ones, round the ring, so thread 0 can reset the next nodes' counters while this
    // node still runs.
    struct alignas(64) chunk_counter {
        std::atomic<int32_t> next;
    };
    chunk_counter chunks[NABLA_CPU_CHUNK_COUNTERS];
    alignas(64) std::atomic<int32_t> abort;   // -1, or the first node that must not start

    struct nabla_compute_state * workers;   // n_threads records, owned
    int32_t n_threads;                      // largest team the pool serves
    int32_t prio;
    uint32_t poll;   // no effect with OpenMP workers
    bool paused;     // no effect with OpenMP workers

    int32_t status;   // of the last computation; written by thread 0 only

    // Team barrier (zero is a valid idle state): arrivals of the current phase, and the phase
    // number that waiting threads watch, first spinning, then asleep on it.
    alignas(64) std::atomic<int32_t> barrier_arrived;
    alignas(64) std::atomic<uint32_t> barrier_phase;
    std::atomic<int32_t> barrier_sleepers;
    // Wait at the OpenMP run time's own (spinning) barrier instead, for comparisons; chosen per
    // computation from NABLA_CPU_SPIN_BARRIER.
    bool barrier_spin;

    // Phases that end on their work instead of at a barrier (see the node loop): shares finished
    // over all computations (wrapping), and the count at the end of the last phase that ended,
    // which waiting threads watch, first spinning, then asleep.
    alignas(64) std::atomic<uint32_t> shares_done;
    alignas(64) std::atomic<uint32_t> shares_ended;
    std::atomic<int32_t> shares_sleepers;
    // Set by thread 0 before a computation's team starts: whether its phases end on their work,
    // shares_done at its start, and its phases' ticket base (computations run so, times 2^32).
    bool by_shares;
    uint32_t shares_base;
    uint64_t ticket_base;
    // The calling thread's marks of which product chunks are written (see phase-rescue.h).
    struct nabla_cpu_chunk_marks * chunk_marks;

    // Key slices written of each (row, head group) of a split attention node (see
    // nabla_flash_attn_ext_slices_merge): zero between such nodes, since the writer of a group's
    // last slice merges the group and zeroes its count before its share ends.
    alignas(64) std::atomic<int32_t> slices_written[NABLA_CPU_SLICE_GROUPS];
};

// Matrix-product bookkeeping shared by the driver and the tiled kernels: expert slot i1 of token i2.
struct mmid_row_mapping {
    int32_t i1;
    int32_t i2;
};

//
// Planning and computing
//

int32_t nabla_get_n_tasks(const struct nabla_tensor * node, int32_t n_threads);

// Whether node i (an RMS_NORM) and node i+1 (a MUL) are run as one fused call by the node loop;
// reads the process-wide fusion switch.
bool nabla_cpu_rms_norm_mul_fusable(const struct nabla_cgraph * cgraph, int i, bool use_ref);

// Whether nodes i (a NORM), i+1 (a MUL by a weight row) and i+2 (an ADD of a bias row) are run as
// one fused call by the node loop; reads the process-wide fusion switch.
bool nabla_cpu_norm_mul_add_fusable(const struct nabla_cgraph * cgraph, int i, bool use_ref);

// Whether node i (a MUL or ADD of an f32 tensor by a row broadcast over it) and node i+1 (the ADD
// of a same-shape f32 tensor to it) are run as one fused call by the node loop; reads the
// process-wide fusion switch.
bool nabla_cpu_row_op_add_fusable(const struct nabla_cgraph * cgraph, int i, bool use_ref);

// Benchmark hook: when set, it is called with first = last = -1 before a team starts on a graph,
// then by thread 0 of the node loop as it leaves each phase, with the graph indices of the phase's
// first and last node; null outside benchmarks.
extern std::atomic<void (*)(const struct nabla_cgraph * cgraph, int first, int last)> nabla_cpu_phase_clock;

// Applies a 512-entry CPU mask to the calling thread; false when the system refuses.
bool nabla_thread_set_affinity(const bool * cpumask);

// Team size for a computation asked to run on n_req threads: fewer only when other processes keep
// cores busy (NABLA_CPU_FIT_TEAM=0 keeps n_req). The rule, apart from the sampling:
// n_req, capped by the cores others leave free (others' busy cores plus the margin below, rounded
// down from 0.75 taken as a whole core), never below 1.
int nabla_cpu_team_size(int n_req);
int nabla_cpu_fit_team(int n_req, int n_cpus, double others_busy);
// The members of a team meet at the end of every phase. On a virtual machine whose cores may lie
// far apart that costs about NABLA_CPU_PHASE_MEET_NS, and a small node's data crossing between
// cores costs as much again: a graph of small nodes runs faster on one thread. So a graph whose
// work takes work_ns on one thread over n_phases phases gets n_req threads only when the time they
// save, work_ns (1 - 1 / n_req), is more than n_phases meetings, else one.
#define NABLA_CPU_PHASE_MEET_NS 1000.0
int nabla_cpu_fit_team_to_work(int n_req, double work_ns, int n_phases);
// A graph's work on one thread, roughly (nanoseconds), and the nodes it computes. until_decided
// stops the walk once the work so far saves more than a meeting for every node left even for a
// team of two (a decode step's first few products do): the work then reads short and the phases
// as every node left, which nabla_cpu_fit_team_to_work decides the same way as the whole walk.
void nabla_cpu_graph_work(const struct nabla_cgraph * cgraph, double * work_ns, int * n_phases,
                          bool until_decided = false);
// nabla_cpu_team_size for a graph: the team fitted to the machine, then to the graph's work
// (nabla_cpu_fit_team_to_work); NABLA_CPU_FIT_TEAM=0 keeps n_req.
int nabla_cpu_graph_team_size(int n_req, double work_ns, int n_phases);
// Cores that other processes kept busy lately (over the last 100 ms or so; steal is not counted),
// less twice the tick-sampling spread of the reading (nabla_cpu_sampling_spread).
double nabla_cpu_others_busy_cores(void);
// Barrier waits so far (process-wide) in which the first thread to arrive waited 2 ms or more.
int64_t nabla_cpu_long_barrier_waits(void);
// Team sizings so far (process-wide: every graph computation asks once, benchmarks may too) and
// the threads they gave, added up: the mean team between two readings.
void nabla_cpu_team_totals(int64_t * n_sizings, int64_t * n_threads);

// Clock ticks of the whole machine from the first line of /proc/stat: busy is every state but
// idle, iowait and steal (a hypervisor running something else on a virtual CPU hits any of them
// alike, so a smaller team would not avoid it).
struct nabla_cpu_times {
    uint64_t busy = 0;
    uint64_t total = 0;
    uint64_t steal = 0;   // the hypervisor's time for other guests, part of total
};
// Reads "cpu user nice system idle [iowait irq softirq steal ...]"; false for anything else.
bool nabla_cpu_parse_times(const char * line, struct nabla_cpu_times * out);
// Reads one CPU's line "cpuN user nice ..." the same way; false for anything else (the
// machine-wide line too).
bool nabla_cpu_parse_one_cpu_times(const char * line, struct nabla_cpu_times * out);
// One standard deviation, in cores, of the machine's busy cores measured between the per-CPU
// readings a[i] and b[i] (i < n). Busy time is charged a whole tick at a time to what runs when
// the tick comes, so a CPU busy for a share p of T ticks reads p*T give or take sqrt(p(1-p)T):
// fully busy and fully idle CPUs read exactly, while a team that rests part of the time reads
// as busy as other processes' load of a core or more. Each reported unit is taken as one tick,
// which errs towards the larger spread where the kernel ticks faster. 0 when nothing was read.
double nabla_cpu_sampling_spread(const struct nabla_cpu_times * a, const struct nabla_cpu_times * b, int n);
// The same spread had only this process kept the machine busy, own_cpu_ns of CPU time over
// wall_ns, between the machine-wide readings a and b: its share of the ticks spread over all of
// them, the most spread that share can have however it falls on the CPUs. A few ticks a CPU
// (a 20 ms reading has two) often all land on busy time of a team busy 90% of it, which the
// per-CPU spread reads as exact; this one does not. 0 when nothing was read.
double nabla_cpu_own_time_spread(const struct nabla_cpu_times & a, const struct nabla_cpu_times & b, int64_t own_cpu_ns,
                                 int64_t wall_ns, double n_cpus);
// Others' busy cores as the team size counts them, given their sampling spread: as read where
// they stand out of NABLA_CPU_SPREAD_Z spreads by the share that counts as a core
// (NABLA_CPU_TEAM_MARGIN_MIN_OTHERS below), else what is left once those spreads are taken off,
// which counts as nobody. Negative (no reading) stays negative.
#define NABLA_CPU_SPREAD_Z 2.0
double nabla_cpu_others_counted(double others, double spread);
// Cores that processes other than this one kept busy between readings a and b, given this
// process's CPU time and the wall time between them: the machine's busy cores less our own,
// never below 0; negative when the readings do not span any time.
double nabla_cpu_others_between(const struct nabla_cpu_times & a, const struct nabla_cpu_times & b, int64_t own_cpu_ns,
                                int64_t wall_ns, double n_cpus);

// Cores the team leaves free beyond what others are seen to use (the estimate lags behind new
// load): raised when the team's barriers show a member losing its core while other processes do
// hold cores, given back when that ends. Long waits with nothing else running are the
// hypervisor descheduling a virtual CPU for a few milliseconds; a smaller team would lose as
// much, so they leave the margin at 0. Updated once per load sample with the long barrier waits
// of that sample period and the others' busy cores; the team size adds the margin to the latter.
#define NABLA_CPU_TEAM_MAX_MARGIN     2
#define NABLA_CPU_TEAM_MARGIN_HOLD_NS (10LL * 1000 * 1000 * 1000)
// Others' busy cores below which nobody is taken to hold a core, as in the rule above (kernel
// threads, short tools and the error of 10 ms ticks over the sample window stay below it).
#define NABLA_CPU_TEAM_MARGIN_MIN_OTHERS 0.75
struct nabla_cpu_team_margin {
    int margin = 0;
    double others_at_change = 0.0;   // others' busy cores when the margin last changed
    int64_t changed_ns = 0;
};
void nabla_cpu_team_margin_update(struct nabla_cpu_team_margin * m, int64_t now_ns, int64_t long_waits,
                                  double others_busy);

// Runs one node on the calling thread's share (the op switch).
void nabla_compute_forward(const struct nabla_compute_params * params, struct nabla_tensor * node);

//
// Extra buffer types (weights stored in a layout of their own, computed by their own kernels)
//

namespace nabla {
namespace cpu {

class tensor_traits {
public:
    virtual ~tensor_traits() = default;
    // Work-buffer bytes the node needs with these traits; false when they do not handle it.
    virtual bool work_size(int n_threads, const struct nabla_tensor * op, size_t & size) = 0;
    // Computes this thread's share of the node; false when they do not handle it.
    virtual bool compute_forward(const struct nabla_compute_params * params, struct nabla_tensor * op) = 0;
    // Whether a team of nth computes the node with no barrier and no part of the work buffer but
    // each thread's own slice, that slice holding src1 converted to *src1_type (NABLA_TYPE_COUNT
    // when src1 is read as it is); see nabla_cpu_mul_mat_alone.
    virtual bool runs_alone(int nth, size_t wsize, const struct nabla_tensor * op, enum nabla_type * src1_type) {
        (void) nth;
        (void) wsize;
        (void) op;
        (void) src1_type;
        return false;
    }
    // The chunks of such a product for a team of nth, each computable by any thread into a buffer
    // of its own (see nabla_cpu_mul_mat_row_chunks); false when they do not offer them.
    virtual bool row_chunks(int nth, const struct nabla_tensor * op, struct nabla_cpu_row_chunks * rc) {
        (void) nth;
        (void) op;
        (void) rc;
        return false;
    }
    // The activation rows converted into buf as the chunks read them.
    virtual const char * row_convert(const struct nabla_tensor * op, char * buf) {
        (void) op;
        return buf;
    }
    // Output elements [e0, e1) (one chunk's) of every row into out, row r's at out + r * ld.
    virtual void row_chunk(const struct nabla_tensor * op, int64_t e0, int64_t e1, const char * row, float * out,
                           int64_t ld) {
        (void) op;
        (void) e0;
        (void) e1;
        (void) row;
        (void) out;
        (void) ld;
    }
};

class extra_buffer_type {
public:
    virtual ~extra_buffer_type() = default;
    virtual bool supports_op(nabla_backend_dev_t dev, const struct nabla_tensor * op) = 0;
    virtual tensor_traits * get_tensor_traits(const struct nabla_tensor * op) = 0;
};

}   // namespace cpu
}   // namespace nabla

// The ordered extra buffer types of the CPU device (built once, kept for the process).
const std::vector<nabla_backend_buffer_type_t> & nabla_backend_cpu_get_extra_buffer_types(void);
// "CPU_REPACK", or null while it is not part of the build.
nabla_backend_buffer_type_t nabla_backend_cpu_repack_buffer_type(void);

// Calls fn with the traits of each extra buffer type that holds one of op's operands, in the
// device's order, until it returns true; whether one did.
template <typename F> static inline bool nabla_cpu_extra_any(const struct nabla_tensor * op, F && fn) {
    for (nabla_backend_buffer_type_t buft : nabla_backend_cpu_get_extra_buffer_types()) {
        if (buft == nullptr || buft->context == nullptr) {
            continue;
        }
        auto * extra = static_cast<nabla::cpu::extra_buffer_type *>(buft->context);
        nabla::cpu::tensor_traits * traits = extra->get_tensor_traits(op);
        if (traits != nullptr && fn(traits)) {
            return true;
        }
    }
    return false;
}

bool nabla_cpu_extra_compute_forward(const struct nabla_compute_params * params, struct nabla_tensor * op);
bool nabla_cpu_extra_work_size(int n_threads, const struct nabla_tensor * op, size_t * size);

//
// Linux layer of the host services the backend asks for
//

// Processor brand text, "CPU" when it cannot be read.
std::string nabla_cpu_processor_name(void);
// Available and total physical memory in bytes.
void nabla_cpu_memory_status(size_t * free, size_t * total);

// Allocator of the backends' and plans' work buffers (64-byte aligned, released with
// nabla_aligned_free). Tests replace it to observe or fail allocations.
extern void * (*nabla_cpu_work_buffer_alloc)(size_t size);
