/*
 * Finds a run of graph nodes that one fused kernel can compute and launches that kernel.
 * nabla_cuda_try_fuse collects device, switches and diagnostics into an environment, has
 * nabla_cuda_fusion_match_at fill a match record, and dispatches on the record's kind. The match
 * step tries its rows in a fixed order and the first hit wins, so specific patterns must come
 * before general ones that start with the same op. The order in which a row stores its nodes is a
 * contract with the launch switch. The result counts the nodes covered beyond the first; 0 means
 * nothing was launched.
 */
#include "cuda-fusion.h"

#include "core/cuda-env.h"
#include "backend/nabla-backend-impl.h"
#include "base/nabla-impl.h"
#include "mmv/cuda-mm-paths.h"
#include "ops/elementwise/cuda-binbcast-threads.h"
#include "ops/elementwise/cuda-binbcast.h"
#include "ops/elementwise/cuda-concat-store.h"
#include "ops/model/cuda-dsv4-hc.h"
#include "ops/softmax/cuda-fused-ew.h"
#include "ops/recurrent/cuda-gdn.h"
#include "ops/reduce/cuda-index-ops.h"
#include "ops/model/cuda-loop-ctrl.h"
#include "ops/norm-rope/cuda-norm.h"
#include "ops/norm-rope/cuda-rope.h"
#include "ops/elementwise/cuda-snake.h"
#include "ops/recurrent/cuda-ssm.h"
#include "ops/routing/cuda-topk-moe.h"
#include "ops/elementwise/cuda-unary.h"

#include <cstdlib>

// ---------------------------------------------------------------------------------------------
// switches
// ---------------------------------------------------------------------------------------------

nabla_cuda_fusion_switches nabla_cuda_fusion_switches_parse(const char * fusion, const char * situ,
                                                            const char * conv_res, const char * loop_ctrl,
                                                            const char * concat_store, const char * clip_rows) {
    // The variables disable, so each test is inverted: a value of "1" turns that fusion off.
    nabla_cuda_fusion_switches s;
    s.fusion = !nabla_cuda_env_is_nonzero(fusion);
    s.situ = !nabla_cuda_env_is_nonzero(situ);
    s.conv_res = !nabla_cuda_env_is_nonzero(conv_res);
    s.loop_ctrl = !nabla_cuda_env_is_nonzero(loop_ctrl);
    s.concat_store = !nabla_cuda_env_is_nonzero(concat_store);
    s.clip_rows = !nabla_cuda_env_is_nonzero(clip_rows);
    return s;
}

const nabla_cuda_fusion_switches & nabla_cuda_fusion_switches_get() {
    // The function-local static is initialised once, on the first call, so later changes to the
    // environment have no effect in this process. Parsing is kept apart, so it can be run on plain
    // strings.
    static const nabla_cuda_fusion_switches switches = nabla_cuda_fusion_switches_parse(
        std::getenv("NABLA_CUDA_DISABLE_FUSION"), std::getenv("NABLA_CUDA_DISABLE_SITU_FUSION"),
        std::getenv("NABLA_CUDA_DISABLE_CONV_RES_FUSION"), std::getenv("NABLA_CUDA_DISABLE_LOOP_CTRL_FUSION"),
        std::getenv("NABLA_CUDA_DISABLE_CONCAT_STORE_FUSION"), std::getenv("NABLA_CUDA_DISABLE_CLIP_ROWS_FUSION"));
    return switches;
}

bool nabla_cuda_fusion_disabled() { return !nabla_cuda_fusion_switches_get().fusion; }

// ---------------------------------------------------------------------------------------------
// the pattern predicate
// ---------------------------------------------------------------------------------------------

namespace {

// Length and order must both agree. {NORM, MUL, ADD} does not match {NORM, MUL}, because 3 differs
// from 2, so a longer run is never taken for its own prefix.
bool same_ops(const nabla_op * ops, int n, std::initializer_list<nabla_op> want) {
    if ((size_t) n != want.size()) {
        return false;
    }
    int k = 0;
    for (nabla_op op : want) {
        if (ops[k++] != op) {
            return false;
        }
    }
    return true;
}

bool is_vector(const nabla_tensor * t) { return t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1; }

// Gives the operand of a two-source node that is not t. If t is both sources the result is t
// itself, and if t is neither it is src[0], so callers that need t to be an operand must have that
// checked elsewhere.
const nabla_tensor * other_operand(const nabla_tensor * node, const nabla_tensor * t) {
    return node->src[0] == t ? node->src[1] : node->src[0];
}

// Reads the second float parameter of a SCALE. The patterns below accept just 0.0f here, which
// leaves scales that also add an offset unfused.
float scale_bias(const nabla_tensor * scale) { return nabla_get_op_params_f32(scale, 1); }

// The run's sole output is the node with graph index out. Routing is off, so no source is exempt
// from the overlap test.
bool ranges_one(const nabla_cgraph * cgraph, int i, int count, int out) {
    return nabla_cuda_fusion_ranges_disjoint(cgraph, i, count, &out, 1, false);
}

bool subgraph_one(const nabla_cgraph * cgraph, int i, const nabla_op * ops, int count, int out) {
    return nabla_subgraph_fusable_at(cgraph, i, count, ops, &out, 1);
}

// The weight, and the bias when count is 3, may stand on either side of their node. Both must be a
// single contiguous F32 row as long as the normalised row: for an input of [512, 7] a weight of
// [512, 1, 1, 1] passes, while [1, 1, 1, 1] or [512, 7] fails.
bool norm_mul_ok(const nabla_tensor * const * n, int count) {
    const nabla_tensor * w = other_operand(n[1], n[0]);
    if (n[0]->src[0]->type != NABLA_TYPE_F32 || n[0]->type != NABLA_TYPE_F32 || n[1]->type != NABLA_TYPE_F32 ||
        w->type != NABLA_TYPE_F32 || !is_vector(w) || w->ne[0] != n[0]->ne[0] || !nabla_is_contiguous(w)) {
        return false;
    }
    // n[2] belongs to the run only when count is 3; for a two-node run it may be an unrelated node
    // or lie past the end of the graph.
    if (count == 3) {
        const nabla_tensor * b = other_operand(n[2], n[1]);
        if (n[2]->type != NABLA_TYPE_F32 || b->type != NABLA_TYPE_F32 || !is_vector(b) || b->ne[0] != n[0]->ne[0] ||
            !nabla_is_contiguous(b)) {
            return false;
        }
    }
    return true;
}

// Looser on shape than norm_mul_ok: weight and bias need not be vectors. The run works in F32 or
// BF16 throughout, with the weight in F32 and the bias in F32 or the run's own type.
bool rms_norm_mul_ok(const nabla_tensor * const * n, int count) {
    const nabla_type t = n[0]->type;
    if ((t != NABLA_TYPE_F32 && t != NABLA_TYPE_BF16) || n[0]->src[0]->type != t) {
        return false;
    }
    const nabla_tensor * mul = n[1];
    if (other_operand(mul, n[0])->type != NABLA_TYPE_F32 || mul->type != t) {
        return false;
    }
    if (count == 3) {
        const nabla_tensor * b = other_operand(n[2], n[1]);
        if ((b->type != NABLA_TYPE_F32 && b->type != t) || n[2]->type != t) {
            return false;
        }
    }
    // As MUL's second source the norm would be repeated to fit the first: a norm of [512, 1]
    // against a weight of [512, 7]. Equal shapes exclude that case.
    if (mul->src[1] == n[0] && !nabla_are_same_shape(mul->src[0], n[0])) {
        return false;
    }
    if (!nabla_is_contiguous_rows(mul->src[0]) || !nabla_is_contiguous_rows(mul->src[1])) {
        return false;
    }
    // The two sources of the ADD are held to different rules: the first must be contiguous as a
    // whole, the second only within its rows.
    if (count == 3 && (!nabla_is_contiguous(n[2]->src[0]) || !nabla_is_contiguous_rows(n[2]->src[1]))) {
        return false;
    }
    return true;
}

// The unary's input, its result and the other factor share one shape, so the fused kernel needs no
// broadcasting. The op is read from the node, because the pattern's op list says no more than
// UNARY.
bool unary_mul_ok(const nabla_tensor * const * n, nabla_unary_op want) {
    if (nabla_get_unary_op(n[0]) != want) {
        return false;
    }
    const nabla_type t = n[0]->type;
    if (t != NABLA_TYPE_F32 && t != NABLA_TYPE_F16 && t != NABLA_TYPE_BF16) {
        return false;
    }
    const nabla_tensor * other = other_operand(n[1], n[0]);
    return n[1]->type == t && other->type == t && nabla_is_contiguous_1(other) && nabla_is_contiguous_1(n[0]->src[0]) &&
           nabla_are_same_shape(other, n[0]);
}

}   // namespace

