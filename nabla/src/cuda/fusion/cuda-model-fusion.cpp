/*
 * Recognises fixed runs of graph nodes that a single CUDA kernel can replace, and fills a record
 * with the tensors and constants that kernel needs. Each entry point takes the graph and the index
 * of the run's first node, then checks operations, source links, shapes and strides, and mostly
 * also that no inner result is needed elsewhere. Expert routing works in two steps: the matcher
 * sets flags in a pattern, and the run builder turns those flags back into a node list for the
 * fusion and memory checks. The functions returning int give the number of nodes absorbed after
 * the first, with 0 for no match; the run builder stores the same count in n_fused. Nothing is
 * kept between calls.
 */
#include "cuda-model-fusion.h"

#include "cuda-fusion.h"
#include "base/nabla-impl.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Indices outside the graph give null, and is_op and is_op_of accept null, so matchers can probe
// one node before the start or past the end without their own bounds tests.
nabla_tensor * node_at(const nabla_cgraph * cgraph, int k) {
    return k >= 0 && k < cgraph->n_nodes ? cgraph->nodes[k] : nullptr;
}

bool is_op(const nabla_tensor * t, nabla_op op) { return t != nullptr && t->op == op; }

// t is an `op` node reading `src` as its first source.
bool is_op_of(const nabla_tensor * t, nabla_op op, const nabla_tensor * src) {
    return is_op(t, op) && t->src[0] == src;
}

// True for nodes that compute nothing, so a search for the next real work may step over them. t
// must not be null.
bool is_view_like(const nabla_tensor * t) {
    const nabla_op op = t->op;
    return nabla_is_empty(t) || op == NABLA_OP_NONE || op == NABLA_OP_RESHAPE || op == NABLA_OP_VIEW ||
           op == NABLA_OP_PERMUTE || op == NABLA_OP_TRANSPOSE;
}

