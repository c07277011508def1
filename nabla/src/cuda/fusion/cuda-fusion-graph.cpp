// The fusion matcher's graph tests, apart from the match step and the launch switch so that they
// build without the backend's entries (the emulated kernel tests match graphs with them): the
// generic tests, the rope runs' and the snake run's.
#include "cuda-fusion.h"

#include "backend/nabla-backend-impl.h"
#include "base/nabla-impl.h"
#include "ops/elementwise/cuda-snake.h"

// ---------------------------------------------------------------------------------------------
// generic tests
// ---------------------------------------------------------------------------------------------

int nabla_graph_node_uses(const nabla_cgraph * cgraph, int i) {
    // Use counts sit in an array parallel to the slots of the graph's visited set, so the node is
    // looked up by pointer and its slot indexes use_counts. A graph without these tables, or a
    // node that was not recorded, reports 0 uses.
    const nabla_hash_set & set = cgraph->visited_hash_set;
    if (set.size == 0 || cgraph->use_counts == nullptr) {
        return 0;
    }
    const size_t pos = nabla_hash_find(&set, cgraph->nodes[i]);
    // A position alone does not prove that the node is in the set; the used bit must be set too,
    // or the count read would belong to no node.
    if (pos == NABLA_HASHSET_FULL || !nabla_bitset_get(set.used, pos)) {
        return 0;
    }
    return cgraph->use_counts[pos];
}

namespace {

// The cheapest rejection first: the ops alone, before any use count is looked up.
bool ops_at(const nabla_cgraph * cgraph, int i, const nabla_op * ops, int count) {
    // A run may end exactly on the last node: with 10 nodes and count 3, i = 7 passes and i = 8
    // fails.
    if (i < 0 || i + count > cgraph->n_nodes) {
        return false;
    }
    for (int k = 0; k < count; ++k) {
        if (cgraph->nodes[i + k]->op != ops[k]) {
            return false;
        }
    }
    return true;
}

}   // namespace

bool nabla_node_run_fusable(const nabla_cgraph * cgraph, int i, const nabla_op * ops, int count) {
    NABLA_ASSERT(count <= 32);
    return ops_at(cgraph, i, ops, count) && nabla_can_fuse(cgraph, i, ops, count);
}

// outputs holds absolute graph indices, such as i + 4, not offsets into ops.
bool nabla_subgraph_fusable_at(const nabla_cgraph * cgraph, int i, int count, const nabla_op * ops, const int * outputs,
                               int n_outputs) {
    NABLA_ASSERT(count < 32);
    if (!ops_at(cgraph, i, ops, count)) {
        return false;
    }
    int idxs[32];
    for (int k = 0; k < count; ++k) {
        idxs[k] = i + k;
    }
    return nabla_can_fuse_subgraph(cgraph, idxs, count, ops, outputs, n_outputs);
}

namespace {

// [begin, end) of a tensor's memory; empty for a tensor without data (never allocated, so it
// cannot overlap anything).
struct byte_range {
    uintptr_t begin = 0;
    uintptr_t end = 0;
};

byte_range range_of(const nabla_tensor * t) {
    if (t->data == nullptr) {
        return {};
    }
    // For a tensor in a buffer the allocation size is used, so extra bytes reserved behind the
    // data count as its memory too.
    const size_t size = t->buffer != nullptr ? nabla_backend_buffer_get_alloc_size(t->buffer, t) : nabla_nbytes(t);
    const uintptr_t begin = (uintptr_t) t->data;
    return {begin, begin + size};
}

// The ranges are half-open, so [100, 200) and [200, 300) do not overlap. The first two tests drop
// empty ranges; without them [150, 150) would count as overlapping [100, 200).
bool overlap(const byte_range & a, const byte_range & b) {
    return a.begin < a.end && b.begin < b.end && a.begin < b.end && b.begin < a.end;
}

}   // namespace

