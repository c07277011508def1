#pragma once
// Scheduler records, shared between the scheduler and tests that inspect its splits.
#include "nabla-sched.h"
#include "nabla-alloc.h"

#include <cstddef>
#include <cstdint>

struct nabla_backend_sched_split {
    int backend_id;
    int i_start;
    int i_end;
    struct nabla_tensor ** inputs;   // tensors read by the split that need a copy on its backend
    int n_inputs;
    int inputs_capacity;
    struct nabla_cgraph graph;       // view of the caller's graph over [i_start, i_end)
};

#define NABLA_SCHED_MAX_PREFETCH 30

struct nabla_backend_sched {
    bool is_reset;
    bool is_alloc;

    int n_backends;
    nabla_backend_t             backends[NABLA_SCHED_MAX_BACKENDS];
    nabla_backend_buffer_type_t bufts[NABLA_SCHED_MAX_BACKENDS];
    nabla_gallocr_t galloc;

    struct nabla_hash_set hash_set;
    int *                  hv_tensor_backend_ids;  // per hash slot, -1 = unassigned
    struct nabla_tensor ** hv_tensor_copies;       // per hash slot, backend and copy
    uint8_t *              hv_tensor_needs_copy;   // per hash slot
    uint32_t * graph_slots;                        // hash slots of a graph's tensors (one-backend pass)

    int * node_backend_ids;
    int * leaf_backend_ids;
    int * prev_node_backend_ids;
    int * prev_leaf_backend_ids;

    struct nabla_cgraph graph;   // the graph copy; nodes and leafs are heap arrays owned here

    struct nabla_backend_sched_split * splits;
    int n_splits;
    int splits_capacity;

    int n_copies;
    int cur_copy;
    int next_copy;
    nabla_backend_event_t events[NABLA_SCHED_MAX_BACKENDS][NABLA_SCHED_MAX_COPIES];

    struct nabla_tensor ** graph_inputs;
    int n_graph_inputs;
    int graph_inputs_capacity;

    struct nabla_context * ctx;

    nabla_backend_sched_eval_callback  callback_eval;
    void *                             callback_eval_user_data;
    nabla_backend_sched_copy_callback  callback_copy;
    void *                             callback_copy_user_data;
    nabla_backend_sched_alloc_callback callback_alloc;
    void *                             callback_alloc_user_data;

    char * context_buffer;
    size_t context_buffer_size;

    bool op_offload;
    int  debug;

    int graph_size;
    int prev_graph_size;

    int debug_realloc;

    nabla_backend_event_t prefetch_events[NABLA_SCHED_MAX_BACKENDS];
    bool                  prefetch_event_made[NABLA_SCHED_MAX_BACKENDS];
    struct nabla_tensor * prefetched_inputs[NABLA_SCHED_MAX_PREFETCH];
    int n_prefetched;
    int prefetch_split;
    int prefetch_backend;

    // Limits fixed at creation: entries of the four backend-id arrays and tensors ctx can hold.
    int    ids_capacity;
    size_t ctx_tensor_capacity;
    size_t ctx_n_tensors;
};
