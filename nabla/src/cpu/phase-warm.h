// The weights a thread reads first in the next product phase of the node loop, asked of memory
// while it waits for the phases before it to end: between the products of a decode step the small
// nodes leave the memory bus idle for microseconds, and the product after them then starts on
// bytes already in the core's L2.
#pragma once

#include "cpu/vec/nabla-cpu-impl.h"

#include <cstddef>

// The node loop's rule for nodes it passes over (views, nodes without the compute flag).
bool nabla_node_skipped(const struct nabla_tensor * node);

struct nabla_cpu_warm {
    int at = -1;   // graph index of the product these ranges belong to (or where the look ended)
    int n = 0;     // ranges: share ith's first weights of each product of the phase
    int k = 0;     // the range being asked for
    const char * p[NABLA_CPU_PHASE_MAX];
    const char * end[NABLA_CPU_PHASE_MAX];
};

// Cache lines asked for between two loads of the word a waiting thread watches.
static constexpr int k_warm_lines_per_spin = 4;

// Notes share params->ith's first weights of the next products of one activation row from node
// `from` on (w->at: the first of them, or where the look ended without one).
void nabla_cpu_warm_look(nabla_cpu_warm * w, const struct nabla_cgraph * cgraph, int from,
                         const struct nabla_compute_params * params);

// Asks for the next few cache lines; false once every range has been asked for.
static inline bool nabla_cpu_warm_step(nabla_cpu_warm * w) {
    while (w->k < w->n && w->p[w->k] >= w->end[w->k]) {
        w->k++;
    }
    if (w->k >= w->n) {
        return false;
    }
    const char * p = w->p[w->k];
    for (int l = 0; l < k_warm_lines_per_spin && p < w->end[w->k]; l++, p += 64) {
        __builtin_prefetch(p, 0, 2);   // into L2, where the product's own prefetches also land
    }
    w->p[w->k] = p;
    return true;
}
