#include "cpu/phase-rescue.h"

#include "base/nabla-impl.h"
#include "cpu/ops/ops.h"

#include <algorithm>
#include <cstring>
#include <memory>

std::atomic<void (*)(int, int, int64_t)> nabla_cpu_rescue_probe{nullptr};
std::atomic<void (*)(int, const struct nabla_tensor *, const char *, size_t)> nabla_cpu_rescue_row_probe{nullptr};

struct nabla_cpu_chunk_marks * nabla_cpu_chunk_marks_begin(void) {
    static thread_local std::unique_ptr<nabla_cpu_chunk_marks> mine;
    if (!mine) {
        mine.reset(new nabla_cpu_chunk_marks());
        for (auto & node : mine->written) {
            for (auto & w : node) {
                w.store(0, std::memory_order_relaxed);
            }
        }
        for (auto & w : mine->paired) {
            w.store(0, std::memory_order_relaxed);
        }
        for (auto & r : mine->reading) {
            r.stamp.store(0, std::memory_order_relaxed);
        }
    }
    // no thread of an earlier computation is left (its team has joined): the words start afresh
    mine->stamp_base += (uint64_t) 1 << 32;
    for (auto & t : mine->next) {
        t.word.store(0, std::memory_order_relaxed);
    }
    return mine.get();
}

namespace {

// A thread's own room for the converted activation row and for one chunk's output: what a thread
// that comes back late writes stays here.
struct rescue_scratch {
    char * row = nullptr;
    size_t row_cap = 0;
    float * out = nullptr;
    int64_t out_cap = 0;