// Works in two groups. The patterns up to the DSV4_HC_POST one are tested as subgraphs with one
// named output, because some of their nodes do not feed the next node, and each returns its own
// verdict. What remains must pass the chain test first and is then checked for types, layout and
// unary op. An op list that no branch knows yields false.
bool nabla_cuda_pattern_fusable(const nabla_cgraph * cgraph, int i, const nabla_op * ops, int n_ops,
                                const nabla_unary_op * unary_ops, int n_unary) {
    if (n_ops < 1 || i + n_ops > cgraph->n_nodes) {
        return false;
    }
    nabla_tensor * const * n = cgraph->nodes + i;

    // The two products are independent of each other and meet in the GLU, so this is a subgraph
    // with node i + 2 as its output. The first product is passed as the gate and the second as the
    // up part; the nulls stand for the absent bias and scale nodes.
    if (same_ops(ops, n_ops, {NABLA_OP_MUL_MAT, NABLA_OP_MUL_MAT, NABLA_OP_GLU}) ||
        same_ops(ops, n_ops, {NABLA_OP_MUL_MAT_ID, NABLA_OP_MUL_MAT_ID, NABLA_OP_GLU})) {
        return subgraph_one(cgraph, i, ops, 3, i + 2) &&
               nabla_cuda_fused_ffn_up_gate(n[1], n[0], n[2], nullptr, nullptr, nullptr, nullptr) &&
               ranges_one(cgraph, i, 3, i + 2);
    }
    // By position, node 0 is the gate product, 1 its bias, 2 the up product, 3 its bias and 4 the
    // GLU, which explains the argument order below.
    if (same_ops(ops, n_ops, {NABLA_OP_MUL_MAT, NABLA_OP_ADD, NABLA_OP_MUL_MAT, NABLA_OP_ADD, NABLA_OP_GLU}) ||
        same_ops(ops, n_ops,
                 {NABLA_OP_MUL_MAT_ID, NABLA_OP_ADD_ID, NABLA_OP_MUL_MAT_ID, NABLA_OP_ADD_ID, NABLA_OP_GLU})) {
        return subgraph_one(cgraph, i, ops, 5, i + 4) &&
               nabla_cuda_fused_ffn_up_gate(n[2], n[0], n[4], n[3], n[1], nullptr, nullptr) &&
               ranges_one(cgraph, i, 5, i + 4);
    }
    if (same_ops(ops, n_ops, {NABLA_OP_RMS_NORM, NABLA_OP_MUL, NABLA_OP_ROPE})) {
        return nabla_node_run_fusable(cgraph, i, ops, 3) && nabla_cuda_rms_norm_mul_rope_ok(n[0], n[1], n[2]) &&
               ranges_one(cgraph, i, 3, i + 2);
    }
    if (same_ops(ops, n_ops, {NABLA_OP_RMS_NORM, NABLA_OP_MUL, NABLA_OP_ROPE, NABLA_OP_VIEW, NABLA_OP_SET_ROWS})) {
        if (!subgraph_one(cgraph, i, ops, 5, i + 4)) {
            return false;
        }
        // Each node must take the previous one as its first source. That makes this run stricter
        // than the three-node one above, where the norm may be either factor of the MUL.
        for (int k = 1; k <= 4; ++k) {
            if (n[k]->src[0] != n[k - 1]) {
                return false;
            }
        }
        return nabla_cuda_rms_norm_mul_rope_ok(n[0], n[1], n[2]) &&
               nabla_cuda_rope_view_set_rows_ok(n[2], n[3], n[4]) && ranges_one(cgraph, i, 5, i + 4);
    }
    if (same_ops(ops, n_ops, {NABLA_OP_ROPE, NABLA_OP_VIEW, NABLA_OP_SET_ROWS})) {
        return subgraph_one(cgraph, i, ops, 3, i + 2) && nabla_cuda_rope_view_set_rows_ok(n[0], n[1], n[2]) &&
               ranges_one(cgraph, i, 3, i + 2);
    }
    if (same_ops(ops, n_ops, {NABLA_OP_SCALE, NABLA_OP_UNARY, NABLA_OP_SCALE, NABLA_OP_DSV4_HC_POST})) {
        if (!subgraph_one(cgraph, i, ops, 4, i + 3)) {
            return false;
        }
        // The scaled sigmoid enters the last node as its third source, not its first, so the links
        // are checked one by one here.
        if (n[1]->src[0] != n[0] || n[2]->src[0] != n[1] || n[3]->src[2] != n[2]) {
            return false;
        }
        // This branch fixes the unary op itself and does not look at unary_ops. A scale with an
        // offset on either side of the sigmoid is rejected.
        if (nabla_get_unary_op(n[1]) != NABLA_UNARY_OP_SIGMOID || scale_bias(n[0]) != 0.0f ||
            scale_bias(n[2]) != 0.0f) {
            return false;
        }
        const nabla_tensor * x = n[0]->src[0];
        return x->type == NABLA_TYPE_F32 && n[2]->type == NABLA_TYPE_F32 && nabla_are_same_shape(x, n[2]) &&
               ranges_one(cgraph, i, 4, i + 3);
    }

    // the rest are chains
    if (!nabla_node_run_fusable(cgraph, i, ops, n_ops)) {
        return false;
    }
    // Tests what the caller asked for, not what the graph holds, so the branches using it also
    // read the op from the node. With n_unary = 0 the list is not read at all.
    auto unary_is = [&](nabla_unary_op want) { return n_unary == 1 && unary_ops[0] == want; };
    if (same_ops(ops, n_ops, {NABLA_OP_NORM, NABLA_OP_MUL})) {
        return norm_mul_ok(n, 2);
    }
    if (same_ops(ops, n_ops, {NABLA_OP_NORM, NABLA_OP_MUL, NABLA_OP_ADD})) {
        return norm_mul_ok(n, 3);
    }
    if (same_ops(ops, n_ops, {NABLA_OP_RMS_NORM, NABLA_OP_MUL})) {
        return rms_norm_mul_ok(n, 2);
    }
    if (same_ops(ops, n_ops, {NABLA_OP_RMS_NORM, NABLA_OP_MUL, NABLA_OP_ADD})) {
        return rms_norm_mul_ok(n, 3);
    }
    if (same_ops(ops, n_ops, {NABLA_OP_RMS_NORM, NABLA_OP_SCALE})) {
        return n[0]->src[0]->type == NABLA_TYPE_F32 && n[0]->type == NABLA_TYPE_F32 && n[1]->type == NABLA_TYPE_F32 &&
               scale_bias(n[1]) == 0.0f;
    }
    if (same_ops(ops, n_ops, {NABLA_OP_SSM_CONV, NABLA_OP_UNARY}) && unary_is(NABLA_UNARY_OP_SILU)) {
        return nabla_get_unary_op(n[1]) == NABLA_UNARY_OP_SILU && n[0]->type == NABLA_TYPE_F32 &&
               n[1]->type == NABLA_TYPE_F32;
    }
    if (same_ops(ops, n_ops, {NABLA_OP_SSM_CONV, NABLA_OP_ADD, NABLA_OP_UNARY}) && unary_is(NABLA_UNARY_OP_SILU)) {
        if (nabla_get_unary_op(n[2]) != NABLA_UNARY_OP_SILU) {
            return false;
        }
        if (n[0]->type != NABLA_TYPE_F32 || n[1]->type != NABLA_TYPE_F32 || n[2]->type != NABLA_TYPE_F32) {
            return false;
        }
        // The bias needs one value per element of the convolution's first dimension, all lying in
        // its own first dimension. For ne[0] = 64, [64, 1, 1, 1] passes, while [1, 64, 1, 1] has
        // 64 elements but fails the last test.
        const nabla_tensor * bias = other_operand(n[1], n[0]);
        return bias->type == NABLA_TYPE_F32 && nabla_is_contiguous(bias) && nabla_nelements(bias) == n[0]->ne[0] &&
               bias->ne[0] == n[0]->ne[0];
    }
    if (same_ops(ops, n_ops, {NABLA_OP_UNARY, NABLA_OP_MUL}) &&
        (unary_is(NABLA_UNARY_OP_SIGMOID) || unary_is(NABLA_UNARY_OP_SILU) || unary_is(NABLA_UNARY_OP_SOFTPLUS))) {
        return unary_mul_ok(n, unary_ops[0]);
    }
    if (same_ops(ops, n_ops, {NABLA_OP_UNARY, NABLA_OP_SQR}) && unary_is(NABLA_UNARY_OP_RELU)) {
        const nabla_type t = n[0]->type;
        return nabla_get_unary_op(n[0]) == NABLA_UNARY_OP_RELU && (t == NABLA_TYPE_F32 || t == NABLA_TYPE_F16) &&
               n[1]->type == t && nabla_is_contiguous(n[0]->src[0]);
    }
    // Both scales must be free of an offset, and the input of the first and the result of the
    // second must be contiguous. The final scale node is the output that the launch receives.
    if (same_ops(ops, n_ops, {NABLA_OP_SCALE, NABLA_OP_UNARY, NABLA_OP_SCALE}) && unary_is(NABLA_UNARY_OP_TANH)) {
        const nabla_tensor * x = n[0]->src[0];
        return nabla_get_unary_op(n[1]) == NABLA_UNARY_OP_TANH && x->type == NABLA_TYPE_F32 &&
               n[0]->type == NABLA_TYPE_F32 && nabla_is_contiguous(x) && nabla_is_contiguous(n[2]) &&
               scale_bias(n[0]) == 0.0f && scale_bias(n[2]) == 0.0f;
    }
    return false;
}