// Rejects a run when an output's memory overlaps a source that the run itself has not produced by
// then, since the fused launch could overwrite input it still has to read.
bool nabla_cuda_fusion_ranges_disjoint(const nabla_cgraph * cgraph, int i, int count, const int * outputs,
                                       int n_outputs, bool routing) {
    const nabla_tensor * first = cgraph->nodes[i];
    const nabla_tensor * exempt = nullptr;
    // The exemption depends on the row count: ne = [64, 4, 2, 1] has 8 rows and exempts the first
    // source, [64, 3, 3, 1] has 9 and does not. It goes by pointer, so another tensor over the
    // same memory is still tested.
    if (routing && first->ne[1] * first->ne[2] * first->ne[3] <= 8) {
        exempt = first->src[0];
    }
    for (int o = 0; o < n_outputs; ++o) {
        const byte_range out = range_of(cgraph->nodes[outputs[o]]);
        for (int k = 0; k < count; ++k) {
            const nabla_tensor * node = cgraph->nodes[i + k];
            for (int s = 0; s < NABLA_MAX_SRC; ++s) {
                const nabla_tensor * src = node->src[s];
                if (src == nullptr || src->op == NABLA_OP_NONE || src == exempt) {
                    continue;
                }
                if (!overlap(out, range_of(src))) {
                    continue;
                }
                bool produced_before = false;
                // Only nodes before k count as producers. Their results are intermediates of the
                // run, so an output may reuse that memory.
                for (int p = 0; p < k; ++p) {
                    if (cgraph->nodes[i + p] == src) {
                        produced_before = true;
                        break;
                    }
                }
                if (!produced_before) {
                    return false;
                }
            }
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// the rotary-embedding runs
// ---------------------------------------------------------------------------------------------

bool nabla_cuda_rms_norm_mul_rope_ok(const nabla_tensor * n, const nabla_tensor * m, const nabla_tensor * r) {
    if (n->op != NABLA_OP_RMS_NORM || m->op != NABLA_OP_MUL || r->op != NABLA_OP_ROPE) {
        return false;
    }
    const nabla_tensor * f32s[6] = {n->src[0], n, m->src[0], m->src[1], m, r};
    for (const nabla_tensor * t : f32s) {
        if (t->type != NABLA_TYPE_F32) {
            return false;
        }
    }
    if (r->src[0] != m) {
        return false;
    }
    // MUL repeats its second source to the shape of the first. With the norm as second source,
    // equal shapes rule out a repeated norm.
    if (m->src[1] == n && !nabla_are_same_shape(m->src[0], n)) {
        return false;
    }
    if (!nabla_are_same_shape(n, m) || !nabla_is_contiguous_rows(n->src[0]) || !nabla_is_contiguous_rows(m->src[0]) ||
        !nabla_is_contiguous_rows(m->src[1])) {
        return false;
    }
    const int32_t mode = nabla_get_op_params_i32(r, 2);
    return (mode == 0 || mode == 2) && nabla_get_op_params_i32(r, 1) % 2 == 0 && r->src[0]->ne[0] % 2 == 0 &&
           nabla_get_op_params_i32(r, 15) == 0;
}

bool nabla_cuda_rope_view_set_rows_ok(const nabla_tensor * r, const nabla_tensor * v, const nabla_tensor * s) {
    if (r->op != NABLA_OP_ROPE || v->op != NABLA_OP_VIEW || s->op != NABLA_OP_SET_ROWS) {
        return false;
    }
    if (r->src[0]->ne[3] != 1) {
        return false;
    }
    const nabla_type st = s->type;
    if (st != NABLA_TYPE_F32 && st != NABLA_TYPE_F16 && st != NABLA_TYPE_BF16) {
        return false;
    }
    // A BF16 rope may store to F16 or BF16, any other rope type to F32 or F16; so F32 into BF16 is
    // rejected although both types passed the test above.
    if (r->type == NABLA_TYPE_BF16 ? (st != NABLA_TYPE_F16 && st != NABLA_TYPE_BF16)
                                   : (st != NABLA_TYPE_F32 && st != NABLA_TYPE_F16)) {
        return false;
    }
    // The view has to flatten a whole plane into one stored row: a rope result of 64 by 32 needs a
    // view with ne[0] = 2048.
    if (s->src[1]->type != NABLA_TYPE_I64 || !nabla_is_contiguous(v) || v->ne[0] != r->ne[0] * r->ne[1]) {
        return false;
    }
    const int32_t mode = nabla_get_op_params_i32(r, 2);
    return mode == 0 || mode == 2 || mode == 8 || mode == 40;
}

// ---------------------------------------------------------------------------------------------
// the snake run
// ---------------------------------------------------------------------------------------------

bool nabla_cuda_snake_match_at(const nabla_cgraph * cgraph, int i, nabla_cuda_snake_operands * operands) {
    // The subgraph test comes first because it also proves that five nodes exist from i on, which
    // the operand match then reads.
    static const nabla_op ops[5] = {NABLA_OP_MUL, NABLA_OP_SIN, NABLA_OP_SQR, NABLA_OP_MUL, NABLA_OP_ADD};
    const int out = i + 4;
    return nabla_subgraph_fusable_at(cgraph, i, 5, ops, &out, 1) && nabla_cuda_snake_match(cgraph->nodes + i, operands);
}
