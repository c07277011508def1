/*
 * Turns a graph node into one launch of a broadcast kernel on the context's current stream. The
 * support answer and the two select functions search one instance table by op, operand count and
 * type triple, so a triple accepted here is also found at launch. Plain ops pick their element
 * function by a compile-time tag, fused add and mul chains go through a record that gathers the
 * chain's operands, and repeat-back has its own planner and launcher.
 */
#include "cuda-binbcast.h"

#include "cuda-binbcast-plan.h"

#include <cstdio>

using namespace nabla_cuda_bcast;

namespace {

bool is_float_type(nabla_type t) { return t == NABLA_TYPE_F32 || t == NABLA_TYPE_F16 || t == NABLA_TYPE_BF16; }

// The operand count in the table's key: repeat rows are stored under n = 0, single arithmetic ops
// under n = 1.
int single_n(op_code op) { return op == op_code::repeat ? 0 : 1; }

// fmt takes four strings in the order function, dst, src0, src1, so dst's type is printed first
// although dst is the last parameter.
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

// The key holds one src1 type for n second operands, so the caller must bring operands that share
// it.
nabla_cuda_bcast_launch_fn nabla_cuda_fused_bin_bcast_select(op_code op, int n, const nabla_tensor * src0,
                                                             const nabla_tensor * src1, const nabla_tensor * dst) {
    nabla_cuda_bcast_launch_fn fn = nabla_cuda_bcast_find(op, n, src0->type, src1->type, dst->type);
    if (fn == nullptr) {
        unsupported("%s: unsupported types for fusion: dst: %s, src0: %s, src1: %s\n",
                    "nabla_cuda_op_fused_binbcast_impl", src0, src1, dst);
    }
    return fn;
}

bool nabla_cuda_bin_bcast_supported(const nabla_tensor * node) {
    // This default fits repeat, whose only source is the second operand while the node stands as
    // the first; the arithmetic ops replace both pointers below.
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
    // The types are settled before the planner runs, because it asserts power-of-two element sizes
    // and would stop instead of answering false.
    if (!is_float_type(src1->type) ||
        nabla_cuda_bcast_find(op, single_n(op), src0->type, src1->type, node->type) == nullptr) {
        return false;
    }
    // an empty node is never launched; any other must pass every check of the planner
    return nabla_is_empty(node) || nabla_cuda_bin_bcast_fits(src0, src1, node, nabla_type_size(src0->type),
                                                             nabla_type_size(src1->type), nabla_type_size(node->type));
}

namespace {

template <typename op> void run_binary(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    nabla_cuda_op_bin_bcast<op>(dst->src[0], dst->src[1], dst, dst->src[0]->data, dst->src[1]->data, dst->data,
                                stream_current(ctx));
}

}   // namespace

void nabla_cuda_op_add(nabla_backend_cuda_context & ctx, nabla_tensor * dst) { run_binary<op_add>(ctx, dst); }
void nabla_cuda_op_sub(nabla_backend_cuda_context & ctx, nabla_tensor * dst) { run_binary<op_sub>(ctx, dst); }
void nabla_cuda_op_mul(nabla_backend_cuda_context & ctx, nabla_tensor * dst) { run_binary<op_mul>(ctx, dst); }
void nabla_cuda_op_div(nabla_backend_cuda_context & ctx, nabla_tensor * dst) { run_binary<op_div>(ctx, dst); }

// The node stands as the first operand: its shape, strides and type, and no data read.
void nabla_cuda_op_repeat(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    nabla_cuda_op_bin_bcast<op_repeat>(dst, dst->src[0], dst, nullptr, dst->src[0]->data, dst->data,
                                       stream_current(ctx));
}

// The casts to float rest on the planner, which stops on other element types before the launch.
void nabla_cuda_op_repeat_back(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const nabla_cuda_repeat_back_plan p = nabla_cuda_plan_repeat_back(dst);
    nabla_cuda_repeat_back_launch((const float *) dst->src[0]->data, (float *) dst->data, p.args, p.grid,
                                  stream_current(ctx));
}

// Gathers a chain of n nodes into one: shape, types and first two sources from the first node,
// data from the last, where the result belongs. Each later node must hold the running value as
// src[0], since only its src[1] is carried over. For n = 3, a + b, then + c, then + d gives
// sources a, b, c, d.
nabla_tensor nabla_cuda_fused_binbcast_record(nabla_tensor * const * nodes, int n) {
    nabla_tensor rec = *nodes[0];
    for (int k = 2; k <= n; ++k) {
        rec.src[k] = nodes[k - 1]->src[1];
    }
    rec.data = nodes[n - 1]->data;
    return rec;
}

template <typename op, int n_fuse>
void nabla_cuda_op_fused_binbcast_impl(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    cudaStream_t stream = stream_current(ctx);
    const nabla_tensor * src0 = dst->src[0];
    const nabla_tensor * src1 = dst->src[1];
    // Only src1's data is passed; the launcher reads the operands after it from dst's own sources,
    // so dst must be a filled record.
    nabla_cuda_fused_bin_bcast_select(op::code, n_fuse, src0, src1, dst)(src0, src1, dst, src0->data, src1->data,
                                                                         dst->data, stream);
}

template <typename op>
void nabla_cuda_op_fused_binbcast(nabla_backend_cuda_context & ctx, nabla_tensor * dst, int n_fuse) {
    // The count becomes a template argument below; with 2 to 8 let through here, the default case
    // stands for 8.
    NABLA_ASSERT(2 <= n_fuse && n_fuse <= 8);
    switch (n_fuse) {
        case 2: nabla_cuda_op_fused_binbcast_impl<op, 2>(ctx, dst); break;
        case 3: nabla_cuda_op_fused_binbcast_impl<op, 3>(ctx, dst); break;
        case 4: nabla_cuda_op_fused_binbcast_impl<op, 4>(ctx, dst); break;
        case 5: nabla_cuda_op_fused_binbcast_impl<op, 5>(ctx, dst); break;
        case 6: nabla_cuda_op_fused_binbcast_impl<op, 6>(ctx, dst); break;
        case 7: nabla_cuda_op_fused_binbcast_impl<op, 7>(ctx, dst); break;
        default: nabla_cuda_op_fused_binbcast_impl<op, 8>(ctx, dst); break;
    }
}

// The template body is in a source file, so other callers link against these two instances. Add
// and mul are also the only ops with fused rows in the table.
template void nabla_cuda_op_fused_binbcast<op_add>(nabla_backend_cuda_context &, nabla_tensor *, int);
template void nabla_cuda_op_fused_binbcast<op_mul>(nabla_backend_cuda_context &, nabla_tensor *, int);