// The lists' arrays live until this call returns, so passing plain pointers is fine as long as the
// callee does not keep them.
bool nabla_cuda_pattern_fusable(const nabla_cgraph * cgraph, int i, std::initializer_list<nabla_op> ops,
                                std::initializer_list<nabla_unary_op> unary_ops) {
    return nabla_cuda_pattern_fusable(cgraph, i, ops.begin(), (int) ops.size(), unary_ops.begin(),
                                      (int) unary_ops.size());
}

// ---------------------------------------------------------------------------------------------
// broadcast chains
// ---------------------------------------------------------------------------------------------

int nabla_cuda_binbcast_chain_length(const nabla_cgraph * cgraph, int i) {
    // Returns the number of nodes in the chain, not the number of links; 1 means that the node
    // stands alone.
    const nabla_op op = cgraph->nodes[i]->op;
    if (op != NABLA_OP_ADD && op != NABLA_OP_MUL) {
        return 1;
    }
    const nabla_op pair[2] = {op, op};
    int k = 0;
    // Each pass confirms one link, between nodes i + k and i + k + 1. Three ADDs in a row give k =
    // 2 and length 3. The last pass allowed runs with k = 6, so a chain has at most 8 nodes.
    while (k <= 6) {
        if (!nabla_node_run_fusable(cgraph, i + k, pair, 2)) {
            break;
        }
        const nabla_tensor * cur = cgraph->nodes[i + k];
        const nabla_tensor * next = cgraph->nodes[i + k + 1];
        const nabla_tensor * a = cur->src[1];
        const nabla_tensor * b = next->src[1];
        // The running result must be the first source of the next node, and the second operands
        // must agree in type, shape and strides. Comparing neighbours is enough, because equality
        // carries along the chain.
        if (next->src[0] != cur || a->type != b->type || !nabla_are_same_shape(a, b) || !nabla_are_same_stride(a, b)) {
            break;
        }
        ++k;
    }
    return k + 1;
}

// ---------------------------------------------------------------------------------------------
// the match step
// ---------------------------------------------------------------------------------------------

namespace {

using kind = nabla_cuda_fusion_kind;
using mm_entry = nabla_cuda_fusion_mm_entry;

// One attempt to match at node i. The rows share m and write into it while they are still testing,
// so after a reject it can hold remains of that row. Read only the fields that belong to the kind
// finally set, and discard m when no row matched.
struct matcher {
    const nabla_cgraph * cgraph;
    int i;
    const nabla_cuda_device_entry & dev;
    const nabla_cuda_mm_fusion_decisions & d;
    bool skip_fp8;
    nabla_cuda_fusion_match m;

    // There is no bounds check. A row may read node(0) freely, since i is checked before the rows
    // run, but needs a passed pattern or length test before it reads further.
    nabla_tensor * node(int k) const { return cgraph->nodes[i + k]; }

    // Stores the nodes by position, and the launch switch reads them back as n[0], n[1] and so on,
    // so a changed order here needs the same change there. It returns true so that a row can end
    // with it.
    bool take(kind k, int n_fused, std::initializer_list<nabla_tensor *> nodes = {}) {
        m.kind = k;
        m.n_fused = n_fused;
        int at = 0;
        for (nabla_tensor * t : nodes) {
            m.nodes[at++] = t;
        }
        return true;
    }

    // The operands come from the product, which is the up part in a gated pattern; the gate's
    // weight travels in args. dst is the node that receives the final result, usually the last of
    // the run and not the product itself.
    bool take_mm(mm_entry e, const nabla_tensor * product, nabla_tensor * dst, int n_fused,
                 const nabla_cuda_mm_fusion_args_host & args) {
        m.kind = kind::mm_product;
        m.n_fused = n_fused;
        m.mm_entry = e;
        m.src0 = product->src[0];
        m.src1 = product->src[1];
        m.ids = product->src[2];
        m.dst = dst;
        m.args = args;
        return true;
    }

    bool ranges_all(int count) const { return ranges_one(cgraph, i, count, i + count - 1); }

