// Product phases that a team member kept off its core does not hold up. In a phase of products of
// one activation row (a decode step's products; or of the same few rows, a step of several
// sequences, each chunk computed for every row at once) a thread that stops while it computes a chunk (the
// hypervisor takes its vCPU, the scheduler runs something else) used to stop the whole phase for
// as long: nobody else could finish that chunk. Here every chunk is computed into a buffer of the
// thread's own and written to the product's output only by the thread that marks it first, so a
// waiting thread that finds a chunk unwritten long after the phase should have ended computes it
// again, marks it and writes it; the phase ends when every chunk is written. The thread that was
// stopped finds its chunk marked when it comes back and drops what it computed: a chunk is written
// once, with the bytes any thread computes for it, and never after its phase has ended.
//
// What a late thread may still touch stays its own: its buffers are thread-local, and the word it
// takes chunks from names their phase, so it never computes a chunk of a later phase.
//
// The one thing it reads that a later node may write is the phase's activation row, which a later
// product's output (or the phase's own tail) may be placed over once the phase is done with it.
// A thread copies the row only while the phase is open, and the phase closes only once no thread
// copies it (see the reader words and close_phase in phase-rescue.cpp).
#pragma once

#include "cpu/phase-warm.h"
#include "cpu/vec/nabla-cpu-impl.h"

#include <atomic>
#include <cstdint>

// Chunks a product of such a phase may have; a product with more keeps the plain phase.
static constexpr int64_t k_rescue_max_chunks = 4096;
// A phase's rows are converted a part a thread when they have this many values or more (below, a
// thread converts them whole sooner than it would wait for the others' parts), take at most this
// many bytes converted (an f16 row of 16384 values: no more values run alone, however many rows
// hold them, see NABLA_CPU_MUL_MAT_OWN_SRC1_MAX) and the team is at most this large.
static constexpr int64_t k_rescue_parts_min_values = 4096;
static constexpr size_t k_rescue_row_bytes = 32768;
static constexpr int k_rescue_max_parts = 64;

// Which chunks of the products of the running phase are written, per node of a phase, and the word
// each node's chunks are taken from. One set per calling thread (a computation's team uses its
// caller's), so computations on different threads never share it.
struct nabla_cpu_chunk_marks {
    uint64_t stamp_base = 0;   // advanced by 2^32 a computation: marks of earlier ones read as old
    struct alignas(64) taker {
        std::atomic<uint64_t> word{0};   // phase number (high half), next chunk (low half)
    };
    taker next[NABLA_CPU_PHASE_MAX];
    // the stamp of the phase whose row thread ith is copying, 0 when none
    struct alignas(64) reader {
        std::atomic<uint64_t> stamp{0};
    };
    reader reading[NABLA_MAX_N_THREADS];
    alignas(64) std::atomic<uint64_t> written[NABLA_CPU_PHASE_MAX][k_rescue_max_chunks];
    // the stamp of the last phase in which one of a GLU's two operands' chunk c was written (see
    // nabla_cpu_rescue_glu)
    alignas(64) std::atomic<uint64_t> paired[k_rescue_max_chunks];
    // the phase's converted row, converted a part a thread (see copy_row in phase-rescue.cpp), and
    // the stamp of the last phase whose part j is in it
    struct alignas(64) part_mark {
        std::atomic<uint64_t> stamp{0};
    };
    part_mark parts[k_rescue_max_parts];
    alignas(64) char row[k_rescue_row_bytes];
};

// The calling thread's marks, made ready for a new computation (before its team starts).
struct nabla_cpu_chunk_marks * nabla_cpu_chunk_marks_begin(void);

