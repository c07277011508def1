/*
 * Recognizes two graph patterns that begin at a CONCAT node: a fixed chain of ten operations with
 * two tanh branches, and a concat from which a range of columns is then copied elsewhere. For
 * each, a check either fills a run record and accepts, or gives the reason for refusing; the
 * public matcher turns a refusal into 0 and an acceptance into the distance to the last matched
 * node. The caller passes in the diagnostic switches, which feed shared counters or a capped
 * output on stderr, and one of them also tightens the first pattern.
 */
#include "cuda-concat-fusion.h"

#include "cuda-fusion.h"
#include "core/cuda-env.h"
#include "base/nabla-impl.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Works on the given strings alone, so settings can be tried without touching the process
// environment.
nabla_cuda_concat_diag nabla_cuda_concat_diag_parse(const char * loop_ctrl_debug, const char * loop_ctrl_exact,
                                                    const char * concat_store_debug) {
    nabla_cuda_concat_diag d;
    d.loop_ctrl_debug = nabla_cuda_env_is_nonzero(loop_ctrl_debug);
    d.loop_ctrl_exact = nabla_cuda_env_is_nonzero(loop_ctrl_exact);
    d.concat_store_debug = nabla_cuda_env_is_nonzero(concat_store_debug);
    return d;
}

const nabla_cuda_concat_diag & nabla_cuda_concat_diag_get() {
    // The variables are read on the first call; changing them later has no effect.
    static const nabla_cuda_concat_diag diag = nabla_cuda_concat_diag_parse(
        std::getenv("NABLA_CUDA_LOOP_CTRL_DEBUG"), std::getenv("NABLA_CUDA_LOOP_CTRL_EXACT"),
        std::getenv("NABLA_CUDA_CONCAT_STORE_DEBUG"));
    return diag;
}

// Graphs may be evaluated on several threads at once: the statistics are updated under a lock.
std::string nabla_cuda_loop_ctrl_stats::count(const std::string & key) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_[key];
    ++calls_;
    // True only when the low 12 bits are all ones, so a summary comes back at calls 4095, 8191,
    // 12287 and so on. Every other call returns an empty string, which the caller takes as nothing
    // to log.
    if ((calls_ & 0xfff) != 0xfff) {
        return {};
    }
    std::string line;
    for (const auto & e : counts_) {
        line += e.first + ": " + std::to_string(e.second) + "; ";
    }
    return line;
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on
// counting.
std::map<std::string, uint64_t> nabla_cuda_loop_ctrl_stats::counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
}

nabla_cuda_loop_ctrl_stats & nabla_cuda_loop_ctrl_stats_get() {
    static nabla_cuda_loop_ctrl_stats stats;
    return stats;
}

