// The broadcast instance of an operation or a fused chain, the support answer, and the record a
// chain runs as: plain host functions (the entries are cuda-binbcast.cpp).
#include "cuda-binbcast.h"
#include "cuda-binbcast-plan.h"

#include <cstdio>

using namespace nabla_cuda_bcast;

namespace {

// Each of these three has a load overload that turns a second-operand element into float.
bool is_float_type(nabla_type t) { return t == NABLA_TYPE_F32 || t == NABLA_TYPE_F16 || t == NABLA_TYPE_BF16; }

// The n an unfused launch is looked up under. With 1, nabla_cuda_bcast_elem reads the second
// operand through its pointer list; with 0, it reads src1 directly.
int single_n(op_code op) { return op == op_code::repeat ? 0 : 1; }

// fmt must take four strings in the order fn, dst, src0, src1, which is not the parameter order.
// Since this does not return, callers need no null case after it.
[[noreturn]] void unsupported(const char * fmt, const char * fn, const nabla_tensor * src0, const nabla_tensor * src1,
                              const nabla_tensor * dst) {
    fprintf(stderr, fmt, fn, nabla_type_name(dst->type), nabla_type_name(src0->type), nabla_type_name(src1->type));
    NABLA_ABORT("fatal error");
}

}   // namespace

nabla_cuda_bcast_launch_fn nabla_cuda_bin_bcast_select(op_code op, const nabla_tensor * src0, const nabla_tensor * src1,
                                                       const nabla_tensor * dst) {
    NABLA_ASSERT(src1->type == NABLA_TYPE_F32 || src1->type == NABLA_TYPE_F16 || src1->type == NABLA_TYPE_BF16);
    nabla_cuda_bcast_launch_fn fn = nabla_cuda_bcast_find(op, single_n(op), src0->type, src1->type, dst->type);
    if (fn == nullptr) {
        unsupported("%s: unsupported types: dst: %s, src0: %s, src1: %s\n", "nabla_cuda_op_bin_bcast", src0, src1, dst);
    }
    return fn;
}

// The lookup sees the type of the first second operand alone, yet the instance reads all n through
// pointers of that one type, so the nodes of a chain must share it.
nabla_cuda_bcast_launch_fn nabla_cuda_fused_bin_bcast_select(op_code op, int n, const nabla_tensor * src0,
                                                             const nabla_tensor * src1, const nabla_tensor * dst) {
    nabla_cuda_bcast_launch_fn fn = nabla_cuda_bcast_find(op, n, src0->type, src1->type, dst->type);
    if (fn == nullptr) {
        unsupported("%s: unsupported types for fusion: dst: %s, src0: %s, src1: %s\n",
                    "nabla_cuda_op_fused_binbcast_impl", src0, src1, dst);
    }
    return fn;
}

// Makes the same lookup as nabla_cuda_bin_bcast_select but answers false where that one aborts, so
// a node accepted here finds its instance there.
bool nabla_cuda_bin_bcast_supported(const nabla_tensor * node) {
    // Set for repeat, with the node itself as first operand, just as nabla_cuda_op_repeat passes
    // it; the other operations replace both below.
    const nabla_tensor * src0 = node;
    const nabla_tensor * src1 = node->src[0];
    op_code op;
    switch (node->op) {
        case NABLA_OP_ADD: op = op_code::add; break;
        case NABLA_OP_SUB: op = op_code::sub; break;
        case NABLA_OP_MUL: op = op_code::mul; break;
        case NABLA_OP_DIV: op = op_code::div; break;
        case NABLA_OP_REPEAT: op = op_code::repeat; break;
        default: return false;
    }
    if (op != op_code::repeat) {
        src0 = node->src[0];
        src1 = node->src[1];
    }
    if (!is_float_type(src1->type) ||
        nabla_cuda_bcast_find(op, single_n(op), src0->type, src1->type, node->type) == nullptr) {
        return false;
    }
    // an empty node is never launched; any other must pass every check of the planner
    return nabla_is_empty(node) || nabla_cuda_bin_bcast_fits(src0, src1, node, nabla_type_size(src0->type),
                                                             nabla_type_size(src1->type), nabla_type_size(node->type));
}

nabla_tensor nabla_cuda_fused_binbcast_record(nabla_tensor * const * nodes, int n) {
    nabla_tensor rec = *nodes[0];
    // Starts at 2 because the copy already holds src[0] and src[1]. For n = 3, src[2] comes from
    // nodes[1] and src[3] from nodes[2], so src needs n + 1 slots.
    for (int k = 2; k <= n; ++k) {
        rec.src[k] = nodes[k - 1]->src[1];
    }
    // Shape and strides remain those of the first node, so the last node must be laid out the same
    // way.
    rec.data = nodes[n - 1]->data;
    return rec;
}