// Indexes the nodes directly, so the caller must first know that i + count does not pass the end
// of the graph.
bool all_f32(const nabla_cgraph * cgraph, int i, int count) {
    for (int k = 0; k < count; ++k) {
        if (cgraph->nodes[i + k]->type != NABLA_TYPE_F32) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// expert routing
// ---------------------------------------------------------------------------------------------

// The expert-group selection: op, then the offsets of src[0] and src[1] from the table's first
// node (P: the probabilities selected from; X: not checked; PR: P or node 0, the same storage, as
// the expert block reshapes P itself for the gathered pairs).
constexpr int P = -1;
// The three markers are negative so that they cannot be mistaken for an offset in the table, which
// runs from 0 to 13.
constexpr int X = -2;
constexpr int PR = -3;
// Row r describes node k + r. For example row 4, {GET_ROWS, 1, 3}, asks that node k + 4 gathers
// from node k + 1 with the indices in node k + 3.
struct group_row {
    nabla_op op;
    int src0, src1;
};
// Rows 0 to 3 split the input into groups and view the best entries of each; 4 to 7 gather and sum
// them into one score per group; 8 and 9 rank the groups and view the ones kept. Rows 10 to 13
// copy the kept groups into a filled tensor and reshape it back, so every expert outside them
// holds the fill value.
constexpr group_row group_table[14] = {
    {NABLA_OP_RESHAPE, P, X},   {NABLA_OP_RESHAPE, PR, X}, {NABLA_OP_ARGSORT, 0, X},  {NABLA_OP_VIEW, 2, X},
    {NABLA_OP_GET_ROWS, 1, 3},  {NABLA_OP_RESHAPE, 4, X},  {NABLA_OP_SUM_ROWS, 5, X}, {NABLA_OP_RESHAPE, 6, X},
    {NABLA_OP_ARGSORT, 7, X},   {NABLA_OP_VIEW, 8, X},     {NABLA_OP_GET_ROWS, 0, 9}, {NABLA_OP_FILL, 0, X},
    {NABLA_OP_SET_ROWS, 10, 9}, {NABLA_OP_RESHAPE, 12, X},
};
// Changes together with the table, and with the k + 13 by which selection_at picks the table's
// last node.
constexpr int group_table_size = 14;
// More groups than lanes of the kernel's warp cannot be ranked by it.
constexpr int max_groups = 32;

// k is the table's first node, not the row under test. With X the source is not looked at, so rows
// whose operation has no second source pass with null there.
bool group_src_ok(const nabla_cgraph * cgraph, int k, int want, const nabla_tensor * src, const nabla_tensor * p) {
    if (want == X) {
        return true;
    }
    if (want == PR) {
        return src == p || src == cgraph->nodes[k];
    }
    return src == (want == P ? p : cgraph->nodes[k + want]);
}

// The group table at k over selection input p; n_groups and n_groups_used on success.
bool group_table_at(const nabla_cgraph * cgraph, int k, const nabla_tensor * p, int * n_groups, int * n_used) {
    // Also covers a k beyond the end of the graph, where the difference is zero or negative, so
    // the loop below can index all rows directly.
    if (cgraph->n_nodes - k < group_table_size) {
        return false;
    }
    for (int r = 0; r < group_table_size; ++r) {
        const nabla_tensor * t = cgraph->nodes[k + r];
        const group_row & row = group_table[r];
        if (t->op != row.op || !group_src_ok(cgraph, k, row.src0, t->src[0], p) ||
            !group_src_ok(cgraph, k, row.src1, t->src[1], p)) {
            return false;
        }
    }
    nabla_tensor * const * n = cgraph->nodes + k;
    // Conditions the table cannot express: a group's score comes from exactly two entries,
    // SET_ROWS writes into the FILL node, and the fill is -INFINITY so that masked experts rank
    // last.
    if (n[3]->ne[0] != 2 || n[12]->src[2] != n[11] || nabla_get_op_params_f32(n[11], 0) != -INFINITY ||
        n[0]->ne[1] > max_groups) {
        return false;
    }
    *n_groups = (int) n[0]->ne[1];
    *n_used = (int) n[9]->ne[0];
    return true;
}

// The main form from the gating output g: reshape, optional bias, optional groups, ARGSORT, VIEW,
// GET_ROWS. The tail's start on success, -1 otherwise.
int selection_at(const nabla_cgraph * cgraph, int g, nabla_cuda_topk_moe_pattern * p) {
    const nabla_tensor * probs = cgraph->nodes[g];
    const nabla_tensor * R = node_at(cgraph, g + 1);
    if (!is_op_of(R, NABLA_OP_RESHAPE, probs)) {
        return -1;
    }
    // sel is what the ARGSORT must rank, while the weights are gathered from R. A bias or a group
    // mask therefore changes which experts are chosen but not the weight each one gets.
    const nabla_tensor * sel = probs;
    int k = g + 2;
    const nabla_tensor * add = node_at(cgraph, g + 2);
    if (is_op_of(add, NABLA_OP_ADD, probs)) {
        p->has_bias = true;
        sel = add;
        k = g + 3;
    }
    int n_groups = 0, n_used = 0;
    // The groups are optional: when the table does not match, k and sel stay as they are, n_groups
    // stays 0, and the ARGSORT test below decides.
    if (group_table_at(cgraph, k, sel, &n_groups, &n_used)) {
        p->n_groups = n_groups;
        p->n_groups_used = n_used;
        sel = cgraph->nodes[k + 13];
        k += group_table_size;
    }
    const nabla_tensor * sort = node_at(cgraph, k);
    const nabla_tensor * view = node_at(cgraph, k + 1);
    const nabla_tensor * rows = node_at(cgraph, k + 2);
    if (!is_op_of(sort, NABLA_OP_ARGSORT, sel) || !is_op_of(view, NABLA_OP_VIEW, sort)) {
        return -1;
    }
    // The kept groups must hold at least as many experts as are selected, or the selection would
    // reach into the -INFINITY entries. With 64 experts in 8 groups and 4 groups used, 64 / 8 * 4
    // = 32 candidates remain, so up to 32 may be selected.
    if (p->n_groups > 0 && R->ne[1] / p->n_groups * p->n_groups_used < view->ne[0]) {
        return -1;
    }
    if (!is_op_of(rows, NABLA_OP_GET_ROWS, R) || rows->src[1] != view) {
        return -1;
    }
    return k + 3;
}

// The delayed form from the ARGSORT at i: the tail's start, -1 otherwise.
int delayed_at(const nabla_cgraph * cgraph, int i) {
    // For an ARGSORT at node 0 there is no node before it; L is then null and the match fails.
    const nabla_tensor * L = node_at(cgraph, i - 1);
    const nabla_tensor * sort = cgraph->nodes[i];
    const nabla_tensor * view = node_at(cgraph, i + 1);
    const nabla_tensor * rows = node_at(cgraph, i + 2);
    if (L == nullptr || !is_op_of(view, NABLA_OP_VIEW, sort) || !is_op_of(rows, NABLA_OP_GET_ROWS, L) ||
        rows->src[1] != view) {
        return -1;
    }
    // Each of the three nodes must read the one directly before it: i + 3 reads the gathered rows
    // at i + 2, and so on to i + 5. The softmax therefore runs over the selected experts only.
    const nabla_op rest[3] = {NABLA_OP_RESHAPE, NABLA_OP_SOFT_MAX, NABLA_OP_RESHAPE};
    for (int r = 0; r < 3; ++r) {
        if (!is_op_of(node_at(cgraph, i + 3 + r), rest[r], cgraph->nodes[i + 2 + r])) {
            return -1;
        }
    }
    return i + 6;
}

// The normalisation at b (RESHAPE, SUM_ROWS, CLAMP or SCALE by 1, DIV, RESHAPE): its end, -1 when
// the nodes do not form it.
int normalisation_at(const nabla_cgraph * cgraph, int b, bool * scale_one) {
    const nabla_tensor * w = node_at(cgraph, b);
    const nabla_tensor * sum = node_at(cgraph, b + 1);
    const nabla_tensor * lim = node_at(cgraph, b + 2);
    const nabla_tensor * div = node_at(cgraph, b + 3);
    const nabla_tensor * out = node_at(cgraph, b + 4);
    if (!is_op(w, NABLA_OP_RESHAPE) || !is_op_of(sum, NABLA_OP_SUM_ROWS, w) || lim == nullptr || lim->src[0] != sum) {
        return -1;
    }
    // The SCALE form counts only with a factor of exactly 1, and is flagged because the run
    // builder must list the operation that is really in the graph.
    if (lim->op == NABLA_OP_SCALE && nabla_get_op_params_f32(lim, 0) == 1.0f) {
        *scale_one = true;
    } else if (lim->op != NABLA_OP_CLAMP) {
        return -1;
    }
    if (!is_op_of(div, NABLA_OP_DIV, w) || div->src[1] != lim || !is_op_of(out, NABLA_OP_RESHAPE, div)) {
        return -1;
    }
    return b + 5;
}

}   // namespace

bool nabla_cuda_topk_moe_match(const nabla_cgraph * cgraph, int i, nabla_cuda_topk_moe_pattern * pattern) {
    // The pattern is reset first and filled along the way, so after a false return it may hold
    // flags of a partial match and must not be used.
    nabla_cuda_topk_moe_pattern & p = *pattern;
    p = nabla_cuda_topk_moe_pattern{};
    const nabla_tensor * N = node_at(cgraph, i);
    if (N == nullptr) {
        return false;
    }
    // g is the node whose output is ranked: i itself, except for softplus followed by SQRT, where
    // it is i + 1.
    int g = i;
    switch (N->op) {
        case NABLA_OP_SOFT_MAX: p.softmax = true; break;
        case NABLA_OP_ARGSORT: p.delayed_softmax = true; break;
        case NABLA_OP_UNARY:
            if (nabla_get_unary_op(N) == NABLA_UNARY_OP_SIGMOID) {
                p.sigmoid = true;
            } else if (nabla_get_unary_op(N) == NABLA_UNARY_OP_SOFTPLUS &&
                       is_op_of(node_at(cgraph, i + 1), NABLA_OP_SQRT, N)) {
                p.softplus_sqrt = true;
                g = i + 1;
            } else {
                return false;
            }
            break;
        default: return false;
    }
    // b is the first node after the gathered weights, or after the last RESHAPE in the delayed
    // form.
    int b = p.delayed_softmax ? delayed_at(cgraph, i) : selection_at(cgraph, g, &p);
    if (b < 0) {
        return false;
    }
    // A graph that ends here is a full match without normalisation or final scale.
    if (b >= cgraph->n_nodes) {
        return true;
    }
    const nabla_tensor * clamp = nullptr;
    if (cgraph->nodes[b]->op == NABLA_OP_RESHAPE) {
        // Held in a local because normalisation_at can set it and still fail on a later node; the
        // pattern takes it only once the whole block has matched.
        bool scale_one = false;
        const int end = normalisation_at(cgraph, b, &scale_one);
        if (end < 0) {
            return true;   // the weights as gathered; the nodes after them run on their own
        }
        p.normalize = true;
        p.norm_scale_one = scale_one;
        clamp = cgraph->nodes[b + 2];
        b = end;
    }
    const nabla_tensor * scale = nullptr;
    // The SCALE must read the node directly before it, which is the normalisation's last RESHAPE
    // or, without one, the last node of the selection.
    const nabla_tensor * last = node_at(cgraph, b);
    if (is_op_of(last, NABLA_OP_SCALE, cgraph->nodes[b - 1])) {
        p.final_scale = true;
        scale = last;
    }
    // the kernel reads a CLAMP's lower bound and a final SCALE's factor only
    return nabla_cuda_topk_moe_reads_all(clamp, scale);
}

// Matches the pattern at i, then lists its operations again in graph order so that the fusion test
// sees the very nodes to be replaced. run is written only after every check has passed, so a false
// return leaves it untouched.
bool nabla_cuda_topk_moe_run_at(const nabla_cgraph * cgraph, int i, nabla_cuda_topk_moe_run * run) {
    nabla_cuda_topk_moe_pattern p;
    if (!nabla_cuda_topk_moe_match(cgraph, i, &p)) {
        return false;
    }
    nabla_tensor * const * n = cgraph->nodes;
    const nabla_tensor * N0 = n[i];
    if (p.delayed_softmax) {
        // The delayed run below covers its six nodes only, so one followed by a normalisation is
        // refused.
        if (p.normalize || p.has_bias) {
            return false;
        }
        static const nabla_op ops[6] = {NABLA_OP_ARGSORT, NABLA_OP_VIEW,     NABLA_OP_GET_ROWS,
                                        NABLA_OP_RESHAPE, NABLA_OP_SOFT_MAX, NABLA_OP_RESHAPE};
        // The two results other nodes may read: the expert ids from the VIEW at i + 1 and the
        // weights from the last RESHAPE at i + 5.
        const int outs[2] = {i + 1, i + 5};
        if (!nabla_subgraph_fusable_at(cgraph, i, 6, ops, outs, 2) ||
            !nabla_cuda_topk_moe_supported(n[i + 4], N0->src[0], n[i + 5], n[i + 1]) ||
            !nabla_cuda_fusion_ranges_disjoint(cgraph, i, 6, outs, 2, true)) {
            return false;
        }
        run->pattern = p;
        run->logits = N0->src[0];
        run->weights = n[i + 5];
        run->ids = n[i + 1];
        run->clamp = run->scale = run->bias = nullptr;
        run->n_fused = 5;
        return true;
    }
    // The longest run is 27 nodes: 2 for softplus and SQRT, RESHAPE, ADD, 14 for the groups, 3 for
    // the selection, 5 for the normalisation and the final SCALE. New optional parts must still
    // fit in 32.
    nabla_op ops[32];
    int len = 0;
    if (p.sigmoid) {
        ops[len++] = NABLA_OP_UNARY;
    } else if (p.softplus_sqrt) {
        ops[len++] = NABLA_OP_UNARY;
        ops[len++] = NABLA_OP_SQRT;
    } else {
        ops[len++] = NABLA_OP_SOFT_MAX;
    }
    ops[len++] = NABLA_OP_RESHAPE;
    int add_at = -1;
    if (p.has_bias) {
        add_at = len;
        ops[len++] = NABLA_OP_ADD;
    }
    if (p.n_groups > 0) {
        for (const group_row & row : group_table) {
            ops[len++] = row.op;
        }
    }
    ops[len++] = NABLA_OP_ARGSORT;
    ops[len++] = NABLA_OP_VIEW;
    ops[len++] = NABLA_OP_GET_ROWS;
    // Taken before the tail is appended, while GET_ROWS is last and the VIEW with the ids is just
    // before it. For a plain softmax the list has 5 entries here, so the ids are at offset 3.
    const int ids_at = len - 2;
    int clamp_at = -1;
    if (p.normalize) {
        ops[len++] = NABLA_OP_RESHAPE;
        ops[len++] = NABLA_OP_SUM_ROWS;
        clamp_at = len;
        ops[len++] = p.norm_scale_one ? NABLA_OP_SCALE : NABLA_OP_CLAMP;
        ops[len++] = NABLA_OP_DIV;
        ops[len++] = NABLA_OP_RESHAPE;
    }
    if (p.final_scale) {
        ops[len++] = NABLA_OP_SCALE;
    }
    // The weights are whichever node ends the run. A plain softmax with normalisation has 10
    // nodes, giving outputs at i + 3 and i + 9; a final SCALE moves the second to i + 10.
    const int outs[2] = {i + ids_at, i + len - 1};
    if (i + len > cgraph->n_nodes || !nabla_subgraph_fusable_at(cgraph, i, len, ops, outs, 2) ||
        !nabla_cuda_topk_moe_supported(N0, N0->src[0], n[i + len - 1], n[i + ids_at]) ||
        !nabla_cuda_fusion_ranges_disjoint(cgraph, i, len, outs, 2, true)) {
        return false;
    }
    run->pattern = p;
    // The input of the gating function, not its output, since the gating node itself is part of
    // the replaced run.
    run->logits = N0->src[0];
    run->weights = n[i + len - 1];
    run->ids = n[i + ids_at];
    run->clamp = clamp_at >= 0 ? n[i + clamp_at] : nullptr;
    // With a final SCALE this is the same node as weights: one field gives its factor, the other
    // its destination.
    run->scale = p.final_scale ? n[i + len - 1] : nullptr;
    // The matcher has checked that the ADD's first source is the probabilities, so the second is
    // the bias.
    run->bias = add_at >= 0 ? n[i + add_at]->src[1] : nullptr;
    run->n_fused = len - 1;
    return true;
}

// ---------------------------------------------------------------------------------------------
// state stores
// ---------------------------------------------------------------------------------------------

namespace {

// The copy of the node at i into a cache: the first compute node after i, when it is a CPY that
// is no graph output; its index, -1 otherwise.
int state_copy_after(const nabla_cgraph * cgraph, int i) {
    for (int j = i + 1; j < cgraph->n_nodes; ++j) {
        const nabla_tensor * t = cgraph->nodes[j];
        // The copy's source and destination must both be VIEWs, and these may lie between the two
        // nodes. Any other computing node ends the search, so the copy is never moved ahead of
        // other work.
        if (is_view_like(t)) {
            continue;
        }
        if (t->op != NABLA_OP_CPY || (t->flags & NABLA_TENSOR_FLAG_OUTPUT) != 0) {
            return -1;
        }
        return j;
    }
    return -1;
}

// The copy's source is the state part of N (a contiguous view at `offset`) and its destination
// a cache view of [row, ne1, slots, 1] floats with dense rows; the record on success.
bool state_copy_ok(const nabla_tensor * cpy, const nabla_tensor * N, size_t offset, int64_t row, int64_t ne1,
                   int64_t slots, int32_t p0, nabla_cuda_state_store * record) {
    const nabla_tensor * v = cpy->src[0];
    const nabla_tensor * cache = cpy->src[1];
    // The view must start exactly where the state begins inside N; another offset would pair the
    // cache with part of the output.
    if (v == nullptr || v->op != NABLA_OP_VIEW || v->view_src != N || v->view_offs != offset ||
        !nabla_is_contiguous(v)) {
        return false;
    }
    // Without a data pointer there is no address to record.
    if (cache == nullptr || cache->type != NABLA_TYPE_F32 || cache->op != NABLA_OP_VIEW || cache->data == nullptr) {
        return false;
    }
    // Rows must be dense, but nb[2] is left free because the slots may lie further apart; the
    // stride below carries that distance.
    if (cache->ne[0] != row || cache->ne[1] != ne1 || cache->ne[2] != slots || cache->ne[3] != 1 ||
        cache->nb[0] != sizeof(float) || cache->nb[1] != nabla_row_size(NABLA_TYPE_F32, row)) {
        return false;
    }
    record->data = (float *) cache->data;
    // The distance between slots in floats, not bytes: nb[2] = 4096 gives 1024. It is 0 when p0 is
    // below 2.
    record->stride = p0 >= 2 ? (int64_t) (cache->nb[2] / sizeof(float)) : 0;
    return true;
}

// Accepts null, so the callers can pass node_at's result directly. A node marked as graph output
// is refused.
bool recurrence_ok(const nabla_tensor * N, nabla_op op) {
    return N != nullptr && N->op == op && N->type == NABLA_TYPE_F32 && (N->flags & NABLA_TENSOR_FLAG_OUTPUT) == 0;
}

}   // namespace

int nabla_cuda_try_fuse_gated_delta_net(const nabla_cgraph * cgraph, int i, nabla_cuda_state_store * record) {
    const nabla_tensor * N = node_at(cgraph, i);
    if (!recurrence_ok(N, NABLA_OP_GATED_DELTA_NET)) {
        return 0;
    }
    const int32_t p0 = nabla_get_op_params_i32(N, 0);
    const nabla_tensor * v = N->src[2];
    const int64_t S = v->ne[0], H = v->ne[1], T = v->ne[2], Q = v->ne[3];
    // N holds S * H * T * Q output floats and the state after them. With S = 64, H = 8, T = 16 and
    // Q = 1 that is 8192 floats, so the state starts at byte 32768.
    const size_t offset = nabla_row_size(NABLA_TYPE_F32, S * H * T * Q);
    const int j = state_copy_after(cgraph, i);
    // One state is S * H * S floats, with one row per Q. The cache needs min(p0, T) slots: p0 = 4
    // with T = 16 asks for 4, with T = 2 only for 2.
    if (j < 0 || !state_copy_ok(cgraph->nodes[j], N, offset, S * H * S, Q, std::min<int64_t>(p0, T), p0, record)) {
        return 0;
    }
    // Counts the views stepped over as well as the copy itself.
    return j - i;
}

int nabla_cuda_try_fuse_ssm_scan(const nabla_cgraph * cgraph, int i, nabla_cuda_state_store * record) {
    const nabla_tensor * N = node_at(cgraph, i);
    if (!recurrence_ok(N, NABLA_OP_SSM_SCAN)) {
        return 0;
    }
    const int32_t p0 = nabla_get_op_params_i32(N, 0);
    const nabla_tensor * s = N->src[0];
    const nabla_tensor * x = N->src[1];
    const int64_t D = s->ne[0];
    // Only these three state sizes are taken, with consecutive rows of src[3] one float apart.
    // x->ne[3] must be 1 because the copy check below expects a single state row per slot.
    if ((D != 96 && D != 128 && D != 256) || N->src[3]->nb[1] != sizeof(float) || x->ne[3] != 1) {
        return 0;
    }
    const int64_t Hd = s->ne[1], Nh = x->ne[1], T = x->ne[2];
    // The output has as many floats as x, and the state follows it. A state row is Nh * Hd * D
    // floats, for example 24 * 64 * 128 = 196608.
    const size_t offset = nabla_row_size(NABLA_TYPE_F32, nabla_nelements(x));
    const int j = state_copy_after(cgraph, i);
    if (j < 0 || !state_copy_ok(cgraph->nodes[j], N, offset, Nh * Hd * D, 1, std::min<int64_t>(p0, T), p0, record)) {
        return 0;
    }
    return j - i;
}

// ---------------------------------------------------------------------------------------------
// situ
// ---------------------------------------------------------------------------------------------

namespace {

// Values within a row and planes must follow without gaps, but rows may be further apart than
// their length. A tensor that is a slice of wider rows therefore passes, which a contiguity test
// would refuse.
bool rows_dense_planes(const nabla_tensor * t) {
    return t->nb[0] == sizeof(float) && t->nb[2] == t->nb[1] * (size_t) t->ne[1];
}

}   // namespace

// Matches out = (s1 * tanh(s0 * x + b0) + b1) * sigmoid(x) * (s3 * tanh(s2 * v + b2) + b3), where
// each s and b is the factor and addend of one SCALE node.
int nabla_cuda_situ_match(const nabla_cgraph * cgraph, int i, nabla_cuda_situ_run * run) {
    static const nabla_op ops[10] = {NABLA_OP_SCALE, NABLA_OP_UNARY, NABLA_OP_SCALE, NABLA_OP_UNARY, NABLA_OP_MUL,
                                     NABLA_OP_VIEW,  NABLA_OP_SCALE, NABLA_OP_UNARY, NABLA_OP_SCALE, NABLA_OP_MUL};
    if (i < 0 || i + 10 > cgraph->n_nodes) {
        return 0;
    }
    nabla_tensor * const * n = cgraph->nodes + i;
    for (int k = 0; k < 10; ++k) {
        if (n[k]->op != ops[k]) {
            return 0;
        }
    }
    if (!all_f32(cgraph, i, 10) || nabla_get_unary_op(n[1]) != NABLA_UNARY_OP_TANH ||
        nabla_get_unary_op(n[3]) != NABLA_UNARY_OP_SIGMOID || nabla_get_unary_op(n[7]) != NABLA_UNARY_OP_TANH) {
        return 0;
    }
    const nabla_tensor * x = n[0]->src[0];
    const nabla_tensor * v = n[5];
    // Operation order alone does not prove the formula, so every link is checked. The sigmoid must
    // read the raw x, not the scaled one.
    if (n[1]->src[0] != n[0] || n[2]->src[0] != n[1] || n[3]->src[0] != x || n[4]->src[0] != n[2] ||
        n[4]->src[1] != n[3] || n[6]->src[0] != v || n[7]->src[0] != n[6] || n[8]->src[0] != n[7] ||
        n[9]->src[0] != n[4] || n[9]->src[1] != n[8]) {
        return 0;
    }
    // x and v need the same row stride as well as the same shape. The VIEW is left out of the
    // subgraph test below, so its use count is tested here: only the SCALE after it may read it.
    if (x->type != NABLA_TYPE_F32 || !nabla_are_same_shape(x, v) || !nabla_are_same_shape(x, n[9]) ||
        !rows_dense_planes(x) || !rows_dense_planes(v) || x->nb[1] != v->nb[1] || x->ne[3] != 1 ||
        !nabla_is_contiguous(n[9]) || nabla_graph_node_uses(cgraph, i + 5) != 1) {
        return 0;
    }
    int idxs[9];
    nabla_op sub_ops[9];
    int c = 0;
    for (int k = 0; k < 10; ++k) {
        // Node 5 is the VIEW that yields v. It is an input of the kernel and not a replaced
        // result, so nine nodes are tested.
        if (k != 5) {
            idxs[c] = i + k;
            sub_ops[c] = ops[k];
            ++c;
        }
    }
    const int out = i + 9;
    if (!nabla_can_fuse_subgraph(cgraph, idxs, 9, sub_ops, &out, 1) ||
        !nabla_cuda_fusion_ranges_disjoint(cgraph, i, 10, &out, 1, false)) {
        return 0;
    }
    run->x = x;
    run->v = v;
    // The positions of the SCALE nodes. Their factor and addend go in pairs into params: 0 and 1
    // from node 0, 2 and 3 from node 2, 4 and 5 from node 6, 6 and 7 from node 8.
    const int scales[4] = {0, 2, 6, 8};
    for (int s = 0; s < 4; ++s) {
        run->params[2 * s] = nabla_get_op_params_f32(n[scales[s]], 0);
        run->params[2 * s + 1] = nabla_get_op_params_f32(n[scales[s]], 1);
    }
    run->out = n[9];
    return 9;
}

// ---------------------------------------------------------------------------------------------
// convolution with residual
// ---------------------------------------------------------------------------------------------

namespace {

// The kernel keeps the run's node list in a small array.
constexpr int conv_res_max_run = 16;

// A half-open range: end is the first byte after the tensor, so neighbours that only touch do not
// overlap.
struct mem_range {
    uintptr_t begin, end;
};
mem_range bytes_of(const nabla_tensor * t) {
    const uintptr_t b = (uintptr_t) t->data;
    return {b, b + nabla_nbytes(t)};
}
bool overlaps(const nabla_tensor * a, const nabla_tensor * b) {
    // Tensors without an address yet count as not overlapping.
    if (a->data == nullptr || b->data == nullptr) {
        return false;
    }
    const mem_range x = bytes_of(a), y = bytes_of(b);
    return x.begin < y.end && y.begin < x.end;
}

// The next node after j that is not a VIEW or RESHAPE, -1 at the end of the graph.
int next_compute(const nabla_cgraph * cgraph, int j) {
    // Narrower than is_view_like: a PERMUTE, a TRANSPOSE or an empty node is returned here, and
    // then fails the caller's operation test.
    for (int k = j + 1; k < cgraph->n_nodes; ++k) {
        const nabla_op op = cgraph->nodes[k]->op;
        if (op != NABLA_OP_VIEW && op != NABLA_OP_RESHAPE) {
            return k;
        }
    }
    return -1;
}

bool is_conv_or_its_reshape(const nabla_tensor * t, const nabla_tensor * conv) {
    return t == conv || is_op_of(t, NABLA_OP_RESHAPE, conv);
}

}   // namespace

// Matches out = (conv + residual) * scale + bias. VIEW and RESHAPE nodes may lie between the three
// computing nodes; they count as part of the run.
int nabla_cuda_conv_res_match(const nabla_cgraph * cgraph, int i, nabla_cuda_conv_res_run * run) {
    const nabla_tensor * conv = node_at(cgraph, i);
    if (!is_op(conv, NABLA_OP_SSM_CONV)) {
        return 0;
    }
    const int a = next_compute(cgraph, i);
    const int s = a < 0 ? -1 : next_compute(cgraph, a);
    if (s < 0 || cgraph->nodes[a]->op != NABLA_OP_ADD || cgraph->nodes[s]->op != NABLA_OP_SCALE) {
        return 0;
    }
    // The length includes the views in between, and the limit also keeps the two arrays filled
    // below within bounds.
    if (s - i + 1 > conv_res_max_run || !all_f32(cgraph, i, s - i + 1)) {
        return 0;
    }
    const nabla_tensor * add = cgraph->nodes[a];
    nabla_tensor * scale = cgraph->nodes[s];
    const nabla_tensor * r = nullptr;
    // Exactly one operand may be the convolution, in either order. Adding the convolution to
    // itself leaves no residual and is refused.
    if (is_conv_or_its_reshape(add->src[0], conv) && !is_conv_or_its_reshape(add->src[1], conv)) {
        r = add->src[1];
    } else if (is_conv_or_its_reshape(add->src[1], conv) && !is_conv_or_its_reshape(add->src[0], conv)) {
        r = add->src[0];
    } else {
        return 0;
    }
    if (scale->src[0] != add) {
        return 0;
    }
    const nabla_tensor * sx = conv->src[0];
    const nabla_tensor * w = conv->src[1];
    const int64_t C = conv->ne[0], T = conv->ne[1], Ns = conv->ne[2], K = w->ne[0];
    if ((K != 3 && K != 4) || T > 32) {
        return 0;
    }
    // Each input row holds the K - 1 earlier samples followed by the T new ones: K = 4 and T = 32
    // need 35 values.
    if (sx->ne[0] != K + T - 1 || sx->ne[1] != C || sx->ne[2] != Ns || sx->nb[0] != sizeof(float) ||
        sx->nb[1] != sizeof(float) * (size_t) sx->ne[0] || w->ne[1] != C || w->nb[0] != sizeof(float)) {
        return 0;
    }
    // The convolution is [C, T, Ns], but residual and result must be a single plane with T * Ns
    // rows: C = 1536, T = 8 and Ns = 2 give [1536, 16].
    auto flat = [&](const nabla_tensor * t) {
        return t->ne[0] == C && t->ne[1] == T * Ns && t->ne[2] == 1 && t->ne[3] == 1;
    };
    if (r->type != NABLA_TYPE_F32 || !flat(r) || r->nb[0] != sizeof(float) || !nabla_is_contiguous(scale) ||
        !flat(scale)) {
        return 0;
    }
    int idxs[conv_res_max_run];
    nabla_op ops[conv_res_max_run];
    const int count = s - i + 1;
    for (int k = 0; k < count; ++k) {
        idxs[k] = i + k;
        ops[k] = cgraph->nodes[i + k]->op;
    }
    if (!nabla_can_fuse_subgraph(cgraph, idxs, count, ops, &s, 1)) {
        return 0;
    }
    // Writing over the residual is allowed only at the same address and row stride, where each
    // value lands on the one it was computed from. A shifted overlap would destroy rows not yet
    // read, and the weights may not be overwritten at all.
    if (overlaps(scale, w) || (overlaps(scale, r) && (scale->data != r->data || scale->nb[1] != r->nb[1]))) {
        return 0;
    }
    run->conv = conv;
    run->residual = r;
    run->scale = nabla_get_op_params_f32(scale, 0);
    run->bias = nabla_get_op_params_f32(scale, 1);
    run->out = scale;
    // Overlap with the convolution input does not stop the match; it is reported for the launch to
    // take into account.
    run->over_input = overlaps(scale, sx);
    return s - i;
}

// ---------------------------------------------------------------------------------------------
// clip rows
// ---------------------------------------------------------------------------------------------

namespace {

// Also true when t is one of the set itself, not just a view of it.
bool is_view_of_any(const nabla_tensor * t, const nabla_tensor * const * set, int n) {
    for (int k = 0; k < n; ++k) {
        if (t == set[k] || t->view_src == set[k]) {
            return true;
        }
    }
    return false;
}

}   // namespace

// Matches out = y * clamp(num / (sqrt(sum(y * y)) + eps), min, max) for each row, where y is x or
// x * w and num is a tensor or a constant. A row (3, 4) with num 1, eps 0 and bounds 0 and 1 has
// norm 5 and factor 0.2, giving (0.6, 0.8).
int nabla_cuda_clip_rows_match(const nabla_cgraph * cgraph, int i, nabla_cuda_clip_rows_run * run) {
    const nabla_tensor * N0 = node_at(cgraph, i);
    if (N0 == nullptr || (N0->op != NABLA_OP_MUL && N0->op != NABLA_OP_SQR)) {
        return 0;
    }
    const int lead = N0->op == NABLA_OP_MUL ? 1 : 0;
    // j is the SQR node with or without a leading MUL. The shortest form has 7 nodes, j to j + 6,
    // so the test below also makes the read at j + 4 valid.
    const int j = i + lead;
    if (j + 6 >= cgraph->n_nodes) {
        return 0;
    }
    // After the SCALE comes either a FILL that makes a constant numerator or the DIV itself.
    const bool with_fill = cgraph->nodes[j + 4]->op == NABLA_OP_FILL;
    nabla_op ops[9];
    int len = 0;
    if (lead) {
        ops[len++] = NABLA_OP_MUL;
    }
    for (nabla_op op : {NABLA_OP_SQR, NABLA_OP_SUM_ROWS, NABLA_OP_SQRT, NABLA_OP_SCALE}) {
        ops[len++] = op;
    }
    if (with_fill) {
        ops[len++] = NABLA_OP_FILL;
    }
    for (nabla_op op : {NABLA_OP_DIV, NABLA_OP_CLAMP, NABLA_OP_MUL}) {
        ops[len++] = op;
    }
    // A FILL makes the run one node longer than the earlier bound allowed for.
    if (i + len > cgraph->n_nodes) {
        return 0;
    }
    for (int k = 0; k < len; ++k) {
        if (cgraph->nodes[i + k]->op != ops[k]) {
            return 0;
        }
    }
    if (!all_f32(cgraph, i, len)) {
        return 0;
    }
    nabla_tensor * const * n = cgraph->nodes + j;
    const nabla_tensor * sqr = n[0];
    const nabla_tensor * sum = n[1];
    const nabla_tensor * sqrt_ = n[2];
    const nabla_tensor * scale = n[3];
    const nabla_tensor * fill = with_fill ? n[4] : nullptr;
    const nabla_tensor * div = n[with_fill ? 5 : 4];
    const nabla_tensor * clamp = n[with_fill ? 6 : 5];
    nabla_tensor * mul = n[with_fill ? 7 : 6];
    const nabla_tensor * y = sqr->src[0];
    // The last MUL must scale y, the same tensor the norm was taken of; with a leading MUL that is
    // the weighted product, not x.
    if (sum->src[0] != sqr || sqrt_->src[0] != sum || scale->src[0] != sqrt_ || div->src[1] != scale ||
        clamp->src[0] != div || mul->src[0] != y || mul->src[1] != clamp) {
        return 0;
    }
    const nabla_tensor * x = y;
    const nabla_tensor * w = nullptr;
    if (lead) {
        w = N0->src[1];
        x = N0->src[0];
        // The product must keep the shape of its first source, and w must match its first two
        // dimensions and be 1 in the others, so one plane of weights serves all planes of x.
        if (y != N0 || !nabla_are_same_shape(N0, N0->src[0]) || w->type != NABLA_TYPE_F32 || !nabla_is_contiguous(w) ||
            w->ne[0] != N0->ne[0] || w->ne[1] != N0->ne[1] || w->ne[2] != 1 || w->ne[3] != 1) {
            return 0;
        }
    }
    if (x->type != NABLA_TYPE_F32 || !nabla_is_contiguous(x) || !nabla_is_contiguous(mul) ||
        !nabla_are_same_shape(mul, x)) {
        return 0;
    }
    // Only the SCALE's addend is recorded, as eps, so any factor other than 1 would be lost.
    if (nabla_get_op_params_f32(scale, 0) != 1.0f) {
        return 0;
    }
    const nabla_tensor * numerator = nullptr;
    float fill_value = 0.0f;
    if (with_fill) {
        // The FILL takes its shape from the norm, which is also the divisor. If both shared
        // storage, the constant would overwrite the norm before the division.
        if (fill->src[0] != scale || div->src[0] != fill || fill->view_src == scale ||
            (fill->data != nullptr && fill->data == scale->data)) {
            return 0;
        }
        fill_value = nabla_get_op_params_f32(fill, 0);
    } else {
        numerator = div->src[0];
        const nabla_tensor * inner[4] = {sqr, sum, sqrt_, scale};
        // The numerator has one value per row, like the norm. It may not be, or be a view of, an
        // inner node of the run, because a fused run does not write those.
        if (numerator->type != NABLA_TYPE_F32 || !nabla_is_contiguous(numerator) ||
            !nabla_are_same_shape(numerator, scale) || is_view_of_any(numerator, inner, 4)) {
            return 0;
        }
    }
    const int out = i + len - 1;
    if (!nabla_subgraph_fusable_at(cgraph, i, len, ops, &out, 1) ||
        !nabla_cuda_fusion_ranges_disjoint(cgraph, i, len, &out, 1, false)) {
        return 0;
    }
    run->x = x;
    run->w = w;
    // Null means that the constant in fill is the numerator.
    run->numerator = numerator;
    run->fill = fill_value;
    run->eps = nabla_get_op_params_f32(scale, 1);
    run->min = nabla_get_op_params_f32(clamp, 0);
    run->max = nabla_get_op_params_f32(clamp, 1);
    run->out = mul;
    return len - 1;
}
