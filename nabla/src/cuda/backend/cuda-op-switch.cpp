/*
 * Looks a graph node up in a dispatch table and runs the entry it finds. The query and the
 * dispatch resolve rows through the same lookup, so they agree on which nodes can be taken.
 * Dispatch checks the op code's range before indexing, launches nothing for no-work operations,
 * and reads the CUDA error state afterwards in both cases.
 */
#include "cuda-op-switch.h"

#include "base/nabla-impl.h"

nabla_cuda_op_table nabla_cuda_op_table_base() {
    nabla_cuda_op_table t;
    for (nabla_op op : {NABLA_OP_NONE, NABLA_OP_RESHAPE, NABLA_OP_VIEW, NABLA_OP_PERMUTE, NABLA_OP_TRANSPOSE}) {
        t.no_work[op] = true;
    }
    return t;
}

namespace {

// Needs node->op within [0, NABLA_OP_COUNT), which both callers check first, because the default
// case indexes ops directly.
nabla_cuda_node_entry entry_of(const nabla_cuda_op_table & t, const nabla_tensor * node) {
    switch (node->op) {
        case NABLA_OP_UNARY: {
            const int sub = (int) nabla_get_unary_op(node);
            return sub >= 0 && sub < NABLA_UNARY_OP_COUNT ? t.unary[sub] : nullptr;
        }
        case NABLA_OP_GLU: {
            const int sub = (int) nabla_get_glu_op(node);
            return sub >= 0 && sub < NABLA_GLU_OP_COUNT ? t.glu[sub] : nullptr;
        }
        case NABLA_OP_CUSTOM:
            for (const nabla_cuda_custom_row & row : t.custom) {
                if (row.accepts(node)) {
                    return row.entry;
                }
            }
            return nullptr;
        default: return t.ops[node->op];
    }
}

}   // namespace

bool nabla_cuda_op_table_has_row(const nabla_cuda_op_table & t, const nabla_tensor * node) {
    const int op = (int) node->op;
    if (op < 0 || op >= NABLA_OP_COUNT) {
        return false;
    }
    return t.no_work[op] || entry_of(t, node) != nullptr;
}

bool nabla_cuda_compute_forward_with(const nabla_cuda_op_table & t, nabla_backend_cuda_context & ctx,
                                     nabla_tensor * node) {
    const int op = (int) node->op;
    if (op < 0 || op >= NABLA_OP_COUNT) {
        return false;
    }
    if (!t.no_work[op]) {
        nabla_cuda_node_entry entry = entry_of(t, node);
        if (entry == nullptr) {
            return false;
        }
        entry(ctx, node);
    }
    // No-work nodes reach this too, so an error left pending by earlier CUDA work can surface
    // under this node's name.
    const cudaError_t err = t.last_error();
    if (err != cudaSuccess) {
        NABLA_LOG_ERROR("%s: %s failed\n", "nabla_cuda_compute_forward", nabla_op_desc(node));
        nabla_cuda_error("err", "nabla_cuda_compute_forward", __FILE__, __LINE__, cudaGetErrorString(err));
    }
    return true;
}