    // row 1
    bool shared_expert() {
        if (node(0)->op != NABLA_OP_MUL_MAT_ID || !nabla_cuda_moe_shared_expert_match(cgraph, i, i + 3)) {
            return false;
        }
        // The six nodes are two triples of product, product and GLU. Nodes 2 and 5 are the GLUs,
        // and in both the first source is the gate and the second the up part.
        const nabla_tensor * r_glu = node(2);
        const nabla_tensor * s_glu = node(5);
        const nabla_tensor * r_up = r_glu->src[1];
        const nabla_tensor * r_gate = r_glu->src[0];
        // Both GLU results outlive the run, so each one is tested against the sources of all six
        // nodes.
        const int outs[2] = {i + 2, i + 5};
        if (!nabla_cuda_mmvq_fusion_ok(r_up, dev, d) ||
            !nabla_cuda_fusion_ranges_disjoint(cgraph, i, 6, outs, 2, false)) {
            return false;
        }
        nabla_cuda_mm_fusion_args_host args;
        args.gate = r_gate->src[0];
        args.glu_op = nabla_get_glu_op(r_glu);
        args.glu_param = nabla_get_op_params_f32(r_glu, 3);
        args.shared_up = s_glu->src[1]->src[0];
        args.shared_gate = s_glu->src[0]->src[0];
        args.shared_dst = s_glu;
        // take_mm sets the kind to mm_product, so the kind has to be overwritten after the call,
        // not before. The count is 5: six nodes without the first.
        take_mm(mm_entry::mmvq, r_up, node(2), 5, args);
        m.kind = kind::shared_expert_ffn;
        return true;
    }

    // row 2: the per-expert weights applied and the experts summed by one reduction
    bool weighted_sum() {
        nabla_cuda_moe_weighted_sum ws;
        if (node(0)->op != NABLA_OP_MUL || !nabla_cuda_moe_weighted_sum_match(cgraph, i, &ws) ||
            !ranges_all(ws.run_length)) {
            // The run length is known only after the match has filled ws, so the overlap test must
            // stay last in this condition.
            return false;
        }
        // the entry's tensors are the graph's; the match only reads them
        return take(kind::moe_weighted_sum, ws.run_length - 1,
                    {const_cast<nabla_tensor *>(ws.experts), const_cast<nabla_tensor *>(ws.expert_scale),
                     const_cast<nabla_tensor *>(ws.weights), ws.out});
    }

    // rows 3 and 4: the final state stored straight into the cache
    bool state_store() {
        const nabla_op op = node(0)->op;
        if (op != NABLA_OP_GATED_DELTA_NET && op != NABLA_OP_SSM_SCAN) {
            return false;
        }
        const bool gdn = op == NABLA_OP_GATED_DELTA_NET;
        // Both matchers return 0 for a reject and otherwise fill m.state with the address and
        // stride of the place where the final state goes. The launch hands these to the kernel
        // next to node(0).
        const int n = gdn ? nabla_cuda_try_fuse_gated_delta_net(cgraph, i, &m.state)
                          : nabla_cuda_try_fuse_ssm_scan(cgraph, i, &m.state);
        return n > 0 && take(gdn ? kind::gated_delta_net_store : kind::ssm_scan_store, n, {node(0)});
    }

    // row 5
    bool topk_moe() {
        const nabla_op op = node(0)->op;
        if (op != NABLA_OP_SOFT_MAX && op != NABLA_OP_UNARY && op != NABLA_OP_ARGSORT) {
            return false;
        }
        // The right side reads m.topk.n_fused, which the left side has just filled; && guarantees
        // that order.
        return nabla_cuda_topk_moe_run_at(cgraph, i, &m.topk) && take(kind::topk_moe, m.topk.n_fused);
    }

    // row 6
    bool situ(const nabla_cuda_fusion_env & env) {
        if (node(0)->op != NABLA_OP_SCALE || !env.switches.situ) {
            return false;
        }
        // The matcher writes the run's operands into m.situ and returns how many nodes it covers
        // beyond the first, with 0 for a reject. The op and switch tests above spare most nodes
        // this call.
        const int n = nabla_cuda_situ_match(cgraph, i, &m.situ);
        return n > 0 && take(kind::situ, n);
    }

    // row 9
    bool conv_res(const nabla_cuda_fusion_env & env) {
        if (node(0)->op != NABLA_OP_SSM_CONV || !env.switches.conv_res) {
            return false;
        }
        const int n = nabla_cuda_conv_res_match(cgraph, i, &m.conv_res);
        return n > 0 && take(kind::conv_res, n);
    }

    // row 10: loop control, then concat-store
    bool concat(const nabla_cuda_fusion_env & env) {
        if (node(0)->op != NABLA_OP_CONCAT) {
            return false;
        }
        // Both patterns start at a CONCAT, and a loop-control reject falls through to the
        // concat-store. With the loop-control switch off its matcher is not called, so no rejects
        // are counted either.
        if (env.switches.loop_ctrl) {
            const int n = nabla_cuda_loop_ctrl_match(cgraph, i, dev, d.families, env.diag, &m.loop_ctrl);
            if (n > 0) {
                return take(kind::loop_ctrl, n);
            }
        }
        if (env.switches.concat_store) {
            const int n = nabla_cuda_concat_store_match(cgraph, i, env.diag, &m.concat_store);
            if (n > 0) {
                return take(kind::concat_store, n);
            }
        }
        return false;
    }

    // row 11
    bool clip_rows(const nabla_cuda_fusion_env & env) {
        // MUL also starts the snake, weighted-sum and broadcast-chain patterns, so this row's
        // place before chain() matters: a chain of MULs could otherwise claim the first nodes.
        const nabla_op op = node(0)->op;
        if ((op != NABLA_OP_MUL && op != NABLA_OP_SQR) || !env.switches.clip_rows) {
            return false;
        }
        const int n = nabla_cuda_clip_rows_match(cgraph, i, &m.clip_rows);
        return n > 0 && take(kind::clip_rows, n);
    }

    // row 7
    bool rope_set_rows() {
        if (node(0)->op != NABLA_OP_ROPE ||
            !nabla_cuda_pattern_fusable(cgraph, i, {NABLA_OP_ROPE, NABLA_OP_VIEW, NABLA_OP_SET_ROWS})) {
            return false;
        }
        // The launch needs the rope and the SET_ROWS node. The VIEW between them is not passed on
        // but is included in the count of 2.
        return take(kind::rope_set_rows, 2, {node(0), node(2)});
    }

    // row 8
    bool snake() {
        nabla_cuda_snake_operands ops{};
        if (node(0)->op != NABLA_OP_MUL || !nabla_cuda_snake_match_at(cgraph, i, &ops)) {
            return false;
        }
        // Slots 0 to 2 hold the operands found by the match, slot 3 the closing ADD that receives
        // the result. Five nodes without the first give 4.
        return take(kind::snake, 4,
                    {const_cast<nabla_tensor *>(ops.x), const_cast<nabla_tensor *>(ops.freq),
                     const_cast<nabla_tensor *>(ops.gain), node(4)});
    }

    // row 12
    bool chain() {
        const nabla_op op = node(0)->op;
        if (op != NABLA_OP_ADD && op != NABLA_OP_MUL) {
            return false;
        }
        // A length of 1 is a plain ADD or MUL and no fusion. For four linked ADDs chain_length
        // becomes 4 and n_fused 3; the kernel needs the first number, the graph walk the second.
        const int length = nabla_cuda_binbcast_chain_length(cgraph, i);
        if (length < 2) {
            return false;
        }
        m.chain = nabla_cuda_fused_binbcast_record(cgraph->nodes + i, length);
        m.chain_length = length;
        return take(op == NABLA_OP_ADD ? kind::binbcast_add : kind::binbcast_mul, length - 1);
    }

    // The scale part of a product at offset `at`: MUL, or RESHAPE REPEAT GET_ROWS MUL; its MUL and
    // the extracted scale.
    const nabla_tensor * scale_at(bool with_ids, const nabla_tensor * product, int at, const nabla_tensor ** mul) {
        // A plain product is followed by one MUL, a product with ids by four nodes of which the
        // MUL is the last, at + 3. *mul is set in either case; a null result means that the nodes
        // are no valid scale for this product, and callers must test for it.
        if (!with_ids) {
            *mul = node(at);
            return nabla_cuda_mul_mat_scale_of(node(at), product);
        }
        *mul = node(at + 3);
        return nabla_cuda_mul_mat_id_scale_of(node(at), node(at + 1), node(at + 2), node(at + 3), product);
    }

