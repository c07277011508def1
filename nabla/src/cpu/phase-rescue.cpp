#include "cpu/phase-rescue.h"

#include "base/nabla-impl.h"
#include "cpu/ops/ops.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

std::atomic<void (*)(int, int, int64_t)> nabla_cpu_rescue_probe{nullptr};

struct nabla_cpu_chunk_marks * nabla_cpu_chunk_marks_begin(void) {
    static thread_local std::unique_ptr<nabla_cpu_chunk_marks> mine;
    if (!mine) {
        mine.reset(new nabla_cpu_chunk_marks());
        for (auto & node : mine->written) {
            for (auto & w : node) {
                w.store(0, std::memory_order_relaxed);
            }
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
// The activation row this thread's part of the running phase read (in its scratch or src1's own).
thread_local const char * t_row = nullptr;

// A chunk's word, for a phase with stamp s: below 2s - 1 nobody has written it or set out to
// compute it again; 2s - 1 a waiting thread has set out to; 2s (or more: a later phase's) written.
bool written(const nabla_cpu_rescue_phase & rp, int k, int64_t c) {
    return rp.marks->written[k][c].load(std::memory_order_acquire) >= 2 * rp.stamp;
}

// Raises chunk c's word of node k to v unless it is there already; whether this call raised it.
bool raise_to(const nabla_cpu_rescue_phase & rp, int k, int64_t c, uint64_t v) {
    std::atomic<uint64_t> & w = rp.marks->written[k][c];
    uint64_t seen = w.load(std::memory_order_relaxed);
    while (seen < v) {
        if (w.compare_exchange_weak(seen, v, std::memory_order_acq_rel, std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

// The next chunk of node k past the first ones (one a thread), or -1: none left, or the word has
// moved on to a later phase (this thread is late).
int64_t take(const nabla_cpu_rescue_phase & rp, int k, int nth) {
    std::atomic<uint64_t> & w = rp.marks->next[k].word;
    const int64_t n = rp.chunks[k].n;
    uint64_t seen = w.load(std::memory_order_relaxed);
    for (;;) {
        const uint32_t number = (uint32_t) (seen >> 32);
        if (number > rp.number) {
            return -1;
        }
        const int64_t c = number < rp.number ? nth : (int64_t) (uint32_t) seen;
        if (c >= n) {
            return -1;
        }
        const uint64_t next = ((uint64_t) rp.number << 32) | (uint64_t) (c + 1);
        if (w.compare_exchange_weak(seen, next, std::memory_order_relaxed, std::memory_order_relaxed)) {
            return c;
        }
    }
}

// Computes chunk c of node k from the converted row and, when this thread marks it first, writes
// it to the product's output and counts it.
void compute_chunk(const nabla_compute_params * params, const nabla_cpu_rescue_phase & rp, int k, int64_t c,
                   const char * row) {
    const nabla_tensor * node = rp.nodes[k];
    int64_t e0 = 0, e1 = 0;
    if (void (*probe)(int, int, int64_t) = nabla_cpu_rescue_probe.load(std::memory_order_relaxed)) {
        probe(params->ith, k, c);
    }
    nabla_cpu_mul_mat_row_chunk(node, params->nth, c, row, t_scratch.out, &e0, &e1);
    if (!raise_to(rp, k, c, 2 * rp.stamp)) {
        return;
    }
    if (k == 0 && c == 0) {
        // once a phase, by whoever writes its first chunk: a thread that is late never does it
        nabla_cpu_reset_next_counters(params->threadpool, rp.counters_base, rp.n, params->nth);
    }
    if (e1 > e0) {
        memcpy((float *) node->data + e0, t_scratch.out, (size_t) (e1 - e0) * sizeof(float));
        if (k == rp.add_node) {
            // element by element as the ADD computes it: the same bytes
            const float * a = (const float *) rp.add->src[0]->data;
            const float * b = (const float *) rp.add->src[1]->data;
            float * d = (float *) rp.add->data;
            for (int64_t e = e0; e < e1; e++) {
                d[e] = a[e] + b[e];
            }
        }
    }
    nabla_cpu_share_done(params->threadpool, rp.target);
}

bool bytes_overlap(const nabla_tensor * a, const nabla_tensor * b) {
    const char * a0 = (const char *) a->data;
    const char * b0 = (const char *) b->data;
    return a0 < b0 + nabla_nbytes(b) && b0 < a0 + nabla_nbytes(a);
}

bool whole_f32_row(const nabla_tensor * t, const nabla_tensor * like) {
    return t->type == NABLA_TYPE_F32 && t->data != nullptr && nabla_is_contiguous(t) && nabla_are_same_shape(t, like);
}

// Whether `next`, the node right after the phase, is an ADD its chunks can do (see
// nabla_cpu_rescue_phase::add): both operands and the sum are whole f32 rows of the product's
// shape, the other operand is no output of the phase, and the sum overlaps nothing the phase reads
// (it may be in place on either operand).
bool take_add(nabla_cpu_rescue_phase * rp, nabla_tensor * next) {
    if (next->op != NABLA_OP_ADD || rp->n == 0) {
        return false;
    }
    int k = -1;
    for (int j = 0; j < rp->n; j++) {
        if (next->src[0] == rp->nodes[j] || next->src[1] == rp->nodes[j]) {
            k = j;
        }
    }
    if (k < 0 || next->src[0] == next->src[1]) {
        return false;
    }
    const nabla_tensor * product = rp->nodes[k];
    const nabla_tensor * other = next->src[0] == product ? next->src[1] : next->src[0];
    if (!whole_f32_row(next, product) || !whole_f32_row(other, product) ||
        nabla_cpu_extra_any(next, [](nabla::cpu::tensor_traits *) { return true; })) {
        return false;
    }
    // the sum in place on an operand writes each element after reading it; any other overlap would
    // change what the phase or the sum reads
    const bool on_product = next->data == product->data, on_other = next->data == other->data;
    for (int j = 0; j < rp->n; j++) {
        const nabla_tensor * m = rp->nodes[j];
        if (bytes_overlap(other, m) || bytes_overlap(next, m->src[0]) || bytes_overlap(next, m->src[1]) ||
            (bytes_overlap(next, m) && !(j == k && on_product))) {
            return false;
        }
    }
    if (bytes_overlap(next, other) && !on_other) {
        return false;
    }
    rp->add = next;
    rp->add_node = k;
    return true;
}

// Whether the n nodes are all products of one row with chunks for this team; fills rp's plan.
bool plan(nabla_tensor * const * nodes, int n, const nabla_compute_params * params, nabla_cpu_rescue_phase * rp) {
    rp->n = 0;
    rp->add = nullptr;
    rp->add_node = -1;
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
        rp->max_len = std::max(rp->max_len, rc.max_len);
    }
    rp->n = n;
    return n > 0;
}

// This thread's part of the phase: chunk ith of every node, then chunks taken from each node's word
// until none is left. Returns the chunks it computed.
int64_t run_part(const nabla_compute_params * params, const nabla_cpu_rescue_phase & rp) {
    t_scratch.fit(rp.row_bytes, rp.max_len);
    // the nodes of a phase read the same row, converted the same way
    const char * row = nabla_cpu_mul_mat_row_convert(rp.nodes[0], t_scratch.row);
    t_row = row;
    int64_t done = 0;
    for (int k = 0; k < rp.n; k++) {
        if (params->ith < rp.chunks[k].n && !written(rp, k, params->ith)) {
            compute_chunk(params, rp, k, params->ith, row);
            done++;
        }
        for (int64_t c = take(rp, k, params->nth); c >= 0; c = take(rp, k, params->nth)) {
            compute_chunk(params, rp, k, c, row);
            done++;
        }
    }
    return done;
}

// Computes and writes the chunks not yet written that no other waiting thread has set out to
// compute, or (again) every chunk not yet written.
void compute_unwritten(const nabla_compute_params * params, const nabla_cpu_rescue_phase & rp, bool again) {
    // from this thread's own part of the phase
    const char * row = t_row;
    for (int k = 0; k < rp.n; k++) {
        const int64_t n = rp.chunks[k].n;
        // waiting threads start at different chunks, so they rarely compute the same one
        for (int64_t i = 0; i < n; i++) {
            const int64_t c = (i + params->ith) % n;
            // one waiting thread a chunk, unless the one that set out on it is late too
            if (!written(rp, k, c) && (raise_to(rp, k, c, 2 * rp.stamp - 1) || again)) {
                compute_chunk(params, rp, k, c, row);
            }
        }
    }
}

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}   // namespace

bool nabla_cpu_rescue_begin(struct nabla_threadpool * tp, const struct nabla_cgraph * cgraph,
                            struct nabla_tensor * const * nodes, int n, int last,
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
    rp->last = last;
    int next = last + 1;
    while (next < cgraph->n_nodes && nabla_node_skipped(cgraph->nodes[next])) {
        next++;
    }
    if (next < cgraph->n_nodes && take_add(rp, cgraph->nodes[next])) {
        rp->last = next;
    }
    return true;
}

void nabla_cpu_rescue_phase_run(struct nabla_compute_state * state, const struct nabla_compute_params & params,
                                const struct nabla_cpu_rescue_phase & rp, struct nabla_cpu_warm * warm,
                                const struct nabla_cgraph * cgraph) {
    struct nabla_threadpool * tp = state->threadpool;
    const int64_t t_start = now_ns();
    int64_t done = 0;
    // a thread that comes back after the phase ended has nothing left to do in it
    if ((int32_t) (tp->shares_ended.load(std::memory_order_acquire) - rp.target) < 0) {
        done = run_part(&params, rp);
    }
    const int64_t t_end = now_ns();
    if (warm->at <= rp.last) {
        nabla_cpu_warm_look(warm, cgraph, rp.last + 1, &params);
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
