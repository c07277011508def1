// The next product phase's first weights, for a thread to ask for while it waits (phase-warm.h).
#include "cpu/phase-warm.h"

#include "cpu/ops/ops.h"

#include <algorithm>
#include <cstdint>

// The bytes asked for a phase at most: well inside a core's L2, which the product reads them from.
static constexpr size_t k_warm_max_bytes = 256 * 1024;
// Nodes looked through for the next product.
static constexpr int k_warm_look_nodes = 64;

// The products noted are the consecutive ones of the same row, which may form one phase (the
// node loop may still part them; then a range is only asked for early).
void nabla_cpu_warm_look(nabla_cpu_warm * w, const struct nabla_cgraph * cgraph, int from,
                         const struct nabla_compute_params * params) {
    w->n = 0;
    w->k = 0;
    const int stop = std::min(cgraph->n_nodes, from + k_warm_look_nodes);
    int i = from;
    while (i < stop && (nabla_node_skipped(cgraph->nodes[i]) || cgraph->nodes[i]->op != NABLA_OP_MUL_MAT)) {
        i++;
    }
    w->at = i;
    if (i >= stop) {
        return;
    }
    const struct nabla_tensor * row = cgraph->nodes[i]->src[1];
    size_t budget = k_warm_max_bytes;
    for (; i < cgraph->n_nodes && w->n < NABLA_CPU_PHASE_MAX && budget > 0; i++) {
        const struct nabla_tensor * node = cgraph->nodes[i];
        if (nabla_node_skipped(node)) {
            continue;
        }
        const char * p = nullptr;
        size_t bytes = 0;
        if (node->op != NABLA_OP_MUL_MAT || node->src[1] != row ||
            !nabla_cpu_mul_mat_first_weights(node, params->ith, params->nth, params->wsize, params->use_ref, &p,
                                             &bytes)) {
            break;
        }
        bytes = std::min(bytes, budget);
        budget -= bytes;
        w->p[w->n] = (const char *) ((uintptr_t) p & ~(uintptr_t) 63);
        w->end[w->n] = p + bytes;
        w->n++;
    }
}