    // Appends the scale's ops in the node order that scale_at reads, so the two must change
    // together.
    void add_scale_ops(nabla_op * ops, int & n, bool with_ids) {
        if (with_ids) {
            ops[n++] = NABLA_OP_RESHAPE;
            ops[n++] = NABLA_OP_REPEAT;
            ops[n++] = NABLA_OP_GET_ROWS;
        }
        ops[n++] = NABLA_OP_MUL;
    }

    // row 13.1: scaled gated FFN, with or without biases
    bool scaled_gated_ffn(bool with_ids, bool with_bias) {
        // Builds the op list from the two flags. The longest form, with ids and biases, has 6 ops
        // per half and 13 with the GLU, which fits the array of 16; the shortest has 2 per half
        // and 5 in all.
        const nabla_op x = with_ids ? NABLA_OP_MUL_MAT_ID : NABLA_OP_MUL_MAT;
        const nabla_op b = with_ids ? NABLA_OP_ADD_ID : NABLA_OP_ADD;
        nabla_op ops[16];
        int n = 0;
        ops[n++] = x;
        add_scale_ops(ops, n, with_ids);
        if (with_bias) {
            ops[n++] = b;
        }
        const int part = n;
        // The second half repeats the first. Reading stops at part while writing starts there, so
        // the copy never reads an op it has just added.
        for (int k = 0; k < part; ++k) {
            ops[n++] = ops[k];
        }
        ops[n++] = NABLA_OP_GLU;
        if (i + n > cgraph->n_nodes || !subgraph_one(cgraph, i, ops, n, i + n - 1) || !ranges_all(n)) {
            return false;
        }
        // The halves are assigned by position, the first as gate and the second as up; the check
        // against the GLU below has to confirm this. With ids and biases part is 6: gate at 0, its
        // MUL at 4 and bias at 5, up at 6, its MUL at 10 and bias at 11, GLU at 12.
        const nabla_tensor * gate = node(0);
        const nabla_tensor * up = node(part);
        nabla_tensor * glu = node(n - 1);
        const int scale_at_ofs = 1;
        const nabla_tensor * gate_mul = nullptr;
        const nabla_tensor * up_mul = nullptr;
        const nabla_tensor * gate_scale = scale_at(with_ids, gate, scale_at_ofs, &gate_mul);
        const nabla_tensor * up_scale = scale_at(with_ids, up, part + scale_at_ofs, &up_mul);
        const nabla_tensor * gate_bias_node = with_bias ? node(part - 1) : nullptr;
        const nabla_tensor * up_bias_node = with_bias ? node(2 * part - 1) : nullptr;
        if (!nabla_cuda_fused_ffn_up_gate(up, gate, glu, up_bias_node, gate_bias_node, up_mul, gate_mul)) {
            return false;
        }
        if (gate_scale == nullptr || up_scale == nullptr) {
            return false;
        }
        nabla_cuda_mm_fusion_args_host args;
        if (with_bias) {
            // The bias is added to the scaled value, so it is looked up against the MUL and not
            // against the raw product.
            args.x_bias = nabla_cuda_bias_of(up_bias_node, up_mul, b);
            args.gate_bias = nabla_cuda_bias_of(gate_bias_node, gate_mul, b);
            if (args.x_bias == nullptr || args.gate_bias == nullptr) {
                return false;
            }
            // Without ids a bias that would be broadcast is rejected by comparing both sources of
            // the ADD. ADD_ID picks its rows by id, so its sources need not have equal shapes.
            if (!with_ids && (!nabla_are_same_shape(up_bias_node->src[0], up_bias_node->src[1]) ||
                              !nabla_are_same_shape(gate_bias_node->src[0], gate_bias_node->src[1]))) {
                return false;
            }
        }
        args.gate = gate->src[0];
        args.x_scale = up_scale;
        args.gate_scale = gate_scale;
        args.glu_op = nabla_get_glu_op(glu);
        args.glu_param = nabla_get_op_params_f32(glu, 3);
        // The float vector path is asked first, then the quantized vector path, then the quantized
        // matrix path. The last is tried only without biases and also gets the precision recorded
        // for the second source.
        if (nabla_cuda_mmvf_fusion_ok(up, gate, dev, d)) {
            return take_mm(mm_entry::mmvf, up, glu, n - 1, args);
        }
        if (nabla_cuda_mmvq_fusion_ok(up, dev, d)) {
            return take_mm(mm_entry::mmvq, up, glu, n - 1, args);
        }
        if (!with_bias && nabla_cuda_mmq_fusion_ok(up, gate, glu, up_mul, gate_mul, dev, d)) {
            args.prec_src1 = nabla_get_src_prec(up, 1);
            return take_mm(mm_entry::mmq, up, glu, n - 1, args);
        }
        return false;
    }

    // row 13.2: biased gated FFN
    bool biased_gated_ffn(bool with_ids) {
        const nabla_op x = with_ids ? NABLA_OP_MUL_MAT_ID : NABLA_OP_MUL_MAT;
        const nabla_op b = with_ids ? NABLA_OP_ADD_ID : NABLA_OP_ADD;
        // This one call covers op order, use counts, the gate and up structure and the memory
        // overlap, so only operands and the kernel choice are left to settle.
        if (!nabla_cuda_pattern_fusable(cgraph, i, {x, b, x, b, NABLA_OP_GLU})) {
            return false;
        }
        nabla_tensor * glu = node(4);
        // The GLU's first source decides which half is the gate. If it is node 3, the gate is node
        // 2 with bias node 3, and the up part is node 0 with bias node 1.
        const bool gate_first = glu->src[0] == node(1);
        const nabla_tensor * gate = gate_first ? node(0) : node(2);
        const nabla_tensor * up = gate_first ? node(2) : node(0);
        const nabla_tensor * gate_bias_node = gate_first ? node(1) : node(3);
        const nabla_tensor * up_bias_node = gate_first ? node(3) : node(1);
        nabla_cuda_mm_fusion_args_host args;
        if (!with_ids) {
            args.x_bias = nabla_cuda_bias_of(up_bias_node, up, b);
            args.gate_bias = nabla_cuda_bias_of(gate_bias_node, gate, b);
            if (args.x_bias == nullptr || args.gate_bias == nullptr ||
                !nabla_are_same_shape(up_bias_node->src[0], up_bias_node->src[1]) ||
                !nabla_are_same_shape(gate_bias_node->src[0], gate_bias_node->src[1])) {
                return false;
            }
        } else {
            args.x_bias = nabla_cuda_bias_of(up_bias_node, up, b);
            args.gate_bias = nabla_cuda_bias_of(gate_bias_node, gate, b);
        }
        args.gate = gate->src[0];
        args.glu_op = nabla_get_glu_op(glu);
        args.glu_param = nabla_get_op_params_f32(glu, 3);
        if (nabla_cuda_mmvf_fusion_ok(up, gate, dev, d)) {
            return take_mm(mm_entry::mmvf, up, glu, 4, args);
        }
        if (nabla_cuda_mmvq_fusion_ok(up, dev, d)) {
            return take_mm(mm_entry::mmvq, up, glu, 4, args);
        }
        return false;
    }