namespace {

// ---------------------------------------------------------------------------------------------
// loop control
// ---------------------------------------------------------------------------------------------

constexpr nabla_op loop_ctrl_ops[10] = {NABLA_OP_CONCAT, NABLA_OP_MUL_MAT, NABLA_OP_MUL_MAT, NABLA_OP_UNARY,
                                        NABLA_OP_MUL,    NABLA_OP_SUB,     NABLA_OP_MUL_MAT, NABLA_OP_UNARY,
                                        NABLA_OP_MUL,    NABLA_OP_ADD};

// Serves successes too, under the reason "fused". The column count in the key is capped at 9, one
// above the largest the pattern accepts, so 9, 40 and 500 columns share T=9 and the number of keys
// stays small.
void loop_ctrl_count_reject(const char * reason, const nabla_tensor * concat) {
    const std::string key = std::string(reason) + " T=" + std::to_string(std::min<int64_t>(concat->ne[1], 9));
    const std::string line = nabla_cuda_loop_ctrl_stats_get().count(key);
    if (!line.empty()) {
        nabla_log_internal(NABLA_LOG_LEVEL_WARN, "%s: %s\n", "operator ()", line.c_str());
    }
}

// Only the candidates that are loop-control blocks by their weights' names are worth a statistic.
void loop_ctrl_note_reject(const char * reason, const nabla_cgraph * cgraph, int start,
                           const nabla_cuda_concat_diag & diag) {
    if (!diag.loop_ctrl_debug || start + 1 >= cgraph->n_nodes) {
        return;
    }
    // Looks at the node directly after the concat, since the check may have failed before finding
    // its second operation. A block with a view in between is therefore not counted.
    const nabla_tensor * next = cgraph->nodes[start + 1];
    if (next->op != NABLA_OP_MUL_MAT || next->src[0] == nullptr) {
        return;
    }
    const char * name = next->src[0]->name;
    if (std::strstr(name, "loop_") == nullptr || std::strstr(name, "down") == nullptr) {
        return;
    }
    loop_ctrl_count_reject(reason, cgraph->nodes[start]);
}

bool aligned8(const void * p) { return ((uintptr_t) p) % 8 == 0; }

// [F, G] rows of F32 with 8-byte aligned rows and data.
bool loop_ctrl_vector_ok(const nabla_tensor * t, int64_t F, int64_t G) {
    // Rows may be padded: with F = 6 a row holds 24 bytes, and a stride of 32 passes as well.
    return t->type == NABLA_TYPE_F32 && t->ne[0] == F && t->ne[1] == G && t->ne[2] == 1 && t->ne[3] == 1 &&
           t->nb[0] == sizeof(float) && t->nb[1] % 8 == 0 && aligned8(t->data);
}

bool loop_ctrl_matrix_ok(const nabla_tensor * w, int64_t n0, int64_t n1) {
    return w->type == NABLA_TYPE_F32 && nabla_is_contiguous(w) && w->ne[0] == n0 && w->ne[1] == n1 && w->ne[2] == 1 &&
           w->ne[3] == 1 && aligned8(w->data);
}

struct byte_span {
    uintptr_t begin, end;
};
byte_span span_of(const nabla_tensor * t) {
    const uintptr_t b = (uintptr_t) t->data;
    return {b, b + nabla_nbytes(t)};
}
bool spans_meet(const nabla_tensor * x, const nabla_tensor * y) {
    // A tensor without data has no range to compare and counts as apart.
    if (x->data == nullptr || y->data == nullptr) {
        return false;
    }
    const byte_span a = span_of(x), b = span_of(y);
    // The ends are exclusive, so a range ending at the byte where the other begins does not meet
    // it.
    return a.begin < b.end && b.begin < a.end;
}

// The output may be computed in place over t or u, never over part of them.
bool in_place_or_apart(const nabla_tensor * out, const nabla_tensor * in) {
    // An equal start and row stride put each output element exactly on its input element; any
    // other overlap could overwrite input not yet read.
    return !spans_meet(out, in) || (out->data == in->data && out->nb[1] == in->nb[1]);
}

// Returns null on a match, else a fixed text naming the failed test. The run is written only on
// success, while idx may be partly filled after a refusal. Operations are settled before sources
// are followed, because the meaning of the source slots depends on the operation.
const char * loop_ctrl_check(const nabla_cgraph * cgraph, int start, const nabla_cuda_device_entry & dev,
                             const nabla_cuda_mm_family_tests & families, const nabla_cuda_concat_diag & diag,
                             int * idx, nabla_cuda_loop_ctrl_run * run) {
    int m = 0;
    for (int j = start; j < cgraph->n_nodes && m < 10; ++j) {
        const nabla_tensor * t = cgraph->nodes[j];
        // Views and reshapes between the operations compute nothing and are passed over, so the
        // indices in idx need not be adjacent.
        if (j > start && (t->op == NABLA_OP_VIEW || t->op == NABLA_OP_RESHAPE)) {
            continue;
        }
        if (t->op != loop_ctrl_ops[m] || t->type != NABLA_TYPE_F32) {
            return "op sequence";
        }
        idx[m++] = j;
    }
    if (m < 10) {
        return "graph end";
    }
    nabla_tensor * n[10];
    for (int k = 0; k < 10; ++k) {
        n[k] = cgraph->nodes[idx[k]];
    }
    nabla_tensor *C = n[0], *P1 = n[1], *P2 = n[2], *T1 = n[3], *M1 = n[4], *S = n[5], *P3 = n[6], *T2 = n[7],
                 *M2 = n[8], *A = n[9];
    const nabla_tensor * t = S->src[0];
    // The accepted form is P1 = w1 * concat(a, b), then A = t - tanh(w2 * P1) * t + tanh(w3 * P1)
    // * u, with the concat along dimension 0. Operands are compared by slot, so a graph with the
    // factors of a product swapped is refused although its value would be the same.
    if (nabla_get_unary_op(T1) != NABLA_UNARY_OP_TANH || nabla_get_unary_op(T2) != NABLA_UNARY_OP_TANH ||
        nabla_get_op_params_i32(C, 0) != 0 || P1->src[1] != C || P2->src[1] != P1 || T1->src[0] != P2 ||
        M1->src[0] != T1 || M1->src[1] != t || S->src[1] != M1 || P3->src[1] != P1 || T2->src[0] != P3 ||
        M2->src[0] != T2 || A->src[0] != S || A->src[1] != M2) {
        return "structure";
    }
    const nabla_tensor * u = M2->src[1];
    const nabla_tensor * a = C->src[0];
    const nabla_tensor * b = C->src[1];
    const nabla_tensor * w1 = P1->src[0];
    const nabla_tensor * w2 = P2->src[0];
    const nabla_tensor * w3 = P3->src[0];
    const int64_t F = t->ne[0], G = t->ne[1], H = w1->ne[1];
    const int W = dev.warp_size;
    // With a warp of 32, H may be any even number up to 64. An even F makes a packed row of floats
    // a multiple of 8 bytes, as the alignment tests require of A.
    if (G < 1 || G > 8 || F % 2 != 0 || H % 2 != 0 || H > 2 * W) {
        return "shape";
    }
    for (const nabla_tensor * v : {t, u, a, b, (const nabla_tensor *) A}) {
        if (!loop_ctrl_vector_ok(v, F, G)) {
            return "shape";
        }
    }
    // For F = 64 and H = 16, w1 has to be 128 x 16, and w2 and w3 16 x 64.
    if (!nabla_is_contiguous(A) || C->ne[0] != 2 * F || !loop_ctrl_matrix_ok(w1, 2 * F, H) ||
        !loop_ctrl_matrix_ok(w2, H, F) || !loop_ctrl_matrix_ok(w3, H, F)) {
        return "shape";
    }
    // The exact option narrows the match to blocks whose three weights all pass the family test
    // for this device and G columns.
    if (diag.loop_ctrl_exact) {
        for (const nabla_tensor * w : {w1, w2, w3}) {
            if (!families.mmvf(w, dev.cc, W, G)) {
                return "exact width";
            }
        }
    }
    // A is the only declared output, so the nine results before it must not be needed outside the
    // block.
    const int out = idx[9];
    if (!nabla_can_fuse_subgraph(cgraph, idx, 10, loop_ctrl_ops, &out, 1)) {
        return "uses";
    }
    if (!in_place_or_apart(A, t) || !in_place_or_apart(A, u)) {
        return "memory ranges";
    }
    *run = {t, a, u, b, w1, w2, w3, A};
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// concat-store
// ---------------------------------------------------------------------------------------------

constexpr int concat_store_max_lines = 24;
std::atomic<int> concat_store_lines{0};

// Strides in whole floats let positions be counted in elements instead of bytes.
bool strides_of_floats(const nabla_tensor * t) { return t->nb[0] % 4 == 0 && t->nb[1] % 4 == 0 && t->nb[2] % 4 == 0; }

void concat_store_note_reject(int code, const nabla_cgraph * cgraph, int start, const nabla_cuda_concat_diag & diag) {
    if (!diag.concat_store_debug) {
        return;
    }
    // the limit is claimed before printing, so concurrent graphs never print more than it
    int printed = concat_store_lines.load();
    do {
        if (printed >= concat_store_max_lines) {
            // The limit is tested again after each failed exchange, which reloads printed, so the
            // counter stops at 24.
            return;
        }
    } while (!concat_store_lines.compare_exchange_weak(printed, printed + 1));
    const nabla_tensor * C = cgraph->nodes[start];
    std::string line = "concat_store: reject at line " + std::to_string(code) + ", concat " + C->name + " ne " +
                       std::to_string((long long) C->ne[0]) + " " + std::to_string((long long) C->ne[1]) + " " +
                       std::to_string((long long) C->ne[2]) + ":";
    for (int j = start + 1; j <= start + 5 && j < cgraph->n_nodes; ++j) {
        const nabla_tensor * t = cgraph->nodes[j];
        line += std::string(" ") + nabla_op_desc(t) + "(" + t->name + ")";
    }
    line += "\n";
    std::fputs(line.c_str(), stderr);
}

// One int carries both outcomes: a distance of 1 to 5 from the concat to the copy, or a refusal
// code from 5001 up. The run is written only on a match.
int concat_store_check(const nabla_cgraph * cgraph, int start, nabla_cuda_concat_store_run * run) {
    const nabla_tensor * C = cgraph->nodes[start];
    const nabla_tensor * s0 = C->src[0];
    const nabla_tensor * s1 = C->src[1];
    if (nabla_get_op_params_i32(C, 0) != 0 || C->type != NABLA_TYPE_F32 || s0->type != NABLA_TYPE_F32 ||
        s1->type != NABLA_TYPE_F32 || !nabla_is_contiguous(C) || C->ne[3] != 1 || s0->ne[3] != 1 || s1->ne[3] != 1 ||
        !strides_of_floats(s0) || !strides_of_floats(s1)) {
        return 5001;
    }
    int k = start + 1;
    // At most four views or reshapes are passed over, so the copy is at the latest the fifth node
    // after the concat.
    for (int skipped = 0; k < cgraph->n_nodes && skipped < 4; ++k, ++skipped) {
        const nabla_op op = cgraph->nodes[k]->op;
        if (op != NABLA_OP_VIEW && op != NABLA_OP_RESHAPE) {
            break;
        }
    }
    if (k >= cgraph->n_nodes || cgraph->nodes[k]->op != NABLA_OP_CPY) {
        return 5009;
    }
    nabla_tensor * K = cgraph->nodes[k];
    const nabla_tensor * V = K->src[0];
    // The copied view must keep the concat's rows, planes and strides and may differ only in where
    // a row starts and how wide it is. That is what lets one offset and one width describe it.
    if (V->op != NABLA_OP_VIEW || V->view_src != C || V->type != NABLA_TYPE_F32 || K->src[1]->type != NABLA_TYPE_F32 ||
        V->ne[1] != C->ne[1] || V->ne[2] != C->ne[2] || V->ne[3] != 1 || V->nb[0] != C->nb[0] || V->nb[1] != C->nb[1] ||
        V->nb[2] != C->nb[2] || V->view_offs % 4 != 0 || K->ne[3] != 1 || nabla_nelements(V) != nabla_nelements(K) ||
        !strides_of_floats(K)) {
        return 5019;
    }
    const int64_t width = V->ne[0];
    const int64_t offset = (int64_t) (V->view_offs / 4);
    // The window must stay inside a row. For a concat 100 wide, a view at byte 160 has offset 40,
    // so a width of 60 fits and 61 is refused.
    if (C->ne[0] < offset + width) {
        return 5024;
    }
    int idxs[8];
    nabla_op ops[8];
    int count = 0;
    idxs[count] = start;
    ops[count++] = C->op;
    for (int j = start + 1; j < k; ++j) {
        // Only views of this concat join the subgraph. With four of them, the concat and the copy,
        // count reaches 6 of the 8 slots.
        if (cgraph->nodes[j]->view_src == C) {
            idxs[count] = j;
            ops[count++] = cgraph->nodes[j]->op;
        }
    }
    idxs[count] = k;
    ops[count++] = K->op;
    // The concat is declared an output beside the copy, so later nodes may still read it.
    const int outs[2] = {start, k};
    if (!nabla_can_fuse_subgraph(cgraph, idxs, count, ops, outs, 2)) {
        return 5041;
    }
    // Both destinations must be apart from each other and from the two inputs. The inputs are not
    // compared with each other, as they are only read.
    if (spans_meet(K, s0) || spans_meet(K, s1) || spans_meet(K, C) || spans_meet(s0, C) || spans_meet(s1, C)) {
        return 5050;
    }
    *run = {C, (int) offset, (int) width, K};
    return k - start;
}

}   // namespace

int nabla_cuda_loop_ctrl_match(const nabla_cgraph * cgraph, int start, const nabla_cuda_device_entry & dev,
                               const nabla_cuda_mm_family_tests & families, const nabla_cuda_concat_diag & diag,
                               nabla_cuda_loop_ctrl_run * run, const char ** reason) {
    // A start that is no concat leaves reason and the statistics untouched.
    if (start < 0 || start >= cgraph->n_nodes || cgraph->nodes[start]->op != NABLA_OP_CONCAT) {
        return 0;
    }
    int idx[10];
    const char * why = loop_ctrl_check(cgraph, start, dev, families, diag, idx, run);
    if (reason != nullptr) {
        *reason = why;
    }
    if (why != nullptr) {
        loop_ctrl_note_reject(why, cgraph, start, diag);
        return 0;
    }
    // Matches are counted whatever their weights are called; the name filter applies to refusals
    // only.
    if (diag.loop_ctrl_debug) {
        loop_ctrl_count_reject("fused", cgraph->nodes[start]);
    }
    // The distance includes the views passed over: 9 when the ten operations are adjacent, more
    // otherwise.
    return idx[9] - start;
}

int nabla_cuda_concat_store_match(const nabla_cgraph * cgraph, int start, const nabla_cuda_concat_diag & diag,
                                  nabla_cuda_concat_store_run * run, int * code) {
    if (start < 0 || start >= cgraph->n_nodes || cgraph->nodes[start]->op != NABLA_OP_CONCAT) {
        return 0;
    }
    const int r = concat_store_check(cgraph, start, run);
    // Distances stay far below 5000, so this bound separates them from the codes. A new code must
    // keep above it.
    const bool rejected = r >= 5000;
    if (code != nullptr) {
        *code = rejected ? r : 0;
    }
    if (rejected) {
        concat_store_note_reject(r, cgraph, start, diag);
        return 0;
    }
    return r;
}

// Lines are counted when claimed, just before they are written.
int nabla_cuda_concat_store_lines_printed() { return concat_store_lines.load(); }