    ~rescue_scratch() {
        nabla_aligned_free(row);
        nabla_aligned_free(out);
    }
    void fit(size_t row_bytes, int64_t out_len) {
        if (row_bytes > row_cap) {
            nabla_aligned_free(row);
            row = (char *) nabla_aligned_malloc(row_bytes);
            NABLA_ASSERT(row != nullptr);
            row_cap = row_bytes;
        }
        if (out_len > out_cap) {
            nabla_aligned_free(out);
            out = (float *) nabla_aligned_malloc((size_t) out_len * sizeof(float));
            NABLA_ASSERT(out != nullptr);
            out_cap = out_len;
        }
    }
};

thread_local rescue_scratch t_scratch;

// The activation row this thread's part of the running phase read (its own copy in its scratch).
thread_local const char * t_row = nullptr;

// A chunk's word, for a phase with stamp s: below 2s nobody has marked it or set out to compute it
// again; 2s a waiting thread has set out to; 2s + 1 (or more: a later phase's) a thread has marked
// it and writes it.
uint64_t set_out_word(const nabla_cpu_rescue_phase & rp) { return 2 * rp.stamp; }
uint64_t marked_word(const nabla_cpu_rescue_phase & rp) { return 2 * rp.stamp + 1; }

// Chunk c's word: consecutive chunks, which threads finish at about the same time (each thread's
// first chunk above all), on cache lines of their own.
std::atomic<uint64_t> & chunk_word(const nabla_cpu_rescue_phase & rp, int k, int64_t c) {
    constexpr int64_t lines = k_rescue_max_chunks / 8;
    return rp.marks->written[k][(c % lines) * 8 + c / lines];
}

bool marked(const nabla_cpu_rescue_phase & rp, int k, int64_t c) {
    return chunk_word(rp, k, c).load(std::memory_order_acquire) >= marked_word(rp);
}

// Raises chunk c's word of node k to v unless it is there already; whether this call raised it.
bool raise_to(const nabla_cpu_rescue_phase & rp, int k, int64_t c, uint64_t v) {
    std::atomic<uint64_t> & w = chunk_word(rp, k, c);
    uint64_t seen = w.load(std::memory_order_relaxed);
    while (seen < v) {
        if (w.compare_exchange_weak(seen, v, std::memory_order_acq_rel, std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

// The next chunk of node k past the first ones (one a thread), or -1: none left, or the word has
// moved on to a later phase (this thread is late). The first thread to take starts the word at
// nth for this phase. A late thread whose add lands on a later phase's word takes that phase's
// chunk from its word: the chunk then stays unwritten until a waiting thread computes it, which
// costs that phase the wait but nothing else, since a phase ends when all its chunks are written.
int64_t take(const nabla_cpu_rescue_phase & rp, int k, int nth) {
    std::atomic<uint64_t> & w = rp.marks->next[k].word;
    for (;;) {
        uint64_t seen = w.load(std::memory_order_relaxed);
        const uint32_t number = (uint32_t) (seen >> 32);
        if (number > rp.number) {
            return -1;
        }
        if (number < rp.number) {
            w.compare_exchange_strong(seen, ((uint64_t) rp.number << 32) | (uint64_t) nth, std::memory_order_relaxed);
            continue;
        }
        const uint64_t got = w.fetch_add(1, std::memory_order_relaxed);
        if ((uint32_t) (got >> 32) != rp.number) {
            return -1;
        }
        const int64_t c = (int64_t) (uint32_t) got;
        return c < rp.chunks[k].n ? c : -1;
    }
}

// The row of a phase: a thread copies it only while the phase is open, and the phase closes only
// once no thread copies it. Dekker's pattern over two sequentially consistent accesses each:
//  - a reader stores the phase's stamp in its reader word, then loads shares_done, and copies the
//    row only when the count has not reached `written` (not every chunk is written); it clears its
//    word (release) once the copy is made;
//  - the closer, the thread whose add brings shares_done to `written`, then loads every reader
//    word and waits while one holds the phase's stamp; only then does it compute the tail or end
//    the phase, which is what lets the team move on to nodes that may write over the row.
// In the single order of seq_cst accesses either the reader's store comes first, and the closer
// sees it (or the clear after it, whose release orders the copy before the closer goes on), or the
// closer's add comes first, and the reader sees the count and reads nothing. A reader word holding
// an earlier phase's stamp is a thread that will find that phase closed: the closer ignores it.
// Past the copy a late thread reads only its copy, the weights, its own buffers and the marks
// (atomics): it computes into its own buffer and never writes an output, since every chunk is
// marked before the count reaches `written`. The tail reads what the phase wrote, before its end.
// The cost: a reader kept off its core between its store and its clear holds the phase's end for
// as long; the window is a row's copy.
bool row_closed(const nabla_compute_params * params, const nabla_cpu_rescue_phase & rp) {
    return (int32_t) (params->threadpool->shares_done.load(std::memory_order_seq_cst) - rp.written) >= 0;
}

// The phase's row converted a part a thread, into buf: this thread converts its own part there and
// puts it in the shared row, then copies each other part once the thread it belongs to has put it
// there, and converts itself the parts still missing after a short wait (the team starts together,
// so its parts come about as soon as this thread's own; one kept off its core holds nobody up).
// A part is whole blocks of the whole row's conversion, so every copy has the same bytes. The
// shared row is written only by the readers of an open phase, and a phase ends only once its
// readers are done: nobody reads a part a later phase writes.
const char * convert_in_parts(const nabla_compute_params * params, const nabla_cpu_rescue_phase & rp, char * buf) {
    const nabla_tensor * node = rp.nodes[0];
    nabla_cpu_chunk_marks * m = rp.marks;
    const int nth = params->nth;
    size_t off = 0, len = 0;
    const int64_t t0 = nabla_now_ns();
    nabla_cpu_mul_mat_row_part(node, rp.chunks[0], params->ith, nth, buf, &off, &len);
    memcpy(m->row + off, buf + off, len);
    m->parts[params->ith].stamp.store(rp.stamp, std::memory_order_release);
    const int64_t t1 = nabla_now_ns();
    const int64_t give_up = t1 + 2 * (t1 - t0) + 1000;
    for (int q = 1; q < nth; q++) {
        const int j = (params->ith + q) % nth;
        nabla_cpu_mul_mat_row_part(node, rp.chunks[0], j, nth, nullptr, &off, &len);
        bool there = m->parts[j].stamp.load(std::memory_order_acquire) == rp.stamp;
        while (!there && nabla_now_ns() < give_up) {
            nabla_cpu_relax();
            there = m->parts[j].stamp.load(std::memory_order_acquire) == rp.stamp;
        }
        if (there) {
            memcpy(buf + off, m->row + off, len);
        } else {
            nabla_cpu_mul_mat_row_part(node, rp.chunks[0], j, nth, buf, &off, &len);
        }
    }
    return buf;
}

// This thread's copy of the phase's row (converted as the chunks read it), or null when the phase
// was closed.
const char * copy_row(const nabla_compute_params * params, const nabla_cpu_rescue_phase & rp) {
    std::atomic<uint64_t> & mine = rp.marks->reading[params->ith].stamp;
    mine.store(rp.stamp, std::memory_order_seq_cst);
    const char * row = nullptr;
    if (!row_closed(params, rp)) {
        void (*probe)(int, const nabla_tensor *, const char *, size_t) =
            nabla_cpu_rescue_row_probe.load(std::memory_order_relaxed);
        if (probe != nullptr) {
            probe(params->ith, rp.nodes[0], nullptr, 0);
        }
        t_scratch.fit(rp.row_bytes, rp.max_len);
        // the nodes of a phase read the same row, converted the same way
        row = rp.row_in_parts ? convert_in_parts(params, rp, t_scratch.row)
                              : nabla_cpu_mul_mat_row_convert(rp.nodes[0], rp.chunks[0], t_scratch.row);
        if (probe != nullptr) {
            probe(params->ith, rp.nodes[0], row, rp.row_bytes);
        }
    }
    mine.store(0, std::memory_order_release);
    return row;
}

// The closer's wait for the readers of the phase's row (see row_closed).
void wait_row_readers(const void * arg) {
    const nabla_cpu_rescue_phase & rp = *static_cast<const nabla_cpu_rescue_phase *>(arg);
    for (int j = 0; j < rp.nth; j++) {
        while (rp.marks->reading[j].stamp.load(std::memory_order_seq_cst) == rp.stamp) {
            nabla_cpu_relax();
        }
    }
}

// Counts one of the GLU's two operands' chunk c as written; whether it was the second. Only the
// thread that marks an operand's chunk counts it, so the word sees two exchanges a phase: the
// first finds an earlier phase's stamp (or 0), the second this phase's.
bool second_of_pair(const nabla_cpu_rescue_phase & rp, int64_t c) {
    // acq_rel: the first writer's copy is seen by the second, which reads both
    return rp.marks->paired[c].exchange(rp.stamp, std::memory_order_acq_rel) == rp.stamp;
}

// Computes chunk c of node k from the converted row and, when this thread marks it first, writes
// it to the product's output and counts it towards the phase's end.
void compute_chunk(const nabla_compute_params * params, const nabla_cpu_rescue_phase & rp, int k, int64_t c,
                   const char * row) {
    const nabla_tensor * node = rp.nodes[k];
    int64_t e0 = 0, e1 = 0;
    if (void (*probe)(int, int, int64_t) = nabla_cpu_rescue_probe.load(std::memory_order_relaxed)) {
        probe(params->ith, k, c);
    }
    nabla_cpu_mul_mat_row_chunk(node, rp.chunks[k], c, row, t_scratch.out, &e0, &e1);
    if (!raise_to(rp, k, c, marked_word(rp))) {
        return;
    }
    if (k == 0 && c == 0) {
        // once a phase, by whoever writes its first chunk: a thread that is late never does it
        nabla_cpu_reset_next_counters(params->threadpool, rp.counters_base, rp.n, params->nth);
    }
    if (e1 > e0) {
        // each row's elements of the chunk at that row's place in the output
        const int64_t ld = rp.chunks[k].max_len;
        for (int64_t r = 0; r < rp.chunks[k].n_rows; r++) {
            memcpy((float *) ((char *) node->data + r * node->nb[1]) + e0, t_scratch.out + r * ld,
                   (size_t) (e1 - e0) * sizeof(float));
        }
        if ((k == rp.glu_x || k == rp.glu_g) && second_of_pair(rp, c)) {
            nabla_compute_forward_glu_elems(rp.glu, e0, e1);
        }
    }
    // the count orders the copy before the phase's end; the last chunk closes the row
    const uint32_t before =
        nabla_cpu_share_done(params->threadpool, rp.target, rp.tail == nullptr ? wait_row_readers : nullptr, &rp);
    if (rp.tail != nullptr && before + 1 == rp.written) {
        // every other chunk's copy is ordered before this count; the tail may write over the row
        wait_row_readers(&rp);
        rp.tail(rp.tail_arg);
        nabla_cpu_share_done(params->threadpool, rp.target);
    }
}

// Whether the n nodes are all products of the same rows with chunks for this team; fills rp's plan.
bool plan(nabla_tensor * const * nodes, int n, const nabla_compute_params * params, nabla_cpu_rescue_phase * rp) {
    rp->n = 0;
    rp->total = 0;
    rp->row_bytes = 0;
    rp->max_len = 0;
    for (int k = 0; k < n; k++) {
        nabla_cpu_row_chunks rc;
        if (!nabla_cpu_mul_mat_row_chunks(nodes[k], params->nth, params->wsize, params->use_ref, &rc) ||
            rc.n > k_rescue_max_chunks || rc.n < 1) {
            return false;
        }
        rp->nodes[k] = nodes[k];
        rp->chunks[k] = rc;
        rp->total += rc.n;
        rp->row_bytes = std::max(rp->row_bytes, rc.row_bytes);
        rp->max_len = std::max(rp->max_len, rc.max_len * rc.n_rows);
    }
    rp->n = n;
    size_t off = 0, len = 0;
    rp->row_in_parts = n > 0 && params->nth >= 2 && params->nth <= k_rescue_max_parts &&
                       rp->row_bytes <= k_rescue_row_bytes &&
                       nabla_nelements(nodes[0]->src[1]) >= k_rescue_parts_min_values &&
                       nabla_cpu_mul_mat_row_part(nodes[0], rp->chunks[0], 0, params->nth, nullptr, &off, &len);
    return n > 0;
}

// This thread's part of the phase from its copy of the row: chunk ith of every node, then the wide
// chunks taken from each node's word, then the narrow ones, until none is left: the threads' last
// chunks are narrow ones whichever node they finish on. Returns the chunks it computed.
int64_t run_part(const nabla_compute_params * params, const nabla_cpu_rescue_phase & rp, const char * row) {
    int64_t done = 0;
    for (int k = 0; k < rp.n; k++) {
        if (params->ith < rp.chunks[k].n && !marked(rp, k, params->ith)) {
            compute_chunk(params, rp, k, params->ith, row);
            done++;
        }
    }
    for (int narrow = 0; narrow < 2; narrow++) {
        for (int k = 0; k < rp.n; k++) {
            for (int64_t c = take(rp, k, params->nth); c >= 0; c = take(rp, k, params->nth)) {
                compute_chunk(params, rp, k, c, row);
                done++;
                if (!narrow && c + 1 >= rp.chunks[k].n_wide) {
                    break;   // the word has reached the node's narrow chunks
                }
            }
        }
    }
    return done;
}

// Computes and writes the chunks not yet written that no other waiting thread has set out to
// compute, or (again) every chunk not yet written.
void compute_unwritten(const nabla_compute_params * params, const nabla_cpu_rescue_phase & rp, bool again) {
    // from this thread's own part of the phase; without one the row was closed, every chunk written
    const char * row = t_row;
    if (row == nullptr) {
        return;
    }
    for (int k = 0; k < rp.n; k++) {
        const int64_t n = rp.chunks[k].n;
        // waiting threads start at different chunks, so they rarely compute the same one
        for (int64_t i = 0; i < n; i++) {
            const int64_t c = (i + params->ith) % n;
            // one waiting thread a chunk, unless the one that set out on it is late too
            if (!marked(rp, k, c) && (raise_to(rp, k, c, set_out_word(rp)) || again)) {
                compute_chunk(params, rp, k, c, row);
            }
        }
    }
}

}   // namespace

bool nabla_cpu_rescue_begin(struct nabla_threadpool * tp, struct nabla_tensor * const * nodes, int n,
                            const struct nabla_compute_params * params, uint64_t ticket, int base, uint32_t target,
                            struct nabla_cpu_rescue_phase * rp) {
    if (tp->chunk_marks == nullptr || !plan(nodes, n, params, rp)) {
        return false;
    }
    rp->marks = tp->chunk_marks;
    rp->number = (uint32_t) (ticket - tp->ticket_base);
    rp->stamp = rp->marks->stamp_base + rp->number;
    rp->counters_base = base;
    rp->target = target + (uint32_t) rp->total;
    rp->written = rp->target;
    rp->nth = params->nth;
    return true;
}

bool nabla_cpu_rescue_glu(struct nabla_cpu_rescue_phase * rp, struct nabla_tensor * glu) {
    if (glu->op != NABLA_OP_GLU || glu->type != NABLA_TYPE_F32 || glu->src[1] == nullptr || !nabla_is_contiguous(glu)) {
        return false;
    }
    int x = -1, g = -1;
    for (int k = 0; k < rp->n; k++) {
        x = glu->src[0] == rp->nodes[k] ? k : x;
        g = glu->src[1] == rp->nodes[k] ? k : g;
    }
    if (x < 0 || g < 0 || x == g || rp->chunks[x].n != rp->chunks[g].n || rp->nodes[x]->ne[0] != glu->ne[0] ||
        rp->nodes[g]->ne[0] != glu->ne[0] || nabla_nrows(glu) != rp->chunks[x].n_rows) {
        return false;
    }
    if (glu->data == nullptr) {
        return false;
    }
    for (int k = 0; k < rp->n; k++) {
        const nabla_tensor * m = rp->nodes[k];
        if (nabla_tensor_bytes_overlap(glu, m) || nabla_tensor_bytes_overlap(glu, m->src[0]) ||
            nabla_tensor_bytes_overlap(glu, m->src[1])) {
            return false;
        }
    }
    const int64_t nc = glu->ne[0];
    for (int64_t c = 0; c < rp->chunks[x].n; c++) {
        int64_t x0 = 0, x1 = 0, g0 = 0, g1 = 0;
        nabla_cpu_mul_mat_row_range(rp->chunks[x], c, &x0, &x1);
        nabla_cpu_mul_mat_row_range(rp->chunks[g], c, &g0, &g1);
        if (x0 != g0 || x1 != g1 || (x1 > x0 && (x0 % 8 != 0 || (x1 % 8 != 0 && x1 != nc)))) {
            return false;
        }
    }
    rp->glu = glu;
    rp->glu_x = x;
    rp->glu_g = g;
    return true;
}

void nabla_cpu_rescue_phase_run(struct nabla_compute_state * state, const struct nabla_compute_params & params,
                                const struct nabla_cpu_rescue_phase & rp, struct nabla_cpu_warm * warm,
                                const struct nabla_cgraph * cgraph, int last, void (*before_wait)(void *),
                                void * before_wait_arg) {
    const int64_t t_start = nabla_now_ns();
    int64_t done = 0;
    // a thread that comes back after the phase closed has nothing left to do in it
    t_row = copy_row(&params, rp);
    if (t_row != nullptr) {
        done = run_part(&params, rp, t_row);
    }
    const int64_t t_end = nabla_now_ns();
    if (warm->at <= last) {
        nabla_cpu_warm_look(warm, cgraph, last + 1, &params);
    }
    if (before_wait != nullptr) {
        before_wait(before_wait_arg);
    }
    // a chunk still unwritten after twice what this thread's took, and at least the time after
    // which free shares are taken, is held by a thread kept off its core
    struct looker {
        const nabla_compute_params * params;
        const nabla_cpu_rescue_phase * rp;
        int looks;
        static void look(void * self) {
            looker * l = static_cast<looker *>(self);
            compute_unwritten(l->params, *l->rp, ++l->looks > 2);
        }
    } lk = {&params, &rp, 0};
    const int64_t per_chunk = done > 0 ? (t_end - t_start) / done : 0;
    nabla_cpu_wait_phase_end(state, rp.target, warm, 2 * per_chunk, looker::look, &lk);
}