    // row 13.3: plain gated FFN
    bool plain_gated_ffn(bool with_ids) {
        const nabla_op x = with_ids ? NABLA_OP_MUL_MAT_ID : NABLA_OP_MUL_MAT;
        if (!nabla_cuda_pattern_fusable(cgraph, i, {x, x, NABLA_OP_GLU})) {
            return false;
        }
        nabla_tensor * glu = node(2);
        // The products may feed the GLU in either order, but both must feed it directly. Gate and
        // up are then read from the GLU's sources, so graph order does not matter.
        const bool inputs_ok =
            (glu->src[0] == node(0) && glu->src[1] == node(1)) || (glu->src[0] == node(1) && glu->src[1] == node(0));
        if (!inputs_ok) {
            return false;
        }
        const nabla_tensor * gate = glu->src[0];
        const nabla_tensor * up = glu->src[1];
        nabla_cuda_mm_fusion_args_host args;
        args.gate = gate->src[0];
        args.glu_op = nabla_get_glu_op(glu);
        args.glu_param = nabla_get_op_params_f32(glu, 3);
        if (nabla_cuda_mmvf_fusion_ok(up, gate, dev, d)) {
            return take_mm(mm_entry::mmvf, up, glu, 2, args);
        }
        if (nabla_cuda_mmvq_fusion_ok(up, dev, d)) {
            return take_mm(mm_entry::mmvq, up, glu, 2, args);
        }
        // The matrix path comes last, when neither vector path accepts the product. The nulls say
        // that there are no scale nodes.
        if (nabla_cuda_mmq_fusion_ok(up, gate, glu, nullptr, nullptr, dev, d)) {
            args.prec_src1 = nabla_get_src_prec(up, 1);
            return take_mm(mm_entry::mmq, up, glu, 2, args);
        }
        return false;
    }

    // The four op sequences exclude one another, so at one node at most one of them can match and
    // their order does not decide the result.
    bool gated_ffn() {
        for (bool with_ids : {false, true}) {
            if (node(0)->op != (with_ids ? NABLA_OP_MUL_MAT_ID : NABLA_OP_MUL_MAT)) {
                continue;
            }
            if (scaled_gated_ffn(with_ids, false) || scaled_gated_ffn(with_ids, true) || biased_gated_ffn(with_ids) ||
                plain_gated_ffn(with_ids)) {
                return true;
            }
        }
        return false;
    }

    // row 14: one scaled product, optionally biased
    bool scaled_product(bool with_ids, bool with_bias) {
        // One product with its scale and perhaps a bias: 2 or 3 ops without ids, 5 or 6 with them,
        // so the array of 8 is large enough.
        const nabla_op x = with_ids ? NABLA_OP_MUL_MAT_ID : NABLA_OP_MUL_MAT;
        nabla_op ops[8];
        int n = 0;
        ops[n++] = x;
        add_scale_ops(ops, n, with_ids);
        if (with_bias) {
            ops[n++] = with_ids ? NABLA_OP_ADD_ID : NABLA_OP_ADD;
        }
        if (i + n > cgraph->n_nodes || !subgraph_one(cgraph, i, ops, n, i + n - 1) || !ranges_all(n)) {
            return false;
        }
        const nabla_tensor * product = node(0);
        const nabla_tensor * mul = nullptr;
        const nabla_tensor * scale = scale_at(with_ids, product, 1, &mul);
        if (scale == nullptr) {
            return false;
        }
        nabla_cuda_mm_fusion_args_host args;
        args.x_scale = scale;
        if (with_bias) {
            const nabla_tensor * bias_node = node(n - 1);
            if (!with_ids) {
                // As in the gated form, the bias belongs to the scaled value and may not be
                // broadcast.
                args.x_bias = nabla_cuda_bias_of(bias_node, mul, NABLA_OP_ADD);
                if (args.x_bias == nullptr || !nabla_are_same_shape(bias_node->src[0], bias_node->src[1])) {
                    return false;
                }
            } else {
                args.x_bias = nabla_cuda_bias_of(bias_node, mul, NABLA_OP_ADD_ID);
                // Product and bias must use the very same ids tensor, or the bias rows would
                // belong to other experts than the products.
                if (bias_node->src[2] != product->src[2]) {
                    return false;
                }
            }
        }
        nabla_tensor * last = node(n - 1);
        // Without a bias the MUL is the last node, so mul_node and last are the same; the branches
        // that write to mul_node run only in that case.
        nabla_tensor * mul_node = const_cast<nabla_tensor *>(mul);
        const nabla_tensor * w = product->src[0];
        if (nabla_cuda_mmvf_fusion_ok(product, nullptr, dev, d)) {
            return take_mm(mm_entry::mmvf, product, last, n - 1, args);
        }
        // This only records the match. The FP8 launch can still decline, and the caller then
        // matches again with skip_fp8 set, which leads past this branch to the paths below.
        if (!with_bias && !with_ids && !skip_fp8 && w->type == NABLA_TYPE_F8_E4M3 &&
            nabla_get_src_prec(product, 1) != 10) {
            m.kind = kind::fp8_scaled;
            m.n_fused = n - 1;
            m.src0 = w;
            m.src1 = product->src[1];
            m.dst = mul_node;
            m.fp8_scale = scale;
            return true;
        }
        if (!with_bias && w->type == NABLA_TYPE_NVFP4 && product->src[1]->type == NABLA_TYPE_F32 &&
            product->type == NABLA_TYPE_F32) {
            // With ids the column count is taken from the third dimension of the second source,
            // otherwise from the second: a plain product with a [4096, 300] source has 300
            // columns.
            const int64_t ncols = with_ids ? product->src[1]->ne[2] : product->src[1]->ne[1];
            const bool mmvq_applies = with_ids ? ncols <= d.families.mmvq_mmid_max_batch(NABLA_TYPE_NVFP4, dev.cc)
                                               : d.families.mmvq(NABLA_TYPE_NVFP4, dev.cc, ncols);
            // The matrix path is for column counts that the vector path does not take, and for
            // weights that are not a padded view. Its last argument is the weight's third
            // dimension for products with ids and 0 for plain ones.
            if (!mmvq_applies && !nabla_cuda_mm_src0_padded_view(w) &&
                d.families.mmq(NABLA_TYPE_NVFP4, dev.cc, ncols, with_ids ? w->ne[2] : 0)) {
                args.prec_src1 = nabla_get_src_prec(product, 1);
                return take_mm(mm_entry::mmq, product, mul_node, n - 1, args);
            }
        }
        // Reached by biased runs and by those that the special cases above left alone; the result
        // goes to the last node, so a bias is included.
        if (nabla_cuda_mmvq_fusion_ok(product, dev, d)) {
            return take_mm(mm_entry::mmvq, product, last, n - 1, args);
        }
        return false;
    }

    // The unbiased op sequence is a prefix of the biased one and is tried first, so the biased
    // form is reached only where the unbiased one was rejected.
    bool scaled() {
        for (bool with_ids : {false, true}) {
            if (node(0)->op != (with_ids ? NABLA_OP_MUL_MAT_ID : NABLA_OP_MUL_MAT)) {
                continue;
            }
            if (scaled_product(with_ids, false) || scaled_product(with_ids, true)) {
                return true;
            }
        }
        return false;
    }