// A phase whose nodes are all products of the same activation rows with chunks (see
// nabla_cpu_row_chunks).
struct nabla_cpu_rescue_phase {
    int n = 0;   // 0: the phase is not such
    struct nabla_tensor * nodes[NABLA_CPU_PHASE_MAX];
    struct nabla_cpu_row_chunks chunks[NABLA_CPU_PHASE_MAX];
    int64_t total = 0;   // chunks of all its nodes: the phase ends when this many are written
    size_t row_bytes = 0;
    bool row_in_parts = false;   // the row is converted a part a thread (see copy_row)
    int64_t max_len = 0;
    // set by the node loop
    struct nabla_cpu_chunk_marks * marks = nullptr;
    uint64_t stamp = 0;      // this phase's mark
    uint32_t number = 0;     // the phase's number in its computation (from 1)
    uint32_t target = 0;     // shares_done once the phase has ended
    uint32_t written = 0;    // shares_done once every chunk is written: nobody may read the row then
    int nth = 0;             // the team
    int counters_base = 0;   // the ring position of the phase's nodes (see the node loop)
    // set: the thread that writes the phase's last chunk calls tail(tail_arg) before the phase
    // ends (the target counts the tail as one more)
    void (*tail)(void *) = nullptr;
    void * tail_arg = nullptr;
    // set: the GLU of nodes[glu_x] and nodes[glu_g], computed chunk by chunk (see nabla_cpu_rescue_glu)
    struct nabla_tensor * glu = nullptr;
    int glu_x = -1;
    int glu_g = -1;
};

// Whether the phase of the n nodes is such a phase for this team, with the ticket of the loop's
// phases and the ring position base of its chunk counters; fills rp, its target the loop's target
// past the phase's chunks.
bool nabla_cpu_rescue_begin(struct nabla_threadpool * tp, struct nabla_tensor * const * nodes, int n,
                            const struct nabla_compute_params * params, uint64_t ticket, int base, uint32_t target,
                            struct nabla_cpu_rescue_phase * rp);

// A GLU of two of the phase's products (an FFN's gate and up) needs no phase of its own: their
// chunk plans are the same, so once both operands' chunk c are written, the thread that wrote the
// second computes the GLU over chunk c's elements of every row, before it counts that chunk, and
// the phase ends with the GLU done. Whether node glu (the next node the loop computes) is such a
// GLU: f32, of two different products of the phase, with chunks whose ends are multiples of eight (so
// the bits are the node's own), writing nothing a product of the phase reads or writes (its
// writes come before the row closes); sets rp's GLU when it is.
bool nabla_cpu_rescue_glu(struct nabla_cpu_rescue_phase * rp, struct nabla_tensor * glu);

// This thread's part of the phase (its last node at graph index last), then before_wait(arg) when
// given, then the wait for its end, which computes again the chunks still unwritten long after this
// thread's part was done.
void nabla_cpu_rescue_phase_run(struct nabla_compute_state * state, const struct nabla_compute_params & params,
                                const struct nabla_cpu_rescue_phase & rp, struct nabla_cpu_warm * warm,
                                const struct nabla_cgraph * cgraph, int last, void (*before_wait)(void *) = nullptr,
                                void * before_wait_arg = nullptr);

// Test hook: called before a thread computes a chunk it took, with the thread's share and the
// chunk's node and number; null outside tests.
extern std::atomic<void (*)(int ith, int node, int64_t chunk)> nabla_cpu_rescue_probe;
// Test hook: called by a thread that found its phase open, with row null before it copies the
// phase's activation row (node: the phase's first product), then with its copy; null outside tests.
extern std::atomic<void (*)(int ith, const struct nabla_tensor * node, const char * row, size_t bytes)>
    nabla_cpu_rescue_row_probe;

//
// Defined by the node loop (nabla-cpu-graph.cpp)
//

// Whether the bytes of a and b overlap (false when either has no data).
bool nabla_tensor_bytes_overlap(const struct nabla_tensor * a, const struct nabla_tensor * b);
// The monotonic clock the node loop's waits read, in nanoseconds.
int64_t nabla_now_ns(void);
// A share (or chunk) finished; the one that reaches target calls before_end(arg) when given, then
// ends the phase. Returns the count before. The count is a sequentially consistent add.
uint32_t nabla_cpu_share_done(struct nabla_threadpool * tp, uint32_t target, void (*before_end)(const void *) = nullptr,
                              const void * arg = nullptr);
// A pause in a spin loop.
void nabla_cpu_relax(void);
// The counters of the phase after the n nodes at ring position base read nth again.
void nabla_cpu_reset_next_counters(struct nabla_threadpool * tp, int base, int n, int nth);
// Waits for the end of the phase whose chunks bring shares_done to target, calling look(arg) once
// it has waited look_after_ns (at least the time after which free shares are taken) and again as
// often; then counts the phase end as every loop does.
void nabla_cpu_wait_phase_end(struct nabla_compute_state * state, uint32_t target, struct nabla_cpu_warm * warm,
                              int64_t look_after_ns, void (*look)(void *), void * arg);