    // row 15
    bool product_bias() {
        for (bool with_ids : {false, true}) {
            const nabla_op x = with_ids ? NABLA_OP_MUL_MAT_ID : NABLA_OP_MUL_MAT;
            const nabla_op ops[2] = {x, with_ids ? NABLA_OP_ADD_ID : NABLA_OP_ADD};
            // The two forms start with different ops, so for a given node one of the two passes
            // always ends here.
            if (node(0)->op != x || !nabla_node_run_fusable(cgraph, i, ops, 2)) {
                continue;
            }
            const nabla_tensor * product = node(0);
            nabla_tensor * add = node(1);
            nabla_cuda_mm_fusion_args_host args;
            if (!with_ids) {
                args.x_bias = nabla_cuda_bias_of(add, product, NABLA_OP_ADD);
                // The bias must have the product's full shape; a bias vector that ADD would repeat
                // over the rows is not fused.
                if (args.x_bias == nullptr || !nabla_are_same_shape(args.x_bias, product)) {
                    continue;
                }
            } else {
                // ADD_ID has to take the product as first source and share its ids tensor; its
                // second source is then the bias.
                if (add->src[0] != product || add->src[2] != product->src[2]) {
                    continue;
                }
                args.x_bias = add->src[1];
            }
            if (nabla_cuda_mmvf_fusion_ok(product, nullptr, dev, d)) {
                return take_mm(mm_entry::mmvf, product, add, 1, args);
            }
            if (nabla_cuda_mmvq_fusion_ok(product, dev, d)) {
                return take_mm(mm_entry::mmvq, product, add, 1, args);
            }
        }
        return false;
    }

    // row 16
    bool tails() {
        // One table row: the ops, the unary op asked for and the kind to record. UNARY, MUL
        // appears three times because a row can name just one unary op.
        struct tail {
            std::initializer_list<nabla_op> ops;
            nabla_unary_op unary;   // NABLA_UNARY_OP_COUNT: no unary list
            kind k;
        };
        // The first row that fits wins, so a longer run stands before its own prefix: NORM, MUL,
        // ADD before NORM, MUL, and the five-node rope run before the three-node one. In the other
        // order the shorter run would match and leave the following node to run by itself.
        static const tail table[] = {
            {{NABLA_OP_RMS_NORM, NABLA_OP_MUL, NABLA_OP_ROPE, NABLA_OP_VIEW, NABLA_OP_SET_ROWS},
             NABLA_UNARY_OP_COUNT,
             kind::rms_norm_mul_rope_set_rows},
            {{NABLA_OP_RMS_NORM, NABLA_OP_MUL, NABLA_OP_ROPE}, NABLA_UNARY_OP_COUNT, kind::rms_norm_mul_rope},
            {{NABLA_OP_NORM, NABLA_OP_MUL, NABLA_OP_ADD}, NABLA_UNARY_OP_COUNT, kind::norm_mul_add},
            {{NABLA_OP_NORM, NABLA_OP_MUL}, NABLA_UNARY_OP_COUNT, kind::norm_mul},
            {{NABLA_OP_RMS_NORM, NABLA_OP_MUL, NABLA_OP_ADD}, NABLA_UNARY_OP_COUNT, kind::rms_norm_mul_add},
            {{NABLA_OP_RMS_NORM, NABLA_OP_MUL}, NABLA_UNARY_OP_COUNT, kind::rms_norm_mul},
            {{NABLA_OP_RMS_NORM, NABLA_OP_SCALE}, NABLA_UNARY_OP_COUNT, kind::rms_norm_scale},
            {{NABLA_OP_SSM_CONV, NABLA_OP_ADD, NABLA_OP_UNARY}, NABLA_UNARY_OP_SILU, kind::ssm_conv_add_silu},
            {{NABLA_OP_SSM_CONV, NABLA_OP_UNARY}, NABLA_UNARY_OP_SILU, kind::ssm_conv_silu},
            {{NABLA_OP_UNARY, NABLA_OP_MUL}, NABLA_UNARY_OP_SILU, kind::unary_mul},
            {{NABLA_OP_UNARY, NABLA_OP_MUL}, NABLA_UNARY_OP_SIGMOID, kind::unary_mul},
            {{NABLA_OP_UNARY, NABLA_OP_MUL}, NABLA_UNARY_OP_SOFTPLUS, kind::unary_mul},
            {{NABLA_OP_UNARY, NABLA_OP_SQR}, NABLA_UNARY_OP_RELU, kind::relu_sqr},
            {{NABLA_OP_SCALE, NABLA_OP_UNARY, NABLA_OP_SCALE, NABLA_OP_DSV4_HC_POST},
             NABLA_UNARY_OP_SIGMOID,
             kind::dsv4_hc_post},
            {{NABLA_OP_SCALE, NABLA_OP_UNARY, NABLA_OP_SCALE}, NABLA_UNARY_OP_TANH, kind::softcap},
        };
        const nabla_op op0 = node(0)->op;
        for (const tail & t : table) {
            if (*t.ops.begin() != op0) {
                continue;
            }
            const bool has_unary = t.unary != NABLA_UNARY_OP_COUNT;
            // The address of t.unary is passed in any case; a count of 0 keeps the placeholder
            // from being read as an op.
            if (!nabla_cuda_pattern_fusable(cgraph, i, t.ops.begin(), (int) t.ops.size(), &t.unary,
                                            has_unary ? 1 : 0)) {
                continue;
            }
            const int count = (int) t.ops.size();
            // These three kinds have launch arguments that differ from the plain node order. The
            // rope run leaves out its VIEW, node 3, but still counts 4 nodes; the other two put
            // the output node first.
            switch (t.k) {
                case kind::rms_norm_mul_rope_set_rows: return take(t.k, 4, {node(0), node(1), node(2), node(4)});
                case kind::softcap: return take(t.k, 2, {node(2), node(0)});
                case kind::dsv4_hc_post: return take(t.k, 3, {node(3), node(0), node(2)});
                default: break;
            }
            // The remaining kinds have two or three nodes and pass them in graph order, with
            // n_fused one less than their number.
            if (count == 2) {
                return take(t.k, 1, {node(0), node(1)});
            }
            return take(t.k, 2, {node(0), node(1), node(2)});
        }
        return false;
    }
};

}   // namespace

nabla_cuda_fusion_match nabla_cuda_fusion_match_at(const nabla_cgraph * cgraph, int i,
                                                   const nabla_cuda_fusion_env & env, bool skip_fp8) {
    // A caller can supply its own decisions, for instance to match for another setup; with a null
    // pointer the process-wide ones apply.
    const nabla_cuda_mm_fusion_decisions & d =
        env.decisions != nullptr ? *env.decisions : nabla_cuda_mm_fusion_decisions_get();
    // env.dev is dereferenced before the switches are looked at, so it must point to a device even
    // when fusion is off.
    matcher mt{cgraph, i, *env.dev, d, skip_fp8, {}};
    if (!env.switches.fusion || i < 0 || i >= cgraph->n_nodes) {
        return mt.m;
    }
    // The order decides between rows that start alike. The shared-expert run begins with the same
    // three ops as a gated FFN with ids and must come first; weighted sum, snake and clip rows
    // come before the MUL chain; a gated FFN before the single scaled product it starts with. The
    // shared-expert row is skipped while concurrent regions are open.
    const bool found = (!env.concurrent_regions && mt.shared_expert()) || mt.weighted_sum() || mt.state_store() ||
                       mt.topk_moe() || mt.situ(env) || mt.rope_set_rows() || mt.snake() || mt.conv_res(env) ||
                       mt.concat(env) || mt.clip_rows(env) || mt.chain() || mt.gated_ffn() || mt.scaled() ||
                       mt.product_bias() || mt.tails();
    // A fresh record is returned because rejected rows may have left data in mt.m.
    if (!found) {
        return nabla_cuda_fusion_match{};
    }
    return mt.m;
}

// ---------------------------------------------------------------------------------------------
// the launch switch
// ---------------------------------------------------------------------------------------------

namespace {

// Used for both kinds that take_mm fills. The entry was chosen during the match, so no path is
// weighed again here, and an unset entry aborts instead of silently skipping the nodes.
void launch_mm(nabla_backend_cuda_context & ctx, const nabla_cuda_fusion_match & m) {
    switch (m.mm_entry) {
        case mm_entry::mmvf: nabla_cuda_mul_mat_vec_f(ctx, m.src0, m.src1, m.ids, m.dst, &m.args); break;
        case mm_entry::mmvq: nabla_cuda_mul_mat_vec_q(ctx, m.src0, m.src1, m.ids, m.dst, &m.args); break;
        case mm_entry::mmq: nabla_cuda_mul_mat_q(ctx, m.src0, m.src1, m.ids, m.dst, &m.args); break;
        case mm_entry::none: NABLA_ABORT("fused product without an entry");
    }
}

}   // namespace

// The concurrency flag is read from the context on each call, so it follows the state at this
// point of the graph, while switches and diagnostics are fixed for the process.
nabla_cuda_fusion_env nabla_cuda_fusion_env_of(const nabla_backend_cuda_context & ctx) {
    nabla_cuda_fusion_env env;
    env.dev = &nabla_cuda_info().devices[ctx.device];
    env.concurrent_regions = !ctx.concurrent_events.empty();
    env.switches = nabla_cuda_fusion_switches_get();
    env.diag = nabla_cuda_concat_diag_get();
    return env;
}

// Matches at node i and runs the kernel. The result is 0 without a launch, otherwise the number of
// nodes after i whose work is done and which must not be computed again.
int nabla_cuda_try_fuse(nabla_backend_cuda_context & ctx, nabla_cgraph * cgraph, int i) {
    const nabla_cuda_fusion_env env = nabla_cuda_fusion_env_of(ctx);
    nabla_cuda_fusion_match m = nabla_cuda_fusion_match_at(cgraph, i, env);
    // The FP8 kernel is the one launch that can decline. Its match is therefore tried here, before
    // the switch, and on a refusal the node is matched again without it, which may find another
    // pattern or none.
    if (m.kind == kind::fp8_scaled) {
        if (nabla_cuda_mul_mat_fp8(ctx, m.src0, m.src1, m.dst, m.fp8_scale)) {
            return m.n_fused;
        }
        m = nabla_cuda_fusion_match_at(cgraph, i, env, true);
    }
    // What n[k] means depends on the kind: it is the order in which the matching row listed its
    // nodes in take.
    nabla_tensor * const * n = m.nodes;
    switch (m.kind) {
        case kind::none: return 0;
        case kind::mm_product: launch_mm(ctx, m); break;
        // The second match runs with skip_fp8 set, and scaled_product then never records this
        // kind, so arriving here means that rule was broken.
        case kind::fp8_scaled: NABLA_ABORT("FP8 product matched twice");
        case kind::shared_expert_ffn: launch_mm(ctx, m); break;
        case kind::moe_weighted_sum: nabla_cuda_op_moe_weighted_reduction(ctx, n[0], n[1], n[2], n[3]); break;
        case kind::rope_set_rows: nabla_cuda_op_rope_fused(ctx, n[0], n[1]); break;
        case kind::snake: nabla_cuda_op_snake(ctx, n[0], n[1], n[2], n[3]); break;
        // The record built from the chain stands in for a graph node, and chain_length tells the
        // kernel how many nodes it combines. The kind selects the operator at compile time.
        case kind::binbcast_add:
            nabla_cuda_op_fused_binbcast<nabla_cuda_bcast::op_add>(ctx, &m.chain, m.chain_length);
            break;
        case kind::binbcast_mul:
            nabla_cuda_op_fused_binbcast<nabla_cuda_bcast::op_mul>(ctx, &m.chain, m.chain_length);
            break;
        case kind::rms_norm_mul_rope_set_rows:
            nabla_cuda_op_fused_rms_norm_mul_rope(ctx, n[0], n[1], n[2], n[3]);
            break;
        // Same kernel as the run with SET_ROWS; the null says that the result goes to the rope
        // node and not into stored rows.
        case kind::rms_norm_mul_rope: nabla_cuda_op_fused_rms_norm_mul_rope(ctx, n[0], n[1], n[2], nullptr); break;
        case kind::norm_mul_add: nabla_cuda_op_norm(ctx, n[0], n[1], n[2]); break;
        case kind::norm_mul: nabla_cuda_op_norm(ctx, n[0], n[1], nullptr); break;
        case kind::rms_norm_mul_add: nabla_cuda_op_fused_rms_norm_mul_add(ctx, n[0], n[1], n[2]); break;
        case kind::rms_norm_mul: nabla_cuda_op_fused_rms_norm_mul(ctx, n[0], n[1]); break;
        case kind::rms_norm_scale: nabla_cuda_op_fused_norm_scale(ctx, n[0], n[1]); break;
        case kind::ssm_conv_add_silu: nabla_cuda_op_ssm_conv(ctx, n[0], n[1], n[2]); break;
        // The SILU node is n[1] here but n[2] in the run with an ADD, whose place is filled by
        // null.
        case kind::ssm_conv_silu: nabla_cuda_op_ssm_conv(ctx, n[0], nullptr, n[1]); break;
        case kind::unary_mul: nabla_cuda_op_unary_mul(ctx, n[0], n[1]); break;
        case kind::relu_sqr: nabla_cuda_op_fused_sqr(ctx, n[0], n[1]); break;
        case kind::dsv4_hc_post: nabla_cuda_op_dsv4_hc_post(ctx, n[0], n[1], n[2]); break;
        case kind::softcap: nabla_cuda_op_softcap(ctx, n[0], n[1]); break;
        // The destination is assembled from the address and stride found by the match, so the
        // kernel writes its final state there directly. The SSM scan below works alike with its
        // own destination type.
        case kind::gated_delta_net_store:
            nabla_cuda_op_gated_delta_net_fused(ctx, n[0], nabla_cuda_gdn_state_dst{m.state.data, m.state.stride});
            break;
        case kind::ssm_scan_store:
            nabla_cuda_op_ssm_scan_fused(ctx, n[0], nabla_cuda_ssm_state_dst{m.state.data, m.state.stride});
            break;
        case kind::topk_moe: {
            const nabla_cuda_topk_moe_run & r = m.topk;
            nabla_cuda_op_topk_moe(ctx, r.logits, r.weights, r.ids, r.clamp, r.scale, r.bias, r.pattern);
            break;
        }
        case kind::situ: {
            const nabla_cuda_situ_run & r = m.situ;
            // The eight parameters are passed by position, so their order in the run record must
            // stay the order of the kernel's arguments.
            const float * p = r.params;
            nabla_cuda_op_situ(ctx, r.x, r.v, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], r.out);
            break;
        }
        case kind::conv_res: {
            const nabla_cuda_conv_res_run & r = m.conv_res;
            nabla_cuda_op_conv_res_fused(ctx, r.conv, r.residual, r.scale, r.bias, r.out, r.over_input);
            break;
        }
        case kind::loop_ctrl: {
            const nabla_cuda_loop_ctrl_run & r = m.loop_ctrl;
            nabla_cuda_op_loop_ctrl(ctx, r.t, r.a, r.u, r.b, r.w1, r.w2, r.w3, r.out);
            break;
        }
        case kind::concat_store: {
            const nabla_cuda_concat_store_run & r = m.concat_store;
            nabla_cuda_op_concat_store(ctx, r.concat, r.offset, r.width, r.copy);
            break;
        }
        case kind::clip_rows: {
            const nabla_cuda_clip_rows_run & r = m.clip_rows;
            nabla_cuda_op_clip_rows(ctx, r.x, r.w, r.numerator, r.fill, r.eps, r.min, r.max, r.out);
            break;
        }
    }
    return m.n_fused;
}
